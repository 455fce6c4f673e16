/*
 * Tests what the package download uses to show progress and keep its cache. computeProgress and
 * downloadFraction derive figures from written bytes, total bytes and elapsed time. formatSpeed,
 * formatRemaining and downloadingMessage turn those figures into text. Cache tests run in a
 * temporary home and cover archive paths, URLs, digest checks and CountingFile's byte count. The
 * last tests run progressLoop on a thread sharing a DownloadMonitor and check that a stop ends its
 * reports.
 */
#include "base/localization.h"
#include "engine/download_progress.h"
#include "engine/package_cache.h"
#include "engine/package_download.h"
#include "platform/paths.h"
#include "recording_observer.h"
#include "support/temp_home.h"

#include <QCryptographicHash>
#include <QFile>
#include <gtest/gtest.h>
#include <thread>

namespace vexil {
namespace {

struct SpeedCase {
    double rate;
    const char* text;
    friend void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.rate << " B/s as " << c.text; }
};

class FormatSpeedTest : public ::testing::TestWithParam<SpeedCase> {};

// A value stays in a unit up to and including 1024 of it and moves up only above that. So 1024
// gives 1024.00 B/s and 1025 gives 1.00 KB/s. Two decimals are shown, so 1023.994 rounds to
// 1023.99.
TEST_P(FormatSpeedTest, PicksTheUnitByItsUpperLimit)
{
    EXPECT_EQ(formatSpeed(GetParam().rate), QString::fromUtf8(GetParam().text)) << GetParam().rate;
}

INSTANTIATE_TEST_SUITE_P(
    Rates, FormatSpeedTest,
    ::testing::Values(SpeedCase{0, "0.00 B/s"}, SpeedCase{1023.994, "1023.99 B/s"}, SpeedCase{1024, "1024.00 B/s"},
                      SpeedCase{1025, "1.00 KB/s"}, SpeedCase{1536, "1.50 KB/s"}, SpeedCase{1048576, "1024.00 KB/s"},
                      SpeedCase{3145728, "3.00 MB/s"}, SpeedCase{1073741824, "1024.00 MB/s"},
                      SpeedCase{1073741825.0 * 2, "2.00 GB/s"}, SpeedCase{1099511627776.0, "1024.00 GB/s"},
                      SpeedCase{1099511627776.0 * 5, "5.00 TB/s"}, SpeedCase{1125899906842624.0, "1024.00 TB/s"},
                      SpeedCase{1125899906842624.0 * 3, "3.00 PB/s"}));

struct RemainingCase {
    qint64 seconds;
    const char* text;
    friend void PrintTo(const RemainingCase& c, std::ostream* os) { *os << c.seconds << " s as " << c.text; }
};

class FormatRemainingTest : public ::testing::TestWithParam<RemainingCase> {};

// Hours are not capped at 24, so 90000 s is 25:00:00. From 360000 s (100 hours), and for negative
// values, the text is INF.
TEST_P(FormatRemainingTest, HoursMinutesSecondsOrInf)
{
    EXPECT_EQ(formatRemaining(GetParam().seconds), QString::fromUtf8(GetParam().text)) << GetParam().seconds;
}

INSTANTIATE_TEST_SUITE_P(Seconds, FormatRemainingTest,
                         ::testing::Values(RemainingCase{0, "00:00:00"}, RemainingCase{59, "00:00:59"},
                                           RemainingCase{3661, "01:01:01"}, RemainingCase{90000, "25:00:00"},
                                           RemainingCase{359999, "99:59:59"}, RemainingCase{360000, "INF"},
                                           RemainingCase{-1, "INF"},
                                           RemainingCase{std::numeric_limits<qint64>::max(), "INF"}));

TEST(ProgressFiguresTest, FractionRateAndRemainingAsComputed)
{
    // Two packages of 1 000 000 and 3 000 000 bytes, half of it written.
    EXPECT_FLOAT_EQ(downloadFraction(2000000, 4000000), 0.45f);
    EXPECT_FLOAT_EQ(downloadFraction(0, 4000000), 0.1f);
    EXPECT_FLOAT_EQ(downloadFraction(4000000, 4000000), 0.8f);

    // With 2000 as the elapsed time, 2000000 bytes give 1000000 B/s, and the 2000000 bytes left
    // take 2 s.
    const ProgressFigures half = computeProgress(2000000, 4000000, 2000);
    EXPECT_DOUBLE_EQ(half.rate, 1000000.0);
    EXPECT_EQ(half.remainingSeconds, 2);
    EXPECT_FLOAT_EQ(half.fraction, 0.45f);

    // Remaining time truncates toward zero.
    EXPECT_EQ(computeProgress(1000, 3500, 1000).remainingSeconds, 2);
    // 100 hours left reads as INF.
    const ProgressFigures slow = computeProgress(1000, 1000 + 1000 * 360000ull, 1000);
    // 360000000 bytes left at 1000 B/s is exactly 360000 s, the first value formatRemaining shows
    // as INF.
    EXPECT_EQ(slow.remainingSeconds, 360000);
    EXPECT_EQ(formatRemaining(slow.remainingSeconds), "INF");
}

TEST(ProgressFiguresTest, NothingWrittenYetGivesUnknownRemainingTime)
{
    const ProgressFigures none = computeProgress(0, 4000000, 1000);
    EXPECT_DOUBLE_EQ(none.rate, 0.0);
    // With no bytes written the rate is 0, so remaining time is -1 instead of a division by zero.
    EXPECT_EQ(none.remainingSeconds, -1);
    EXPECT_EQ(formatRemaining(none.remainingSeconds), "INF");
    EXPECT_FLOAT_EQ(none.fraction, 0.1f);
}

TEST(ProgressFiguresTest, MessageCarriesNameRateAndTime)
{
    ProgressFigures figures;
    figures.rate = 1536;
    figures.remainingSeconds = 3661;
    // Placeholders in the name are not filled again.
    EXPECT_EQ(downloadingMessage("core%2", figures),
              tr("rc_str_downloading").arg("core%2", "1.50 KB/s", "01:01:01"));
    EXPECT_TRUE(downloadingMessage("core", figures).contains("1.50 KB/s"));
}

class PackageCacheTest : public test::TempHomeTest {};

TEST_F(PackageCacheTest, PathsAndUrls)
{
    // The third argument is the package's MD5 as hex. Paths and URL use only name and version.
    const PackageEntry core("core", "2.0.1", "00");
    EXPECT_EQ(archivePath(core), home_.dataHome() + "/Norlake/vexil/packages/core/2.0.1.7z");
    EXPECT_EQ(partialPath(core), home_.dataHome() + "/Norlake/vexil/packages/core/2.0.1.7z.partial");
    EXPECT_EQ(packageUrl(core, "http://127.0.0.1:1/vexil"), "http://127.0.0.1:1/vexil/pc/core/core_2.0.1.7z");
}

TEST_F(PackageCacheTest, CachedArchiveMustMatchItsDigest)
{
    QByteArray content;
    for (int i = 0; i < 5000; ++i)  // several 1024-byte blocks and a tail
        content.append(char(i * 7));
    const QByteArray md5 = QCryptographicHash::hash(content, QCryptographicHash::Md5);
    const PackageEntry package("core", "1.0.0", QString::fromLatin1(md5.toHex()));

    EXPECT_FALSE(isCachedIntact(package));  // absent
    QFile file(archivePath(package));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    EXPECT_TRUE(isCachedIntact(package));

    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
    file.write("x");  // stale
    file.close();
    // One appended byte changes the MD5, so the file no longer counts as intact.
    EXPECT_FALSE(isCachedIntact(package));

    // A zero-length archive with the MD5 of empty input counts as intact, so an empty file is not
    // taken as missing.
    const PackageEntry empty("empty", "1", QString::fromLatin1(QCryptographicHash::hash({}, QCryptographicHash::Md5).toHex()));
    QFile emptyFile(archivePath(empty));
    ASSERT_TRUE(emptyFile.open(QIODevice::WriteOnly));
    emptyFile.close();
    EXPECT_TRUE(isCachedIntact(empty));
}

TEST_F(PackageCacheTest, CountingFileAddsEveryWrittenByte)
{
    // Starting at 10 shows the file adds to the counter rather than resetting it.
    std::atomic<quint64> counter{10};
    CountingFile file(&counter);
    file.setFileName(home_.root() + "/counted");
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.write(QByteArray(100000, 'a'));
    file.write("tail", 4);
    file.flush();
    EXPECT_EQ(counter.load(), 10u + 100004u);
    file.close();
    EXPECT_EQ(QFile(home_.root() + "/counted").size(), 100004);
}

std::shared_ptr<DownloadMonitor> makeMonitor(ProgressObserver* observer, quint64 total)
{
    auto monitor = std::make_shared<DownloadMonitor>();
    monitor->total = total;
    monitor->observer = observer;
    // A 20 ms interval makes reports come quickly. The monitor is shared so the loop thread and
    // the test see one state.
    monitor->interval = std::chrono::milliseconds(20);
    return monitor;
}

TEST(ProgressLoopTest, ReportsWhileRunningAndNeverAfterStop)
{
    test::RecordingObserver observer;
    auto monitor = makeMonitor(&observer, 1000);
    {
        std::lock_guard<std::mutex> guard(monitor->lock);
        monitor->currentName = "core";
    }
    // 500 of 1000 bytes puts every report at 0.1 + 0.7 × 0.5 = 0.45.
    monitor->downloaded = 500;
    std::thread thread(progressLoop, monitor);
    while (observer.reports().size() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::size_t atStop = 0;
    {
        // The stop count is raised and the report count read under the monitor's lock. After the
        // join the count must be unchanged, so no report may follow a stop.
        std::lock_guard<std::mutex> guard(monitor->lock);
        monitor->stop.fetch_add(1);
        atStop = observer.reports().size();
    }
    thread.join();
    EXPECT_EQ(observer.reports().size(), atStop);

    for (const test::Report& r : observer.reports()) {
        EXPECT_EQ(r.stage, ProgressStage::Download);
        EXPECT_EQ(r.code, 0);
        EXPECT_FLOAT_EQ(r.fraction, 0.45f);
        EXPECT_TRUE(r.message.contains("core")) << r.message.toStdString();
        EXPECT_TRUE(r.message.contains(" KB/s") || r.message.contains(" B/s")) << r.message.toStdString();
    }
}

// The pass joins its progress thread: a stop must wake it, not wait out the
// interval (here an hour, which the test's time limit would catch).
TEST(ProgressLoopTest, StopWakesTheLoopBeforeTheFirstReport)
{
    test::RecordingObserver observer;
    auto monitor = makeMonitor(&observer, 1000);
    monitor->interval = std::chrono::hours(1);
    std::thread thread(progressLoop, monitor);
    {
        std::lock_guard<std::mutex> guard(monitor->lock);
        monitor->stop.fetch_add(1);
    }
    // Notifying the stopped condition wakes the loop from its hour-long wait. It must then see
    // stop and return without reporting.
    monitor->stopped.notify_all();
    thread.join();
    EXPECT_TRUE(observer.reports().empty());
}

}  // namespace
}  // namespace vexil
