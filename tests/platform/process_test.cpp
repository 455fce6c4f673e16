/*
 * Tests the process helpers: running a built command line, splitting arguments at a separator,
 * counting and finding running instances of a file, starting from a temporary copy, ending other
 * instances, and running with a time bound or elevated. Many children are this very test binary,
 * started with a gtest filter that selects ProcessChild.Act, and VEXIL_TEST_CHILD_ACT picks what
 * that child does. Each test sets the variable just before a start so the child inherits it, then
 * unsets it so later children and tests do not. The argv dump helper writes its arguments
 * NUL-separated to the file named in the environment, and the tests poll for that file.
 */
#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/polling.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace vexil {
namespace {

using test::TempHomeTest;

using test::eventually;
using test::readArgumentDump;

// A fixture that tells the argv dump helper, through the environment, where to write. TearDown
// removes the variables so no later test's children inherit them.
class ProcessTest : public TempHomeTest {
protected:
    QString dumpFile() const { return home_.root() + "/argv.bin"; }
    void SetUp() override
    {
        qputenv("ARGV_DUMP_FILE", QFile::encodeName(dumpFile()));
        // A second path, ending in .part and placed next to the dump file, is also handed to the
        // helper.
        qputenv("ARGV_DUMP_TEMP", QFile::encodeName(dumpFile() + ".part"));
    }
    void TearDown() override
    {
        qunsetenv("ARGV_DUMP_FILE");
        qunsetenv("ARGV_DUMP_TEMP");
    }
};

TEST_F(ProcessTest, RunCommandLineDeliversEveryArgumentUnchanged)
{
    // Each entry probes a quoting case: a blank, literal quotes, a lone separator, a trailing
    // backslash, an empty string, a tab, doubled backslashes and non-ASCII text. Every one must
    // arrive byte for byte and in order.
    const QStringList arguments{"replace", "/tmp/a b/vexil", "\"\"", "10", "0", "--", "c\\",
                                "", "say \"hi\"", "tab\tx", "trail\\\\", "安装 ü"};
    ASSERT_TRUE(runCommandLine(buildCommandLine(ARGV_DUMP, arguments)));
    // The dump is polled for rather than read at once, because the child may still be running when
    // runCommandLine returns.
    ASSERT_TRUE(eventually([&] { return QFile::exists(dumpFile()); }));
    EXPECT_EQ(readArgumentDump(dumpFile()), arguments);
}

TEST_F(ProcessTest, RunCommandLineFailsForMissingProgram)
{
    EXPECT_FALSE(runCommandLine(buildCommandLine(home_.root() + "/no such program", {"x"})));
    // An empty command line also counts as a failure.
    EXPECT_FALSE(runCommandLine(""));
}

TEST_F(ProcessTest, RunAfterSeparatorStartsTheArgumentsAfterTheFirstSeparatorArgument)
{
    // " -- " inside an argument is no separator.
    EXPECT_EQ(runAfterSeparator({"vexil", "replace", "/a -- b", "b", "1", "0"}), -1);
    // Only the bare "--" at index 6 is the separator. ARGV_DUMP is started with everything after
    // it, including a later "--" and an argument with a line break, and the call returns 1.
    EXPECT_EQ(runAfterSeparator({"vexil", "replace", "/a -- sh", "b", "1", "0", "--", ARGV_DUMP, "x -- y", "--",
                                 "a\nb"}),
              1);
    ASSERT_TRUE(eventually([&] { return QFile::exists(dumpFile()); }));
    EXPECT_EQ(readArgumentDump(dumpFile()), (QStringList{"x -- y", "--", "a\nb"}));
    // With a separator present, a program that does not exist and an empty rest both give 0,
    // whereas no separator at all gave -1 above.
    EXPECT_EQ(runAfterSeparator({"x", "--", home_.root() + "/missing"}), 0);
    EXPECT_EQ(runAfterSeparator({"x", "--"}), 0);
}

// Copies a program into a folder and starts it; the copies are separate files.
class StartedCopies {
public:
    // Kills and reaps each started process, waiting up to two seconds for each, so no sleeper
    // outlives the test.
    ~StartedCopies()
    {
        for (QProcess* process : processes_) {
            process->kill();
            process->waitForFinished(2000);
            delete process;
        }
    }
    // Creates the target folder and copies the program there. The copy gets owner-only read, write
    // and execute permissions. The path is returned whether or not the copy succeeded.
    QString copy(const QString& program, const QString& path)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile::copy(program, path);
        QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    // Each start gets its own QProcess and waits up to five seconds for the process to start. The
    // process is kept for the destructor to kill.
    QProcess* start(const QString& path, const QStringList& arguments,
                    QProcess::ProcessChannelMode channels = QProcess::SeparateChannels)
    {
        auto* process = new QProcess;
        process->setProcessChannelMode(channels);
        process->start(path, arguments);
        process->waitForStarted(5000);
        processes_ << process;
        return process;
    }

private:
    QList<QProcess*> processes_;
};

TEST_F(ProcessTest, CountInstancesCountsOnlyProcessesOfTheSameFile)
{
    StartedCopies copies;
    // Both copies hold the same bytes under the same name, in different folders, so only the file
    // itself tells them apart.
    const QString a = copies.copy("/bin/sleep", home_.root() + "/a/sleepy");
    const QString b = copies.copy("/bin/sleep", home_.root() + "/b/sleepy");
    EXPECT_EQ(countInstances(QFileInfo(a)), 0);
    copies.start(a, {"30"});
    copies.start(a, {"30"});
    copies.start(b, {"30"});
    EXPECT_EQ(countInstances(QFileInfo(a)), 2);
    EXPECT_EQ(countInstances(QFileInfo(b)), 1);
    // A file that does not exist has no instances.
    EXPECT_EQ(countInstances(QFileInfo(home_.root() + "/missing")), 0);
    EXPECT_GE(countInstances(QFileInfo(QCoreApplication::applicationFilePath())), 1);  // counts itself
}

TEST_F(ProcessTest, IsFileMappedSeesProgramsAndLibrariesInUse)
{
    StartedCopies copies;
    const QString program = copies.copy("/bin/sleep", home_.root() + "/bin/sleepy");
    // idle is never started: it exists on disk but no process maps it.
    const QString idle = copies.copy("/bin/sleep", home_.root() + "/bin/idle");
    copies.start(program, {"30"});
    EXPECT_TRUE(isFileMapped(program));
    EXPECT_FALSE(isFileMapped(idle));
    EXPECT_FALSE(isFileMapped(home_.root() + "/missing"));
}

// Runs in a child started by the tests below; does nothing in a normal run.
TEST(ProcessChild, Act)
{
    // The parent chooses the action through the environment; with no action, the test skips so
    // that a normal run passes.
    const QByteArray act = qgetenv("VEXIL_TEST_CHILD_ACT");
    if (act.isEmpty())
        GTEST_SKIP() << "only runs as a child of the process tests";
    if (act == "marker") {
        QFile marker(QString::fromLocal8Bit(qgetenv("VEXIL_TEST_MARKER")));
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        // Records the real path this process runs from, so the parent can see where the copy
        // lived.
        marker.write(QFile::encodeName(QFile::symLinkTarget("/proc/self/exe")));
    } else if (act == "sleep") {
        QThread::sleep(30);
    } else if (act == "remove-self-then-copy") {
        // The file of this very process is gone, as after an uninstall.
        ASSERT_TRUE(QFile::remove(QCoreApplication::applicationFilePath()));
        // ownExecutable still gives the right name even though the file is already gone.
        EXPECT_EQ(ownExecutable().fileName(), "self-removing");
        // Switches the action to marker, so the temporary copy started next writes the marker
        // instead of removing itself again.
        qputenv("VEXIL_TEST_CHILD_ACT", "marker");
        // This process's temporary home goes when it ends; the copy needs one that stays.
        qputenv("TMPDIR", QFile::encodeName(QFileInfo(QString::fromLocal8Bit(qgetenv("VEXIL_TEST_MARKER"))).absolutePath()));
        // The copy must start even though this process's own file no longer exists.
        EXPECT_TRUE(runFromTempCopy({"--gtest_filter=ProcessChild.Act"}));
    } else if (act == "terminate") {
        terminateOtherInstances();
    } else if (act == "elevate") {
        const int expected = qgetenv("VEXIL_TEST_EXPECT").toInt();
        // Makes sure the parent really dropped privileges before the call.
        ASSERT_NE(::geteuid(), 0u);
        // The parent supplies the expected result: 5 when the stub grants and -1 when it refuses.
        EXPECT_EQ(runElevatedAndWait("/bin/sh", {"-c", "exit 5"}), expected);
    }
}

TEST_F(ProcessTest, RunFromTempCopyLeavesNoFileBehind)
{
    const QString marker = home_.root() + "/marker";
    qputenv("VEXIL_TEST_CHILD_ACT", "marker");
    qputenv("VEXIL_TEST_MARKER", QFile::encodeName(marker));
    // The variable is unset right after the start, so only the copy's environment keeps it.
    const bool started = runFromTempCopy({"--gtest_filter=ProcessChild.Act"});
    qunsetenv("VEXIL_TEST_CHILD_ACT");
    ASSERT_TRUE(started);
    ASSERT_TRUE(eventually([&] { return QFile(marker).size() > 0; }));
    QFile file(marker);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString ranFrom = QString::fromLocal8Bit(file.readAll());
    // The copy is expected inside this test's TMPDIR, with a name beginning with the test binary's
    // base name.
    const QString prefix = home_.tempDir() + "/" + QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    EXPECT_TRUE(ranFrom.startsWith(prefix)) << ranFrom.toStdString();
    // No file, hidden ones included, may be left in the temporary folder.
    EXPECT_TRUE(QDir(home_.tempDir()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(ProcessTest, RunFromTempCopyWorksAfterTheExecutableWasRemoved)
{
    StartedCopies copies;
    // A copy of the test binary under the exact name the child checks for, because the child
    // deletes its own file.
    const QString self = copies.copy(QCoreApplication::applicationFilePath(), home_.root() + "/bin/self-removing");
    const QString marker = home_.root() + "/marker";
    qputenv("VEXIL_TEST_CHILD_ACT", "remove-self-then-copy");
    qputenv("VEXIL_TEST_MARKER", QFile::encodeName(marker));
    // The copy inherits the child's output, which must outlive the child.
    QProcess* child = copies.start(self, {"--gtest_filter=ProcessChild.Act"}, QProcess::ForwardedChannels);
    qunsetenv("VEXIL_TEST_CHILD_ACT");
    // The child ends once it has started the temporary copy, and exit code 0 means its own checks
    // passed.
    ASSERT_TRUE(child->waitForFinished(10000));
    EXPECT_EQ(child->exitCode(), 0);
    // The child really removed its executable before starting the copy.
    EXPECT_FALSE(QFile::exists(self));
    // The copy writes the marker, and it may still be running after the child has exited.
    EXPECT_TRUE(eventually([&] { return QFile(marker).size() > 0; }));
}

TEST_F(ProcessTest, TerminateOtherInstancesKillsOnlyOurFileRunByUs)
{
    StartedCopies copies;
    const QString self = QCoreApplication::applicationFilePath();
    // Readable by another account: the temporary home is private.
    QTemporaryDir shared("/tmp/vexil-terminate-XXXXXX");
    ASSERT_TRUE(shared.isValid());
    QFile(shared.path()).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                        | QFile::ExeOther);
    // The killer and the victim run from one file that another account can read and execute.
    const QString killer = copies.copy(self, shared.path() + "/vexil-probe");
    QFile(killer).setPermissions(QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    // This copy's name differs only in case and sits in another folder, so it is a different file.
    const QString sameName = copies.copy(self, home_.root() + "/two/VEXIL-PROBE");
    qputenv("VEXIL_TEST_CHILD_ACT", "sleep");
    // The victim is the same file as the killer, started to sleep.
    QProcess* victimProcess = copies.start(killer, {"--gtest_filter=ProcessChild.Act"});
    QProcess* sameNameProcess = copies.start(sameName, {"--gtest_filter=ProcessChild.Act"});
    // The same file run by another user is not ours to stop.
    QProcess* otherUserProcess = nullptr;
    // A process can run as nobody only when this test runs as root and setpriv exists; otherwise
    // that case is skipped.
    if (::geteuid() == 0 && !QStandardPaths::findExecutable("setpriv").isEmpty()) {
        otherUserProcess = copies.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", killer,
                                                    "--gtest_filter=ProcessChild.Act"});
    }
    qputenv("VEXIL_TEST_CHILD_ACT", "terminate");
    // The terminating child starts from the same file as the victim and must not end itself.
    QProcess* killerProcess = copies.start(killer, {"--gtest_filter=ProcessChild.Act"});
    qunsetenv("VEXIL_TEST_CHILD_ACT");
    ASSERT_TRUE(killerProcess->waitForFinished(10000));
    EXPECT_EQ(killerProcess->exitCode(), 0);
    EXPECT_TRUE(victimProcess->waitForFinished(5000));
    // CrashExit shows the victim was ended by a signal and did not finish its thirty-second sleep.
    EXPECT_EQ(victimProcess->exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(sameNameProcess->state(), QProcess::Running) << "another file of the same name";
    if (otherUserProcess)
        EXPECT_EQ(otherUserProcess->state(), QProcess::Running) << "another user's process";
}

TEST_F(ProcessTest, RunAndWaitWithinGivesTheExitCodeOrKillsAtTheBound)
{
    EXPECT_EQ(runAndWaitWithin("/bin/sh", {"-c", "exit 3"}, 10000), 3);
    // A program that cannot start gives -1.
    EXPECT_EQ(runAndWaitWithin(home_.root() + "/missing", {}, 10000), -1);
    // A program past its time is killed: it never writes its mark.
    const QString mark = home_.root() + "/late.txt";
    // The shell receives the mark path as $0. With a 200 ms bound it is killed before its
    // two-second sleep ends, which also gives -1.
    EXPECT_EQ(runAndWaitWithin("/bin/sh", {"-c", "sleep 2; echo late > \"$0\"", mark}, 200), -1);
    // Waiting 2.5 s goes past the moment a surviving shell would have written the file.
    QThread::msleep(2500);
    EXPECT_FALSE(QFileInfo::exists(mark));
}

TEST_F(ProcessTest, RunElevatedAndWaitAsRootRunsDirectly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    EXPECT_EQ(runElevatedAndWait("/bin/sh", {"-c", "exit 3"}), 3);
    // An exit status of 255 is reported as -1, the same as a failure.
    EXPECT_EQ(runElevatedAndWait("/bin/sh", {"-c", "exit 255"}), -1);
    // A missing program gives -1 here too.
    EXPECT_EQ(runElevatedAndWait(home_.root() + "/missing", {}), -1);
}

// The unprivileged path: a stand-in pkexec first on PATH grants or refuses,
// and the test binary runs as "nobody" through setpriv.
TEST_F(ProcessTest, RunElevatedAndWaitGoesThroughPkexec)
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        GTEST_SKIP() << "needs root and setpriv to run a child as an unprivileged user";
    // A folder the unprivileged user can read: the temporary home is private.
    QTemporaryDir sharedDir("/tmp/vexil-elevate-XXXXXX");
    ASSERT_TRUE(sharedDir.isValid());
    const QString shared = sharedDir.path();
    QFile(shared).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                 | QFile::ExeOther);
    // The test binary is copied to a place the unprivileged user can read and execute.
    const QString self = shared + "/platform_tests";
    ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), self));
    QFile(self).setPermissions(QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    QFile stub(shared + "/pkexec");
    ASSERT_TRUE(stub.open(QIODevice::WriteOnly));
    // The stub pkexec runs the command in its own place when STUB_PKEXEC is grant, and otherwise
    // exits with 126.
    stub.write("#!/bin/sh\n"
               "[ \"$STUB_PKEXEC\" = grant ] && exec \"$@\"\n"
               "exit 126\n");
    stub.close();
    stub.setPermissions(QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);

    // Each mode runs one child as nobody, and that child compares runElevatedAndWait with the
    // expected value itself. The parent only requires the child to exit with 0.
    for (const auto& [mode, expected] : {std::pair{"grant", 5}, std::pair{"refuse", -1}}) {
        QProcess child;
        QProcessEnvironment environment = test::childEnvironment(home_);
        // The shared folder comes first on PATH, so the stub is found before any other pkexec.
        environment.insert("PATH", shared + ":/usr/bin:/bin");
        environment.insert("STUB_PKEXEC", mode);
        environment.insert("VEXIL_TEST_CHILD_ACT", "elevate");
        environment.insert("VEXIL_TEST_EXPECT", QString::number(expected));
        // TMPDIR and the working directory point at places nobody can reach, because the temporary
        // home is private.
        environment.insert("TMPDIR", "/tmp");
        child.setProcessEnvironment(environment);
        child.setWorkingDirectory("/");
        child.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", self,
                                "--gtest_filter=ProcessChild.Act"});
        ASSERT_TRUE(child.waitForFinished(20000));
        // On failure, the child's output is shown together with the mode.
        EXPECT_EQ(child.exitCode(), 0) << mode << ": " << child.readAll().toStdString();
    }
}

}  // namespace
}  // namespace vexil
