#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace vexil::server {

class CounterLog;

struct ServerConfig {
    QString treeRoot;                     // canonical path of the served tree
    QString listenAddress = QStringLiteral("127.0.0.1");
    int port = 0;                         // 0: any free port
    QString signingConstant;              // of the installer's build
    QByteArray probeImage;                // the bytes of /vexil/pc/t.gif
    CounterLog* counterLog = nullptr;     // not owned; must outlive the server
    bool accessLog = true;                // one line per request on standard output
};

// The product server over HTTP:
//   GET /vexil/pc/v.js   the update check: 403 unless the signature verifies,
//                        else the tree's vexil/pc/v.js, or {"updateInfo":""}
//                        when nothing is published
//   GET /vexil/pc/t.gif  the probe image
//   GET /ds/c/c.php      a counter hit, recorded in the counter log; empty 200
//   GET (HEAD) other     the file at that path in the tree; 403 for paths that
//                        leave the tree or name hidden entries, 404 otherwise
// Paths are normalised (empty and "." segments dropped) before the route is
// chosen; the update check also wants a timestamp near the server's clock;
// request bodies beyond 64 KiB are refused (413), other methods get 405.
// bind() and run() are called from one thread; stop() from any thread, also
// before run() (run() then returns at once). Request handlers run on the
// server's own pool of threads.
class ProductServer {
public:
    explicit ProductServer(const ServerConfig& config);
    ~ProductServer();
    ProductServer(const ProductServer&) = delete;
    ProductServer& operator=(const ProductServer&) = delete;

    [[nodiscard]] bool bind(QString* error);
    int port() const;
    // Serves until stop(). False when serving failed.
    bool run();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexil::server
