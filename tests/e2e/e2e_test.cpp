// The life of one installation, end to end, through vexil-server on a free
// 127.0.0.1 port: a silent install of the first sample version, a launch, the
// publication of the next version, an update while the first version runs, a
// launch of the new version through the replaced launcher, and a silent
// uninstall. After every step the counter hits that vexil-server recorded are
// compared with what the step must send.
#include "support/temp_home.h"
#include "tools/tool_test_support.h"
#include "workflow/vexil_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

namespace vexil::test {
namespace {

constexpr int kRunTimeoutMs = 180000;  // one installer run on a slow, busy machine

const QString kFirstVersion = QStringLiteral(SAMPLE_PRODUCT_VERSION);
const QString kNextVersion = QStringLiteral(SAMPLE_PRODUCT_NEXT_VERSION);

// A process's exit code as its parent sees it: the low eight bits.
int exitStatusOf(int code)
{
    return code & 0xff;
}

ino_t inodeOf(const QString& path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

QMap<QString, QString> readReport(const QString& path)
{
    QMap<QString, QString> report;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return report;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const int equals = line.indexOf('=');
        if (equals > 0)
            report.insert(QString::fromUtf8(line.left(equals)), QString::fromUtf8(line.mid(equals + 1)));
    }
    return report;
}

class EndToEnd : public TempHomeTest {
protected:
    void SetUp() override
    {
        environment_ = childEnvironment(home_);
        environment_.remove(QStringLiteral("DISPLAY"));
        environment_.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment_.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));

        tree_ = home_.makeDir(QStringLiteral("tree"));
        hitsPath_ = home_.root() + QStringLiteral("/counter_hits.jsonl");
        server_ = std::make_unique<ServerProcess>(environment_);
        ASSERT_TRUE(server_->start({QStringLiteral("--settings"), QStringLiteral(VEXIL_BUILD_SETTINGS),
                                    QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--hits"),
                                    hitsPath_, tree_}))
            << server_->output().toStdString() << server_->errors().toStdString();

