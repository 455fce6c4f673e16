// Kill -9 at every point: each workflow (silent install, update 1.0.0 ->
// 1.0.1, silent uninstall) runs once under the system-call tracer to list its
// file-changing calls, then once more from the same start for every one of
// them, killed with its whole process tree just before that call. After each
// kill the product must start or be cleanly absent (an uninstall cut short
// must still hold the launcher that finishes it), the user's own file in the
// installation directory must be intact, and the same command run again must
// end in exactly the state of an uninterrupted run. No run may change a file
// outside the temporary home.
//
// The binary moves into a network namespace of its own first: the installer's
// instance mutex is an abstract socket, so no other installer on the machine
// can take it from these runs.
#include "product_server.h"
#include "support/release_signing.h"
#include "vexil_process.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexil::test {
namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        ADD_FAILURE() << "cannot write " << path.toStdString();
    file.write(bytes);
}

// Every entry under a directory: kind, permission bits and content digest.
using Snapshot = std::map<QString, QString>;

void addToSnapshot(const QString& root, const QString& label, Snapshot* snapshot)
{
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString key = label + it.filePath().mid(root.size());
        if (info.isSymLink()) {
            (*snapshot)[key] = "link " + info.symLinkTarget();
        } else if (info.isDir()) {
            (*snapshot)[key] = "dir";
        } else {
            const QByteArray digest = QCryptographicHash::hash(readAll(info.filePath()), QCryptographicHash::Md5);
            (*snapshot)[key] = QString("file %1 %2").arg(int(info.permissions()), 0, 16).arg(QString(digest.toHex()));
        }
    }
}

QStringList differences(const Snapshot& expected, const Snapshot& actual)
{
    QStringList lines;
    for (const auto& [path, what] : expected) {
        const auto found = actual.find(path);
        if (found == actual.end())
            lines << "missing " + path;
        else if (found->second != what)
            lines << "changed " + path + " (" + what + " -> " + found->second + ")";
    }
    for (const auto& [path, what] : actual) {
        if (!expected.count(path))
            lines << "extra " + path + " (" + what + ")";
    }
    return lines;
}

struct TracedRun {
    long calls = 0;
    bool killed = false;
    int exitCode = -1;
    QStringList outside;
    QString output;
};

// What the desktop knows of the product.
struct Registration {
    bool uninstallEntry = false;
    bool protocol = false;
    bool menuEntry = false;
    bool desktopEntry = false;
    bool urlHandler = false;
    bool schemeDefault = false;

    bool any() const { return uninstallEntry || protocol || menuEntry || desktopEntry || urlHandler || schemeDefault; }
    bool all() const { return uninstallEntry && protocol && menuEntry && desktopEntry && urlHandler && schemeDefault; }
};

// One row of the table: the point, what the kill left, what the rerun did.
struct Point {
    long index = 0;
    QString call;
    QString afterKill;
    QString rerun;
    bool ok = true;
};

class CrashPointTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<ProductServer>(home_);
        ASSERT_TRUE(server_->publish("1.0.0", "1.0.0"));
        serveSigned(server_->http(), "/vexil/pc/v.js", Reply::ok("{\"updateInfo\":\"1.0.0\"}"),
                    SignedKind::UpdateAnswer, "1.0.0");
        // The machine's identity exists before any of these runs, as on any
        // machine where the installer ran once.
        QSettings(QSettings::NativeFormat, QSettings::UserScope, "Norlake", "vexil")
            .setValue("MachineUuid", "{0f8b7c1e-5a2d-4e39-9c61-2b7d8e4f1a03}");
        dir_ = home_.home() + "/apps/vexil";
        start_ = home_.makeDir("start");
        reports_ = home_.makeDir("reports");
    }

    QString launcher() const { return dir_ + "/vexil"; }
    QString userFile() const { return dir_ + "/notes.txt"; }

    // The start of every run: the temporary home as it is now.
    void saveStart()
    {
        QDir(start_).removeRecursively();
        QDir().mkpath(start_);
        copyTree(home_.home(), start_ + "/home");
        copyTree(home_.tempDir(), start_ + "/tmp");
    }

    void restoreStart()
    {
        QDir(home_.home()).removeRecursively();
        QDir(home_.tempDir()).removeRecursively();
        copyTree(start_ + "/home", home_.home());
        copyTree(start_ + "/tmp", home_.tempDir());
    }

    static void copyTree(const QString& from, const QString& to)
    {
        QProcess copy;
        copy.start("cp", {"-a", "--reflink=auto", from, to});
        if (!copy.waitForFinished(60000) || copy.exitCode() != 0)
            ADD_FAILURE() << "cp -a " << from.toStdString() << " " << to.toStdString();
    }

    Snapshot snapshot() const
    {
        Snapshot snapshot;
        addToSnapshot(home_.home(), "~", &snapshot);
        addToSnapshot(home_.tempDir(), "tmp", &snapshot);
        return snapshot;
    }

    TracedRun trace(const QStringList& command, long killAt, const QString& log = QString())
    {
        QStringList arguments{"--allow", home_.home(), "--allow", home_.tempDir()};
        if (killAt > 0)
            arguments << "--kill-at" << QString::number(killAt);
        if (!log.isEmpty())
            arguments << "--log" << log;
        arguments << "--" << command;
        QProcessEnvironment environment = childEnvironment(home_);
        environment.remove("DISPLAY");
        environment.remove("WAYLAND_DISPLAY");
        environment.insert("LC_ALL", "C");
        QProcess tracer;
        tracer.setProcessEnvironment(environment);
        tracer.setProcessChannelMode(QProcess::MergedChannels);
        tracer.setWorkingDirectory(home_.root());
        tracer.start(SYSCALL_TRACER, arguments);
        TracedRun run;
        if (!tracer.waitForFinished(120000)) {
            tracer.kill();
            tracer.waitForFinished();
            ADD_FAILURE() << "the traced run did not end: " << command.join(' ').toStdString();
            return run;
        }
        run.output = QString::fromLocal8Bit(tracer.readAll());
        const QRegularExpression summary("calls=(\\d+) killed=(\\d) exit=(-?\\d+) outside=(\\d+)\\s*$");
        const QRegularExpressionMatch match = summary.match(run.output);
        if (!match.hasMatch()) {
            ADD_FAILURE() << "tracer: " << run.output.toStdString();
            return run;
        }
        run.calls = match.captured(1).toLong();
        run.killed = match.captured(2) == "1";
        run.exitCode = match.captured(3).toInt();
        for (const QString& line : run.output.split('\n')) {
            if (line.startsWith("outside: "))
                run.outside << line.mid(9);
        }
        return run;
    }

    // The version the launcher starts, or empty when it starts none.
    QString startedVersion()
    {
        if (!QFileInfo(launcher()).isExecutable())
            return QString();
        const QString report = reports_ + "/report.txt";
        QFile::remove(report);
        const VexilRun run = runVexil(home_, launcher(), {"--out", report, "--exit", "0"}, {}, 20000);
        const QRegularExpressionMatch version =
            QRegularExpression("version=(\\S+)").match(QString::fromUtf8(readAll(report)));
        return run.finished && run.exitCode == 0 && version.hasMatch() ? version.captured(1) : QString();
    }

    Registration registration() const
    {
        Registration r;
        const QSettings entry(QSettings::NativeFormat, QSettings::UserScope, "Microsoft", "Windows");
        r.uninstallEntry = !entry.value("CurrentVersion/Uninstall/vexil/UninstallString").toString().isEmpty();
        const QSettings protocol(QSettings::NativeFormat, QSettings::UserScope, "Classes", "vexil");
        r.protocol = !protocol.value("shell/open/command/.").toString().isEmpty();
        r.menuEntry = QFile::exists(home_.dataHome() + "/applications/Pembrik Work assistant.desktop");
        r.desktopEntry = QFile::exists(home_.home() + "/Desktop/Pembrik Work assistant.desktop");
        r.urlHandler = QFile::exists(home_.dataHome() + "/applications/vexil-url.desktop");
        r.schemeDefault = readAll(home_.configHome() + "/mimeapps.list").contains("x-scheme-handler/vexil=");
        return r;
    }

    // The rule of the workflow for the state a kill left; empty when it holds.
    using StateRule = std::function<QString(const QString& started, const Registration&)>;

    // Runs the workflow from the saved start: once through, then killed at
    // every point, each followed by the same command run again.
    void killAtEveryPoint(const QString& name, const QStringList& command, const StateRule& rule)
    {
        restoreStart();
        const QString log = home_.root() + "/" + name + ".calls";
        const TracedRun reference = trace(command, 0, log);
        ASSERT_FALSE(reference.killed);
        ASSERT_EQ(reference.exitCode, 0) << reference.output.toStdString();
        EXPECT_TRUE(reference.outside.isEmpty()) << reference.outside.join('\n').toStdString();
        ASSERT_GT(reference.calls, 0);
        const Snapshot expected = snapshot();
        const QByteArray userBytes = readAll(userFile());
        QStringList calls;
        for (const QString& line : QString::fromUtf8(readAll(log)).split('\n', Qt::SkipEmptyParts)) {
            QString call = line.section(' ', 2);
            call.replace(home_.root(), "");
            calls << call;
        }

        QElapsedTimer timer;
        timer.start();
        std::vector<Point> points;
        std::map<QString, size_t> seenStates;  // killed state -> its first point
        for (long k = 1; k <= reference.calls; ++k) {
            Point point;
            point.index = k;
            point.call = calls.value(int(k - 1));
            restoreStart();
            const TracedRun killed = trace(command, k);
            if (!killed.killed) {
                // This run made fewer calls than the first (timing); nothing to judge.
                point.afterKill = "not reached";
                point.rerun = "-";
                points.push_back(point);
                continue;
            }
            // A state met before (a kill before a sync changes no file)
            // gives what it gave then: the runs are the same.
            const Snapshot left = snapshot();
            QString fingerprint;
            for (const auto& [path, what] : left)
                fingerprint += path + '\t' + what + '\n';
            const auto seen = seenStates.find(fingerprint);
            if (seen != seenStates.end() && killed.outside.isEmpty()) {
                const Point& earlier = points[seen->second];
                point.afterKill = earlier.afterKill;
                point.rerun = QString("as point %1").arg(earlier.index);
                point.ok = earlier.ok;
                if (!point.ok)
                    ADD_FAILURE() << name.toStdString() << " point " << k << ": the state of point " << earlier.index;
                points.push_back(point);
                continue;
            }
            seenStates[fingerprint] = points.size();
            QStringList problems = killed.outside;
            const QString started = startedVersion();
            const Registration reg = registration();
            const QString ruleProblem = rule(started, reg);
            if (!ruleProblem.isEmpty())
                problems << ruleProblem;
            if (readAll(userFile()) != userBytes)
                problems << "the user's file changed";
            point.afterKill = started.isEmpty() ? (reg.any() ? "registered, no start" : "no start, unregistered")
                                                : "starts " + started;
            if (!QFileInfo(launcher()).isFile()) {
                point.rerun = "no launcher left";
            } else {
                const TracedRun again = trace(command, 0);
                problems << again.outside;
                point.rerun = QString("exit %1").arg(qint8(again.exitCode));
            }
            const QStringList diff = differences(expected, snapshot());
            if (!diff.isEmpty())
                problems << "differs from an uninterrupted run: " + diff.join("; ");
            if (readAll(userFile()) != userBytes)
                problems << "the user's file changed after the rerun";
            if (!problems.isEmpty()) {
                point.ok = false;
                ADD_FAILURE() << name.toStdString() << " point " << k << " (" << point.call.toStdString()
                              << "): " << problems.join("\n  ").toStdString();
            }
            points.push_back(point);
        }

        std::printf("\n%s: %ld file-changing calls, %lld s\n", qPrintable(name), reference.calls,
                    timer.elapsed() / 1000);
        std::printf("%5s  %-60s  %-24s  %-18s  %s\n", "point", "call before which the tree was killed",
                    "after the kill", "same command again", "result");
        int failed = 0;
        for (const Point& p : points) {
            failed += p.ok ? 0 : 1;
            std::printf("%5ld  %-60s  %-24s  %-18s  %s\n", p.index, qPrintable(p.call.left(60)), qPrintable(p.afterKill),
                        qPrintable(p.rerun), p.ok ? "ok" : "FAILED");
        }
        std::printf("%s: %d of %zu points failed\n", qPrintable(name), failed, points.size());
        std::fflush(stdout);
    }

    void placeDownload()
    {
        placeVexil(dir_);
        server_->writeDeployIni(dir_);
        writeFile(userFile(), "the user's own notes\n");
    }

    void installFirstVersion()
    {
        placeDownload();
        const VexilRun run = runVexil(home_, launcher(), {"install", "--silent", "--no-launch"});
        ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    }

    std::unique_ptr<ProductServer> server_;
    QString dir_;
    QString start_;
    QString reports_;
};

