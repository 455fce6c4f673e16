// What a transfer refuses and where it stops, against a real server on
// 127.0.0.1: addresses the build may not speak, redirects that leave the
// allowed protocols or never end, servers that stall, drip or send too much.
#include "net/http_client.h"
#include "net/report_sender.h"
#include "net/update_context.h"
#include "net_test_support.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "vexil_config.h"

#include <QBuffer>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>

namespace vexil {
namespace {

using test::Reply;
using Clock = std::chrono::steady_clock;

struct AddressCase {
    const char* url;
    bool allowedInDevelopment;
};

class TransportRefusalTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(TransportRefusalTest, HttpsAlwaysHttpOnlyOnLoopbackInDevelopment)
{
    const AddressCase& row = GetParam();
    const QUrl url(QString::fromLatin1(row.url));
    const bool isHttps = url.scheme() == "https";
    const bool allowed = config::kReleaseBuild ? isHttps && row.allowedInDevelopment : row.allowedInDevelopment;
    EXPECT_EQ(transportRefusal(url).isEmpty(), allowed) << row.url << ": " << transportRefusal(url).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, TransportRefusalTest,
    ::testing::Values(AddressCase{"https://products.example.com/vexil", true},
                      AddressCase{"https://127.0.0.1:8443/vexil", true},
                      AddressCase{"http://127.0.0.1:18620/vexil", true}, AddressCase{"http://127.8.9.10/x", true},
                      AddressCase{"http://localhost:81/x", true}, AddressCase{"http://[::1]:81/x", true},
                      AddressCase{"http://products.example.com/vexil", false},
                      AddressCase{"http://10.0.0.1/x", false}, AddressCase{"http://127.0.0.1.example.com/x", false},
                      AddressCase{"ftp://127.0.0.1/x", false}, AddressCase{"file:///etc/passwd", false},
                      AddressCase{"https:///no-host", false}, AddressCase{"", false}));

class TransferBoundsTest : public test::TempHomeTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.isRunning());
        saved_ = transferLimits();
        TransferLimits shortened = saved_;
        shortened.lowSpeedSeconds = 2;  // 1 KiB/s for 2 s instead of 30 s
        setTransferLimits(shortened);
    }
    void TearDown() override { setTransferLimits(saved_); }

    struct Outcome {
        int32_t status = -1;
        int attempts = 0;
        qint64 sinkBytes = 0;
        bool tooLong = false;
        QString error;
        double seconds = 0;
    };

    Outcome fetch(const QString& path, qint64 bodyLimit = -1, std::chrono::milliseconds timeLimit = {})
    {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        HttpClient client{QUrl(server_.url(path)), &buffer};
        if (bodyLimit >= 0)
            client.setBodyLimit(bodyLimit);
        if (timeLimit.count() > 0)
            client.setTimeLimit(timeLimit);
        const auto start = Clock::now();
        Outcome outcome;
        outcome.status = client.perform();
        outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        outcome.attempts = client.attempts();
        outcome.sinkBytes = buffer.data().size();
        outcome.tooLong = client.bodyTooLong();
        outcome.error = client.errorText();
        return outcome;
    }

    test::NoProxyEnvironment noProxy_;
    test::TestServer server_;
    TransferLimits saved_;
};

TEST_F(TransferBoundsTest, RefusedAddressIsNeverRequested)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    HttpClient client{QUrl("ftp://127.0.0.1:" + QString::number(server_.port()) + "/x"), &buffer};
    EXPECT_EQ(client.perform(), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(client.attempts(), 1);
    EXPECT_TRUE(client.errorText().contains("refused")) << client.errorText().toStdString();
    EXPECT_TRUE(server_.requests().isEmpty());
}

