/*
 * Starts external programs with posix_spawn and measures them from the outside. spawn builds argv,
 * the environment and the redirections for standard input, output and error, and records a
 * steady-clock start time. reap waits with wait4 and fills a ProcessRun with wall time, CPU time,
 * peak RSS, exit status and any captured output. runProgram chains the two, and when ownPeak is
 * set it re-runs itself through /usr/bin/time with a report file. runUntilFileAppears adds an
 * inotify polling loop between spawn and reap to time when a file is created, and a Spawned value
 * carries the pid, start time and capture file from spawn to reap.
 */
#include "bench/bench_process.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace vexil::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time in fractional milliseconds on the monotonic clock, so changes to the wall clock
// during a run cannot skew the figure.
double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Owns the argv/envp arrays posix_spawn wants.
struct CStrings {
    std::vector<std::string> storage;
    std::vector<char*> pointers;
    // Rebuilds pointers on each call, so the result stays valid only while storage is unchanged;
    // the trailing null ends the array as argv and envp require.
    char** data()
    {
        pointers.clear();
        for (std::string& s : storage)
            pointers.push_back(s.data());
        pointers.push_back(nullptr);
        return pointers.data();
    }
};

// Handed from spawn to reap: pid -1 marks a failed spawn, and an empty captureFile means there is
// nothing to read back or delete.
struct Spawned {
    pid_t pid = -1;
    Clock::time_point start;
    QString captureFile;
};

// On failure returns pid -1 and writes the reason to *error, so error must point somewhere; on
// success the caller must reap the child.
Spawned spawn(const QString& program, const QStringList& arguments, const RunOptions& options, QString* error)
{
    CStrings argv;
    // A bare name is looked up on PATH, as a shell would.
    const QString path = program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
    // posix_spawn does not search PATH itself, so when the lookup finds nothing the name is used
    // exactly as given.
    argv.storage.push_back(QFile::encodeName(path.isEmpty() ? program : path).toStdString());
    for (const QString& a : arguments)
        argv.storage.push_back(a.toLocal8Bit().toStdString());
    // The child gets exactly options.environment, with nothing merged in from the benchmark's own
    // environment.
    CStrings envp;
    for (const QString& entry : options.environment.toStringList())
        envp.storage.push_back(entry.toLocal8Bit().toStdString());

    Spawned spawned;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a child that reads it sees end of file at once instead of
    // waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string out = "/dev/null";
    std::string err = "/dev/null";
    // Capture goes to a kept temporary file rather than a pipe, so nothing has to drain output
    // while the child runs; the QTemporaryFile object closes at the end of the block but the file
    // stays for reap. If it cannot be opened, both streams stay on /dev/null.
    if (options.captureOutput) {
        QTemporaryFile capture;
        capture.setAutoRemove(false);
        if (capture.open()) {
            spawned.captureFile = capture.fileName();
            err = QFile::encodeName(spawned.captureFile).toStdString();
            out = err;
        }
    }
    // With stdoutFile set, out no longer equals err, so standard error alone goes to the capture
    // file (appended) and standard output goes to stdoutFile (truncated).
    if (!options.stdoutFile.isEmpty())
        out = QFile::encodeName(options.stdoutFile).toStdString();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // When both names match, descriptor 2 duplicates 1, so output and error share one file offset
    // and interleave instead of overwriting each other.
    if (out == err)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The directory change is compiled in only with glibc 2.29 or later; otherwise the child
    // starts in the benchmark's current directory.
    if (!options.workingDirectory.isEmpty()) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
        posix_spawn_file_actions_addchdir_np(&actions, QFile::encodeName(options.workingDirectory).constData());
#endif
    }
    // Taken just before posix_spawn, so wallMs includes the cost of creating the process.
    spawned.start = Clock::now();
    const int rc = posix_spawn(&spawned.pid, argv.storage.front().c_str(), &actions, nullptr, argv.data(),
                               envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        spawned.pid = -1;
        *error = QStringLiteral("cannot start %1: %2").arg(program, QString::fromLocal8Bit(strerror(rc)));
    }
    return spawned;
}

void reap(const Spawned& spawned, ProcessRun& run)
{
    int status = 0;
    rusage usage{};
    pid_t rc;
    do {
        // wait4 returns the resource usage of this one child, including its own waited-for
        // children, not of the whole benchmark.
        rc = wait4(spawned.pid, &status, 0, &usage);
    } while (rc < 0 && errno == EINTR);
    run.wallMs = millisecondsSince(spawned.start);
    // On Linux ru_maxrss is in kilobytes.
    run.maxRssKib = usage.ru_maxrss;
    // Seconds and microseconds are summed separately: user 1 s 500000 us plus system 0 s 250000 us
    // gives 1000 + 750 = 1750 ms.
    run.cpuMs = (double(usage.ru_utime.tv_sec) + double(usage.ru_stime.tv_sec)) * 1000.0
                + (double(usage.ru_utime.tv_usec) + double(usage.ru_stime.tv_usec)) / 1000.0;
    if (WIFEXITED(status)) {
        run.exited = true;
        run.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // Follows the shell convention, so SIGKILL (9) becomes 137; exited stays false, so ok()
        // fails.
        run.exitCode = 128 + WTERMSIG(status);
    }
    if (!spawned.captureFile.isEmpty()) {
        QFile capture(spawned.captureFile);
        if (capture.open(QIODevice::ReadOnly))
            run.output += QString::fromLocal8Bit(capture.readAll());
        capture.close();
        // Deleted after reading, so the temporary file that spawn kept does not outlive the run.
        capture.remove();
    }
}

}  // namespace

