/*
 * Tests HttpClient, which writes a URL's body into a QIODevice sink in at most two attempts. The
 * first goes to an address URL whose host is swapped for its resolved IPv4 address while the Host
 * header keeps the name. If that fails, one more attempt goes to the host URL as given. perform
 * returns the HTTP status or, below 100, the libcurl error code, and bodyDigest is the MD5 of the
 * answering attempt's body only. The proxy comes from the mode, an explicit proxy and the
 * process-wide discovered proxy. fetch gathers every observable result of one operation into an
 * Outcome.
 */
#include "net/http_client.h"

#include "net_test_support.h"
#include "support/temp_home.h"
#include "support/test_server.h"

#include <QBuffer>
#include <QFile>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vexil {
namespace {

using test::Reply;
using test::TestServer;

// What one client operation left behind, so each test is a few lines.
struct Outcome {
    // Holds an HTTP status of 100 or more, or a libcurl error code below 100. The status test
    // separates the two at 100.
    int32_t status = -1;
    int attempts = 0;
    bool usingAddressUrl = false;
    // -1 when the server announced no length, and 0 after a failed transfer, as the tests below
    // expect.
    int64_t contentLength = 0;
    QByteArray body;
    QByteArray digest;
    QString proxy;
};

// withoutBody chooses performWithoutBody, which sends HEAD. The buffer is local, so its data is
// copied into the Outcome before returning.
Outcome fetch(const QString& url, ProxyMode mode = UseDiscovered, const QString& proxy = QString(),
              bool withoutBody = false)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    HttpClient client{QUrl(url), &buffer, mode, proxy};
    Outcome outcome;
    outcome.status = withoutBody ? client.performWithoutBody() : client.perform();
    outcome.attempts = client.attempts();
    outcome.usingAddressUrl = client.usingAddressUrl();
    outcome.contentLength = client.contentLength();
    outcome.body = buffer.data();
    outcome.digest = client.bodyDigest();
    outcome.proxy = client.effectiveProxy();
    return outcome;
}

class HttpClientTest : public test::TempHomeTest {
protected:
    void SetUp() override { setDiscoveredProxy(QString()); }
    void TearDown() override { setDiscoveredProxy(QString()); }

    test::NoProxyEnvironment noProxy_;
    TestServer server_;
};

TEST_F(HttpClientTest, AnswerOnFirstAttemptMakesOneTransferAndKeepsTheAddressUrl)
{
    const QByteArray body = QByteArray(100000, 'x') + "end";
    server_.setReply("/file", Reply::ok(body));
    server_.expectOnce("/file");

    // Addresses the server as localhost, so the address URL differs from the host URL and the
    // first attempt goes by address.
    const Outcome outcome = fetch(server_.hostNameUrl("/file"));

    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.attempts, 1);
    // True means the attempt that answered was the first, to the address URL.
    EXPECT_TRUE(outcome.usingAddressUrl);
    EXPECT_EQ(outcome.body, body);
    EXPECT_EQ(outcome.digest, test::md5(body));
    EXPECT_EQ(outcome.contentLength, body.size());
    // The first attempt went to the resolved address but kept the host name,
    // as a certificate check over https needs it.
    EXPECT_EQ(server_.requests("/file").value(0).header("Host"), QStringLiteral("localhost:%1").arg(server_.port()));
}

// The address URL swaps only the host. Port, path and the escaped %26 in the query must come
// through unchanged.
TEST_F(HttpClientTest, AddressUrlReplacesOnlyTheHost)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    const HttpClient byName(QUrl("http://localhost:81/a/b?x=1&y=%26"), &buffer);
    EXPECT_EQ(byName.addressUrl(), QUrl("http://127.0.0.1:81/a/b?x=1&y=%26"));
    EXPECT_EQ(byName.hostUrl(), QUrl("http://localhost:81/a/b?x=1&y=%26"));

    const HttpClient byAddress(QUrl("http://127.0.0.1:81/a"), &buffer);
    EXPECT_EQ(byAddress.addressUrl(), byAddress.hostUrl());

    // A host that yields no IPv4 address leaves the URL as given (an IPv6
    // literal resolves without asking any name server).
    const HttpClient v6(QUrl("http://[::1]:81/a"), &buffer);
    EXPECT_EQ(v6.addressUrl(), v6.hostUrl());
}

