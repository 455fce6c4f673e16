#pragma once

// A real HTTP server on 127.0.0.1 for tests, in the test process.
//
//     vexil::test::TestServer server;                 // listens on a free port
//     ASSERT_TRUE(server.isRunning());
//     server.setReply("/vexil/pc/t.gif", Reply::ok(imageBytes));
//     server.setReply("/gone", Reply::withStatus(404));
//     server.expectOnce("/ds/c/c.php");               // checked when the server ends
//     ... run the code under test against server.url("/ds/c/c.php") ...
//     RecordedRequest r = server.requests("/ds/c/c.php").value(0);
//     EXPECT_EQ(r.queryValue("ip"), "InstallSetup");
//
// A 200 reply answers a Range header as a real server does (206 and the
// range) unless ignoresRange is set.
// Routes are matched by path alone (the query is recorded, not matched). A path
// without a route answers 404. Every request is recorded, routed or not, with
// its method, path, raw query, decoded query items in the order sent, and
// headers. Scripted replies cover status codes, redirects, a missing
// Content-Length (chunked body), a Content-Length that promises more than is
// sent, delays before the answer, slow bodies, bodies that hang until
// releaseHanging() or the server's end, a virtual host that rejects requests
// addressed by IP, and routes reachable only through a proxy (a Via header).
//
// Handlers run on the server's own threads; every method here is thread-safe.
// The destructor releases hanging bodies, stops the server and fails the
// current test for each expectOnce() path that was not requested exactly once.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

namespace vexil::test {

struct RecordedRequest {
    QString method;   // "GET", "HEAD", ...
    QString path;     // decoded, without the query
    QString query;    // the query as sent, still percent-encoded
    QList<QPair<QString, QString>> queryItems;  // decoded (UTF-8), in the order sent
    QMap<QString, QString> headers;             // names in lower case
    int clientPort = 0;  // the client's end of the connection: equal on one connection

    QStringList queryKeys() const;
    // The first value of a query item; empty when absent.
    QString queryValue(const QString& key) const;
    bool hasQueryItem(const QString& key) const;
    // A header by case-insensitive name; empty when absent.
    QString header(const QString& name) const;
};

struct Reply {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/octet-stream";
    QList<QPair<QByteArray, QByteArray>> headers;

    bool noContentLength = false;  // send the body chunked, announcing no length
    int64_t announcedLength = -1;  // >= 0: announce this length; a shorter body ends with a closed connection
    int delayMs = 0;               // wait before answering
    int chunkSize = 0;             // > 0: send the body in pieces of this size ...
    int chunkDelayMs = 0;          // ... with this pause before each piece
    bool hangAfterBody = false;    // after the body, keep the connection open until released
    QString onlyForHost;           // non-empty: 403 unless the Host header names this host
    bool onlyThroughProxy = false; // 403 unless the request carries a Via header
    bool ignoresRange = false;     // answer a Range header with the whole body, as a server without ranges

    static Reply ok(const QByteArray& body, const QByteArray& contentType = "application/octet-stream");
    static Reply withStatus(int code, const QByteArray& body = QByteArray());
    static Reply redirect(const QString& location, int code = 302);
    // Sends the first bytes (if any) of a body announced as `announced` bytes,
    // then hangs until releaseHanging() or the server's end.
    static Reply hang(const QByteArray& firstBytes = QByteArray(), int64_t announced = 1 << 20);
    static Reply slow(const QByteArray& body, int chunkSize, int chunkDelayMs);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// Whether a connection carries more than one request; by default the server
// closes it after each answer. KeptBriefly closes it after a second idle.
enum class Connections { OnePerRequest, KeptOpen, KeptBriefly };

class TestServer {
public:
    explicit TestServer(Connections connections = Connections::OnePerRequest);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    bool isRunning() const;
    uint16_t port() const;
    // "http://127.0.0.1:<port>", no trailing "/".
    QString baseUrl() const;
    // baseUrl() + pathAndQuery (which starts with "/").
    QString url(const QString& pathAndQuery) const;
    // The same under the host name "localhost" (for virtual-host tests).
    QString hostNameUrl(const QString& pathAndQuery) const;

    void setReply(const QString& path, const Reply& reply);
    void setHandler(const QString& path, Handler handler);
    void removeRoute(const QString& path);

    // The path must be requested exactly once before the server ends (or
    // verifyExpectations() runs); otherwise the current test fails.
    void expectOnce(const QString& path);
    // Checks the expectations now (and forgets them); false after a failure.
    bool verifyExpectations();

    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requests(const QString& path) const;
    int requestCount(const QString& path) const;
    // Body bytes written to the connections of the path's streamed replies
    // (slow, chunked or with an announced length), ranges included.
    int64_t bodyBytesSent(const QString& path) const;
    // Forgets the recorded requests and the counted bytes.
    void clearRequests();
    // Blocks until `count` requests of the path have arrived or the time ran out.
    bool waitForRequests(const QString& path, int count, int timeoutMs = 10000) const;

    // Lets every hanging body end (its connection closes).
    void releaseHanging();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A TCP port of 127.0.0.1 that was free a moment ago (for helper processes
// such as a proxy that take their port on the command line).
uint16_t freeLoopbackPort();

// True when something accepts connections on 127.0.0.1:port within the time.
bool waitForLoopbackPort(uint16_t port, int timeoutMs = 10000);

}  // namespace vexil::test
