#pragma once

// Pieces shared by the network tests: a real proxy (tinyproxy) on a free
// loopback port, scoped environment variables, and the probe image.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <vector>

namespace vexil::test {

// tinyproxy in the foreground on 127.0.0.1, accepting only loopback clients.
// It adds a Via header to what it forwards, which the test server's
// onlyThroughProxy routes look for.
class TinyProxy {
public:
    TinyProxy();
    ~TinyProxy();
    bool isRunning() const { return running_; }
    uint16_t port() const { return port_; }
    QString url() const;  // "http://127.0.0.1:<port>"
    QString error() const { return error_; }

private:
    QTemporaryDir dir_;
    QProcess process_;
    uint16_t port_ = 0;
    bool running_ = false;
    QString error_;
};

// Sets (or, with a null value, unsets) an environment variable for its lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value);
    ~ScopedEnv();

private:
    QByteArray name_;
    bool hadValue_;
    QByteArray oldValue_;
};

// Unsets every proxy variable libproxy and libcurl read, for its lifetime.
class NoProxyEnvironment {
public:
    NoProxyEnvironment();

private:
    std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

QByteArray md5(const QByteArray& data);

// The probe image the product server publishes (res/server/t.gif).
QByteArray probeImage();

// Writes deploy.ini beside the test executable for its lifetime.
class ScopedDeployIni {
public:
    explicit ScopedDeployIni(const QString& text);
    ~ScopedDeployIni();

private:
    QString path_;
};

}  // namespace vexil::test
