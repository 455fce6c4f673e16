/*
 * Provides a loopback HTTP server for tests, built on cpp-httplib. Each GET or POST is recorded,
 * then answered by the handler registered for its exact path, or with 404. Replies are scripted
 * values that can delay, insist on a host or proxy header, stream in chunks, announce more bytes
 * than they hold, or hang until released. One mutex guards the routes, the record, the sent-byte
 * counts and the flags, and one condition variable wakes waiters on each request, release and
 * shutdown. The destructor stops the server, joins the listener, then fails the test for each path
 * expected once but requested another number of times.
 */
#include "support/test_server.h"

#include <QStringList>
#include <QUrl>

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace vexil::test {

namespace {

// No scripted pause or hang outlasts this, so a forgotten release cannot
// keep a test binary alive for ever.
constexpr auto kLongestWait = std::chrono::seconds(120);

// Splits on & and then on the first =, and percent-decodes both halves. A piece without = gets an
// empty value, and empty pieces are kept, so "a=1&&b" gives (a,1), ("",""), (b,"").
QList<QPair<QString, QString>> parseQueryItems(const QString& query)
{
    QList<QPair<QString, QString>> items;
    if (query.isEmpty())
        return items;
    for (const QString& piece : query.split(QLatin1Char('&'))) {
        const int equals = piece.indexOf(QLatin1Char('='));
        const QString key = equals < 0 ? piece : piece.left(equals);
        const QString value = equals < 0 ? QString() : piece.mid(equals + 1);
        items.append({QUrl::fromPercentEncoding(key.toLatin1()), QUrl::fromPercentEncoding(value.toLatin1())});
    }
    return items;
}

// The query comes from the raw target so it keeps its order and encoding, cut at any '#'. Header
// names are lowercased so that header() lookups ignore case.
RecordedRequest recordOf(const httplib::Request& request)
{
    RecordedRequest record;
    record.method = QString::fromStdString(request.method);
    record.path = QString::fromStdString(request.path);
    record.clientPort = request.remote_port;
    const QString target = QString::fromStdString(request.target);
    const int question = target.indexOf(QLatin1Char('?'));
    if (question >= 0) {
        record.query = target.mid(question + 1);
        const int hash = record.query.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            record.query.truncate(hash);
    }
    record.queryItems = parseQueryItems(record.query);
    for (const auto& header : request.headers)
        record.headers.insert(QString::fromStdString(header.first).toLower(), QString::fromStdString(header.second));
    return record;
}

// The host part of a Host header ("name:port", "[v6]:port" or "name").
QString hostPart(const QString& hostHeader)
{
    // "[::1]:8080" gives "::1". Otherwise the last colon separates the port, so "host:80" gives
    // "host".
    if (hostHeader.startsWith(QLatin1Char('[')))
        return hostHeader.mid(1, hostHeader.indexOf(QLatin1Char(']')) - 1);
    const int colon = hostHeader.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? hostHeader : hostHeader.left(colon);
}

}  // namespace

QStringList RecordedRequest::queryKeys() const
{
    QStringList keys;
    for (const auto& item : queryItems)
        keys.append(item.first);
    return keys;
}

// Returns the first item with the key. A missing key and an empty value both give an empty string.
QString RecordedRequest::queryValue(const QString& key) const
{
    for (const auto& item : queryItems)
        if (item.first == key)
            return item.second;
    return QString();
}

bool RecordedRequest::hasQueryItem(const QString& key) const
{
    return std::any_of(queryItems.begin(), queryItems.end(), [&](const auto& item) { return item.first == key; });
}

QString RecordedRequest::header(const QString& name) const
{
    return headers.value(name.toLower());
}

Reply Reply::ok(const QByteArray& body, const QByteArray& contentType)
{
    Reply reply;
    reply.body = body;
    reply.contentType = contentType;
    return reply;
}

Reply Reply::withStatus(int code, const QByteArray& body)
{
    Reply reply;
    reply.status = code;
    reply.body = body;
    reply.contentType = "text/plain";
    return reply;
}

Reply Reply::redirect(const QString& location, int code)
{
    Reply reply;
    reply.status = code;
    reply.headers.append({"Location", location.toUtf8()});
    return reply;
}

// The announced length is always at least one byte more than the body, so hang("ab", 0) announces
// 3 and the client waits for a byte that never comes.
Reply Reply::hang(const QByteArray& firstBytes, int64_t announced)
{
    Reply reply;
    reply.body = firstBytes;
    reply.announcedLength = std::max<int64_t>(announced, firstBytes.size() + 1);
    reply.hangAfterBody = true;
    return reply;
}

Reply Reply::slow(const QByteArray& body, int chunkSize, int chunkDelayMs)
{
    Reply reply;
    reply.body = body;
    reply.chunkSize = chunkSize;
    reply.chunkDelayMs = chunkDelayMs;
    return reply;
}

struct TestServer::Impl {
    httplib::Server server;
    std::thread listener;
    int port = -1;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // a request arrived, a release, the end
    QMap<QString, Handler> routes;
    QList<RecordedRequest> recorded;
    // Body bytes written per path, counted in writePiece and cleared by clearRequests.
    QMap<QString, int64_t> sentBytes;
    // Paths that must be requested exactly once by the time expectations are verified.
    std::set<QString> expectedOnce;
    // Never cleared once set, so every later hang also ends at once.
    bool released = false;
    bool stopping = false;

    // Sleeps up to `ms`, waking early when the server ends.
    void pause(int ms)
    {
        if (ms <= 0)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
    }

    // Blocks a hanging reply until releaseHanging is called, the server ends, or kLongestWait
    // passes.
    void waitForRelease()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, kLongestWait, [&] { return released || stopping; });
    }

    void handle(const httplib::Request& request, httplib::Response& response)
    {
        // Recording the request and copying its handler happen under the lock. The handler then
        // runs unlocked, so it may block without stalling other requests.
        const RecordedRequest record = recordOf(request);
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(mutex);
            recorded.append(record);
            handler = routes.value(record.path);
            // Wakes waitForRequests.
            changed.notify_all();
        }
        // Unrouted paths are recorded too, before the 404.
        if (!handler) {
            response.status = 404;
            response.set_content("no route", "text/plain");
            return;
        }
        const Reply reply = handler(record);
        if (reply.ignoresRange) {
            // The library answers Range headers by itself; a server that
            // does not know them never sees one. The request object is the
            // library's own, handed over as const.
            const_cast<httplib::Request&>(request).ranges.clear();
        }
        apply(reply, record, response);
    }

    void apply(const Reply& reply, const RecordedRequest& record, httplib::Response& response)
    {
        // The delay comes before the host and proxy checks, so rejected requests are delayed as
        // well.
        pause(reply.delayMs);
        if (!reply.onlyForHost.isEmpty() &&
            hostPart(record.header(QStringLiteral("host"))).compare(reply.onlyForHost, Qt::CaseInsensitive) != 0) {
            response.status = 403;
            response.set_content("unknown virtual host", "text/plain");
            return;
        }
        if (reply.onlyThroughProxy && record.header(QStringLiteral("via")).isEmpty()) {
            response.status = 403;
            response.set_content("only through the proxy", "text/plain");
            return;
        }
        // Left unset for 200, the library's choice is 206 when it answers a range.
        if (reply.status != 200)
            response.status = reply.status;
        for (const auto& header : reply.headers)
            response.set_header(header.first.toStdString(), header.second.toStdString());

        // Any streaming option sends the body through a content provider. Otherwise the whole body
        // is set at once, with its real length.
        const bool streamed = reply.noContentLength || reply.announcedLength >= 0 || reply.chunkSize > 0 ||
                              reply.hangAfterBody;
        if (!streamed) {
            response.set_content(reply.body.toStdString(), reply.contentType.toStdString());
            return;
        }
        const std::string type = reply.contentType.toStdString();
        // Chunked encoding sends no Content-Length. After the body, the stream either ends
        // normally or, for a hang, waits and then aborts.
        if (reply.noContentLength) {
            response.set_chunked_content_provider(type, [this, reply, record](size_t offset, httplib::DataSink& sink) {
                if (offset < static_cast<size_t>(reply.body.size()))
                    return writePiece(reply, record.path, offset, reply.body.size(), sink);
                if (reply.hangAfterBody) {
                    waitForRelease();
                    // Returning false breaks the connection, so the client sees a cut-off chunked
                    // stream rather than its end.
                    return false;
                }
                sink.done();
                return true;
            });
            return;
        }
        // Content-Length is the announced length, which may exceed the body: hang("ab", 10)
        // announces 10 while only 2 bytes exist.
        const size_t announced = reply.announcedLength >= 0 ? static_cast<size_t>(reply.announcedLength)
                                                            : static_cast<size_t>(reply.body.size());
        response.set_content_provider(announced, type,
                                      [this, reply, record, announced](size_t offset, size_t,
                                                                       httplib::DataSink& sink) {
                                          // Writes are capped by both the body size and the
                                          // announced length.
                                          const size_t available =
                                              std::min(announced, static_cast<size_t>(reply.body.size()));
                                          if (offset < available)
                                              return writePiece(reply, record.path, offset, available, sink);
                                          // The body promised more than it has.
                                          if (reply.hangAfterBody)
                                              waitForRelease();
                                          // Returning false ends the connection short of the
                                          // announced length, whether or not it first hung.
                                          return false;
                                      });
    }

    // Writes from offset toward end, at most chunkSize bytes after a pause of chunkDelayMs when
    // chunking; the library calls the provider again with the advanced offset.
    bool writePiece(const Reply& reply, const QString& path, size_t offset, size_t end, httplib::DataSink& sink)
    {
        size_t size = end - offset;
        if (reply.chunkSize > 0) {
            size = std::min(size, static_cast<size_t>(reply.chunkSize));
            pause(reply.chunkDelayMs);
        }
        {
            // Counted before the write: a client that has the bytes finds them counted.
            std::lock_guard<std::mutex> lock(mutex);
            // Once the server is stopping, nothing more is written.
            if (stopping)
                return false;
            sentBytes[path] += static_cast<int64_t>(size);
        }
        if (sink.write(reply.body.constData() + offset, size))
            return true;
        std::lock_guard<std::mutex> lock(mutex);
        // A failed write is taken back out of the count.
        sentBytes[path] -= static_cast<int64_t>(size);
        return false;
    }
};

