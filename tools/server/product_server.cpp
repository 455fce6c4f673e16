#include "tools/server/product_server.h"

#include "tools/server/counter_log.h"
#include "tools/server/request_check.h"
#include "tools/server/tree_files.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace vexil::server {

namespace {

const char kEmptyAnswer[] = "{\"updateInfo\":\"\"}\n";
constexpr size_t kMaxRequestBodyBytes = 64 * 1024;

QString rawQueryOf(const httplib::Request& request)
{
    const QString target = QString::fromStdString(request.target);
    const int question = target.indexOf(QLatin1Char('?'));
    if (question < 0)
        return QString();
    QString query = target.mid(question + 1);
    const int hash = query.indexOf(QLatin1Char('#'));
    if (hash >= 0)
        query.truncate(hash);
    return query;
}

const char* contentTypeOf(const QString& file)
{
    const QString suffix = QFileInfo(file).suffix().toLower();
    if (suffix == QLatin1String("xml"))
        return "application/xml";
    if (suffix == QLatin1String("7z"))
        return "application/x-7z-compressed";
    if (suffix == QLatin1String("js") || suffix == QLatin1String("json"))
        return "application/json";
    if (suffix == QLatin1String("gif"))
        return "image/gif";
    if (suffix == QLatin1String("html") || suffix == QLatin1String("htm"))
        return "text/html";
    if (suffix == QLatin1String("txt"))
        return "text/plain";
    return "application/octet-stream";
}

void answerText(httplib::Response& response, int status, const char* text)
{
    response.status = status;
    response.set_content(text, "text/plain");
}

// Ranges are served by the library, which trusts them: one that starts or
// ends past the file would make it announce a length it cannot send. Only
// ranges inside the file are served; a suffix range is clamped by the library.
bool rangesFit(const httplib::Ranges& ranges, qint64 size)
{
    for (const auto& [first, last] : ranges) {
        const bool fits = first < 0 ? last > 0 : first < size && last < size;
        if (!fits)
            return false;
    }
    return true;
}

}  // namespace

struct ProductServer::Impl {
    ServerConfig config;
    httplib::Server http;
    int port = 0;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> stopRequested{false};

    void routes();
    void answerUpdateCheck(const httplib::Request& request, httplib::Response& response);
    void answerCounter(const httplib::Request& request, httplib::Response& response, const QString& path);
    void answerTreeFile(const httplib::Request& request, const QString& path, httplib::Response& response);
};

