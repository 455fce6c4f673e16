// Install, update, uninstall and the launcher, run as the real program against
// a product server on 127.0.0.1.
#include "product_server.h"
#include "support/release_signing.h"
#include "vexil_process.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegExp>
#include <QSettings>
#include <QThread>

#include <functional>
#include <memory>
#include <sys/stat.h>

namespace vexil::test {
namespace {

// A file that is missing or cannot be opened reads as an empty array, so the checks compare it as
// empty content instead of failing here.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed stat leaves the zeroed struct and gives inode 0. Comparing inodes tells a file replaced
// by a new one apart from a file rewritten in its place.
ino_t inodeOf(const QString& path)
{
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_ino;
}

// Returns the "versions" list of dir's versions.ini, newest first as the update test shows. The
// list is empty when the file or the key is missing.
QStringList versionsOf(const QString& dir)
{
    return QSettings(dir + "/versions.ini", QSettings::IniFormat).value("versions").toStringList();
}

// Each test starts with a server that has published 1.0.0 and with dir_ set to apps/vexil under
// the temporary home. Nothing is installed until a test asks for it.
class WorkflowTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<ProductServer>(home_);
        ASSERT_TRUE(server_->publish("1.0.0", "1.0.0"));
        dir_ = home_.root() + "/apps/vexil";
    }

    // A downloaded installer in dir, pointed at the test server.
    QString download(const QString& dir)
    {
        // placeVexil creates dir and replaces any earlier copy, so a test may download into the
        // same folder twice.
        const QString program = placeVexil(dir);
        server_->writeDeployIni(dir);
        return program;
    }

    VexilRun silentInstall(const QString& dir)
    {
        return runVexil(home_, download(dir), {"install", "--silent", "--no-launch"});
    }

    void installFirstVersion()
    {
        // An ASSERT_ in a helper returns only from the helper. The calling test goes on after a
        // failed install and fails on its own checks.
        const VexilRun run = silentInstall(dir_);
        ASSERT_TRUE(run.finished);
        ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    }

    VexilRun update(const QString& destination)
    {
        // The source version is always 1.0.0, the one installFirstVersion puts in place. The
        // installed launcher in dir_ does the update.
        return runVexil(home_, dir_ + "/vexil", {"update", "-sourceVersion", "1.0.0", "-destVersion", destination});
    }

    QString uninstallString()
    {
        // Per-user native settings under these names hold the uninstall entry that the installer
        // registers. An empty string means no entry is registered.
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Microsoft", "Windows");
        return settings.value("CurrentVersion/Uninstall/vexil/UninstallString").toString();
    }

    QString shortcut() const { return home_.dataHome() + "/applications/Pembrik Work assistant.desktop"; }
    // This is where a version's core package archive is kept after download, under the data home.
    QString cachedArchive(const QString& version) const
    {
        return home_.dataHome() + "/Norlake/vexil/packages/core/" + version + ".7z";
    }

    std::unique_ptr<ProductServer> server_;
    QString dir_;
};

// A first install leaves every trace checked here: the version folder with the server's manifest
// byte for byte, an executable launcher, the versions list, the uninstall command, the cached
// archive, the menu and desktop entries, the URL scheme handler, the two counter events in order,
// and an update check sent as version 0.0.0 in en-US.
TEST_F(WorkflowTest, SilentInstallIntoANewDirectory)
{
    installFirstVersion();
    EXPECT_TRUE(QFile::exists(dir_ + "/1.0.0/libvexilapp.so"));
    EXPECT_EQ(readAll(dir_ + "/1.0.0/manifest.xml"), readAll(server_->tree() + server_->manifestPath("1.0.0")));
    EXPECT_TRUE(QFileInfo(dir_ + "/vexil").isExecutable());
    EXPECT_EQ(versionsOf(dir_), QStringList{"1.0.0"});
    EXPECT_EQ(uninstallString(), dir_ + "/vexil uninstall");
    EXPECT_TRUE(QFile::exists(cachedArchive("1.0.0")));
    EXPECT_TRUE(QFile::exists(shortcut()));
    EXPECT_TRUE(QFile::exists(home_.home() + "/Desktop/Pembrik Work assistant.desktop"));
    EXPECT_TRUE(readAll(home_.configHome() + "/mimeapps.list").contains("x-scheme-handler/vexil=vexil-url.desktop"));
    EXPECT_EQ(server_->counterEvents(), (QStringList{"ReportDownloadSuccess", "ReportInstallSuccess"}));
    // value(0) yields a default request when none was made, so the two query checks then fail
    // instead of the test crashing.
    const RecordedRequest check = server_->http().requests("/vexil/pc/v.js").value(0);
    EXPECT_EQ(check.queryValue("sv"), "0.0.0");
    EXPECT_EQ(check.queryValue("cn"), "en-US");
}

