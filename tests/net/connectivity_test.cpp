/*
 * Tests the connectivity probe against a local TestServer. checkConnectiveAt fetches the probe
 * image, compares its digest with expectedProbeDigest and answers ConnectedDirectly,
 * ConnectedThroughProxy or NotConnected. It also records the winning route in the process-wide
 * discovered proxy, which the fixtures reset before and after each test. The proxy fixture starts
 * a TinyProxy and sets http_proxy, so that both routes are probed and the first valid image wins;
 * the server tells the routes apart by the Via header.
 */
#include "net/connectivity.h"

#include "net/http_client.h"
#include "net_test_support.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "vexil_config.h"

#include <QBuffer>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vexil {
namespace {

using test::RecordedRequest;
using test::Reply;
using test::TestServer;

const QString kImagePath = QStringLiteral("/vexil/pc/t.gif");

// Requests that pass through the proxy carry a Via header, and direct ones lack it, which the
// guarded replies and handlers here rely on.
bool throughProxy(const RecordedRequest& request)
{
    return !request.header("Via").isEmpty();
}

// Serves the probe image, slowing down the requests of one route.
test::Handler imageWithDelay(int directDelayMs, int proxyDelayMs)
{
    // Captures both delays by value, because the handler runs after this function has returned.
    return [=](const RecordedRequest& request) {
        Reply reply = Reply::ok(test::probeImage(), "image/gif");
        reply.delayMs = throughProxy(request) ? proxyDelayMs : directDelayMs;
        return reply;
    };
}

class ConnectivityTest : public test::TempHomeTest {
protected:
    void SetUp() override
    {
        setDiscoveredProxy(QString());
        image_ = test::probeImage();
        ASSERT_FALSE(image_.isEmpty());
    }
    void TearDown() override { setDiscoveredProxy(QString()); }

    // Probes the server's image path with the built-in digest, so only the published image counts
    // as connected.
    int32_t check() { return checkConnectiveAt(QUrl(server_.url(kImagePath)), expectedProbeDigest()); }

    // Held for the fixture's life, so that discovery finds no proxy settings unless a test sets
    // them, as the first check in ProxyDiscovery shows.
    test::NoProxyEnvironment noProxy_;
    TestServer server_;
    QByteArray image_;
};

TEST_F(ConnectivityTest, BuiltInDigestIsThatOfThePublishedImage)
{
    EXPECT_EQ(expectedProbeDigest(), test::md5(image_));
}

TEST_F(ConnectivityTest, WithoutProxySettingsTheDirectProbeWins)
{
    // A stale proxy left by an earlier check must be cleared when the direct route wins.
    setDiscoveredProxy("http://127.0.0.1:9");  // from an earlier check
    server_.setReply(kImagePath, Reply::ok(image_, "image/gif"));
    server_.expectOnce(kImagePath);
    EXPECT_EQ(check(), ConnectedDirectly);
    EXPECT_EQ(discoveredProxy(), QString());
}

TEST_F(ConnectivityTest, PortalPageWithAnotherDigestFailsAndKeepsTheProxy)
{
    // A failed probe must leave the discovered proxy as it was, so a portal page cannot wipe a
    // working setting.
    setDiscoveredProxy("http://127.0.0.1:9");
    server_.setReply(kImagePath, Reply::ok("<html>Please log in</html>", "text/html"));
    EXPECT_EQ(check(), NotConnected);
    EXPECT_EQ(discoveredProxy(), QString("http://127.0.0.1:9"));
}

TEST_F(ConnectivityTest, UnreachableServerFails)
{
    // A loopback port expected to have no listener, so the probe fails to connect instead of
    // getting a reply.
    const QUrl closed(QStringLiteral("http://127.0.0.1:%1/vexil/pc/t.gif").arg(test::freeLoopbackPort()));
    EXPECT_EQ(checkConnectiveAt(closed, expectedProbeDigest()), NotConnected);
}

TEST_F(ConnectivityTest, ProbeUrlFollowsCheckUrlOfDeployIni)
{
    {
        // probeImageUrl must take its base from checkUrl while the deploy.ini is in place. The
        // probe then reaches the test server exactly once.
        const test::ScopedDeployIni deploy("[General]\ncheckUrl=" + server_.baseUrl() + "\n");
        EXPECT_EQ(probeImageUrl(), QUrl(server_.url(kImagePath)));
        server_.setReply(kImagePath, Reply::ok(image_, "image/gif"));
        EXPECT_EQ(checkConnective(), ConnectedDirectly);
        EXPECT_EQ(server_.requestCount(kImagePath), 1);
    }
    // Once the scope ends, the URL falls back to the configured base plus the same image path.
    EXPECT_EQ(probeImageUrl(), QUrl(QString::fromLatin1(config::kServerBaseUrl) + kImagePath));
}

TEST(ProxyDiscovery, ReadsTheUsersSettingsForTheUrl)
{
    const test::NoProxyEnvironment clean;
    const QUrl url("http://127.0.0.1:1/vexil/pc/t.gif");
    EXPECT_EQ(discoverProxy(url), QString());
    {
        const test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:3128");
        EXPECT_EQ(discoverProxy(url), QString("http://127.0.0.1:3128"));
        const test::ScopedEnv bypass("no_proxy", "127.0.0.1");
        EXPECT_EQ(discoverProxy(url), QString());
    }
    const test::ScopedEnv socks("http_proxy", "socks://127.0.0.1:1080");
    EXPECT_EQ(discoverProxy(url), QString("socks5://127.0.0.1:1080"));
}

class ConnectivityProxyTest : public ConnectivityTest {
protected:
    void SetUp() override
    {
        ConnectivityTest::SetUp();
        ASSERT_TRUE(proxy_.isRunning()) << proxy_.error().toStdString();
        // Set after the proxy runs, because its URL is known only then. As the last member, it is
        // destroyed first, so http_proxy is restored while the proxy still exists.
        proxyEnv_ = std::make_unique<test::ScopedEnv>("http_proxy", proxy_.url().toUtf8());
    }

