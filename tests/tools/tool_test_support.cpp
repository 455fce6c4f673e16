/*
 * Test helpers that drive child processes and sockets. runTool and extractArchive launch a program
 * with QProcess and collect its output. treeContents and readFile turn a directory into a map from
 * path to bytes for comparison. httpRequest speaks raw HTTP/1.1 over a loopback socket, and
 * ServerProcess owns a server child from start to stop. port() only means something after start()
 * succeeds, and output() and errors() add onto out_ and err_, so each call returns everything seen
 * so far, including what start() read while waiting.
 */
#include "tool_test_support.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vexil::test {

// Waits up to 10 s for the start and 60 s for the end; after a failed start only err is set, to
// QProcess's error text, and exitCode stays -1.
ToolRun runTool(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ToolRun run;
    if (!process.waitForStarted(10000)) {
        run.err = process.errorString();
        return run;
    }
    // Closing stdin lets a tool that reads its input see end of file instead of blocking until the
    // 60 s limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) {
        // A tool still running after 60 s is killed, and the second wait reaps it so its output
        // can still be read.
        process.kill();
        process.waitForFinished();
    }
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    // A crash or the kill above is a CrashExit, which leaves exitCode at -1.
    if (process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    return run;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    // ASSERT_ macros return only from this void helper, so a failure stops the write while the
    // calling test goes on unless it checks for fatal failures.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath())) << path.toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file gives an empty array, the same as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString md5Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

QMap<QString, QByteArray> treeContents(const QString& dir)
{
    QMap<QString, QByteArray> contents;
    const QDir base(dir);
    // Hidden entries are included so dotfiles in a tree are compared too.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // Keys are relative to dir, so dir/a/b.txt becomes a/b.txt and trees at different roots
        // compare equal when their contents match.
        const QString relative = base.relativeFilePath(info.filePath());
        if (info.isDir()) {
            // Only empty directories get an entry, keyed with a trailing slash such as logs/,
            // because a non-empty one is already implied by its files.
            if (QDir(info.filePath()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
                contents.insert(relative + QLatin1Char('/'), QByteArray());
        } else {
            contents.insert(relative, readFile(info.filePath()));
        }
    }
    return contents;
}

QMap<QString, QByteArray> extractArchive(const QString& archive, const QString& into)
{
    const QString sevenZip = QStandardPaths::findExecutable(QStringLiteral("7zz"));
    // EXPECT rather than ASSERT, since this function returns a value: the test is marked failed
    // but the call still returns the tree.
    EXPECT_FALSE(sevenZip.isEmpty()) << "7zz (Debian package 7zip) is needed";
    QProcess process;
    // x extracts with full paths, -y answers every prompt yes, -bd turns off the progress
    // indicator, and -o is joined to the output folder without a space.
    process.start(sevenZip, {QStringLiteral("x"), QStringLiteral("-y"), QStringLiteral("-bd"), QStringLiteral("-o") + into,
                             archive});
    process.waitForFinished(60000);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    // The map covers everything under into, so into must start empty for the result to hold only
    // the archive's content.
    return treeContents(into);
}

QString updateCheckSignature(const QString& pid, const QString& sv, const QString& t, const QString& constant)
{
    // For pid p, sv 2, t 5 and constant c the hashed text is pid=p&sv=2&t=5&k=c.
    const QString text = QStringLiteral("pid=") + pid + QStringLiteral("&sv=") + sv + QStringLiteral("&t=") + t
                         + QStringLiteral("&k=") + constant;
    return md5Hex(text.toUtf8());
}

QString timestampNow()
{
    // Local time, not UTC, always 14 digits from the four-digit year down to seconds.
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss"));
}

uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Binding with port 0 lets the kernel pick an unused port, which getsockname then reports.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    // The socket is closed before returning, so another process may take the port before the
    // caller binds it; 0 means bind or getsockname failed.
    return port;
}

HttpAnswer httpRequest(uint16_t port, const QByteArray& target, const QByteArray& method, const QByteArray& extraHeaders,
                       const QByteArray& body)
{
    HttpAnswer answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The 10 s receive timeout bounds the read loop below when the server never closes.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return answer;
    }
    // Content-Length is sent only for a non-empty body.
    const QByteArray length = body.isEmpty() ? QByteArray() : "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    // Connection: close makes the server end the stream after one response, which the read loop
    // takes as the end of the message.
    const QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
                               + "\r\n" + length + "Connection: close\r\n" + extraHeaders + "\r\n" + body;
    // The server may answer and close before it has read a large body.
    ::send(fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL);
    QByteArray received;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<int>(n));
    }
    ::close(fd);

    // Without the blank line that ends the headers, the reply counts as no answer and status stays
    // 0.
    const int headerEnd = received.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return answer;
    // Splitting on \n leaves \r on each line, which the trims remove; "Content-Type: text/plain\r"
    // becomes content-type → text/plain.
    const QList<QByteArray> lines = received.left(headerEnd).split('\n');
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    // "HTTP/1.1 404 Not Found" splits into words, and the second, 404, is the status.
    answer.status = statusLine.value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        // colon > 0 skips lines without a name; for a repeated header QMap::insert keeps the last
        // value.
        if (colon > 0)
            answer.headers.insert(QString::fromLatin1(lines[i].left(colon)).toLower(),
                                  QString::fromLatin1(lines[i].mid(colon + 1).trimmed()));
    }
    answer.body = received.mid(headerEnd + 4);
    return answer;
}

