/*
 * Tests for usage reporting: event names, the query layout of queued report URLs, the process-wide
 * sender's queue, trimming of survey comments, the ReportSender thread's start and stop, engine
 * reports that depend on the update context, and request signing. ReportTest::deliver moves a URL
 * built for config::kCounterUrl onto the local test server, so each test can inspect the exact
 * query through RecordedRequest. Every fixture test runs with proxy variables unset and the update
 * context cleared at both ends. Tests that count queued reports first drain the process sender
 * with takeQueued.
 */
#include "net/report_sender.h"
#include "net/request_signature.h"
#include "net/update_context.h"

#include "net/http_client.h"
#include "net_test_support.h"
#include "platform/identity.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "vexil_config.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

namespace vexil {
namespace {

using test::RecordedRequest;
using test::Reply;
using test::TestServer;

// The machine-description keys that open every report, in this order. A report's own keys come
// after them.
const QStringList kDescriptionKeys = {"key", "cid", "os", "dns", "pc", "mac"};

class ReportTest : public test::TempHomeTest {
protected:
    void SetUp() override
    {
        // The counter path answers "1". Clearing the context puts engine reports in their "no
        // context" state.
        server_.setReply("/ds/c/c.php", Reply::ok("1"));
        clearUpdateContext();
    }
    void TearDown() override { clearUpdateContext(); }

    // Sends a report URL built for the built-in endpoint to the test server
    // instead, and answers what the server saw.
    RecordedRequest deliver(const QString& reportUrl)
    {
        // Only the text after the counter URL, meaning "?" and the query, is appended to the test
        // server's path. The encoded query reaches the server byte for byte; for example, counter
        // + "?key=vexil&…" becomes server_.url("/ds/c/c.php") + "?key=vexil&…".
        const QString counter = QString::fromLatin1(config::kCounterUrl);
        EXPECT_TRUE(reportUrl.startsWith(counter + "?")) << reportUrl.toStdString();
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        HttpClient client{QUrl(server_.url("/ds/c/c.php") + reportUrl.mid(counter.size())), &buffer};
        EXPECT_EQ(client.perform(), 200);
        // value(0) gives a default RecordedRequest when nothing was recorded. A failed fetch then
        // shows up as failed expectations, not as an out-of-range access.
        return server_.requests("/ds/c/c.php").value(0);
    }

