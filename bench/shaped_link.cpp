/*
 * Moves the process into a network namespace of its own and rate-limits one port of that
 * namespace's loopback by running iproute2's ip and tc as child processes. The flag set by
 * enterOwnNetworkNamespace gates both shaping and unshaping, so neither one ever touches the
 * machine's loopback. enterOwnNetworkNamespace must come first. Each shapeLoopbackPort deletes the
 * previous root qdisc before it builds a new htb tree.
 */
#include "bench/shaped_link.h"

#include <QProcess>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <sched.h>

namespace vexil::bench {

namespace {

// Set once unshare succeeds and never cleared. It is a plain global, not atomic.
bool g_ownNamespace = false;

// Runs an iproute2 command; false with its output.
bool run(const QString& program, const QStringList& arguments, QString* error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // A timeout after 10 s, a crash or a nonzero exit all count as failure. The message joins the
    // command line, the merged output and QProcess's error string. A null error is allowed and
    // means the caller ignores the reason.
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        if (error)
            *error = QStringLiteral("%1 %2: %3")
                         .arg(program, arguments.join(QLatin1Char(' ')),
                              QString::fromLocal8Bit(process.readAll()).trimmed() + process.errorString());
        return false;
    }
    return true;
}

}  // namespace

bool enterOwnNetworkNamespace(QString* error)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        *error = QStringLiteral("no network namespace of its own (unshare needs root): %1")
                     .arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // Set before the ip command runs, because the process is already in the new namespace even if
    // bringing lo up then fails.
    g_ownNamespace = true;
    // Segments of an Ethernet link rather than loopback's 64 KiB ones.
    return run(QStringLiteral("ip"), {"link", "set", "lo", "mtu", "1500", "up"}, error);
}

bool inOwnNetworkNamespace()
{
    return g_ownNamespace;
}

bool shapeLoopbackPort(uint16_t port, int megabitsPerSecond, QString* error)
{
    if (!g_ownNamespace) {
        *error = QStringLiteral("refusing to shape the machine's own loopback");
        return false;
    }
    // Clears an earlier tree so the adds below do not collide with it. On a fresh namespace there
    // is nothing to delete, and that failure is ignored.
    unshapeLoopback();
    const QString tc = QStringLiteral("tc");
    // For example, 100 gives "100mbit".
    const QString rate = QStringLiteral("%1mbit").arg(megabitsPerSecond);
    const QString p = QString::number(port);
    // An htb root whose default class passes everything else unlimited; the
    // port's class hands its packets to the token bucket.
    const QStringList unlimited{"htb", "rate", "10gbit", "quantum", "200000"};
    // Packets whose source or destination port is `p` are filtered to class 1:3 and its tbf, and
    // everything else falls to the default class 1:2. The chain stops at the first failing command
    // and leaves a partial tree behind.
    return run(tc, {"qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "2"}, error)
           && run(tc, QStringList{"class", "add", "dev", "lo", "parent", "1:", "classid", "1:2"} + unlimited, error)
           && run(tc, QStringList{"class", "add", "dev", "lo", "parent", "1:", "classid", "1:3"} + unlimited, error)
           && run(tc, {"qdisc", "add", "dev", "lo", "parent", "1:3", "handle", "30:", "tbf", "rate", rate, "burst",
                       "64kb", "latency", "200ms"},
                  error)
           && run(tc, {"filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip",
                       "sport", p, "0xffff", "flowid", "1:3"},
                  error)
           && run(tc, {"filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "2", "u32", "match", "ip",
                       "dport", p, "0xffff", "flowid", "1:3"},
                  error);
}

void unshapeLoopback()
{
    // The result is ignored, so a missing root qdisc is harmless.
    if (g_ownNamespace)
        run(QStringLiteral("tc"), {"qdisc", "del", "dev", "lo", "root"}, nullptr);
}

}  // namespace vexil::bench
