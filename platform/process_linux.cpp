// Processes on Linux: fork/exec for starting, /proc for counting and for
// finding mapped files, pkexec for elevation.
#include "platform/process.h"

#include "platform/command_line.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vexil {

namespace {

// argv for execvp, prepared before fork: the child may only make
// async-signal-safe calls.
class ArgumentVector {
public:
    explicit ArgumentVector(const QStringList& arguments)
    {
        for (const QString& argument : arguments)
            storage_.push_back(QFile::encodeName(argument));
        for (QByteArray& argument : storage_)
            pointers_.push_back(argument.data());
        pointers_.push_back(nullptr);
    }
    char* const* argv() const { return const_cast<char* const*>(pointers_.data()); }
    const char* program() const { return pointers_.front(); }

private:
    std::vector<QByteArray> storage_;
    std::vector<char*> pointers_;
};

// Reads the errno that a child writes when its exec fails; EOF means the exec
// succeeded (the write end is close-on-exec).
int readExecError(int fd)
{
    int error = 0;
    ssize_t got;
    do {
        got = ::read(fd, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    return got == sizeof error ? error : 0;
}

[[noreturn]] void execOrReport(const ArgumentVector& args, int reportFd)
{
    ::execvp(args.program(), args.argv());
    const int error = errno;
    (void)!::write(reportFd, &error, sizeof error);
    ::_exit(127);
}

int waitForExit(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// As waitForExit, for at most timeoutMs (none when negative): a program still
// running then is killed, and -1 is returned.
int waitForExitWithin(pid_t pid, int timeoutMs)
{
    if (timeoutMs < 0)
        return waitForExit(pid);
    const timespec pause{0, 5 * 1000 * 1000};
    for (int waited = 0;; waited += 5) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            return status;
        if (ended < 0 && errno != EINTR)
            return -1;
        if (waited >= timeoutMs)
            break;
        ::nanosleep(&pause, nullptr);
    }
    ::kill(pid, SIGKILL);
    waitForExit(pid);
    return -1;
}

// Starts the program detached (double fork, so no zombie is left for us to
// reap) and returns once it is executing or has failed to.
bool startDetached(const QStringList& arguments)
{
    if (arguments.isEmpty() || arguments.front().isEmpty())
        return false;
    const ArgumentVector args(arguments);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    if (child == 0) {
        ::close(pipeFds[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            const int error = errno;
            (void)!::write(pipeFds[1], &error, sizeof error);
            ::_exit(1);
        }
        if (grandchild == 0)
            execOrReport(args, pipeFds[1]);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    const int error = readExecError(pipeFds[0]);
    ::close(pipeFds[0]);
    waitForExit(child);
    return error == 0;
}

// Runs the program and waits, at most timeoutMs when that is not negative;
// the exit status as waitpid gives it, or -1 when it could not be executed or
// ran out of time.
int runAndWait(const QStringList& arguments, int timeoutMs = -1)
{
    const ArgumentVector args(arguments);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return -1;
    }
    if (child == 0) {
        ::close(pipeFds[0]);
        execOrReport(args, pipeFds[1]);
    }
    ::close(pipeFds[1]);
    const int error = readExecError(pipeFds[0]);
    ::close(pipeFds[0]);
    const int status = waitForExitWithin(child, timeoutMs);
    if (error != 0 || status < 0)
        return -1;
    return status;
}

// The exit code as the Windows side sees a 32-bit code a program returned:
// Linux keeps its low byte, so 255 stands for -1.
int signedExitCode(int status)
{
    if (status < 0 || !WIFEXITED(status))
        return -1;
    return static_cast<signed char>(WEXITSTATUS(status));
}

QList<pid_t> runningProcesses()
{
    QList<pid_t> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (number && pid > 0)
            pids << pid;
    }
    return pids;
}

QString procPath(pid_t pid, const char* item)
{
    return QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(item));
}

bool statPath(const QString& path, struct stat* st)
{
    return ::stat(QFile::encodeName(path).constData(), st) == 0;
}

}  // namespace

bool runCommandLine(const QString& commandLine)
{
    return startDetached(splitProcessCommandLine(commandLine));
}

int runAndWaitWithin(const QString& program, const QStringList& arguments, int timeoutMs)
{
    return signedExitCode(runAndWait(QStringList{program} + arguments, timeoutMs));
}

int runElevatedAndWait(const QString& program, const QStringList& arguments)
{
    const QString absoluteProgram = QFileInfo(program).absoluteFilePath();
    if (::geteuid() == 0)
        return signedExitCode(runAndWait(QStringList{absoluteProgram} + arguments));

    const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    if (pkexec.isEmpty())
        return -1;
    const int status = runAndWait(QStringList{pkexec, absoluteProgram} + arguments);
    // pkexec answers 126 when the user dismissed the dialog or was not
    // authorized, 127 when authorization could not be obtained at all.
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)
        return -1;
    return signedExitCode(status);
}