    test::NoProxyEnvironment noProxy_;
    TestServer server_;
};

TEST(ReportEventText, CodesAndTypes)
{
    // Codes 101 to 108 have names. Every other code, including 100, 150 and negative ones, falls
    // back to "InstallEvent_" followed by the number.
    const QPair<int, QString> events[] = {
        {101, "InstallSetup"},   {102, "InstallBegin"},    {103, "InstallFails"},   {104, "InstallSuccess"},
        {105, "UnInstallSetup"}, {106, "UnInstallCancel"}, {107, "UnInstallBegin"}, {108, "UnInstallEnd"},
        {150, "InstallEvent_150"}, {100, "InstallEvent_100"}, {-5, "InstallEvent_-5"},
    };
    for (const auto& row : events)
        EXPECT_EQ(eventText(row.first), row.second) << row.first;
    // Engine codes 0 to 4 have names. Any other falls back to "Report_" followed by the number,
    // e.g. 5 becomes "Report_5".
    const QPair<int, QString> engine[] = {
        {0, "ReportCheckSuccess"}, {1, "ReportDownloadSuccess"}, {2, "ReportDownloadFails"},
        {3, "ReportInstallSuccess"}, {4, "ReportInstallFails"}, {5, "Report_5"}, {-1, "Report_-1"},
    };
    for (const auto& row : engine)
        EXPECT_EQ(engineEventText(row.first), row.second) << row.first;
}

TEST_F(ReportTest, QueuedReportCarriesTheMachineDescriptionThenTheItemsByKey)
{
    // USER supplies the "dns" value. The non-ASCII "ë" and the "&" check that it survives
    // encoding.
    const test::ScopedEnv user("USER", "Zoë & co");
    // The items are passed as zeta, ip, alpha. The expected keys show that they are sent sorted by
    // key, after the fixed description.
    const QString url = queuedReportUrl({{"zeta", "a&b=c#d e/f?"}, {"ip", "InstallSetup"}, {"alpha", "中文"}});
    const RecordedRequest request = deliver(url);

    EXPECT_EQ(request.queryKeys(),
              QStringList({"key", "cid", "os", "dns", "pc", "mac", "alpha", "ip", "zeta"}));
    EXPECT_EQ(request.queryValue("key"), "vexil");
    EXPECT_EQ(request.queryValue("cid"), "1.1.8");
    EXPECT_EQ(request.queryValue("os"), osName());
    EXPECT_EQ(request.queryValue("dns"), QString::fromUtf8("Zoë & co"));
    EXPECT_EQ(request.queryValue("pc"), computerName());
    EXPECT_EQ(request.queryValue("mac"), machineId());
    EXPECT_EQ(request.queryValue("alpha"), QString::fromUtf8("中文"));
    EXPECT_EQ(request.queryValue("ip"), "InstallSetup");
    EXPECT_EQ(request.queryValue("zeta"), "a&b=c#d e/f?");
    // "&", "=" and "#" inside a value never reach the wire unencoded.
    EXPECT_TRUE(request.query.contains("zeta=a%26b%3Dc%23d%20e")) << request.query.toStdString();
}

TEST_F(ReportTest, MissingUserNameIsSentEmpty)
{
    // A null value unsets USER. The "dns" key is still present, with an empty value.
    const test::ScopedEnv user("USER", QByteArray());
    const RecordedRequest request = deliver(queuedReportUrl({{"ip", "x"}}));
    EXPECT_TRUE(request.hasQueryItem("dns"));
    EXPECT_EQ(request.queryValue("dns"), QString());
}

TEST_F(ReportTest, ReportEventQueuesOnTheProcessSender)
{
    // The process sender is not started in this binary, so its queue keeps
    // what the calls put there.
    (void)processReportSender().takeQueued();
    // Each of the three calls adds exactly one URL, in call order. The earlier takeQueued ensures
    // the count sees only these three.
    reportEvent(150);
    reportEvent(101);
    reportUninstallSurvey();
    const QStringList queued = processReportSender().takeQueued();
    ASSERT_EQ(queued.size(), 3);
    EXPECT_EQ(deliver(queued[0]).queryValue("ip"), "InstallEvent_150");
    // deliver reads the first recorded request, so the record is cleared before the next delivery.
    server_.clearRequests();
    EXPECT_EQ(deliver(queued[1]).queryValue("ip"), "InstallSetup");
    server_.clearRequests();
    const RecordedRequest survey = deliver(queued[2]);
    EXPECT_EQ(survey.queryValue("ip"), "reportUnInstallSeason");
    EXPECT_EQ(survey.queryKeys(), kDescriptionKeys + QStringList({"ip"})) << "nothing extra without answers";
}

TEST_F(ReportTest, SurveyReportCarriesTheTickedReasonsAndTheComment)
{
    (void)processReportSender().takeQueued();
    // Reasons are joined with commas, and surrounding whitespace is dropped from the comment. A
    // comment that is only blanks is left out, and a null comment with a reason produces only "r".
    reportUninstallSurvey({1, 3}, QString::fromUtf8("  too slow, 太慢了 & more=less  "));
    reportUninstallSurvey({}, QStringLiteral("   "));
    reportUninstallSurvey({5}, QString());
    const QStringList queued = processReportSender().takeQueued();
    ASSERT_EQ(queued.size(), 3);
    const RecordedRequest both = deliver(queued[0]);
    EXPECT_EQ(both.queryKeys(), kDescriptionKeys + QStringList({"ip", "r", "t"}));
    EXPECT_EQ(both.queryValue("r"), "1,3");
    EXPECT_EQ(both.queryValue("t"), QString::fromUtf8("too slow, 太慢了 & more=less"));
    server_.clearRequests();
    EXPECT_EQ(deliver(queued[1]).queryKeys(), kDescriptionKeys + QStringList({"ip"})) << "a blank comment is none";
    server_.clearRequests();
    const RecordedRequest reasonOnly = deliver(queued[2]);
    EXPECT_EQ(reasonOnly.queryKeys(), kDescriptionKeys + QStringList({"ip", "r"}));
    EXPECT_EQ(reasonOnly.queryValue("r"), "5");
}

TEST(SurveyComment, KeepsAtMost500CharactersAndNeverHalfAPair)
{
    // The limit counts characters, not UTF-16 units. 499 'b' plus two emoji is 501 characters (503
    // units) and becomes 499 'b' plus one emoji, 500 characters in 501 units. Leading and trailing
    // spaces are also removed, so 250 spaces, "x" and 300 spaces give "x".
    EXPECT_EQ(surveyComment(QString(500, QLatin1Char('a'))).size(), 500);
    EXPECT_EQ(surveyComment(QString(501, QLatin1Char('a'))), QString(500, QLatin1Char('a')));
    const QString han(600, QChar(0x4E2D));
    EXPECT_EQ(surveyComment(han), QString(500, QChar(0x4E2D)));
    // A character outside the basic plane is two UTF-16 units and counts once.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    QString text = QString(499, QLatin1Char('b')) + emoji + emoji;
    EXPECT_EQ(surveyComment(text), QString(499, QLatin1Char('b')) + emoji);
    EXPECT_EQ(surveyComment(QString(250, QLatin1Char(' ')) + QStringLiteral("x") + QString(300, QLatin1Char(' '))),
              QStringLiteral("x"));
}

TEST_F(ReportTest, SenderSendsReportsQueuedBeforeItStartsInOrder)
{
    ReportSender sender;
    // Reports queued before start() are held, then sent in queue order once the thread runs. The
    // fourth, queued while it is running, follows them.
    for (int i = 1; i <= 3; ++i)
        sender.enqueue(server_.url(QStringLiteral("/ds/c/c.php?n=%1").arg(i)));
    sender.start();
    ASSERT_TRUE(server_.waitForRequests("/ds/c/c.php", 3));
    sender.enqueue(server_.url("/ds/c/c.php?n=4"));
    ASSERT_TRUE(server_.waitForRequests("/ds/c/c.php", 4));
    EXPECT_TRUE(sender.stop());

    QStringList order;
    for (const RecordedRequest& request : server_.requests("/ds/c/c.php"))
        order << request.queryValue("n");
    EXPECT_EQ(order, QStringList({"1", "2", "3", "4"}));
}

TEST_F(ReportTest, StopSendsWhatIsQueuedAndLaterReportsStayUnsent)
{
    Reply slow = Reply::ok("1");
    // The 300 ms delay keeps the first request in flight while the second is queued. stop() still
    // sends both before it returns true.
    slow.delayMs = 300;
    server_.setReply("/slow", slow);
    ReportSender sender;
    sender.start();
    sender.enqueue(server_.url("/slow?n=1"));
    sender.enqueue(server_.url("/slow?n=2"));  // queued while the first is in flight
    EXPECT_TRUE(sender.stop());
    EXPECT_EQ(server_.requestCount("/slow"), 2);

    // After stop() a report is only queued: takeQueued hands it back and the server count stays at
    // 2.
    sender.enqueue(server_.url("/slow?n=3"));
    EXPECT_EQ(sender.takeQueued(), QStringList({server_.url("/slow?n=3")}));
    EXPECT_EQ(server_.requestCount("/slow"), 2);
}

TEST_F(ReportTest, StopGivesUpWhenTheSenderHangs)
{
    server_.setReply("/hang", Reply::hang(QByteArray(), 100));  // a small answer that never comes
    ReportSender sender;
    sender.start();
    sender.enqueue(server_.url("/hang"));
    ASSERT_TRUE(server_.waitForRequests("/hang", 1));

    QElapsedTimer timer;
    timer.start();
    // With the answer held back, stop() gives up after its 300 ms limit and returns false, well
    // inside 5 s.
    EXPECT_FALSE(sender.stop(std::chrono::milliseconds(300)));
    EXPECT_LT(timer.elapsed(), 5000);
    // Releasing the held answers lets the hung request end before the server is torn down.
    server_.releaseHanging();  // the abandoned thread finishes in the background
}

// The entry's own exit code survives a sender that cannot be joined: the
// helper queues reports to a hanging route and returns 7 from its "entry".
// Each report gives up after the report time limit (3 s), so it takes five
// of them to outlast the 10 s the exit waits.
TEST_F(ReportTest, ProcessEndsWithTheEntrysResultWhenTheSenderHangs)
{
    server_.setReply("/hang", Reply::hang(QByteArray(), 100));
    QProcess helper;
    const QString hang = server_.url("/hang");
    helper.start(QStringLiteral(NET_EXIT_HELPER), {hang, hang, hang, hang, hang, "7"});
    ASSERT_TRUE(helper.waitForStarted(10000));
    ASSERT_TRUE(server_.waitForRequests("/hang", 1));
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(helper.waitForFinished(30000));
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(helper.exitCode(), 7);
    // The bound allows for the 10 s exit wait plus start-up time, but is far shorter than five
    // reports at 3 s each.
    EXPECT_LT(timer.elapsed(), 15000);
    // The helper reports on standard output that it left the sender running.
    EXPECT_EQ(helper.readAllStandardOutput().trimmed(), QByteArray("sender still running"));
    server_.releaseHanging();
}

TEST_F(ReportTest, EngineReportIsSentOnlyWithAnUpdateContext)
{
    // With transfer lines shown, a sent engine report prints one line of the form "iRet=<status>
    // url=<url>". With no context, nothing is sent: the call answers -1 and prints nothing.
    setTransferLinesShown(true);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sendEngineReport(server_.url("/ds/c/c.php"), 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(server_.requestCount("/ds/c/c.php"), 0);

    // One context value is enough for sending. updateLang becomes the "lang" key after "ip".
    setUpdateContextValue("updateLang", "en-US");
    testing::internal::CaptureStdout();
    EXPECT_EQ(sendEngineReport(server_.url("/ds/c/c.php"), 2), 200);
    const std::string printed = testing::internal::GetCapturedStdout();

    const RecordedRequest request = server_.requests("/ds/c/c.php").value(0);
    EXPECT_EQ(request.queryKeys(), kDescriptionKeys + QStringList({"ip", "lang"}));
    EXPECT_EQ(request.queryValue("ip"), "ReportDownloadFails");
    EXPECT_EQ(request.queryValue("lang"), "en-US");
    const std::string expectedStart = "iRet=200  url=" + server_.url("/ds/c/c.php?key=vexil&cid=1.1.8&").toStdString();
    // rfind(…, 0) == 0 is a prefix test. The line starts with the target URL, with key and cid
    // first in the query.
    EXPECT_EQ(printed.rfind(expectedStart, 0), 0u) << printed;
    EXPECT_EQ(printed.back(), '\n');

    clearUpdateContext();
    reportEngineEvent(3);  // context emptied again: nothing goes out
    EXPECT_EQ(server_.requestCount("/ds/c/c.php"), 1);
    setTransferLinesShown(false);
}

TEST_F(ReportTest, EngineReportPrintsItsUrlOnlyWhenAsked)
{
    setUpdateContextValue("updateLang", "en-US");
    testing::internal::CaptureStdout();
    // Without setTransferLinesShown(true), a successful send prints nothing.
    EXPECT_EQ(sendEngineReport(server_.url("/ds/c/c.php"), 1), 200);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the URL names the user and the machine";
    EXPECT_EQ(server_.requestCount("/ds/c/c.php"), 1);
}

TEST_F(ReportTest, EngineReportUsesReportUrlOfDeployIni)
{
    // deploy.ini's reportUrl replaces the URL reportEngineEvent would otherwise use. expectOnce on
    // /stats ties the test to exactly one request there.
    const test::ScopedDeployIni deploy("[General]\nreportUrl=" + server_.url("/stats") + "\n");
    server_.setReply("/stats", Reply::ok("1"));
    server_.expectOnce("/stats");
    setUpdateContextValue("updateLang", "zh-CN");
    setTransferLinesShown(true);
    testing::internal::CaptureStdout();
    reportEngineEvent(7);
    const std::string printed = testing::internal::GetCapturedStdout();
    setTransferLinesShown(false);
    EXPECT_EQ(server_.requests("/stats").value(0).queryValue("ip"), "Report_7");
    // reportEngineEvent returns nothing, so the printed "iRet=200" line is what confirms the send
    // succeeded.
    EXPECT_NE(printed.find("iRet=200  url="), std::string::npos);
}

TEST(RequestSignature, TimestampAndDigestOfTheSigningText)
{
    // The timestamp is the given time as yyyyMMddHHmmss, so 2020-01-02 09:04:07 becomes
    // "20200102090407". The signature is the lowercase hex MD5 of the signing text, 32 characters.
    // Changing either the second or the version changes it.
    const QDateTime at(QDate(2020, 1, 2), QTime(9, 4, 7));
    const RequestSignature signature = requestSignatureAt("1.0.5", at);
    EXPECT_EQ(signature.timestamp, "20200102090407");
    const QByteArray signingText =
        QByteArray("pid=vexil&sv=1.0.5&t=20200102090407&k=") + QByteArray(config::kSigningConstant);
    EXPECT_EQ(signature.signature, QString::fromLatin1(test::md5(signingText).toHex()));
    EXPECT_EQ(signature.signature.size(), 32);
    EXPECT_EQ(signature.signature, signature.signature.toLower());
    EXPECT_NE(requestSignatureAt("1.0.5", at.addSecs(1)).signature, signature.signature);
    EXPECT_NE(requestSignatureAt("1.0.6", at).signature, signature.signature);
    // Without a given time the current time is used, which still gives 14 digits.
    EXPECT_EQ(requestSignature("1.0.5").timestamp.size(), 14);
}

}  // namespace
}  // namespace vexil
