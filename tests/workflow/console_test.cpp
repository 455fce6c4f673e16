// What a silent run shows on a terminal and on a pipe: the installer runs
// under a pseudo-terminal (script(1)) or with its output captured, against a
// product server on 127.0.0.1 whose package download takes a few seconds.
#include "product_server.h"
#include "vexil_process.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

namespace vexil::test {
namespace {

const QRegularExpression kProgressLine(QStringLiteral("^ *\\d{1,3}\\.\\d%  \\S.*$"));
const QRegularExpression kDownloadLine(
    QStringLiteral("^ *\\d{1,3}\\.\\d%  Downloading core\\.\\.\\.\\d+\\.\\d\\d [KMGTP]?B/s  \\d\\d:\\d\\d:\\d\\d *$"));

class ConsoleTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<ProductServer>(home_);
        ASSERT_TRUE(server_->publish("1.0.0", "1.0.0"));
        dir_ = home_.root() + "/apps/vexil";
        program_ = placeVexil(dir_);
        server_->writeDeployIni(dir_);
    }

    // The package arrives in eight pieces over about three and a half
    // seconds, so the download reports its rate a few times.
    void slowDownload()
    {
        QFile archive(server_->tree() + server_->archivePath("1.0.0"));
        ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
        const QByteArray bytes = archive.readAll();
        server_->http().setReply(server_->archivePath("1.0.0"), Reply::slow(bytes, bytes.size() / 8 + 1, 450));
    }

    // The run under a pseudo-terminal: what the terminal received, with the
    // terminal's own "\r\n" line ends turned back into "\n".
    QString runOnTerminal(const QStringList& arguments)
    {
        QProcessEnvironment environment = childEnvironment(home_);
        environment.remove("DISPLAY");
        environment.remove("WAYLAND_DISPLAY");
        environment.insert("LC_ALL", "C.UTF-8");
        environment.insert("SHELL", "/bin/sh");
        environment.insert("VEXIL_PROGRAM", program_);
        QProcess script;
        script.setProcessEnvironment(environment);
        script.start("script", {"--quiet", "--return", "--command",
                                "exec \"$VEXIL_PROGRAM\" " + arguments.join(QLatin1Char(' ')), "/dev/null"});
        EXPECT_TRUE(script.waitForFinished(90000));
        exitCode_ = script.exitCode();
        return QString::fromUtf8(script.readAllStandardOutput()).replace("\r\n", "\n");
    }

    std::unique_ptr<ProductServer> server_;
    QString dir_;
    QString program_;
    int exitCode_ = -1;
};

TEST_F(ConsoleTest, OnATerminalOneLineIsDrawnAnewAndEndsWithTheFinalMessage)
{
    if (QStandardPaths::findExecutable("script").isEmpty())
        GTEST_SKIP() << "script(1) is missing (package bsdutils)";
    slowDownload();
    const QString out = runOnTerminal({"install", "--silent", "--no-launch"});
    EXPECT_EQ(exitCode_, 0) << out.toStdString();
    EXPECT_TRUE(QFile::exists(dir_ + "/1.0.0/libvexilapp.so"));

    // One line: every state begins with a return to its start, and only the
    // final message ends it.
    EXPECT_EQ(out.count('\n'), 1) << out.toStdString();
    ASSERT_TRUE(out.startsWith('\r')) << out.toStdString();
    ASSERT_TRUE(out.endsWith('\n'));
    const QStringList states = out.mid(1, out.size() - 2).split('\r');
    EXPECT_EQ(states.last().trimmed(), "vexil: install finished");
    int downloads = 0;
    for (int i = 0; i + 1 < states.size(); ++i) {
        EXPECT_TRUE(kProgressLine.match(states[i]).hasMatch()) << states[i].toStdString();
        downloads += kDownloadLine.match(states[i]).hasMatch() ? 1 : 0;
    }
    EXPECT_GE(downloads, 2) << "the download's rate and remaining time, updated\n" << out.toStdString();
    EXPECT_GT(states.size(), downloads + 2) << "the stages before and after the download";
    EXPECT_FALSE(out.contains("iRet=")) << "no report URLs";
}

TEST_F(ConsoleTest, AFailureEndsTheLineForTheMessageThatFollows)
{
    if (QStandardPaths::findExecutable("script").isEmpty())
        GTEST_SKIP() << "script(1) is missing (package bsdutils)";
    server_->http().setReply(server_->archivePath("1.0.0"), Reply::withStatus(404));
    const QString out = runOnTerminal({"install", "--silent", "--no-launch"});
    EXPECT_NE(exitCode_, 0);
    ASSERT_TRUE(out.startsWith('\r')) << out.toStdString();
    const int end = out.indexOf('\n');
    ASSERT_GT(end, 0) << "the progress line is ended: " << out.toStdString();
    const QStringList states = out.left(end).mid(1).split('\r');
    EXPECT_TRUE(kProgressLine.match(states.last()).hasMatch()) << "the last state stays: " << out.toStdString();
    EXPECT_FALSE(out.contains("finished"));
}

TEST_F(ConsoleTest, OnAPipePlainLinesAtMostOnceASecondAndUrlsOnlyWhenVerbose)
{
    slowDownload();
    QElapsedTimer timer;
    timer.start();
    const VexilRun run = runVexil(home_, program_, {"install", "--silent", "--no-launch"});
    const double seconds = timer.elapsed() / 1000.0;
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_FALSE(run.output.contains('\r'));
    QStringList lines = run.output.split('\n');
    ASSERT_EQ(lines.takeLast(), "") << "every line ended";
    ASSERT_GE(lines.size(), 3) << run.output.toStdString();
    EXPECT_EQ(lines.takeLast(), "vexil: install finished");
    for (const QString& line : lines)
        EXPECT_TRUE(kProgressLine.match(line).hasMatch()) << line.toStdString();
    // The first line at once, then one a second at most.
    EXPECT_LE(lines.size(), static_cast<int>(seconds) + 1) << seconds << " s\n" << run.output.toStdString();
    EXPECT_FALSE(run.output.contains("url=")) << "report URLs name the user and the machine";

    // --verbose behind the mode word: the update check and the reports with their URLs.
    const VexilRun verbose = runVexil(home_, program_, {"uninstall", "--silent", "--verbose"});
    EXPECT_EQ(verbose.exitCode, 0) << verbose.output.toStdString();
    EXPECT_TRUE(verbose.output.endsWith("vexil: uninstall finished\n")) << verbose.output.toStdString();
    QFile::copy(QStringLiteral(VEXIL_EXECUTABLE), program_);
    QFile(program_).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    server_->writeDeployIni(dir_);
    const VexilRun again = runVexil(home_, program_, {"install", "--silent", "--no-launch", "--verbose"});
    EXPECT_EQ(again.exitCode, 0) << again.output.toStdString();
    EXPECT_TRUE(again.output.contains("iRet=200  url=" + server_->http().baseUrl() + "/vexil/pc/v.js?"))
        << again.output.toStdString();
    EXPECT_TRUE(again.output.contains("iRet=200  url=" + server_->http().baseUrl() + "/ds/c/c.php?"));
}

}  // namespace
}  // namespace vexil::test
