#pragma once

#include "engine/manifest.h"
#include "engine/progress_observer.h"

#include <QFile>
#include <QString>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace vexil {

class ProductVersion;

// The package cache: "<data directory>/packages/<name>/<version>.7z", shared by
// every version and every run. An archive there is absent, partial (only the
// ".partial" file exists), complete (it matches its digest) or stale.
QString archivePath(const PackageEntry& package);
QString partialPath(const PackageEntry& package);

// "<downloadPath>/pc/<name>/<name>_<version>.7z".
QString packageUrl(const PackageEntry& package, const QString& downloadPath = downloadBaseUrl());

// True when the cached archive exists and its MD5 equals the package's digest.
// The file is digested in small blocks, never read whole.
[[nodiscard]] bool isCachedIntact(const PackageEntry& package);

// The size the server announces for the archive (a request without body);
// -1 when the status is not 200 and also when no Content-Length came.
qint64 remoteSize(const PackageEntry& package, const QString& downloadPath = downloadBaseUrl());

// A QFile that adds every block it writes to a byte counter shared with the
// progress thread. The counter must outlive the file.
class CountingFile : public QFile {
public:
    explicit CountingFile(std::atomic<quint64>* counter) : counter_(counter) {}

protected:
    qint64 writeData(const char* data, qint64 length) override;

private:
    std::atomic<quint64>* counter_;
};

// Downloads the archive into its ".partial" file (any earlier partial content
// is discarded; downloads never resume) and, when the status is 200 and the
// received bytes match the digest, renames it to the archive path. An existing
// archive is removed first. On failure the partial file stays for the next
// attempt to truncate.
[[nodiscard]] bool downloadPackage(const PackageEntry& package, CountingFile& file,
                                   const QString& downloadPath = downloadBaseUrl());

// Shared state of one download pass, between the worker (which downloads and
// writes downloaded, currentName and stop) and the progress thread (which
// reads them and reports). lock serialises currentName, the final setting of
// stop and every report of both threads, so that no progress report follows
// the pass's failure report or its end. Both threads hold it by shared_ptr,
// so whichever lets go last frees it.
struct DownloadMonitor {
    std::mutex lock;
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
// (Download, 0, "rc_str_downloading", fraction). Ends after stop was set.
void progressLoop(std::shared_ptr<DownloadMonitor> monitor);

// Makes every package of the version's manifest complete in the cache:
// complete archives are kept, the others are sized first (all of them, before
// any is fetched) and then downloaded one after another while a progress
// thread reports once a second. False, after the package's
// "rc_str_downloadFailed" report, when a size is missing or a download fails;
// packages completed before stay in the cache.
[[nodiscard]] bool downloadPackages(ProductVersion& version,
                                    const QString& downloadPath = downloadBaseUrl());

// "1.50 KB/s": the rate with two decimals in the first unit whose upper limit
// (1024 B/s, 1024 KB/s, ... 1024 TB/s) the rate does not exceed; "PB/s" above.
// A rate exactly at a limit stays in the smaller unit: 1024 gives "1024.00 B/s".
QString formatSpeed(double bytesPerSecond);

// "hh:mm:ss" with whole hours not reduced (at most 99:59:59); "INF" above
// 359999 seconds and for negative values.
QString formatRemaining(qint64 seconds);

}  // namespace vexil