    // Waits until the losing probe's request has been answered.
    void letTheLoserFinish(int requests)
    {
        // Waits for both probes to reach the server, then gives the slower transfer 500 ms to
        // finish before teardown stops the proxy and the server.
        ASSERT_TRUE(server_.waitForRequests(kImagePath, requests));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    test::TinyProxy proxy_;
    std::unique_ptr<test::ScopedEnv> proxyEnv_;
};

TEST_F(ConnectivityProxyTest, ServerReachableOnlyThroughTheProxy)
{
    Reply guarded = Reply::ok(image_, "image/gif");
    // Direct requests to this path are refused, so only the proxy probe can return the image.
    guarded.onlyThroughProxy = true;
    server_.setReply(kImagePath, guarded);

    EXPECT_EQ(check(), ConnectedThroughProxy);
    EXPECT_EQ(discoveredProxy(), proxy_.url());

    // Later transfers go through the discovered proxy.
    server_.setReply("/package.7z", [&] {
        Reply reply = Reply::ok("package bytes");
        reply.onlyThroughProxy = true;
        return reply;
    }());
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    // The default mode picks up the discovered proxy, which is the only way this guarded download
    // can succeed.
    HttpClient client{QUrl(server_.url("/package.7z")), &buffer};
    EXPECT_EQ(client.perform(), 200);
    EXPECT_EQ(buffer.data(), QByteArray("package bytes"));
}

TEST_F(ConnectivityProxyTest, ProxyProbeFinishingFirstWins)
{
    // The direct reply is held for 1500 ms and the proxied one sent at once, so the proxy probe
    // must win.
    server_.setHandler(kImagePath, imageWithDelay(1500, 0));
    EXPECT_EQ(check(), ConnectedThroughProxy);
    EXPECT_EQ(discoveredProxy(), proxy_.url());
    letTheLoserFinish(2);
}

TEST_F(ConnectivityProxyTest, DirectProbeFinishingFirstWinsAndTheLaterProxySuccessChangesNothing)
{
    setDiscoveredProxy("http://127.0.0.1:9");
    // With the delays reversed, the direct probe wins and clears the stale proxy set above.
    server_.setHandler(kImagePath, imageWithDelay(0, 1500));
    EXPECT_EQ(check(), ConnectedDirectly);
    EXPECT_EQ(discoveredProxy(), QString());
    letTheLoserFinish(2);
    // Checked again after the proxy probe's late success, which must not overwrite the result
    // already settled.
    EXPECT_EQ(discoveredProxy(), QString());
}

TEST_F(ConnectivityProxyTest, ProxyReturningAPortalPageLosesToTheDirectRoute)
{
    server_.setHandler(kImagePath, [&](const RecordedRequest& request) {
        // The proxied answer is a page with the wrong digest, so it cannot win however fast it
        // arrives.
        return throughProxy(request) ? Reply::ok("portal", "text/html") : Reply::ok(image_, "image/gif");
    });
    EXPECT_EQ(check(), ConnectedDirectly);
    EXPECT_EQ(discoveredProxy(), QString());
}

}  // namespace
}  // namespace vexil