// A run without a window needs neither Qt Gui's platform nor fonts: its
// memory is the frame plus the work.
TEST_F(WorkflowTest, SilentInstallLoadsNoWindowPlatform)
{
    QProcess installer;
    installer.setProcessEnvironment(childEnvironment(home_));
    // The child's output goes straight to the test's own output, since nothing here reads it.
    installer.setProcessChannelMode(QProcess::ForwardedChannels);
    installer.start(download(dir_), {"install", "--silent", "--no-launch"});
    ASSERT_TRUE(installer.waitForStarted());
    // versions.ini is written at the end of the work; the run then waits a second.
    ASSERT_TRUE(eventually([&] { return QFile::exists(dir_ + "/versions.ini"); }, 60000));
    // The map is read before waitForFinished, because once the process ends its /proc entry is
    // gone.
    const QByteArray maps = readAll(QStringLiteral("/proc/%1/maps").arg(installer.processId()));
    ASSERT_TRUE(installer.waitForFinished(60000));
    EXPECT_EQ(installer.exitCode(), 0);
    // Finding the installer library in the map proves the map was read from the live run. An empty
    // read would otherwise pass both checks below.
    ASSERT_TRUE(maps.contains("vexil-installer")) << "read while the run was alive";
    EXPECT_FALSE(maps.contains("/platforms/")) << "no platform plugin";
    EXPECT_FALSE(maps.contains("fonts/")) << "no font";
}

// A silent install from a downloads folder, with vexil already installed, ends with -100. It
// downloads no archive and records nothing in its own folder.
TEST_F(WorkflowTest, SecondSilentInstallFindsTheInstallation)
{
    installFirstVersion();
    const int archiveRequests = server_->http().requestCount(server_->archivePath("1.0.0"));
    const VexilRun again = silentInstall(home_.root() + "/Downloads");
    // A process exit code reaches the parent as one byte, so -100 arrives as 156, the same value
    // the uint8_t cast gives.
    EXPECT_EQ(again.exitCode, static_cast<uint8_t>(-100)) << again.output.toStdString();
    EXPECT_EQ(server_->http().requestCount(server_->archivePath("1.0.0")), archiveRequests);
    EXPECT_FALSE(QFile::exists(home_.root() + "/Downloads/versions.ini"));
}

// Once the registered launcher file is deleted, a new install into another folder goes ahead and
// records 1.0.0 there.
TEST_F(WorkflowTest, AGoneRegisteredProgramDoesNotCountAsInstalled)
{
    installFirstVersion();
    QFile::remove(dir_ + "/vexil");
    const QString other = home_.root() + "/Downloads";
    const VexilRun run = silentInstall(other);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_EQ(versionsOf(other), QStringList{"1.0.0"});
}

TEST_F(WorkflowTest, ASecondInstanceEndsAtOnce)
{
    // The hung reply holds the first installer in its update check, so it is still running when
    // the second starts.
    server_->http().setReply("/vexil/pc/v.js", Reply::hang());
    QProcess first;
    first.setProcessEnvironment(childEnvironment(home_));
    first.start(download(dir_), {"install", "--silent", "--no-launch"});
    // Returns once the first instance has sent its request, so it is known to be alive before the
    // second runs.
    ASSERT_TRUE(server_->http().waitForRequests("/vexil/pc/v.js", 1));
    const VexilRun second = runVexil(home_, download(home_.root() + "/other"), {"uninstall", "--silent"});
    // -1 arrives as one byte, 255.
    EXPECT_EQ(second.exitCode, 255) << "-1: " << second.output.toStdString();
    // The first run would otherwise keep waiting on the hung reply; kill ends it.
    first.kill();
    first.waitForFinished(5000);
}

