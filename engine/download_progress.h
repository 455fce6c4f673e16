#pragma once

#include "engine/progress_observer.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vexil {

// Shared state of one download pass, between the worker (which downloads and
// writes downloaded, currentName and stop) and the progress thread (which
// reads them and reports). lock serialises currentName, the final setting of
// stop and every report of both threads, so that no progress report follows
// the pass's failure report or its end; setting stop wakes the progress
// thread through stopped, and the pass then joins it.
struct DownloadMonitor {
    std::mutex lock;
    std::condition_variable stopped;
    quint64 total = 0;
    std::atomic<quint64> downloaded{0};
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ProgressObserver* observer = nullptr;
    QString currentName;
    std::atomic<int> stop{0};
    std::chrono::milliseconds interval{1000};  // between progress reports
};

// One progress report's figures.
struct ProgressFigures {
    double rate = 0;               // bytes per second since the pass started
    qint64 remainingSeconds = -1;  // -1 when the rate is zero
    float fraction = 0.1f;         // of the whole workflow
};

// downloaded / total, mapped into the download stage's 0.1 .. 0.8 of the
// workflow, computed in 32-bit floats.
float downloadFraction(quint64 downloaded, quint64 total);

// The figures of a report elapsedMs after the start of the pass.
ProgressFigures computeProgress(quint64 downloaded, quint64 total, qint64 elapsedMs);

// "rc_str_downloading" filled with the package name, the rate and the time left.
QString downloadingMessage(const QString& packageName, const ProgressFigures& figures);

// The progress thread's body: every interval, while stop is 0, reports
// (Download, 0, "rc_str_downloading", fraction). Ends as soon as stop is set
// and stopped signalled.
void progressLoop(std::shared_ptr<DownloadMonitor> monitor);

// "1.50 KB/s": the rate with two decimals in the first unit whose upper limit
// (1024 B/s, 1024 KB/s, ... 1024 TB/s) the rate does not exceed; "PB/s" above.
// A rate exactly at a limit stays in the smaller unit: 1024 gives "1024.00 B/s".
QString formatSpeed(double bytesPerSecond);

// "hh:mm:ss" with whole hours not reduced (at most 99:59:59); "INF" above
// 359999 seconds and for negative values.
QString formatRemaining(qint64 seconds);

}  // namespace vexil
