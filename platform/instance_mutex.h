#pragma once

#include <QString>

namespace vexil {

// A machine-wide named mutex: held by at most one process at a time, across
// users, and released by the system when the holding process ends, however
// it ends. Not inherited by started processes.
class InstanceMutex {
public:
    explicit InstanceMutex(const QString& name);
    ~InstanceMutex();
    InstanceMutex(const InstanceMutex&) = delete;
    InstanceMutex& operator=(const InstanceMutex&) = delete;

    // True when this object now holds the mutex; false when another holder has it.
    [[nodiscard]] bool tryLock();
    bool isLocked() const { return fd_ >= 0; }
    void unlock();

private:
    QString name_;
    int fd_ = -1;
};

}  // namespace vexil
