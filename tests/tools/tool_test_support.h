#pragma once

// Helpers for the publisher tool tests: running a tool to its end, a product
// directory to pack, archive listing with 7zz, a vexil-server child process
// and a plain HTTP/1.1 client that sends request targets exactly as given.

#include "support/temp_home.h"

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

namespace vexil::test {

struct ToolRun {
    int exitCode = -1;  // -1 also when the tool crashed or did not end in time
    QString out;
    QString err;
};

// Runs a program to its end (60 s at most) in the temporary home's environment.
ToolRun runTool(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment);

// Writes a file, creating its folders.
void writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);
QString md5Hex(const QByteArray& bytes);

// Every file below a directory (relative path → content), plus "<dir>/" for
// every empty folder.
QMap<QString, QByteArray> treeContents(const QString& dir);

// Extracts a 7z archive with 7zz into a new folder and returns its contents;
// fails the test when 7zz fails.
QMap<QString, QByteArray> extractArchive(const QString& archive, const QString& into);

// The signature of the update check: MD5 of "pid=<pid>&sv=<sv>&t=<t>&k=<k>", lower-case hex.
QString updateCheckSignature(const QString& pid, const QString& sv, const QString& t, const QString& constant);
// Now as the 14-digit local timestamp text.
QString timestampNow();

// A TCP port of 127.0.0.1 that was free a moment ago.
uint16_t freePort();

struct HttpAnswer {
    int status = 0;  // 0: no answer
    QMap<QString, QString> headers;  // names in lower case
    QByteArray body;
};
// Sends one request to 127.0.0.1:port with the target exactly as given;
// extraHeaders are whole header lines, each ending in "\r\n", and the body,
// when not empty, goes with its Content-Length.
HttpAnswer httpRequest(uint16_t port, const QByteArray& target, const QByteArray& method = "GET",
                       const QByteArray& extraHeaders = QByteArray(), const QByteArray& body = QByteArray());

// vexil-server as a child process. start() waits for the line that names the
// address it serves at.
class ServerProcess {
public:
    explicit ServerProcess(const QProcessEnvironment& environment);
    ~ServerProcess();

    bool start(const QStringList& arguments);
    uint16_t port() const { return port_; }
    QString listenLine() const { return listenLine_; }
    // Sends the signal and waits for the end; the exit code, -1 after a crash or a time-out.
    int stopWith(int signal, int timeoutMs = 10000);
    // Waits for an end that comes on its own (a refused start).
    int waitForExit(int timeoutMs = 10000);
    QString output();
    QString errors();

private:
    std::unique_ptr<QProcess> process_;
    uint16_t port_ = 0;
    QString listenLine_;
    QString out_;
    QString err_;
};

}  // namespace vexil::test
