/*
 * Stands in for a ProgressObserver and stores every report under a mutex, so tests can read them
 * in arrival order even when they come from other threads. reports() returns a copy taken under
 * the lock, and withMessagePrefix filters such a copy.
 */
#pragma once

#include "engine/progress_observer.h"

#include <QString>
#include <mutex>
#include <vector>

namespace vexil::test {

// One report as an observer received it.
struct Report {
    ProgressStage stage;
    int code;
    QString message;
    float fraction;
};

// Keeps every report, from any thread, in arrival order.
class RecordingObserver : public ProgressObserver {
public:
    void report(ProgressStage stage, int code, const QString& message, float fraction) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        reports_.push_back({stage, code, message, fraction});
    }

    std::vector<Report> reports() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return reports_;
    }

    // Filters a copy from reports(), so the lock is not held while messages are compared.
    std::vector<Report> withMessagePrefix(const QString& prefix) const
    {
        std::vector<Report> result;
        for (const Report& r : reports())
            if (r.message.startsWith(prefix))
                result.push_back(r);
        return result;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

}  // namespace vexil::test