ProcessRun runProgram(const QString& program, const QStringList& arguments, const RunOptions& options)
{
    // The nested call clears ownPeak so the wrapping happens only once; its maxRssKib from wait4
    // is replaced by the figure time writes to the report.
    if (options.ownPeak && !timeProgram().isEmpty()) {
        QTemporaryFile report;
        // Opened only so the file exists and has a name to pass to -o; it is then read back
        // through the same handle after time has written it.
        report.open();
        RunOptions plain = options;
        plain.ownPeak = false;
        ProcessRun run = runProgram(timeProgram(),
                                    QStringList{QStringLiteral("-f"), QStringLiteral("maxrss=%M"), QStringLiteral("-o"),
                                                report.fileName(), program} + arguments,
                                    plain);
        const QString text = QString::fromLatin1(report.readAll());
        const int at = text.lastIndexOf(QStringLiteral("maxrss="));
        // Uses the last maxrss= occurrence; 7 is the length of "maxrss=", so "maxrss=10240\n"
        // gives 10240, and a report without it gives -1.
        run.maxRssKib = at < 0 ? -1 : text.mid(at + 7).trimmed().toLongLong();
        return run;
    }
    ProcessRun run;
    QString error;
    const Spawned spawned = spawn(program, arguments, options, &error);
    if (spawned.pid < 0) {
        run.output = error;
        return run;
    }
    run.started = true;
    reap(spawned, run);
    return run;
}

ProcessRun runShell(const QString& command, const RunOptions& options)
{
    // The whole command is one argument to -c, so any embedded strings must already be quoted, for
    // example with shellQuote.
    return runProgram(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, options);
}

ProcessRun runUntilFileAppears(const QString& program, const QStringList& arguments, const QString& watched,
                               const RunOptions& options)
{
    ProcessRun run;
    const QFileInfo info(watched);
    // Non-blocking, so the read after poll never stalls; the watch is on the parent directory
    // because the file must not exist yet.
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The file may be written under another name and renamed into place.
    const uint32_t events = IN_CREATE | IN_MOVED_TO;
    // If the directory cannot be watched, the program still runs through runProgram, and markMs
    // stays -1.
    if (fd < 0 || inotify_add_watch(fd, QFile::encodeName(info.absolutePath()).constData(), events) < 0) {
        run.output = QStringLiteral("inotify: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        if (fd >= 0)
            close(fd);
        return runProgram(program, arguments, options);
    }
    const QByteArray name = QFile::encodeName(info.fileName());
    QString error;
    const Spawned spawned = spawn(program, arguments, options, &error);
    if (spawned.pid < 0) {
        close(fd);
        run.output = error;
        return run;
    }
    run.started = true;
    // Aligned for the inotify_event casts below; one read can return several variable-length
    // events.
    alignas(inotify_event) char buffer[4096];
    bool seen = false;
    // Watch until the file shows or the program has ended (then it never will).
    while (!seen) {
        pollfd p{fd, POLLIN, 0};
        // The 50 ms timeout bounds how long an exit goes unnoticed when the file never appears.
        const int ready = poll(&p, 1, 50);
        if (ready > 0) {
            const ssize_t length = read(fd, buffer, sizeof buffer);
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                // Directory events carry only the entry name, so it is compared with the file name
                // alone; the name is null-padded, and the QByteArray stops at the first null.
                if (event->len > 0 && name == QByteArray(event->name)) {
                    run.markMs = millisecondsSince(spawned.start);
                    seen = true;
                }
                // Each record is the fixed header followed by len bytes of padded name.
                offset += ssize_t(sizeof(inotify_event)) + event->len;
            }
        } else if (ready == 0) {
            siginfo_t ended{};
            // WNOWAIT checks for an exit without reaping it, so reap can still collect the status
            // and rusage; si_pid stays 0 while the child runs.
            if (waitid(P_PID, spawned.pid, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0)
                break;
        }
    }
    close(fd);
    // After the file shows, reap still blocks until the program ends, so wallMs covers the whole
    // run.
    reap(spawned, run);
    return run;
}

QString timeProgram()
{
    const QString path = QStringLiteral("/usr/bin/time");
    // An empty result makes runProgram ignore ownPeak and run the program directly.
    return QFileInfo(path).isExecutable() ? path : QString();
}

qint64 parseTimeMaxRss(const QString& output)
{
    // Only the first matching line is used.
    static const QRegularExpression pattern(QStringLiteral("Maximum resident set size \\(kbytes\\): (\\d+)"));
    const QRegularExpressionMatch match = pattern.match(output);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

QString shellQuote(const QString& text)
{
    QString quoted = text;
    // Each quote closes the quoted span, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

}  // namespace vexil::bench
