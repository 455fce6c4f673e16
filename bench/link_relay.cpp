#include "bench/link_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vexil::bench {

namespace {

using Clock = std::chrono::steady_clock;

// What a direction holds back: several times what a link of the benchmark
// has in flight (100 Mbit/s for 10 ms is 125 kB), and no more. A deeper
// buffer than a real link's lets the server finish writing an answer seconds
// before the client has it, and a server's idle timer for a kept connection
// starts at its last write: cpp-httplib's 5 s then closed kept connections
// under transfers that a real link would still have been carrying.
constexpr int64_t kQueueBytes = 1024 * 1024;
// The relay's receive buffer towards the server, fixed (not grown by the
// kernel) for the same reason.
constexpr int kServerReceiveBytes = 256 * 1024;
constexpr size_t kReadBytes = 64 * 1024;

bool sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

// One direction of one connection: what was read, each piece with the time
// it may be written.
struct Pipe {
    std::deque<std::pair<Clock::time_point, QByteArray>> pieces;
    int64_t queued = 0;
    bool ended = false;  // the reading side saw the end
};

}  // namespace

struct LinkRelay::Impl : std::enable_shared_from_this<Impl> {
    struct Connection {
        int client = -1;
        int server = -1;
        Clock::time_point opened;
        std::mutex mutex;
        std::condition_variable changed;
        Pipe up;    // client to server
        Pipe down;  // server to client
        bool torn = false;
        int64_t cutAfter = -1;  // answer bytes after which the connection is closed
        int64_t answered = 0;
        std::shared_ptr<Impl> relay;

        ~Connection()
        {
            ::close(client);
            ::close(server);
            std::lock_guard<std::mutex> lock(relay->mutex);
            --relay->live;
            relay->changed.notify_all();
        }

        void tearDown()
        {
            std::lock_guard<std::mutex> lock(mutex);
            torn = true;
            ::shutdown(client, SHUT_RDWR);
            ::shutdown(server, SHUT_RDWR);
            changed.notify_all();
        }
    };

    int listener = -1;
    uint16_t port = 0;
    uint16_t target = 0;
    std::chrono::milliseconds delay{0};
    std::thread acceptor;
    std::atomic<bool> stopping{false};

    std::mutex mutex;  // guards live, connections, armed*, broke
    std::condition_variable changed;
    int live = 0;
    std::list<std::weak_ptr<Connection>> connections;
    QByteArray armedPath;
    int64_t armedBytes = -1;
    bool broke = false;