TEST_F(CrashPointTest, SilentInstall)
{
    placeDownload();
    saveStart();
    killAtEveryPoint("install", {launcher(), "install", "--silent", "--no-launch"},
                     [](const QString& started, const Registration& reg) -> QString {
                         if (started.isEmpty())
                             return reg.any() ? "registered, but the product does not start" : QString();
                         if (started != "1.0.0")
                             return "starts " + started;
                         // The uninstall entry (installed for good) comes last.
                         if (reg.uninstallEntry && !reg.all())
                             return "the uninstall entry before the rest of the registration";
                         return QString();
                     });
}

TEST_F(CrashPointTest, Update)
{
    installFirstVersion();
    ASSERT_TRUE(server_->publish("1.0.1", "1.0.1"));
    saveStart();
    killAtEveryPoint("update", {launcher(), "update", "-sourceVersion", "1.0.0", "-destVersion", "1.0.1"},
                     [](const QString& started, const Registration& reg) -> QString {
                         if (started != "1.0.0" && started != "1.0.1")
                             return "the product does not start";
                         if (!reg.all())
                             return "the registration is incomplete";
                         return QString();
                     });
}

TEST_F(CrashPointTest, SilentUninstall)
{
    installFirstVersion();
    saveStart();
    const QString program = launcher();
    killAtEveryPoint("uninstall", {program, "uninstall", "--silent"},
                     [program](const QString& started, const Registration& reg) -> QString {
                         // Either it still works, or the uninstall command is
                         // still there to finish, or nothing is left.
                         if (!started.isEmpty())
                             return QString();
                         if (QFileInfo(program).isFile())
                             return reg.uninstallEntry || !reg.any() ? QString()
                                                                     : "registration left without its uninstall entry";
                         return reg.any() ? "registration left without a launcher" : QString();
                     });
}