TEST_F(WorkflowTest, ADownloadedInstallerHandsOverToTheInstalledCopy)
{
    installFirstVersion();
    const QString downloads = home_.root() + "/Downloads";
    // A start without arguments from a downloaded copy, while vexil is installed, must end with 0
    // and leave the downloads folder without a versions.ini.
    const VexilRun run = runVexil(home_, download(downloads), {});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_FALSE(QFile::exists(downloads + "/versions.ini"));
    EXPECT_EQ(server_->http().requestCount("/vexil/pc/v.js"), 1) << "only the first install asked the server";
}

// A library planted beside a downloaded copy (a downloads folder, no
// versions.ini, not the registered installation) is never loaded; the same
// files in an installation are its entry.
TEST_F(WorkflowTest, APlantedLibraryBesideADownloadIsNotLoaded)
{
    const QString downloads = home_.root() + "/Downloads";
    const QString program = download(downloads);
    // A manifest and a library copied beside the download look like the entry of an installed
    // version.
    ASSERT_TRUE(QFile::copy(server_->tree() + server_->manifestPath("1.0.0"), downloads + "/manifest.xml"));
    ASSERT_TRUE(QFile::copy(SAMPLE_PRODUCT_DIR "/1.0.0/libvexilapp.so", downloads + "/libvexilapp.so"));
    const QString report = home_.root() + "/product-report.txt";

    // The sample library writes the report and exits with the code given by --exit, so a 7 or a
    // report would mean it was loaded.
    const VexilRun planted = runVexil(home_, program, {"--out", report, "--exit", "7"});
    ASSERT_TRUE(planted.finished);
    EXPECT_NE(planted.exitCode, 7) << planted.output.toStdString();
    EXPECT_FALSE(QFile::exists(report)) << "the planted library ran";

    // An empty versions.ini alone turns the folder into an installation, and the same files are
    // then run as its entry.
    QFile versions(downloads + "/versions.ini");
    ASSERT_TRUE(versions.open(QIODevice::WriteOnly));
    versions.close();
    const VexilRun installed = runVexil(home_, program, {"--out", report, "--exit", "7"});
    EXPECT_EQ(installed.exitCode, 7) << installed.output.toStdString();
    EXPECT_TRUE(QFile::exists(report));
}

TEST_F(WorkflowTest, LauncherRunsTheInstalledProduct)
{
    installFirstVersion();
    const QString report = home_.root() + "/product-report.txt";
    // Arguments the launcher does not use pass to the product. Its report names the version, the
    // install text, the argument tail and a working directory of the version folder.
    const VexilRun run = runVexil(home_, dir_ + "/vexil", {"--out", report, "--exit", "7"});
    EXPECT_EQ(run.exitCode, 7) << run.output.toStdString();
    const QByteArray written = readAll(report);
    EXPECT_TRUE(written.contains("version=1.0.0")) << written.toStdString();
    EXPECT_TRUE(written.contains("rc_str_install=Install"));
    EXPECT_TRUE(written.contains("tail=--out " + report.toUtf8() + " --exit 7"));
    EXPECT_TRUE(written.contains("cwd=" + QFile::encodeName(dir_ + "/1.0.0")));
}

// What the running product sees and which libraries its process holds, read
// while it waits (the product stays until the release file exists).
struct ProductStart {
    int exitCode = -1;
    QByteArray report;
    QByteArray maps;
};