TEST_F(TransferBoundsTest, RedirectsStayWithinTheAllowedProtocolsAndCount)
{
    server_.setReply("/ok", Reply::ok("fine"));
    server_.setReply("/loop", Reply::redirect("/loop"));
    server_.setReply("/to-ftp", Reply::redirect("ftp://127.0.0.1/file"));
    server_.setReply("/to-file", Reply::redirect("file:///etc/hostname"));
    for (int i = 1; i <= 6; ++i)
        server_.setReply(QStringLiteral("/chain%1").arg(i), Reply::redirect(i == 6 ? "/ok" : QStringLiteral("/chain%1").arg(i + 1)));

    // Five redirects are followed; a sixth is one too many.
    EXPECT_EQ(fetch("/chain2").status, 200);
    EXPECT_EQ(fetch("/chain1").status, CURLE_TOO_MANY_REDIRECTS);

    const Outcome loop = fetch("/loop");
    EXPECT_EQ(loop.status, CURLE_TOO_MANY_REDIRECTS);
    EXPECT_LE(server_.requestCount("/loop"), 2 * 6);  // both attempts, each the first request and 5 redirects

    EXPECT_EQ(fetch("/to-ftp").status, CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(fetch("/to-file").status, CURLE_UNSUPPORTED_PROTOCOL);
}

// Each server misbehaves in its own way; each transfer fails within its bound
// and holds no more than the bound in memory.
TEST_F(TransferBoundsTest, StallsDripsAndOverlongBodiesEndAsFailures)
{
    constexpr qint64 kLimit = 1024 * 1024;
    Reply endless = Reply::ok(QByteArray(8 * 1024 * 1024, 'e'));
    endless.noContentLength = true;
    server_.setReply("/endless", endless);
    server_.setReply("/announced", Reply::ok(QByteArray(8 * 1024 * 1024, 'a')));
    server_.setReply("/stall", Reply::hang(QByteArray(5000, 's'), 1 << 20));
    server_.setReply("/drip", Reply::slow(QByteArray(100, 'd'), 1, 1000));

    struct Row {
        const char* path;
        int32_t status;
        bool tooLong;
    };
    for (const Row& row : {Row{"/endless", CURLE_WRITE_ERROR, true}, Row{"/announced", CURLE_FILESIZE_EXCEEDED, true},
                           Row{"/stall", CURLE_OPERATION_TIMEDOUT, false},
                           Row{"/drip", CURLE_OPERATION_TIMEDOUT, false}}) {
        SCOPED_TRACE(row.path);
        const Outcome outcome = fetch(row.path, kLimit);
        EXPECT_EQ(outcome.status, row.status) << outcome.error.toStdString();
        EXPECT_EQ(outcome.tooLong, row.tooLong);
        EXPECT_LE(outcome.sinkBytes, kLimit);
        EXPECT_FALSE(outcome.error.isEmpty());
        // Two attempts of at most the 2 s low-speed window each, with room for a busy machine.
        EXPECT_LT(outcome.seconds, 20.0);
        std::printf("  %s: %.1f s, %s\n", row.path, outcome.seconds, outcome.error.toUtf8().constData());
    }
    server_.releaseHanging();
}

TEST_F(TransferBoundsTest, TimeLimitCoversBothAttempts)
{
    TransferLimits slowFloor = transferLimits();
    slowFloor.lowSpeedSeconds = 600;  // only the time limit can end it
    setTransferLimits(slowFloor);
    server_.setReply("/stall", Reply::hang("x", 1 << 20));
    const Outcome outcome = fetch("/stall", -1, std::chrono::milliseconds(1500));
    EXPECT_EQ(outcome.status, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(outcome.attempts, 1);  // no time was left for a second one
    EXPECT_LT(outcome.seconds, 10.0);
    server_.releaseHanging();
}

// The engine sends its statistics inside the workflow: a counter endpoint
// that accepts the connection and never answers costs it the report time
// limit (3 s), not the low-speed window.
TEST_F(TransferBoundsTest, StalledCounterEndpointHoldsAnEngineReportOnlyBriefly)
{
    TransferLimits defaults;  // the program's own bounds
    setTransferLimits(defaults);
    server_.setReply("/ds/c/c.php", Reply::hang(QByteArray(), 100));
    setUpdateContextValue("updateLang", "en-US");
    const auto start = Clock::now();
    const int32_t status = sendEngineReport(server_.url("/ds/c/c.php"), 1);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    clearUpdateContext();
    EXPECT_EQ(status, CURLE_OPERATION_TIMEDOUT);
    EXPECT_LT(seconds, 3.0 + 5.0);
    std::printf("  stalled counter endpoint: %.1f s\n", seconds);
    server_.releaseHanging();
}

}  // namespace
}  // namespace vexil