        // The downloaded installer, retargeted at this server by its deploy.ini.
        installDir_ = home_.makeDir(QStringLiteral("Downloads/vexil"));
        launcher_ = placeVexil(installDir_);
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server_->port());
        writeFile(installDir_ + QStringLiteral("/deploy.ini"),
                  QStringLiteral("[General]\nlang=en-US\ncheckUrl=%1\ndownloadPath=%1/vexil\nreportUrl=%1/ds/c/c.php\n")
                      .arg(base)
                      .toUtf8());
    }

    void TearDown() override
    {
        if (server_)
            server_->stopWith(SIGTERM);
    }

    // Packs a build of the sample product, with the launcher beside it, into the tree.
    void publish(const QString& version, const QString& library)
    {
        const QString product = home_.makeDir(QStringLiteral("product-") + version);
        ASSERT_TRUE(QFile::copy(library, product + QStringLiteral("/libvexilapp.so")));
        placeVexil(product);
        const ToolRun pack = runTool(QStringLiteral(VEXIL_PACK_PROGRAM),
                                     {QStringLiteral("--entry"), QStringLiteral("libvexilapp.so"),
                                      QStringLiteral("--function"), QStringLiteral("VexilMain"), product, version,
                                      tree_},
                                     environment_);
        ASSERT_EQ(pack.exitCode, 0) << pack.out.toStdString() << pack.err.toStdString();
    }

    // One run of the executable. Install, update and uninstall share a
    // machine-wide instance guard, so a run that found another test's
    // installer holding it (-1 at once) waits and tries again.
    VexilRun run(const QString& program, const QStringList& arguments)
    {
        VexilRun result;
        for (int attempt = 0; attempt < 20; ++attempt) {
            result = runVexil(home_, program, arguments, environment_, kRunTimeoutMs);
            const bool guarded = !arguments.isEmpty() && !arguments.first().startsWith(QLatin1Char('-'));
            if (!guarded || !result.finished || result.exitCode != exitStatusOf(-1))
                break;
            QThread::msleep(3000);
        }
        return result;
    }

    // Starts the installed launcher without waiting; the product it starts
    // writes its report and then waits until `release` exists.
    struct ProcessDeleter {
        void operator()(QProcess* process) const
        {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
            delete process;
        }
    };
    using ProcessPtr = std::unique_ptr<QProcess, ProcessDeleter>;

    ProcessPtr startWaitingProduct(const QString& report, const QString& release, int exitCode)
    {
        ProcessPtr process(new QProcess);
        process->setProcessEnvironment(environment_);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setWorkingDirectory(home_.root());
        process->start(launcher_, {QStringLiteral("--out"), report, QStringLiteral("--exit"),
                                   QString::number(exitCode), QStringLiteral("--wait"), release});
        process->waitForStarted(kRunTimeoutMs);
        return process;
    }

    // The "ip" items of the hits recorded since the last call. Every hit must
    // carry the machine description of this temporary home, in the wire order.
    QStringList newHitEvents()
    {
        QFile file(hitsPath_);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << hitsPath_.toStdString();
        const QList<QByteArray> lines = file.readAll().split('\n');
        const QString machineId =
            QSettings(home_.configHome() + QStringLiteral("/Norlake/vexil.conf"), QSettings::IniFormat)
                .value(QStringLiteral("MachineUuid"))
                .toString();
        static const QRegularExpression wireOrder(QStringLiteral(
            "^key=vexil&cid=1\\.1\\.8&os=Linux_[^&]+&dns=[^&]*&pc=[^&]*&mac=[^&]+&ip=[^&]+&lang=en-US$"));
        QStringList events;
        int index = 0;
        for (const QByteArray& line : lines) {
            if (line.trimmed().isEmpty())
                continue;
            if (index++ < hitsSeen_)
                continue;
            const QJsonObject hit = QJsonDocument::fromJson(line).object();
            const QJsonObject items = hit.value(QStringLiteral("items")).toObject();
            EXPECT_EQ(hit.value(QStringLiteral("remote")).toString(), QStringLiteral("127.0.0.1")) << line.constData();
            EXPECT_EQ(hit.value(QStringLiteral("path")).toString(), QStringLiteral("/ds/c/c.php"));
            EXPECT_TRUE(wireOrder.match(hit.value(QStringLiteral("query")).toString()).hasMatch()) << line.constData();
            EXPECT_FALSE(machineId.isEmpty());
            EXPECT_EQ(items.value(QStringLiteral("mac")).toString(), machineId) << line.constData();
            events << items.value(QStringLiteral("ip")).toString();
        }
        hitsSeen_ = index;
        return events;
    }

    QString registeredValue(const QString& name) const
    {
        return QSettings(home_.configHome() + QStringLiteral("/Microsoft/Windows.conf"), QSettings::IniFormat)
            .value(QStringLiteral("CurrentVersion/Uninstall/vexil/") + name)
            .toString();
    }

    QStringList recordedVersions() const
    {
        return QSettings(installDir_ + QStringLiteral("/versions.ini"), QSettings::IniFormat)
            .value(QStringLiteral("versions"))
            .toStringList();
    }

    QString versionDir(const QString& version) const { return installDir_ + QLatin1Char('/') + version; }

    QProcessEnvironment environment_;
    QString tree_;
    QString hitsPath_;
    std::unique_ptr<ServerProcess> server_;
    QString installDir_;
    QString launcher_;
    int hitsSeen_ = 0;
};

const QStringList kVersionJobEvents{QStringLiteral("ReportDownloadSuccess"), QStringLiteral("ReportInstallSuccess")};

