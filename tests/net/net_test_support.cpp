/*
 * Helpers for the network tests. TinyProxy writes a config into its own temporary directory,
 * starts tinyproxy as a child process and then polls the port until it accepts connections. Any
 * failed step stores a message in error_ and returns early, leaving isRunning() false, so callers
 * should check both. ScopedEnv records whether a variable existed and its value, and puts that
 * state back on destruction; NoProxyEnvironment holds one ScopedEnv per proxy variable, so all of
 * them return together when it goes away. The remaining helpers hash data, read the probe image
 * from the source tree, and create and then delete deploy.ini beside the executable.
 */
#include "net_test_support.h"

#include "support/test_server.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>

namespace vexil::test {

TinyProxy::TinyProxy()
{
    // A port of 0 counts as "no free port". The number is picked before anything else because both
    // the config and the readiness check need it.
    port_ = freeLoopbackPort();
    if (!dir_.isValid() || port_ == 0) {
        error_ = QStringLiteral("no temporary directory or free port");
        return;
    }
    const QString config = dir_.filePath(QStringLiteral("tinyproxy.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        error_ = QStringLiteral("cannot write ") + config;
        return;
    }
    // The pid file is written inside dir_, so it is removed together with the temporary directory.
    file.write(QStringLiteral("Port %1\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 50\n"
                              "LogLevel Critical\nPidFile \"%2\"\n")
                   .arg(port_)
                   .arg(dir_.filePath(QStringLiteral("tinyproxy.pid")))
                   .toUtf8());
    file.close();
    // tinyproxy's error output goes to the test's own stderr, so its complaints stay visible; its
    // standard output is discarded.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.start(QStringLiteral(TINYPROXY_PROGRAM), {QStringLiteral("-d"), QStringLiteral("-c"), config});
    // This only shows that the program launched. Whether it is ready is judged separately, by
    // polling the port below.
    if (!process_.waitForStarted(10000)) {
        error_ = QStringLiteral("tinyproxy does not start: ") + process_.errorString();
        return;
    }
    // running_ becomes true only once the port accepts a loopback connection within 10 s.
    running_ = waitForLoopbackPort(port_, 10000);
    if (!running_)
        error_ = QStringLiteral("tinyproxy does not listen on port %1").arg(port_);
}

TinyProxy::~TinyProxy()
{
    // It first asks the proxy to end, and kills it only if it is still running after 5 s. The
    // destructor therefore waits at most about 10 s.
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
}

QString TinyProxy::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port_);
}

// hadValue_ tells an unset variable apart from one set to an empty value, so the destructor can
// restore whichever it was.
ScopedEnv::ScopedEnv(const char* name, const QByteArray& value)
    : name_(name), hadValue_(qEnvironmentVariableIsSet(name)), oldValue_(qgetenv(name))
{
    // A null QByteArray (QByteArray()) unsets the variable. An empty but non-null one sets it to
    // the empty string.
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
}

ScopedEnv::~ScopedEnv()
{
    if (hadValue_)
        qputenv(name_.constData(), oldValue_);
    else
        qunsetenv(name_.constData());
}

NoProxyEnvironment::NoProxyEnvironment()
{
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY",
                             "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        vars_.push_back(std::make_unique<ScopedEnv>(name, QByteArray()));
}

QByteArray md5(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

QByteArray probeImage()
{
    // A missing or unreadable file gives an empty array, not an error.
    QFile file(QStringLiteral(VEXIL_SOURCE_DIR "/res/server/t.gif"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

ScopedDeployIni::ScopedDeployIni(const QString& text)
    : path_(QCoreApplication::applicationDirPath() + QStringLiteral("/deploy.ini"))
{
    // Truncate replaces any existing deploy.ini. If the file cannot be opened, nothing is written
    // and no error is raised.
    QFile file(path_);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(text.toUtf8());
}

ScopedDeployIni::~ScopedDeployIni()
{
    QFile::remove(path_);
}

}  // namespace vexil::test