bool runFromTempCopy(const QStringList& arguments)
{
    const QFileInfo executable = ownExecutable();
    QByteArray name = QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + executable.completeBaseName())
                      + "XXXXXX";
    // Close-on-exec, so that no process started meanwhile holds the file open
    // for writing: that would make it impossible to execute.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const QString copyPath = QFile::decodeName(name);
    // Read through /proc: the running program's bytes are there even when its
    // file was already removed (an uninstall deletes the launcher it runs from).
    QFile source(QStringLiteral("/proc/self/exe"));
    QFile copy;
    bool copied = source.open(QIODevice::ReadOnly) && copy.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    while (copied && !source.atEnd()) {
        const QByteArray chunk = source.read(1 << 20);
        copied = !chunk.isEmpty() && copy.write(chunk) == chunk.size();
    }
    copied = copied && copy.flush() && ::fchmod(fd, S_IRWXU) == 0;
    if (copy.isOpen())
        copy.close();
    else
        ::close(fd);
    // Runs the copy with the arguments as they are: no text in between that
    // would have to be quoted and split again. startDetached returns once the
    // copy is executing, so removing the file now leaves the running copy
    // intact and nothing on disk.
    const bool started = copied && startDetached(QStringList{copyPath} + arguments);
    QFile::remove(copyPath);
    return started;
}

int runAfterSeparator(const QStringList& arguments)
{
    const int at = arguments.indexOf(QStringLiteral("--"));
    if (at < 0)
        return -1;
    return startDetached(arguments.mid(at + 1)) ? 1 : 0;
}

int countInstances(const QFileInfo& executable)
{
    struct stat wanted;
    if (!statPath(executable.absoluteFilePath(), &wanted))
        return 0;
    int count = 0;
    for (pid_t pid : runningProcesses()) {
        struct stat program;
        // stat through /proc/PID/exe reaches the program file even after it
        // was renamed or removed; it fails for processes we may not inspect.
        if (statPath(procPath(pid, "exe"), &program) && program.st_dev == wanted.st_dev
            && program.st_ino == wanted.st_ino)
            ++count;
    }
    return count;
}

void terminateOtherInstances()
{
    // Through /proc/self/exe: our file may have been renamed or removed.
    struct stat ours;
    if (!statPath(QStringLiteral("/proc/self/exe"), &ours))
        return;
    const uid_t user = ::geteuid();
    const pid_t self = ::getpid();
    for (pid_t pid : runningProcesses()) {
        struct stat program;
        struct stat process;
        if (pid == self || !statPath(procPath(pid, "exe"), &program) || !statPath(procPath(pid, ""), &process))
            continue;
        // The owner of /proc/PID is the process's effective user.
        if (process.st_uid == user && program.st_dev == ours.st_dev && program.st_ino == ours.st_ino)
            ::kill(pid, SIGKILL);
    }
}

bool isFileMapped(const QString& path)
{
    struct stat wanted;
    if (!statPath(path, &wanted))
        return false;
    // Lines of /proc/PID/maps: address perms offset major:minor inode path.
    const QByteArray device = QByteArray::number(major(wanted.st_dev), 16).rightJustified(2, '0') + ':'
                              + QByteArray::number(minor(wanted.st_dev), 16).rightJustified(2, '0');
    const QByteArray inode = QByteArray::number(static_cast<qulonglong>(wanted.st_ino));
    for (pid_t pid : runningProcesses()) {
        QFile maps(procPath(pid, "maps"));
        if (!maps.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = maps.readAll().split('\n');
        for (const QByteArray& line : lines) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() >= 5 && fields.at(4) == inode && fields.at(3) == device)
                return true;
        }
    }
    return false;
}

}  // namespace vexil