TEST_F(EndToEnd, InstallLaunchUpdateWhileRunningLaunchNewAndUninstall)
{
    ASSERT_NE(kFirstVersion, kNextVersion);
    ASSERT_NO_FATAL_FAILURE(publish(kFirstVersion, QStringLiteral(SAMPLE_PRODUCT_LIBRARY)));

    // 1. Silent install into the installer's own directory; nothing is started afterwards.
    {
        SCOPED_TRACE("silent install");
        const VexilRun install = run(launcher_, {QStringLiteral("install"), QStringLiteral("--silent"),
                                                 QStringLiteral("--no-launch")});
        ASSERT_TRUE(install.finished) << install.output.toStdString();
        ASSERT_EQ(install.exitCode, 0) << install.output.toStdString();
        EXPECT_EQ(recordedVersions(), QStringList{kFirstVersion});
        EXPECT_TRUE(QFileInfo::exists(versionDir(kFirstVersion) + QStringLiteral("/manifest.xml")));
        EXPECT_TRUE(QFileInfo::exists(versionDir(kFirstVersion) + QStringLiteral("/libvexilapp.so")));
        EXPECT_EQ(registeredValue(QStringLiteral("DisplayVersion")), kFirstVersion);
        EXPECT_EQ(QProcess::splitCommand(registeredValue(QStringLiteral("UninstallString"))),
                  (QStringList{launcher_, QStringLiteral("uninstall")}));
        EXPECT_EQ(newHitEvents(), kVersionJobEvents);

        // A second silent install over the installation refuses at once.
        const VexilRun again = run(launcher_, {QStringLiteral("install"), QStringLiteral("--silent"),
                                               QStringLiteral("--no-launch")});
        EXPECT_EQ(again.exitCode, exitStatusOf(-100)) << again.output.toStdString();
        EXPECT_EQ(newHitEvents(), QStringList());
    }

    // 2. The launcher loads the installed version in its own process and
    //    returns the product's exit code.
    {
        SCOPED_TRACE("launch of the first version");
        const QString reportPath = home_.root() + QStringLiteral("/launch-1.txt");
        const VexilRun launch = run(launcher_, {QStringLiteral("--out"), reportPath, QStringLiteral("--exit"),
                                                QStringLiteral("7")});
        ASSERT_TRUE(launch.finished) << launch.output.toStdString();
        EXPECT_EQ(launch.exitCode, 7) << launch.output.toStdString();
        const QMap<QString, QString> report = readReport(reportPath);
        EXPECT_EQ(report.value(QStringLiteral("version")), kFirstVersion);
        EXPECT_EQ(report.value(QStringLiteral("cwd")), versionDir(kFirstVersion));
        EXPECT_TRUE(report.value(QStringLiteral("PATH")).startsWith(versionDir(kFirstVersion) + QLatin1Char(':')));
        EXPECT_FALSE(report.value(QStringLiteral("rc_str_install")).isEmpty());
        EXPECT_EQ(newHitEvents(), QStringList());
    }

    // 3. The first version runs (its library mapped by the launcher process)
    //    while the next one is published and the update runs.
    const QString runningReport = home_.root() + QStringLiteral("/running.txt");
    const QString release = home_.root() + QStringLiteral("/release");
    ProcessPtr running = startWaitingProduct(runningReport, release, 5);
    ASSERT_TRUE(waitForFile(runningReport, kRunTimeoutMs)) << running->readAll().constData();
    EXPECT_EQ(readReport(runningReport).value(QStringLiteral("version")), kFirstVersion);
    ASSERT_EQ(running->state(), QProcess::Running);

    ASSERT_NO_FATAL_FAILURE(publish(kNextVersion, QStringLiteral(SAMPLE_PRODUCT_NEXT_LIBRARY)));
    const ino_t launcherBefore = inodeOf(launcher_);
    {
        SCOPED_TRACE("update while the first version runs");
        // The form a running product uses: the server names the destination.
        const VexilRun update = run(launcher_, {QStringLiteral("update"), QStringLiteral("-sourceVersion"),
                                                kFirstVersion});
        ASSERT_TRUE(update.finished) << update.output.toStdString();
        ASSERT_EQ(update.exitCode, 0) << update.output.toStdString();
        EXPECT_EQ(recordedVersions(), (QStringList{kNextVersion, kFirstVersion}));
        EXPECT_TRUE(QFileInfo::exists(versionDir(kNextVersion) + QStringLiteral("/manifest.xml")));
        // The running version's library is in use, so the clean-up keeps it.
        EXPECT_TRUE(QFileInfo::exists(versionDir(kFirstVersion) + QStringLiteral("/libvexilapp.so")));
        EXPECT_EQ(registeredValue(QStringLiteral("DisplayVersion")), kNextVersion);
        // Linux lets a new file take the name of a running executable, so the
        // launcher is replaced in place and no pending copy is left to apply.
        EXPECT_NE(inodeOf(launcher_), launcherBefore);
        EXPECT_FALSE(QFileInfo::exists(launcher_ + QStringLiteral(".pending")));
        EXPECT_EQ(readFile(launcher_), readFile(versionDir(kNextVersion) + QStringLiteral("/vexil")));
        EXPECT_EQ(newHitEvents(), kVersionJobEvents);
    }

    // The first version never noticed: it still runs and ends with its own code.
    EXPECT_EQ(running->state(), QProcess::Running);
    writeFile(release, QByteArray());
    ASSERT_TRUE(running->waitForFinished(kRunTimeoutMs));
    EXPECT_EQ(running->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(running->exitCode(), 5) << running->readAll().constData();

    // 4. The replaced launcher starts the new version.
    {
        SCOPED_TRACE("launch of the next version");
        const QString reportPath = home_.root() + QStringLiteral("/launch-2.txt");
        const VexilRun launch = run(launcher_, {QStringLiteral("--out"), reportPath, QStringLiteral("--exit"),
                                                QStringLiteral("-9")});
        ASSERT_TRUE(launch.finished) << launch.output.toStdString();
        EXPECT_EQ(launch.exitCode, exitStatusOf(-9)) << launch.output.toStdString();
        const QMap<QString, QString> report = readReport(reportPath);
        EXPECT_EQ(report.value(QStringLiteral("version")), kNextVersion);
        EXPECT_EQ(report.value(QStringLiteral("cwd")), versionDir(kNextVersion));
        EXPECT_EQ(newHitEvents(), QStringList());
    }

    // 5. The registered uninstall command, silent.
    {
        SCOPED_TRACE("silent uninstall");
        QStringList command = QProcess::splitCommand(registeredValue(QStringLiteral("UninstallString")));
        ASSERT_GE(command.size(), 2);
        const QString program = command.takeFirst();
        const VexilRun uninstall = run(program, command << QStringLiteral("--silent"));
        ASSERT_TRUE(uninstall.finished) << uninstall.output.toStdString();
        EXPECT_EQ(uninstall.exitCode, 0) << uninstall.output.toStdString();
        EXPECT_FALSE(QFileInfo::exists(launcher_));
        EXPECT_FALSE(QFileInfo::exists(installDir_ + QStringLiteral("/versions.ini")));
        EXPECT_FALSE(QFileInfo::exists(versionDir(kFirstVersion)));
        EXPECT_FALSE(QFileInfo::exists(versionDir(kNextVersion)));
        // deploy.ini came with the download, not with the product: it stays.
        EXPECT_TRUE(QFileInfo::exists(installDir_ + QStringLiteral("/deploy.ini")));
        EXPECT_TRUE(registeredValue(QStringLiteral("UninstallString")).isEmpty());
        EXPECT_FALSE(QFileInfo::exists(home_.dataHome() + QStringLiteral("/Norlake/vexil")));
        EXPECT_EQ(newHitEvents(), QStringList());
    }

    // Nothing is installed any more: the installer's start is an install again,
    // which a silent run carries out against the same server.
    {
        SCOPED_TRACE("install after uninstall");
        launcher_ = placeVexil(installDir_);
        const VexilRun install = run(launcher_, {QStringLiteral("install"), QStringLiteral("--silent"),
                                                 QStringLiteral("--no-launch")});
        ASSERT_EQ(install.exitCode, 0) << install.output.toStdString();
        EXPECT_EQ(recordedVersions(), QStringList{kNextVersion});
        EXPECT_EQ(newHitEvents(), kVersionJobEvents);
    }
}

}  // namespace
}  // namespace vexil::test
