// Connections kept open between clients: reused, never inherited by programs
// started later, closed on request, and a stale one costs no failure.
#include "net/http_client.h"
#include "net/kept_connections.h"

#include "net_test_support.h"
#include "support/polling.h"
#include "support/temp_home.h"
#include "support/test_server.h"

#include <QBuffer>
#include <QDir>
#include <QSet>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vexil {
namespace {

using test::Connections;
using test::Reply;
using test::TestServer;

int32_t fetch(const QString& url, bool withoutBody = false, int64_t resumeLength = 0, QByteArray* body = nullptr)
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    if (body != nullptr)
        buffer.write(*body);
    HttpClient client{QUrl(url), &buffer, Direct};
    if (resumeLength > 0)
        client.resumeBody(resumeLength);
    const int32_t status = withoutBody ? client.performWithoutBody() : client.perform();
    if (body != nullptr)
        *body = buffer.data();
    return status;
}

QSet<int> clientPorts(const TestServer& server)
{
    QSet<int> ports;
    for (const test::RecordedRequest& request : server.requests())
        ports.insert(request.clientPort);
    return ports;
}

// The descriptor of this process's socket whose local end is the port; -1 when none.
int socketOnLocalPort(int port)
{
    for (const QString& name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
        const int fd = name.toInt();
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET
            && ntohs(address.sin_port) == port)
            return fd;
    }
    return -1;
}

class KeptConnectionsTest : public test::TempHomeTest {
protected:
    void SetUp() override
    {
        setDiscoveredProxy(QString());
        closeIdleConnections();
    }
    // Before the server ends: it would wait for the kept connections to time out.
    void TearDown() override { closeIdleConnections(); }

    test::NoProxyEnvironment noProxy_;
    TestServer server_{Connections::KeptOpen};
};

TEST_F(KeptConnectionsTest, SuccessiveClientsRideOnOneConnectionThatChildrenNeverInherit)
{
    TestServer& server = server_;
    const QByteArray archive = QByteArray(300000, 'a') + "end";
    server.setReply("/probe", Reply::ok("GIF89a"));
    server.setReply("/archive", Reply::ok(archive));

    EXPECT_EQ(fetch(server.url("/probe")), 200);
    EXPECT_EQ(fetch(server.url("/archive"), true), 200);  // the size query
    QByteArray kept = archive.left(1000);
    EXPECT_EQ(fetch(server.url("/archive"), false, archive.size(), &kept), 206);
    EXPECT_EQ(kept, archive);
    // The same operations from another thread find the connection idle.
    std::thread([&] { EXPECT_EQ(fetch(server.url("/probe")), 200); }).join();

    ASSERT_EQ(server.requests().size(), 4);
    const QSet<int> ports = clientPorts(server);
    ASSERT_EQ(ports.size(), 1) << "every request after the first opened a connection of its own";
    const int fd = socketOnLocalPort(*ports.begin());
    ASSERT_GE(fd, 0) << "the connection is kept open between clients";
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "a program started now would inherit the connection";

    closeIdleConnections();
    EXPECT_EQ(socketOnLocalPort(*ports.begin()), -1);
    EXPECT_EQ(fetch(server.url("/probe")), 200);
    EXPECT_EQ(clientPorts(server).size(), 2) << "after closing, a request opens a new connection";
}

// Clients that run at the same time never share a handle: each gets its own
// connection, and all of them succeed.
TEST_F(KeptConnectionsTest, ClientsAtTheSameTimeUseConnectionsOfTheirOwn)
{
    TestServer& server = server_;
    server.setReply("/slow", Reply::slow(QByteArray(4000, 's'), 1000, 50));
    std::vector<std::thread> threads;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 3; ++j)
                succeeded += fetch(server.url("/slow")) == 200 ? 1 : 0;
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(succeeded.load(), 12);
    EXPECT_GE(clientPorts(server).size(), 2);
    EXPECT_LE(clientPorts(server).size(), 8) << "connections are reused across the rounds";
}

// A connection the server closed while it was idle costs the next request nothing.
TEST_F(KeptConnectionsTest, AConnectionTheServerClosedIsReplacedWithoutFailure)
{
    TestServer server(Connections::KeptBriefly);
    server.setReply("/a", Reply::ok("answer"));
    ASSERT_EQ(fetch(server.url("/a")), 200);
    const int fd = socketOnLocalPort(server.requests().value(0).clientPort);
    ASSERT_GE(fd, 0);
    char byte = 0;
    EXPECT_TRUE(test::eventually([&] { return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0; }))
        << "the server did not close the idle connection";
    QByteArray body;
    EXPECT_EQ(fetch(server.url("/a"), false, 0, &body), 200);
    EXPECT_EQ(body, "answer");
    EXPECT_EQ(clientPorts(server).size(), 2);
    closeIdleConnections();
}

}  // namespace
}  // namespace vexil
