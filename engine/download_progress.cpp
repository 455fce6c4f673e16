/*
 * Computes and formats the figures of download progress reports, and runs the progress thread's
 * loop. progressLoop samples the shared DownloadMonitor once per interval and turns its counts
 * into a rate, time left and workflow fraction through computeProgress. It reports them in a
 * message built from formatSpeed and formatRemaining. The loop holds the monitor's lock except
 * while waiting, so its reports never interleave with the worker's.
 */
#include "engine/download_progress.h"

#include "base/localization.h"

#include <cmath>
#include <limits>
#include <thread>

namespace vexil {

namespace {

// Rate units: the first row whose limit is at least the rate is used.
struct SpeedUnit {
    // Inclusive upper bound of the rate for this row; the rows ascend, so the first match is the
    // smallest unit that fits.
    double limit;
    double divisor;
    const char* name;
};

constexpr double kKiB = 1024.0;
constexpr SpeedUnit kSpeedUnits[] = {
    {kKiB, 1.0, "B/s"},
    {kKiB * kKiB, kKiB, "KB/s"},
    {kKiB * kKiB * kKiB, kKiB * kKiB, "MB/s"},
    {kKiB * kKiB * kKiB * kKiB, kKiB * kKiB * kKiB, "GB/s"},
    {kKiB * kKiB * kKiB * kKiB * kKiB, kKiB * kKiB * kKiB * kKiB, "TB/s"},
};
constexpr double kPetabyte = kKiB * kKiB * kKiB * kKiB * kKiB;

constexpr quint64 kMaxShownSeconds = 359999;  // 99:59:59

}  // namespace

float downloadFraction(quint64 downloaded, quint64 total)
{
    // Example: 350 of 1000 bytes gives 0.35 * 0.7 + 0.1 = 0.345.
    return static_cast<float>(downloaded) / static_cast<float>(total) * 0.7f + 0.1f;
}

ProgressFigures computeProgress(quint64 downloaded, quint64 total, qint64 elapsedMs)
{
    ProgressFigures figures;
    // The rate is averaged over the whole pass, not the last interval: 2,000,000 bytes after 4000
    // ms gives 500,000 B/s.
    figures.rate = static_cast<double>(downloaded) / (static_cast<double>(elapsedMs) / 1000.0);
    double remaining = -1.0;
    if (std::fabs(figures.rate) > 1e-12)
        remaining = (static_cast<double>(total) - static_cast<double>(downloaded)) / figures.rate;
    // Beyond the range of the seconds counter the time is shown as INF anyway.
    figures.remainingSeconds = remaining < 9.2e18 ? static_cast<qint64>(std::trunc(remaining))
                                                  : std::numeric_limits<qint64>::max();
    figures.fraction = downloadFraction(downloaded, total);
    return figures;
}

QString downloadingMessage(const QString& packageName, const ProgressFigures& figures)
{
    return tr(QStringLiteral("rc_str_downloading"))
        .arg(packageName, formatSpeed(figures.rate), formatRemaining(figures.remainingSeconds));
}

void progressLoop(std::shared_ptr<DownloadMonitor> monitor)
{
    std::unique_lock<std::mutex> guard(monitor->lock);
    const auto stopped = [&monitor] { return monitor->stop.load() != 0; };
    // stop is set under this lock: no report can follow the pass's failure
    // report or its end.
    while (!monitor->stopped.wait_for(guard, monitor->interval, stopped)) {
        // Reached only when the interval timed out with stop still 0; the lock is held again here,
        // so currentName is read unchanged.
        const qint64 elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - monitor->start)
                                     .count();
        const ProgressFigures figures = computeProgress(monitor->downloaded.load(), monitor->total, elapsedMs);
        monitor->observer->report(ProgressStage::Download, kProgressCode,
                                  downloadingMessage(monitor->currentName, figures), figures.fraction);
    }
}

QString formatSpeed(double bytesPerSecond)
{
    double divisor = kPetabyte;
    const char* unit = "PB/s";
    for (const SpeedUnit& row : kSpeedUnits) {
        // Example: 1536 B/s passes the 1024 row and stops at the KB/s row, giving 1536 / 1024 =
        // "1.50 KB/s".
        if (row.limit >= bytesPerSecond) {
            divisor = row.divisor;
            unit = row.name;
            break;
        }
    }
    return QStringLiteral("%1 %2").arg(QString::number(bytesPerSecond / divisor, 'f', 2), QLatin1String(unit));
}

QString formatRemaining(qint64 seconds)
{
    const quint64 value = static_cast<quint64>(seconds);  // negative reads as very large
    if (value > kMaxShownSeconds)
        return QStringLiteral("INF");
    const QLatin1Char zero('0');
    // Example: 3725 seconds gives "01:02:05"; hours are not wrapped at 24.
    return QStringLiteral("%1:%2:%3")
        .arg(value / 3600, 2, 10, zero)
        .arg((value / 60) % 60, 2, 10, zero)
        .arg(value % 60, 2, 10, zero);
}

}  // namespace vexil