TestServer::TestServer(Connections connections) : impl_(std::make_unique<Impl>())
{
    Impl* impl = impl_.get();
    // A pool of 32 threads lets many slow or hanging replies block at the same time while new
    // requests are still served.
    impl->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // OnePerRequest allows one request per connection and the other modes allow 100. KeptBriefly
    // also closes idle connections after one second.
    impl->server.set_keep_alive_max_count(connections == Connections::OnePerRequest ? 1 : 100);
    if (connections == Connections::KeptBriefly)
        impl->server.set_keep_alive_timeout(1);
    auto handler = [impl](const httplib::Request& request, httplib::Response& response) {
        impl->handle(request, response);
    };
    impl->server.Get(".*", handler);
    impl->server.Post(".*", handler);
    // The library picks a free port, and a value of 0 or less means binding failed.
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) {
        ADD_FAILURE() << "the test server cannot listen on 127.0.0.1";
        return;
    }
    impl->listener = std::thread([impl] { impl->server.listen_after_bind(); });
    // stop() does nothing to a server whose accept loop has not begun yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to ten seconds for the accept loop to begin.
    while (!impl->server.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!impl->server.is_running())
        ADD_FAILURE() << "the test server does not start its accept loop";
}

TestServer::~TestServer()
{
    {
        // Setting stopping first ends pauses, hangs and further writes, so stop() and the join can
        // finish.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
        impl_->changed.notify_all();
    }
    impl_->server.stop();
    if (impl_->listener.joinable())
        impl_->listener.join();
    // Expectations are checked only after the listener has joined, when no more requests can
    // arrive.
    verifyExpectations();
}

