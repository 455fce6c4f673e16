// The helper modes that run without a window: replace and createDirectory.
#include "platform/command_line.h"
#include "vexil_process.h"

#include <QDir>
#include <QFile>
#include <QThread>

namespace vexil::test {
namespace {

class ReplaceTest : public TempHomeTest {
protected:
    // Each test gets its own copy of vexil in a fresh bin directory under the temporary home.
    void SetUp() override { vexil_ = placeVexil(home_.makeDir("bin")); }

    // Takes a name relative to the home root, creates its parent directories and returns the
    // absolute path.
    QString write(const QString& name, const QByteArray& content)
    {
        const QString path = home_.root() + "/" + name;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(content);
        return path;
    }
    QByteArray read(const QString& path)
    {
        QFile file(path);
        // "<missing>" keeps an absent file apart from an empty one in EXPECT_EQ output.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    // The follow-up command: argv_dump writing its arguments to dumpFile.
    QStringList followUp() { return {"--", ARGV_DUMP, "followed", "up"}; }
    // The environment holds only ARGV_DUMP_FILE, so the follow-up argv_dump knows where to write
    // its arguments.
    QProcessEnvironment dumpEnvironment()
    {
        QProcessEnvironment environment;
        environment.insert("ARGV_DUMP_FILE", dumpFile());
        return environment;
    }
    QString dumpFile() const { return home_.root() + "/followed.bin"; }

    QString vexil_;
};

TEST_F(ReplaceTest, MovesSourceOntoTargetThenStartsTheFollowUp)
{
    const QString target = write("app/target", "old");
    const QString source = write("app/target.pending", "new");
    // Each group is target, source, tries and flag, and the words after "--" form the follow-up
    // command.
    const VexilRun run = runVexil(home_, vexil_, QStringList{"replace", target, source, "5", "1"} + followUp(),
                                  dumpEnvironment());
    ASSERT_TRUE(run.finished);
    // Exit code 1 is what this suite expects whenever every group is done and a follow-up command
    // is given.
    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    EXPECT_EQ(read(target), "new");
    EXPECT_FALSE(QFile::exists(source));
    // The follow-up runs on its own after vexil exits, so its dump file is waited for.
    ASSERT_TRUE(waitForFile(dumpFile()));
    EXPECT_EQ(readArgumentDump(dumpFile()), (QStringList{"followed", "up"}));
}

TEST_F(ReplaceTest, MoveToAMissingTargetAndFailedGroupThatGoesOn)
{
    const QString target = home_.root() + "/new/place";
    QDir().mkpath(home_.root() + "/new");
    const QString source = write("source", "moved");
    // The first group names paths that do not exist, so it fails. Its flag 1 lets the run go on to
    // the second group, which moves the source into a target that does not exist yet.
    const VexilRun run = runVexil(home_, vexil_,
                                  QStringList{"replace", home_.root() + "/nothing", home_.root() + "/none", "2", "1",
                                              target, source, "1", "0"} +
                                      followUp(),
                                  dumpEnvironment());
    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    EXPECT_EQ(read(target), "moved");
    EXPECT_TRUE(waitForFile(dumpFile()));
}

TEST_F(ReplaceTest, FailedGroupWithFlagZeroStopsEverything)
{
    const QString later = write("later", "stays");
    // "\"\"" is a quoted empty source, which makes a group a delete. Deleting the missing path
    // fails, and flag 0 stops before the group for "later" and before the follow-up.
    const VexilRun run = runVexil(home_, vexil_,
                                  QStringList{"replace", home_.root() + "/missing", "\"\"", "2", "0", later, "\"\"",
                                              "1", "1"} +
                                      followUp(),
                                  dumpEnvironment());
    // -1 is kept as its low eight bits, 255.
    EXPECT_EQ(run.exitCode, 255) << "-1 as the system keeps it";
    EXPECT_EQ(read(later), "stays");
    // Gives a follow-up time to appear if one had been started by mistake.
    QThread::msleep(300);
    EXPECT_FALSE(QFile::exists(dumpFile()));
}

struct TriesCase {
    const char* name;
    const char* tries;
    friend void PrintTo(const TriesCase& c, std::ostream* os) { *os << c.name; }
};

// Reuses the fixture's helpers for the tries table.
class ReplaceTriesTest : public ReplaceTest, public ::testing::WithParamInterface<TriesCase> {};

TEST_P(ReplaceTriesTest, NoAttemptMeansFailure)
{
    const QString target = write("doomed", "x");
    const VexilRun run =
        runVexil(home_, vexil_, {"replace", target, "\"\"", GetParam().tries, "0", "--", ARGV_DUMP}, dumpEnvironment());
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_TRUE(QFile::exists(target));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceTriesTest,
                         ::testing::Values(TriesCase{"Zero", "0"}, TriesCase{"NotANumber", "five"},
                                           TriesCase{"Negative", "-3"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReplaceTest, DeletesFilesAndDirectoriesWithoutFollowUp)
{
    const QString file = write("gone/file", "x");
    const QString directory = home_.root() + "/tree";
    write("tree/a/b/c", "deep");
    const VexilRun run =
        runVexil(home_, vexil_, {"replace", file, "\"\"", "10", "0", directory, "\"\"", "3", "0"});
    EXPECT_EQ(run.exitCode, 255) << "all groups done, but no follow-up command: -1";
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_FALSE(QFile::exists(directory));
}

// A folder whose name holds " -- " and a shell command, as a hostile folder
// name would: it stays one path, and neither the replace groups nor the
// follow-up ever run the command in it.
QString hostileFolder(const TempHome& home)
{
    // If a shell ever ran the text after " -- ", it would create "attacked" in the home root. The
    // tests check that this file never appears.
    return home.root() + "/Vexil -- sh -c touch${IFS}" + home.root() + "/attacked b";
}

TEST_F(ReplaceTest, FollowUpIsTheArgumentListAfterTheSeparatorArgument)
{
    const QString folder = hostileFolder(home_);
    // write takes a name relative to the home root, so the root and its slash are cut off.
    const QString target = write(folder.mid(home_.root().size() + 1) + "/target", "old");
    const QString source = write("source", "new");
    // Every awkward character reaches the follow-up unchanged.
    const QStringList awkward{folder + "/vexil", "say \"hi\" -- 'q'", "tab\there", "new\nline", "$(touch x);|&<>*",
                              "trail\\", "", "--"};
    const VexilRun run =
        runVexil(home_, vexil_, QStringList{"replace", target, source, "1", "1", "--", ARGV_DUMP} + awkward,
                 dumpEnvironment());
    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    EXPECT_EQ(read(target), "new");
    ASSERT_TRUE(waitForFile(dumpFile()));
    EXPECT_EQ(readArgumentDump(dumpFile()), awkward);
    EXPECT_FALSE(QFile::exists(home_.root() + "/attacked"));
}

TEST_F(ReplaceTest, SelfRemovalFromAHostileFolderStartsNothing)
{
    // The uninstall window's self-removal: two delete groups, no follow-up.
    const QString executable = write(hostileFolder(home_).mid(home_.root().size() + 1) + "/vexil", "x");
    const VexilRun run =
        runVexil(home_, vexil_, {"replace", executable, "\"\"", "10", "0", executable, "\"\"", "1", "0"});
    EXPECT_EQ(run.exitCode, 255) << run.output.toStdString();
    EXPECT_FALSE(QFile::exists(executable));
    QThread::msleep(300);
    EXPECT_FALSE(QFile::exists(home_.root() + "/attacked"));
}

TEST_F(ReplaceTest, TooFewArgumentsIsNotReplaceMode)
{
    // Four arguments after the mode word are needed; with three, no mode word
    // claims the start and it goes on to install, which needs a display.
    const QString target = write("kept", "x");
    const VexilRun run = runVexil(home_, vexil_, {"replace", target, "\"\"", "5"});
    EXPECT_TRUE(QFile::exists(target));
    // Only shows that replace mode did not complete. Without a display, install mode may fail in
    // any way.
    EXPECT_NE(run.exitCode, 1);
}

TEST_F(ReplaceTest, CreateDirectoryCreatesEachAndAlwaysReturnsZero)
{
    const QString first = home_.root() + "/made/one";
    // A path under a regular file cannot be created, but the later paths are still made and the
    // exit code stays 0.
    const QString blocked = write("file", "x") + "/under";
    const VexilRun run = runVexil(home_, vexil_, {"createDirectory", blocked, first, "relative/dir"});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(QFileInfo(first).isDir());
    EXPECT_FALSE(QFileInfo::exists(blocked));
    // This expectation holds only if runVexil starts vexil with the home root as its current
    // directory.
    EXPECT_TRUE(QFileInfo(home_.root() + "/relative/dir").isDir()) << "relative to the current directory";
}

}  // namespace
}  // namespace vexil::test