// The old report and release files are removed so that neither a stale report nor an existing
// release can end the wait early.
ProductStart startAndLook(const TempHome& home, const QString& program, const QStringList& extra)
{
    ProductStart result;
    const QString report = home.root() + "/product-report.txt";
    const QString release = home.root() + "/release";
    QFile::remove(report);
    QFile::remove(release);
    QProcess product;
    product.setProcessEnvironment(childEnvironment(home));
    product.setProcessChannelMode(QProcess::ForwardedChannels);
    product.start(program, QStringList{"--out", report, "--wait", release} + extra);
    EXPECT_TRUE(product.waitForStarted());
    // A PATH= line in the report is taken as the sign that the product is up and waiting, and the
    // maps are read only then.
    EXPECT_TRUE(eventually([&] { return readAll(report).contains("PATH="); }, 30000));
    result.maps = readAll(QStringLiteral("/proc/%1/maps").arg(product.processId()));
    // Creating the empty release file ends the product's wait so that it can exit.
    QFile(release).open(QIODevice::WriteOnly);
    EXPECT_TRUE(product.waitForFinished(30000));
    result.exitCode = product.exitCode();
    result.report = readAll(report);
    return result;
}

TEST_F(WorkflowTest, LauncherLoadsTheInstallerLibraryOnlyWhenTheProductNeedsIt)
{
    installFirstVersion();
    const QString launcher = dir_ + "/vexil";
    const ProductStart plain = startAndLook(home_, launcher, {});
    EXPECT_EQ(plain.exitCode, 0);
    EXPECT_TRUE(plain.report.contains("rc_str_install=Install\n")) << plain.report.toStdString();
    // Neither the installer library nor Qt Core is mapped, because the launcher starts the product
    // without them.
    EXPECT_FALSE(plain.maps.contains("vexil-installer"));
    EXPECT_FALSE(plain.maps.contains("libQt5Core"));

    // The connectivity check lives in the installer library: loaded then, in this process.
    const ProductStart checking = startAndLook(home_, launcher, {"--check-connective"});
    EXPECT_EQ(checking.exitCode, 0);
    // The whole report must match, with the result on a line of its own holding one of the three
    // accepted values.
    EXPECT_TRUE(QRegExp(".*\ncheckConnective=(0|1|-1)\n.*").exactMatch(QString::fromUtf8(checking.report)))
        << checking.report.toStdString();
    EXPECT_TRUE(checking.maps.contains("vexil-installer"));
    EXPECT_TRUE(checking.maps.contains("libQt5Core"));

    // The texts follow deploy.ini's language either way: from the launcher's
    // own tables, or from the installer when the file needs Qt's reading.
    QSettings(dir_ + "/deploy.ini", QSettings::IniFormat).setValue("lang", "zh-CN");
    const ProductStart chinese = startAndLook(home_, launcher, {});
    // The expected text is turned into UTF-8 bytes so that it compares with the report's raw
    // bytes.
    EXPECT_TRUE(chinese.report.contains("rc_str_install=" + QString::fromUtf8("安装").toUtf8() + "\n"))
        << chinese.report.toStdString();
    EXPECT_FALSE(chinese.maps.contains("libQt5Core"));
    QByteArray deploy = readAll(dir_ + "/deploy.ini");
    // QSettings wrote the value bare. Quoting it by hand gives the form that needs Qt's reading,
    // as the check for Qt Core in the maps below shows.
    deploy.replace("lang=zh-CN", "lang=\"zh-CN\"");
    QFile file(dir_ + "/deploy.ini");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(deploy);
    file.close();
    const ProductStart quoted = startAndLook(home_, launcher, {});
    EXPECT_TRUE(quoted.report.contains("rc_str_install=" + QString::fromUtf8("安装").toUtf8() + "\n"))
        << quoted.report.toStdString();
    EXPECT_TRUE(quoted.maps.contains("libQt5Core"));
}