bool TestServer::isRunning() const
{
    // True once the port was bound and the listener thread was started.
    return impl_->port > 0 && impl_->listener.joinable();
}

uint16_t TestServer::port() const
{
    // A failed bind shows as port 0.
    return static_cast<uint16_t>(std::max(impl_->port, 0));
}

QString TestServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

QString TestServer::url(const QString& pathAndQuery) const
{
    return baseUrl() + pathAndQuery;
}

QString TestServer::hostNameUrl(const QString& pathAndQuery) const
{
    // The same server reached by the name localhost, for tests that need a host name instead of an
    // address.
    return QStringLiteral("http://localhost:%1").arg(port()) + pathAndQuery;
}

void TestServer::setReply(const QString& path, const Reply& reply)
{
    // Each request gets a copy of the same reply.
    setHandler(path, [reply](const RecordedRequest&) { return reply; });
}

void TestServer::setHandler(const QString& path, Handler handler)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->routes.insert(path, std::move(handler));
}

void TestServer::removeRoute(const QString& path)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->routes.remove(path);
}

void TestServer::expectOnce(const QString& path)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->expectedOnce.insert(path);
}

bool TestServer::verifyExpectations()
{
    std::set<QString> expected;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Swapping under the lock empties the set, so each expectation is checked only once, and a
        // later destructor check finds nothing left.
        expected.swap(impl_->expectedOnce);
    }
    bool ok = true;
    for (const QString& path : expected) {
        // requestCount takes the lock itself, which is why the mutex is released before this loop.
        const int count = requestCount(path);
        if (count != 1) {
            ADD_FAILURE() << "test server: " << path.toStdString() << " was requested " << count
                          << " times, expected once";
            ok = false;
        }
    }
    return ok;
}

QList<RecordedRequest> TestServer::requests() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->recorded;
}

QList<RecordedRequest> TestServer::requests(const QString& path) const
{
    QList<RecordedRequest> matching;
    // Filters a snapshot copied under the lock, not the live list.
    for (const RecordedRequest& request : requests())
        if (request.path == path)
            matching.append(request);
    return matching;
}

int TestServer::requestCount(const QString& path) const
{
    return requests(path).size();
}

void TestServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->recorded.clear();
    // Sent-byte counts are reset along with the record.
    impl_->sentBytes.clear();
}

int64_t TestServer::bodyBytesSent(const QString& path) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A path with nothing sent gives 0.
    return impl_->sentBytes.value(path);
}

bool TestServer::waitForRequests(const QString& path, int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // Rechecks the count each time a request is recorded, and returns false if it is not reached
    // within timeoutMs.
    return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                             [&](const RecordedRequest& request) { return request.path == path; }) >= count;
    });
}

void TestServer::releaseHanging()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Every current and future hang ends, and the notify wakes those already waiting.
    impl_->released = true;
    impl_->changed.notify_all();
}

uint16_t freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Tries to connect every 50 ms until one attempt succeeds or timeoutMs passes. A socket that
// cannot be created ends the wait with false.
bool waitForLoopbackPort(uint16_t port, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace vexil::test