    void accept()
    {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0)
                continue;
            // The link's own delay is added here; the socket must not add
            // another by holding small pieces back (as a server's would not).
            const int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const int server = connectToTarget();
            if (server < 0) {
                ::close(client);
                continue;
            }
            auto c = std::make_shared<Connection>();
            c->client = client;
            c->server = server;
            c->opened = Clock::now();
            c->relay = shared_from_this();
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++live;
                connections.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
                connections.push_back(c);
            }
            std::thread([this, c] { read(*c, c->client, c->up, true); }).detach();
            std::thread([this, c] { write(*c, c->server, c->up, false); }).detach();
            std::thread([this, c] { read(*c, c->server, c->down, false); }).detach();
            std::thread([this, c] { write(*c, c->client, c->down, true); }).detach();
        }
    }

    int connectToTarget() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0)  // before the connect, so that the window it offers is this size
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kServerReceiveBytes, sizeof kServerReceiveBytes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(target);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }

    // A request that names the armed path, without a Range header, takes the break.
    void armIfRequested(Connection& c, const QByteArray& request)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (armedPath.isEmpty() || !request.contains("GET " + armedPath + " ")
            || request.toLower().contains("\r\nrange:"))
            return;
        // The client asks after it has received the answers before: counted
        // from here, the break falls inside this answer on a reused connection too.
        std::lock_guard<std::mutex> connectionLock(c.mutex);
        c.cutAfter = c.answered + armedBytes;
        armedPath.clear();
    }

    void read(Connection& c, int fd, Pipe& pipe, bool request)
    {
        std::vector<char> buffer(kReadBytes);
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(c.mutex);
                c.changed.wait(lock, [&] { return c.torn || pipe.queued < kQueueBytes; });
                if (c.torn)
                    return;
            }
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            QByteArray piece = n > 0 ? QByteArray(buffer.data(), int(n)) : QByteArray();
            if (request && n > 0)
                armIfRequested(c, piece);
            std::lock_guard<std::mutex> lock(c.mutex);
            if (n <= 0) {
                pipe.ended = true;
                c.changed.notify_all();
                return;
            }
            // A new connection's first request leaves a round trip after the
            // connect, as the handshake would on the link.
            const Clock::time_point earliest = request ? c.opened + 2 * delay : Clock::time_point();
            pipe.pieces.emplace_back(std::max(Clock::now(), earliest) + delay, std::move(piece));
            pipe.queued += n;
            c.changed.notify_all();
        }
    }

    void write(Connection& c, int fd, Pipe& pipe, bool answer)
    {
        for (;;) {
            QByteArray piece;
            {
                std::unique_lock<std::mutex> lock(c.mutex);
                c.changed.wait(lock, [&] { return c.torn || !pipe.pieces.empty() || pipe.ended; });
                if (c.torn)
                    return;
                if (pipe.pieces.empty()) {
                    ::shutdown(fd, SHUT_WR);  // the other side ended: pass the end on
                    return;
                }
                const Clock::time_point due = pipe.pieces.front().first;
                if (c.changed.wait_until(lock, due, [&] { return c.torn; }))
                    return;
                piece = std::move(pipe.pieces.front().second);
                pipe.pieces.pop_front();
                pipe.queued -= piece.size();
                c.changed.notify_all();
            }
            int64_t length = piece.size();
            bool cut = false;
            if (answer) {
                std::lock_guard<std::mutex> lock(c.mutex);
                if (c.cutAfter >= 0 && c.answered + length >= c.cutAfter) {
                    length = std::max<int64_t>(0, c.cutAfter - c.answered);
                    cut = true;
                }
                c.answered += length;
            }
            if (!sendAll(fd, piece.constData(), size_t(length)) || cut) {
                if (cut) {
                    std::lock_guard<std::mutex> lock(mutex);
                    broke = true;
                }
                c.tearDown();
                return;
            }
        }
    }
};

LinkRelay::LinkRelay() : impl_(std::make_shared<Impl>()) {}

LinkRelay::~LinkRelay()
{
    stop();
}

bool LinkRelay::start(uint16_t targetPort, int oneWayDelayMs, QString* error)
{
    impl_->target = targetPort;
    impl_->delay = std::chrono::milliseconds(oneWayDelayMs);
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(impl_->listener, 64) != 0
        || ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        *error = QStringLiteral("the link relay cannot listen on 127.0.0.1: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    impl_->port = ntohs(address.sin_port);
    impl_->acceptor = std::thread([impl = impl_] { impl->accept(); });
    return true;
}

void LinkRelay::stop()
{
    if (!impl_->acceptor.joinable())
        return;
    impl_->stopping = true;
    impl_->acceptor.join();
    ::close(impl_->listener);
    std::list<std::weak_ptr<Impl::Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        connections = impl_->connections;
    }
    for (const auto& weak : connections)
        if (auto c = weak.lock())
            c->tearDown();
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return impl_->live == 0; });
}

uint16_t LinkRelay::port() const
{
    return impl_->port;
}

void LinkRelay::breakNext(const QByteArray& path, int64_t answerBytes)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->armedPath = path;
    impl_->armedBytes = answerBytes;
    impl_->broke = false;
}

bool LinkRelay::broke() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->broke;
}

}  // namespace vexil::bench