void ProductServer::Impl::routes()
{
    // The library's default adds SO_REUSEPORT, which would let a second server
    // share a port that is in use instead of failing to start.
    http.set_socket_options([](socket_t socket) {
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Nothing the server answers needs a request body: a small bound keeps a
    // client from making it read (and hold) a large one.
    http.set_payload_max_length(kMaxRequestBodyBytes);
    http.set_read_timeout(10, 0);
    // A client keeps its connection for the requests of a whole install (probe,
    // update check, manifest, every package's size query and download,
    // reports), as public web servers allow; the library's default closes it
    // after five.
    http.set_keep_alive_max_count(1000);
    // Answers go out as written: without it a kept connection's small answer
    // waits for the client's delayed acknowledgement of the one before.
    http.set_tcp_nodelay(true);
    // One route, which normalises the path before it chooses: "//vexil/pc/v.js"
    // is the signed update check too, never the plain tree file.
    http.Get(R"(.*)", [this](const httplib::Request& request, httplib::Response& response) {
        const QString path = normalizedRequestPath(QString::fromStdString(request.path));
        if (path.isEmpty())
            answerText(response, 403, "Forbidden.\n");
        else if (path == QLatin1String("/vexil/pc/v.js"))
            answerUpdateCheck(request, response);
        else if (path == QLatin1String("/vexil/pc/t.gif"))
            response.set_content(config.probeImage.constData(), static_cast<size_t>(config.probeImage.size()),
                                 "image/gif");
        else if (path == QLatin1String("/ds/c/c.php"))
            answerCounter(request, response, path);
        else
            answerTreeFile(request, path, response);
    });
    // Every other method with a body is refused before the body is read
    // beyond the bound above.
    const auto refuse = [](const httplib::Request&, httplib::Response& response) {
        answerText(response, 405, "Method not allowed.\n");
    };
    http.Post(R"(.*)", refuse);
    http.Put(R"(.*)", refuse);
    if (config.accessLog) {
        http.set_logger([](const httplib::Request& request, const httplib::Response& response) {
            std::printf("%s %s %s %d\n", request.remote_addr.c_str(), request.method.c_str(), request.path.c_str(),
                        response.status);
            std::fflush(stdout);
        });
    }
}

void ProductServer::Impl::answerUpdateCheck(const httplib::Request& request, httplib::Response& response)
{
    const QueryItems items = parseQuery(rawQueryOf(request));
    if (queryValue(items, QStringLiteral("pid")) != QLatin1String("vexil")
        || !verifyUpdateCheckSignature(items, config.signingConstant)) {
        answerText(response, 403, "The request signature does not verify.\n");
        return;
    }
    // A signed query is good for a limited time only, so that one seen on
    // the way cannot be replayed for ever.
    if (!isCurrentTimestamp(queryValue(items, QStringLiteral("t")), QDateTime::currentDateTimeUtc())) {
        answerText(response, 403, "The request's time is too far from the server's clock.\n");
        return;
    }
    // Read at every request, so a version published while serving is named at once.
    QString file;
    QByteArray answer = kEmptyAnswer;
    if (lookUpTreeFile(config.treeRoot, QStringLiteral("/vexil/pc/v.js"), &file) == TreeLookup::Found) {
        QFile published(file);
        if (published.open(QIODevice::ReadOnly))
            answer = published.readAll();
    }
    response.set_content(answer.constData(), static_cast<size_t>(answer.size()), "application/json");
}

void ProductServer::Impl::answerCounter(const httplib::Request& request, httplib::Response& response,
                                        const QString& path)
{
    const QString rawQuery = rawQueryOf(request);
    if (!config.counterLog->record(QString::fromStdString(request.remote_addr), path, rawQuery,
                                   parseQuery(rawQuery))) {
        std::fprintf(stderr, "vexil-server: cannot write a counter hit to %s\n",
                     config.counterLog->path().toLocal8Bit().constData());
        answerText(response, 500, "The hit could not be recorded.\n");
        return;
    }
    answerText(response, 200, "");
}

void ProductServer::Impl::answerTreeFile(const httplib::Request& request, const QString& requestPath,
                                         httplib::Response& response)
{
    QString path;
    switch (lookUpTreeFile(config.treeRoot, requestPath, &path)) {
    case TreeLookup::Refused:
        answerText(response, 403, "Forbidden.\n");
        return;
    case TreeLookup::NotFound:
        answerText(response, 404, "Not found.\n");
        return;
    case TreeLookup::Found:
        break;
    }
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        answerText(response, 403, "Forbidden.\n");
        return;
    }
    if (!rangesFit(request.ranges, file->size())) {
        // No body: the library would cut its text to the range as well.
        response.status = 416;
        response.set_header("Content-Range", "bytes */" + std::to_string(file->size()));
        return;
    }
    // Streamed in pieces, so that large archives are never held in memory.
    // The library answers a Range header with 206 and asks for the range only.
    const auto size = static_cast<size_t>(file->size());
    response.set_content_provider(size, contentTypeOf(path),
                                  [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                      if (!file->seek(static_cast<qint64>(offset)))
                                          return false;
                                      const QByteArray piece =
                                          file->read(static_cast<qint64>(std::min<size_t>(length, 64 * 1024)));
                                      if (piece.isEmpty())
                                          return false;
                                      return sink.write(piece.constData(), static_cast<size_t>(piece.size()));
                                  });
}

ProductServer::ProductServer(const ServerConfig& config) : impl_(std::make_unique<Impl>())
{
    impl_->config = config;
    impl_->routes();
}

ProductServer::~ProductServer() = default;

bool ProductServer::bind(QString* error)
{
    const std::string host = impl_->config.listenAddress.toStdString();
    if (impl_->config.port == 0) {
        impl_->port = impl_->http.bind_to_any_port(host);
    } else if (impl_->http.bind_to_port(host, impl_->config.port)) {
        impl_->port = impl_->config.port;
    } else {
        impl_->port = -1;
    }
    if (impl_->port <= 0) {
        *error = QStringLiteral("cannot listen on %1:%2 (is the port in use, or the address not of this machine?)")
                     .arg(impl_->config.listenAddress)
                     .arg(impl_->config.port);
        return false;
    }
    return true;
}

int ProductServer::port() const
{
    return impl_->port;
}

bool ProductServer::run()
{
    impl_->started = true;
    bool served = true;
    if (!impl_->stopRequested)
        served = impl_->http.listen_after_bind();
    impl_->finished = true;
    return served || impl_->stopRequested;
}

void ProductServer::stop()
{
    impl_->stopRequested = true;
    // A stop that comes while run() is starting must wait until the server
    // listens, or it would be lost.
    while (impl_->started && !impl_->finished && !impl_->http.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    impl_->http.stop();
}

}  // namespace vexil::server