bool writeText(const char* path, const std::string& text)
{
    FILE* file = std::fopen(path, "w");
    if (!file)
        return false;
    const bool written = std::fputs(text.c_str(), file) >= 0;
    return std::fclose(file) == 0 && written;
}

// Moves the process into a network namespace of its own with loopback up:
// as root directly, otherwise inside a user namespace that maps the user to
// itself (files keep their owner).
bool enterOwnNetworkNamespace()
{
    if (unshare(CLONE_NEWNET) != 0) {
        const std::string uid = std::to_string(getuid());
        const std::string gid = std::to_string(getgid());
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 || !writeText("/proc/self/setgroups", "deny")
            || !writeText("/proc/self/uid_map", uid + " " + uid + " 1\n")
            || !writeText("/proc/self/gid_map", gid + " " + gid + " 1\n")) {
            std::perror("network namespace");
            return false;
        }
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0
                    && (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0)
        close(fd);
    if (!up)
        std::perror("loopback up");
    return up;
}

}  // namespace
}  // namespace vexil::test

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Before any thread: a namespace is per thread until threads are made.
    if (!::testing::GTEST_FLAG(list_tests) && !vexil::test::enterOwnNetworkNamespace()) {
        std::fprintf(stderr, "the crash-point test needs a network namespace of its own (root, or user namespaces)\n");
        return 1;
    }
    vexil::test::TempHome processHome;
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