TEST_F(WorkflowTest, UpdateWhileTheOldLibraryIsInUse)
{
    installFirstVersion();
    ASSERT_TRUE(server_->publish("1.0.1", "1.0.1"));
    // A running product maps 1.0.0's library.
    QProcess product;
    QProcessEnvironment environment = childEnvironment(home_);
    // LD_PRELOAD makes the sleep process map 1.0.0's library the way a running product would, for
    // at most 60 seconds.
    environment.insert("LD_PRELOAD", dir_ + "/1.0.0/libvexilapp.so");
    product.setProcessEnvironment(environment);
    product.start("sleep", {"60"});
    ASSERT_TRUE(product.waitForStarted());
    // Kept to prove that the update put a new launcher file in place instead of writing into the
    // old one.
    const ino_t oldLauncher = inodeOf(dir_ + "/vexil");

    const VexilRun run = update("1.0.1");
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    // The new version leads the list, and the version in use stays listed.
    EXPECT_EQ(versionsOf(dir_), (QStringList{"1.0.1", "1.0.0"}));
    EXPECT_TRUE(QFile::exists(dir_ + "/1.0.1/manifest.xml"));
    EXPECT_TRUE(QFile::exists(dir_ + "/1.0.0/libvexilapp.so")) << "in use: kept";
    EXPECT_NE(inodeOf(dir_ + "/vexil"), oldLauncher) << "replaced in place";
    EXPECT_FALSE(QFile::exists(dir_ + "/vexil.pending"));
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Microsoft", "Windows");
    EXPECT_EQ(settings.value("CurrentVersion/Uninstall/vexil/DisplayVersion").toString(), "1.0.1");
    product.kill();
    product.waitForFinished();

    // The next update cleans up the version nobody uses any more.
    ASSERT_TRUE(server_->publish("1.0.2", "1.0.0"));
    EXPECT_EQ(update("1.0.2").exitCode, 0);
    // With the sleeper killed, neither 1.0.0 nor 1.0.1 is in use, so the update to 1.0.2 removes
    // both folders and 1.0.0's cached archive.
    EXPECT_EQ(versionsOf(dir_), QStringList{"1.0.2"});
    EXPECT_FALSE(QFile::exists(dir_ + "/1.0.0"));
    EXPECT_FALSE(QFile::exists(dir_ + "/1.0.1"));
    EXPECT_FALSE(QFile::exists(cachedArchive("1.0.0")));
    EXPECT_TRUE(QFile::exists(cachedArchive("1.0.2")));
}

// Updating to the version that is already installed and intact ends with -3 and downloads no
// archive.
TEST_F(WorkflowTest, UpdateToAnIntactVersionChangesNothing)
{
    installFirstVersion();
    const int archiveRequests = server_->http().requestCount(server_->archivePath("1.0.0"));
    const VexilRun run = update("1.0.0");
    // -3 arrives as one byte, 253.
    EXPECT_EQ(run.exitCode, static_cast<uint8_t>(-3)) << run.output.toStdString();
    EXPECT_EQ(versionsOf(dir_), QStringList{"1.0.0"});
    EXPECT_EQ(server_->http().requestCount(server_->archivePath("1.0.0")), archiveRequests);
}

TEST_F(WorkflowTest, PendingLauncherIsAppliedByTheNextPlainStart)
{
    installFirstVersion();
    QByteArray newer = readAll(VEXIL_EXECUTABLE);
    // The trailing mark tells the pending launcher apart from the current one after the swap.
    newer.append("\npending-launcher-mark");
    QFile pending(dir_ + "/vexil.pending");
    ASSERT_TRUE(pending.open(QIODevice::WriteOnly));
    pending.write(newer);
    pending.close();
    pending.setPermissions(pending.permissions() | QFile::ExeOwner);
    // Both cache folders are made here to show that a start with a pending launcher removes them.
    QDir().mkpath(dir_ + "/.cache/x");
    QDir().mkpath(home_.dataHome() + "/Norlake/vexil/cache/y");

    const VexilRun run = runVexil(home_, dir_ + "/vexil", {});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    QElapsedTimer timer;
    timer.start();
    // The swap may finish after the launcher has exited, so the test polls for up to ten seconds.
    while (QFile::exists(dir_ + "/vexil.pending") && timer.elapsed() < 10000)
        QThread::msleep(50);
    EXPECT_FALSE(QFile::exists(dir_ + "/vexil.pending"));
    EXPECT_TRUE(readAll(dir_ + "/vexil").endsWith("pending-launcher-mark"));
    EXPECT_FALSE(QFile::exists(dir_ + "/.cache"));
    EXPECT_FALSE(QFile::exists(home_.dataHome() + "/Norlake/vexil/cache"));
    // No file may be left in the temporary directory after the swap.
    EXPECT_TRUE(QDir(home_.tempDir()).entryList(QDir::Files).isEmpty()) << "the temporary copy is gone";
}