TEST_F(HttpClientTest, VirtualHostIsReachedByTheFirstAttemptUnderItsName)
{
    const QByteArray body("virtual host content");
    Reply reply = Reply::ok(body);
    // The server answers only requests whose Host is localhost, so a 200 on the first attempt
    // proves the name was sent.
    reply.onlyForHost = "localhost";
    server_.setReply("/vhost", reply);

    const Outcome outcome = fetch(server_.hostNameUrl("/vhost"));

    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.attempts, 1);
    EXPECT_TRUE(outcome.usingAddressUrl);
    EXPECT_EQ(outcome.body, body);
    EXPECT_EQ(outcome.digest, test::md5(body));
    const auto requests = server_.requests("/vhost");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_TRUE(requests[0].header("Host").startsWith("localhost:"));
}

// The second attempt resolves the name anew on a connection of its own.
TEST_F(HttpClientTest, SecondAttemptKeepsTheNameToo)
{
    // A 404 triggers the second attempt. That attempt goes to the host URL, so usingAddressUrl
    // ends false.
    server_.setReply("/missing", Reply::withStatus(404, "not here"));
    const Outcome outcome = fetch(server_.hostNameUrl("/missing"));
    EXPECT_EQ(outcome.status, 404);
    EXPECT_EQ(outcome.attempts, 2);
    EXPECT_FALSE(outcome.usingAddressUrl);
    const auto requests = server_.requests("/missing");
    ASSERT_EQ(requests.size(), 2);
    EXPECT_TRUE(requests[1].header("Host").startsWith("localhost:"));
}

// A first attempt that wrote more than the second must not leave its tail
// behind the second response: the sink holds exactly what the digest covers.
TEST_F(HttpClientTest, RetryLeavesNoBytesOfTheFirstAttemptInTheSink)
{
    const QByteArray errorPage(5000, 'E');
    const QByteArray package("the real package");
    std::atomic<int> calls{0};
    // The first request of each pass gets a 5000-byte error page and later ones get the 16-byte
    // package. If the sink were not reset, the file would keep the page's tail after the package.
    server_.setHandler("/pkg", [&](const test::RecordedRequest&) {
        return calls++ == 0 ? Reply::withStatus(500, errorPage) : Reply::ok(package);
    });

    for (const bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "file sink" : "memory sink");
        // Reset per pass, so both sink kinds see the error page first.
        calls = 0;
        QFile file(home_.tempDir() + "/pkg.partial");
        QBuffer buffer;
        QIODevice* sink = toFile ? static_cast<QIODevice*>(&file) : &buffer;
        ASSERT_TRUE(sink->open(QIODevice::WriteOnly | QIODevice::Truncate));
        HttpClient client{QUrl(server_.url("/pkg")), sink};
        EXPECT_EQ(client.perform(), 200);
        EXPECT_EQ(client.bodyDigest(), test::md5(package));
        sink->close();
        // Read before the file check, then replaced by the file's contents when the sink was the
        // file.
        QByteArray stored = buffer.data();
        if (toFile) {
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            stored = file.readAll();
        }
        EXPECT_EQ(stored, package);
        EXPECT_EQ(test::md5(stored), client.bodyDigest());
    }
}

TEST_F(HttpClientTest, HostGivenAsAddressUsesTheSameUrlForBothAttempts)
{
    server_.setReply("/missing", Reply::withStatus(404, "not here"));

    const Outcome outcome = fetch(server_.url("/missing"));

    EXPECT_EQ(outcome.status, 404);
    EXPECT_EQ(outcome.attempts, 2);
    EXPECT_EQ(outcome.body, QByteArray("not here"));  // the second error page only
    const auto requests = server_.requests("/missing");
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].header("Host"), requests[1].header("Host"));
}

TEST_F(HttpClientTest, StatusIsTheHttpCodeOrTheTransferError)
{
    server_.setReply("/ok", Reply::ok("fine"));
    server_.setReply("/error", Reply::withStatus(500));
    Reply shortBody = Reply::ok("only part");
    shortBody.announcedLength = 1000;
    server_.setReply("/short", shortBody);
    server_.setReply("/redirect", Reply::redirect("/ok"));
    // A loopback port expected to have no listener, giving CURLE_COULDNT_CONNECT on both attempts.
    const uint16_t closedPort = test::freeLoopbackPort();

    struct Row {
        QString url;
        int32_t status;
        int attempts;
    };
    // Every failure takes two attempts except the unknown scheme, which libcurl refuses before
    // sending. The redirect is followed within one attempt and yields /ok's body.
    const Row rows[] = {
        {server_.url("/ok"), 200, 1},
        {server_.url("/redirect"), 200, 1},
        {server_.url("/error"), 500, 2},
        {server_.url("/nothing-routed"), 404, 2},
        {server_.url("/short"), CURLE_PARTIAL_FILE, 2},
        {QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort), CURLE_COULDNT_CONNECT, 2},
        {QStringLiteral("unknownscheme://127.0.0.1/x"), CURLE_UNSUPPORTED_PROTOCOL, 1},  // refused, never sent
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url.toStdString());
        const Outcome outcome = fetch(row.url);
        EXPECT_EQ(outcome.status, row.status);
        EXPECT_EQ(outcome.attempts, row.attempts);
        // Codes below 100 are libcurl errors, and such a transfer must report no content length.
        if (outcome.status < 100) {
            EXPECT_EQ(outcome.contentLength, 0);  // no length after a failed transfer
        }
    }
    EXPECT_EQ(fetch(server_.url("/redirect")).body, QByteArray("fine"));
}