ServerProcess::ServerProcess(const QProcessEnvironment& environment) : process_(std::make_unique<QProcess>())
{
    process_->setProcessEnvironment(environment);
}

ServerProcess::~ServerProcess()
{
    // A server the test never stopped is killed here, with the wait bounded at 5 s.
    if (process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

bool ServerProcess::start(const QStringList& arguments)
{
    process_->start(QStringLiteral(VEXIL_SERVER_PROGRAM), arguments);
    if (!process_->waitForStarted(10000))
        return false;
    static const QRegularExpression listening(QStringLiteral("serving .* at http://127\\.0\\.0\\.1:([0-9]+)/"));
    QByteArray seen;
    QDeadlineTimer deadline(10000);
    // Polls in 100 ms steps for up to 10 s and gives up early when the server exits, as it does on
    // a refused start.
    while (!deadline.hasExpired() && process_->state() == QProcess::Running) {
        process_->waitForReadyRead(100);
        seen += process_->readAllStandardOutput();
        // All text seen so far is matched each time, so a line split across reads is still found.
        const QRegularExpressionMatch match = listening.match(QString::fromUtf8(seen));
        if (match.hasMatch()) {
            // What start read is kept in out_ so output() still returns it.
            out_ += QString::fromUtf8(seen);
            listenLine_ = match.captured(0);
            port_ = static_cast<uint16_t>(match.captured(1).toUInt());
            return true;
        }
    }
    out_ += QString::fromUtf8(seen);
    return false;
}

int ServerProcess::stopWith(int signal, int timeoutMs)
{
    // A process that has already ended is not signalled; only its exit code is collected.
    if (process_->state() == QProcess::NotRunning)
        return waitForExit(timeoutMs);
    ::kill(static_cast<pid_t>(process_->processId()), signal);
    // Sending the signal directly lets tests pick e.g. SIGINT or SIGTERM and check the exit code
    // the server gives for each.
    return waitForExit(timeoutMs);
}

int ServerProcess::waitForExit(int timeoutMs)
{
    // A time-out with the process still running gives -1 and leaves it for the destructor to kill.
    if (!process_->waitForFinished(timeoutMs) && process_->state() != QProcess::NotRunning)
        return -1;
    // Death by a signal is a CrashExit and also gives -1.
    return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
}

QString ServerProcess::output()
{
    // Each call drains the pipe into out_, so the text grows from call to call.
    out_ += QString::fromUtf8(process_->readAllStandardOutput());
    return out_;
}

QString ServerProcess::errors()
{
    err_ += QString::fromUtf8(process_->readAllStandardError());
    return err_;
}

}  // namespace vexil::test