TEST_F(WorkflowTest, SilentUninstallRemovesWhatItOwnsAndNothingElse)
{
    installFirstVersion();
    // The user's own files in the installation directory must survive: a note, and a folder whose
    // manifest.xml looks like a version's but which versions.ini does not list.
    QFile notes(dir_ + "/notes.txt");
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("mine");
    notes.close();
    QDir().mkpath(dir_ + "/photos");
    QFile photoList(dir_ + "/photos/manifest.xml");  // a folder of the user's, not a version
    ASSERT_TRUE(photoList.open(QIODevice::WriteOnly));
    photoList.close();
    {
        QFile mime(home_.configHome() + "/mimeapps.list");
        ASSERT_TRUE(mime.open(QIODevice::Append));
        mime.write("text/plain=editor.desktop\n");
    }
    const VexilRun run = runVexil(home_, dir_ + "/vexil", {"uninstall", "--silent"});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_FALSE(QFile::exists(dir_ + "/1.0.0"));
    EXPECT_FALSE(QFile::exists(dir_ + "/vexil"));
    EXPECT_FALSE(QFile::exists(dir_ + "/versions.ini"));
    EXPECT_EQ(readAll(dir_ + "/notes.txt"), "mine");
    EXPECT_TRUE(QFileInfo(dir_ + "/photos/manifest.xml").isFile());
    EXPECT_EQ(uninstallString(), "");
    EXPECT_FALSE(QFile::exists(shortcut()));
    EXPECT_FALSE(QFile::exists(home_.dataHome() + "/applications/vexil-url.desktop"));
    EXPECT_FALSE(QFile::exists(home_.dataHome() + "/Norlake/vexil"));
    const QByteArray mime = readAll(home_.configHome() + "/mimeapps.list");
    // Only vexil's scheme handler line is removed; the user's other association stays.
    EXPECT_FALSE(mime.contains("x-scheme-handler/vexil"));
    EXPECT_TRUE(mime.contains("text/plain=editor.desktop"));
}

// An installed version replaced by a link to the user's folder: uninstall
// removes the link, never what it points to.
TEST_F(WorkflowTest, UninstallNeverFollowsALink)
{
    installFirstVersion();
    const QString mine = home_.makeDir("my-folder");
    QFile file(mine + "/thesis.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("mine");
    file.close();
    // The manifest makes the linked folder look like an intact version.
    QFile::copy(dir_ + "/1.0.0/manifest.xml", mine + "/manifest.xml");
    ASSERT_TRUE(QDir(dir_ + "/1.0.0").removeRecursively());
    ASSERT_TRUE(QFile::link(mine, dir_ + "/1.0.0"));
    const VexilRun run = runVexil(home_, dir_ + "/vexil", {"uninstall", "--silent"});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    // The link is removed, or at least is no longer a link, while the folder it pointed to keeps
    // both of its files.
    EXPECT_FALSE(QFileInfo(dir_ + "/1.0.0").isSymLink());
    EXPECT_EQ(readAll(mine + "/thesis.txt"), "mine");
    EXPECT_TRUE(QFile::exists(mine + "/manifest.xml"));
}

TEST_F(WorkflowTest, UninstallOfADedicatedDirectoryRemovesIt)
{
    installFirstVersion();
    // With deploy.ini gone and only the product's cache added, the directory holds nothing but
    // what the installation made, so uninstall removes it entirely.
    QFile::remove(dir_ + "/deploy.ini");
    QDir().mkpath(dir_ + "/.cache/made-by-the-product");
    EXPECT_EQ(runVexil(home_, dir_ + "/vexil", {"uninstall", "--silent"}).exitCode, 0);
    EXPECT_FALSE(QFile::exists(dir_));
}

// Installed straight into a folder that had a ".cache" (a home directory, say):
// that cache is the user's, through a pending launcher swap and the uninstall.
TEST_F(WorkflowTest, ACacheFolderThatWasThereStaysTheUsers)
{
    // The .cache exists before the install. Neither the pending swap, which otherwise removes
    // .cache, nor the uninstall may touch it.
    QDir().mkpath(dir_ + "/.cache");
    QFile kept(dir_ + "/.cache/thumbnails.db");
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.write("user data");
    kept.close();
    installFirstVersion();
    QFile::copy(dir_ + "/vexil", dir_ + "/vexil.pending");
    EXPECT_EQ(runVexil(home_, dir_ + "/vexil", {}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return !QFile::exists(dir_ + "/vexil.pending"); }));
    EXPECT_EQ(runVexil(home_, dir_ + "/vexil", {"uninstall", "--silent"}).exitCode, 0);
    EXPECT_EQ(readAll(dir_ + "/.cache/thumbnails.db"), "user data");
    EXPECT_FALSE(QFile::exists(dir_ + "/vexil"));
}