TEST_F(HttpClientTest, SlowBodyIsStreamedAndDigestedInPieces)
{
    QByteArray body;
    // Builds "0,1,...,1999,": 10·2 + 90·3 + 900·4 + 1000·5 = 8890 bytes, so the slow reply
    // delivers it in several writes.
    for (int i = 0; i < 2000; ++i)
        body += QByteArray::number(i) + ',';
    server_.setReply("/slow", Reply::slow(body, 997, 5));

    const Outcome outcome = fetch(server_.url("/slow"));

    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, body);
    EXPECT_EQ(outcome.digest, test::md5(body));
}

// A body of several MB is hashed beside the transfer: the digest must still
// cover every byte in order, arriving in uneven pieces, and only the bytes of
// the attempt that answered when a large error page came first.
TEST_F(HttpClientTest, LargeBodyInUnevenPiecesIsDigestedInOrder)
{
    // 6 MiB + 12345 = 6303801 bytes. Each byte is the top byte of a linear congruential state
    // seeded with 7, so any piece hashed out of order changes the digest.
    QByteArray body(6 * 1024 * 1024 + 12345, '\0');
    quint32 state = 7;
    for (char& c : body) {
        state = state * 1103515245u + 12345u;
        c = char(state >> 24);
    }
    const QByteArray errorPage(3 * 1024 * 1024 + 777, 'E');
    std::atomic<int> calls{0};
    server_.setHandler("/large", [&](const test::RecordedRequest&) {
        // calls is not reset between passes. The first pass gets the body at once (call 0, one
        // attempt). The second pass gets the 3 MiB error page (call 1) and then the body (call 2),
        // which makes two attempts.
        Reply reply = calls++ == 1 ? Reply::withStatus(500, errorPage) : Reply::ok(body);
        reply.chunkSize = 10007;  // pieces that do not line up with any buffer
        return reply;
    });

    for (const bool retried : {false, true}) {
        SCOPED_TRACE(retried ? "after a large error page" : "first attempt");
        QFile file(home_.tempDir() + "/large.partial");
        // Truncate empties the file left by the first pass, so the second pass must end with the
        // body alone.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
        HttpClient client{QUrl(server_.url("/large")), &file};
        EXPECT_EQ(client.perform(), 200);
        EXPECT_EQ(client.attempts(), retried ? 2 : 1);
        EXPECT_EQ(client.bodyDigest(), test::md5(body));
        file.close();
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), body);
    }
}

TEST_F(HttpClientTest, HangingBodyEndsWithAnErrorWhenTheServerDropsIt)
{
    server_.setReply("/hang", Reply::hang("first bytes"));
    std::atomic<int32_t> status{-1};
    // Run on a worker thread because the fetch blocks until the server lets the hanging reply go.
    std::thread worker([&] { status = fetch(server_.url("/hang")).status; });
    ASSERT_TRUE(server_.waitForRequests("/hang", 1));
    // The request has arrived but the body is incomplete, so the worker must not have returned
    // yet.
    EXPECT_EQ(status.load(), -1);  // still waiting for the body
    server_.releaseHanging();
    worker.join();
    EXPECT_EQ(status.load(), CURLE_PARTIAL_FILE);
}

TEST_F(HttpClientTest, SizeQueryWithoutBody)
{
    Reply chunked = Reply::ok(QByteArray(3000, 'c'));
    // The reply carries no length, so the client must report -1 instead of a size.
    chunked.noContentLength = true;
    server_.setReply("/chunked", chunked);
    server_.setReply("/sized", Reply::ok(QByteArray(4321, 's')));

    const Outcome unknown = fetch(server_.url("/chunked"), UseDiscovered, QString(), true);
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.contentLength, -1);
    EXPECT_TRUE(unknown.body.isEmpty());

    const Outcome sized = fetch(server_.url("/sized"), UseDiscovered, QString(), true);
    EXPECT_EQ(sized.status, 200);
    EXPECT_EQ(sized.contentLength, 4321);
    EXPECT_TRUE(sized.body.isEmpty());
    // The size query is sent as HEAD, which is why no body bytes reach the sink.
    EXPECT_EQ(server_.requests("/sized").value(0).method, "HEAD");

    // The same client can fetch the body afterwards: the no-body option is reset.
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    HttpClient client{QUrl(server_.url("/sized")), &buffer};
    // HEAD and then GET on one client: the second call must fetch all 4321 bytes.
    EXPECT_EQ(client.performWithoutBody(), 200);
    EXPECT_EQ(client.perform(), 200);
    EXPECT_EQ(buffer.data().size(), 4321);
}

