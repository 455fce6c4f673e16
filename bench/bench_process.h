#pragma once

// Starting the programs the benchmark compares and timing them from the
// outside: posix_spawn, a monotonic clock around it, and wait4 for the exit
// status and the peak resident set (ru_maxrss, the figure /usr/bin/time -v
// prints as "Maximum resident set size").

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace vexil::bench {

struct ProcessRun {
    bool started = false;
    bool exited = false;     // normal exit (not a signal)
    int exitCode = -1;       // 0..255 as the shell sees it
    double wallMs = 0;       // from just before the spawn to the reaped exit
    double markMs = -1;      // see runUntilFileAppears; -1 when not seen
    qint64 maxRssKib = 0;    // see RunOptions::ownPeak
    double cpuMs = 0;        // user + system time of the process and its waited-for children
    QString output;          // standard output and error, when captured
    bool ok() const { return started && exited && exitCode == 0; }
};

struct RunOptions {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString workingDirectory;  // empty: the benchmark's own
    bool captureOutput = true;   // else both go to /dev/null
    QString stdoutFile;          // when set, standard output goes there (error is captured)
    // Peak memory through /usr/bin/time (when installed): a spawned child's own
    // ru_maxrss starts at the spawning process's high-water mark.
    bool ownPeak = false;
};

// Runs program with arguments to its end.
ProcessRun runProgram(const QString& program, const QStringList& arguments, const RunOptions& options = {});

// Runs a command line through /bin/sh -c (for pipes).
ProcessRun runShell(const QString& command, const RunOptions& options = {});

// Runs the program to its end and also notes, in markMs, when the file
// `watched` was created (inotify on its directory; the file must not exist
// beforehand). This is how the launcher comparison sees the moment the
// product's entry function starts writing its report.
ProcessRun runUntilFileAppears(const QString& program, const QStringList& arguments, const QString& watched,
                               const RunOptions& options = {});

// /usr/bin/time when installed, for the "-v" peak-memory report.
QString timeProgram();

// "Maximum resident set size (kbytes): N" of /usr/bin/time -v output; -1 when absent.
qint64 parseTimeMaxRss(const QString& output);

// Single-quoted for /bin/sh.
QString shellQuote(const QString& text);

}  // namespace vexil::bench