// An intact version whose library does not load, or lacks the function,
// hands the start over to the next intact version.
TEST_F(WorkflowTest, LauncherPassesOverAVersionThatDoesNotLoad)
{
    installFirstVersion();
    const QString broken = dir_ + "/1.0.1";
    QDir().mkpath(broken);
    // versions.ini names the broken 1.0.1 first so that the launcher tries it before 1.0.0.
    QSettings(dir_ + "/versions.ini", QSettings::IniFormat).setValue("versions", QStringList{"1.0.1", "1.0.0"});
    const QByteArray manifest = readAll(dir_ + "/1.0.0/manifest.xml");
    struct Row {
        const char* what;
        QByteArray library;
        QByteArray manifest;
    };
    // One row has a file that is no library at all. The other has a working library whose manifest
    // names a function it does not export.
    const Row rows[] = {
        {"not a library", "not an ELF file", manifest},
        {"no such function", readAll(dir_ + "/1.0.0/libvexilapp.so"),
         QByteArray(manifest).replace("VexilMain", "NoSuchFunction")},
    };
    for (const Row& row : rows) {
        QFile::remove(broken + "/libvexilapp.so");
        QFile library(broken + "/libvexilapp.so");
        ASSERT_TRUE(library.open(QIODevice::WriteOnly));
        library.write(row.library);
        library.close();
        QFile manifestFile(broken + "/manifest.xml");
        ASSERT_TRUE(manifestFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
        manifestFile.write(row.manifest);
        manifestFile.close();
        const QString report = home_.root() + "/product-report.txt";
        QFile::remove(report);
        const VexilRun run = runVexil(home_, dir_ + "/vexil", {"--out", report, "--exit", "5"});
        EXPECT_EQ(run.exitCode, 5) << row.what << ": " << run.output.toStdString();
        // A working directory of 1.0.0 shows that the launcher passed over 1.0.1 and ran the next
        // version.
        EXPECT_TRUE(readAll(report).contains("cwd=" + QFile::encodeName(dir_ + "/1.0.0"))) << row.what;
    }
}

// The failure rows: which code a failed non-interactive run ends with.
struct FailureCase {
    const char* name;
    bool update;  // else a silent install
    // Changes the server's replies after the test's own setup and before the run.
    std::function<void(ProductServer&)> breakServer;
    // The signed code as the program returns it; the test compares its one-byte form.
    int expected;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class FailureTest : public WorkflowTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, EndsWithTheCodeOfTheLastFailure)
{
    const FailureCase& c = GetParam();
    // An update row installs 1.0.0 and publishes 1.0.1 before the server is broken, so only the
    // update meets the failure.
    if (c.update) {
        installFirstVersion();
        ASSERT_TRUE(server_->publish("1.0.1", "1.0.1"));
    }
    c.breakServer(*server_);
    const VexilRun run = c.update ? update("1.0.1") : silentInstall(dir_);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, static_cast<uint8_t>(c.expected)) << run.output.toStdString();
    // A run without a window says why it failed, on standard error.
    EXPECT_TRUE(QRegExp("(^|\\n)vexil: \\S").indexIn(run.output) >= 0) << run.output.toStdString();
    if (!c.update) {
        EXPECT_FALSE(QFile::exists(dir_ + "/versions.ini")) << "a failed install records no version";
        EXPECT_EQ(uninstallString(), "") << "and registers nothing";
    }
}