TEST_F(HttpClientTest, SinkThatRefusesDataGetsNoDigestAndAWriteError)
{
    server_.setReply("/data", Reply::ok("payload"));
    QBuffer readOnly;
    // A sink opened read-only refuses every write. Each attempt ends in CURLE_WRITE_ERROR, and the
    // digest stays that of no bytes.
    readOnly.open(QIODevice::ReadOnly);
    HttpClient client{QUrl(server_.url("/data")), &readOnly};
    EXPECT_EQ(client.perform(), CURLE_WRITE_ERROR);
    EXPECT_EQ(client.attempts(), 2);
    EXPECT_EQ(client.bodyDigest(), test::md5(QByteArray()));
}

TEST_F(HttpClientTest, ProxySelection)
{
    setDiscoveredProxy("http://127.0.0.1:9");
    struct Row {
        ProxyMode mode;
        QString proxy;
        QString expected;
    };
    // An explicit proxy wins in both modes. The discovered proxy applies only in UseDiscovered
    // mode, and Direct without one means no proxy.
    const Row rows[] = {
        {UseDiscovered, QString(), "http://127.0.0.1:9"},
        {Direct, QString(), QString()},
        {Direct, "http://127.0.0.1:8", "http://127.0.0.1:8"},
        {UseDiscovered, "http://127.0.0.1:8", "http://127.0.0.1:8"},
    };
    for (const Row& row : rows) {
        QBuffer buffer;
        // Only effectiveProxy is asked, and no transfer is performed.
        const HttpClient client{QUrl("http://127.0.0.1:1/"), &buffer, row.mode, row.proxy};
        EXPECT_EQ(client.effectiveProxy(), row.expected) << row.mode << " " << row.proxy.toStdString();
    }
    setDiscoveredProxy(QString());
    QBuffer buffer;
    EXPECT_EQ(HttpClient(QUrl("http://127.0.0.1:1/"), &buffer).effectiveProxy(), QString());
}

class HttpClientProxyTest : public HttpClientTest {
protected:
    void SetUp() override
    {
        HttpClientTest::SetUp();
        ASSERT_TRUE(proxy_.isRunning()) << proxy_.error().toStdString();
        Reply reply = Reply::ok("behind the proxy");
        // Direct requests to /guarded get 403, as the tests below show, so 200 proves the proxy
        // was used.
        reply.onlyThroughProxy = true;
        server_.setReply("/guarded", reply);
    }
    test::TinyProxy proxy_;
};

TEST_F(HttpClientProxyTest, ExplicitProxyIsUsedEvenInDirectMode)
{
    const Outcome outcome = fetch(server_.url("/guarded"), Direct, proxy_.url());
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, QByteArray("behind the proxy"));
    EXPECT_FALSE(server_.requests("/guarded").value(0).header("Via").isEmpty());
}

TEST_F(HttpClientProxyTest, DiscoveredProxyAppliesOnlyInUseDiscoveredMode)
{
    // With nothing discovered, the default mode goes direct and is refused.
    EXPECT_EQ(fetch(server_.url("/guarded")).status, 403);  // nothing discovered: no proxy
    setDiscoveredProxy(proxy_.url());
    EXPECT_EQ(fetch(server_.url("/guarded")).status, 200);
    EXPECT_EQ(fetch(server_.url("/guarded"), Direct).status, 403);
}

// libcurl on its own would take http_proxy from the environment; proxy
// settings reach a transfer only through discovery.
TEST_F(HttpClientProxyTest, EnvironmentProxyIsNotAppliedBehindDiscoverysBack)
{
    // With http_proxy set in the environment, both modes must still reach the server directly and
    // get 403.
    const test::ScopedEnv env("http_proxy", proxy_.url().toUtf8());
    EXPECT_EQ(fetch(server_.url("/guarded")).status, 403);
    EXPECT_EQ(fetch(server_.url("/guarded"), Direct).status, 403);
}

}  // namespace
}  // namespace vexil