void unreachable(ProductServer& s)
{
    // These rows treat a 404 for t.gif as an unreachable server. Install and update rows both
    // expect -1 from it.
    s.http().setReply("/vexil/pc/t.gif", Reply::withStatus(404));
}
void noManifest(ProductServer& s)
{
    // Both versions are broken so that the same function serves install rows, which fetch 1.0.0,
    // and update rows, which fetch 1.0.1.
    for (const char* v : {"1.0.0", "1.0.1"})
        s.http().setReply(s.manifestPath(v), Reply::withStatus(404));
}
// Signed by the publisher, and still unusable.
void brokenManifest(ProductServer& s)
{
    // The signature is valid, but the manifest's only package is named "../x" with hash "00". The
    // install row expects -2.
    for (const char* v : {"1.0.0", "1.0.1"})
        serveSigned(s.http(), s.manifestPath(v),
                    Reply::ok("<Manifest><Package name=\"../x\" version=\"1\" hash=\"00\"/></Manifest>"),
                    SignedKind::Manifest, v);
}
void noArchive(ProductServer& s)
{
    for (const char* v : {"1.0.0", "1.0.1"})
        s.http().setReply(s.archivePath(v), Reply::withStatus(404));
}
void wrongArchive(ProductServer& s)
{
    // The replacement body has a digest other than the one in the manifest.
    for (const char* v : {"1.0.0", "1.0.1"})
        s.http().setReply(s.archivePath(v), Reply::ok("not the archive the manifest describes"));
}
// An archive that matches its digest but cannot be unpacked.
void damagedArchive(ProductServer& s)
{
    // 4096 bytes of 'z' are no 7z archive. Putting their digests into the manifest and signing it
    // again lets the download pass every check before unpacking.
    const QByteArray junk(4096, 'z');
    const QByteArray hash = QCryptographicHash::hash(junk, QCryptographicHash::Md5).toHex();
    for (const char* v : {"1.0.0", "1.0.1"}) {
        QByteArray manifest;
        QFile file(s.tree() + s.manifestPath(v));
        // In install rows 1.0.1 is not published, so its missing manifest is skipped.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        manifest = file.readAll();
        // Adding 6 skips the six characters of hash=", and the next 32, an MD5 in hex, are
        // replaced. sha256=" is 8 characters long, and its 64 hex digits are replaced the same
        // way.
        const int at = manifest.indexOf("hash=\"") + 6;
        manifest.replace(at, 32, hash);
        const int sha = manifest.indexOf("sha256=\"") + 8;
        manifest.replace(sha, 64, QCryptographicHash::hash(junk, QCryptographicHash::Sha256).toHex());
        serveSigned(s.http(), s.manifestPath(v), Reply::ok(manifest), SignedKind::Manifest, v);
        s.http().setReply(s.archivePath(v), Reply::ok(junk));
    }
}

// Install rows end with -1, except for the unusable manifest, which ends with -2. An update ends
// with -1 when the server is unreachable and with -3 for a missing manifest or a damaged archive.
// Each instance is named after its row.
INSTANTIATE_TEST_SUITE_P(
    Rows, FailureTest,
    ::testing::Values(FailureCase{"InstallUnreachable", false, unreachable, -1},
                      FailureCase{"InstallNoManifest", false, noManifest, -1},
                      FailureCase{"InstallUnusableManifest", false, brokenManifest, -2},
                      FailureCase{"InstallNoArchive", false, noArchive, -1},
                      FailureCase{"InstallArchiveFailsItsDigest", false, wrongArchive, -1},
                      FailureCase{"InstallArchiveCannotBeUnpacked", false, damagedArchive, -1},
                      FailureCase{"UpdateUnreachable", true, unreachable, -1},
                      FailureCase{"UpdateNoManifest", true, noManifest, -3},
                      FailureCase{"UpdateArchiveCannotBeUnpacked", true, damagedArchive, -3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexil::test
