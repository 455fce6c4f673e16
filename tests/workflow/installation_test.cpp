// Installing a version from the package cache and loading its entry
// function, in this process.
#include "../engine/recording_observer.h"
#include "base/localization.h"
#include "engine/background_extraction.h"
#include "engine/install_engine.h"
#include "engine/installation.h"
#include "engine/manifest.h"
#include "engine/package_cache.h"
#include "engine/product_entry.h"
#include "engine/product_version.h"
#include "support/polling.h"
#include "support/temp_home.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <map>
#include <vector>

// The product looks these up in its host process, as in the vexil executable.
extern "C" __attribute__((visibility("default"))) int32_t getNativeMessageLen(const char16_t* key)
{
    // Exported with C linkage and default visibility so that a product library loaded into this
    // test process can look the symbol up by its plain name; the length comes straight from
    // vexil::nativeMessageLength for the UTF-16 key.
    return vexil::nativeMessageLength(key);
}

// Companion to the length lookup: the text for the key is copied into the caller's buffer of the
// given capacity, and the result is whatever vexil::copyNativeMessage returns.
extern "C" __attribute__((visibility("default"))) int32_t getNativeMessage(const char16_t* key, char16_t* buffer,
                                                                           int32_t capacity)
{
    return vexil::copyNativeMessage(key, buffer, capacity);
}

namespace vexil::test {
namespace {

// A file that cannot be opened reads as empty bytes, so a missing file simply fails the byte
// comparisons the tests make.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Parent directories are made first so nested names such as share/data.txt can be written into a
// fresh staging folder.
void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(content);
}

// Packages of a version: name, then file names and contents.
using Packages = std::vector<std::pair<QString, std::map<QString, QByteArray>>>;

// Each test gets an apps/vexil installation directory under the temporary home, and observer_
// collects the progress reports that installPackages sends.
class InstallationTest : public TempHomeTest {
protected:
    void SetUp() override { installDir_ = home_.makeDir("apps/vexil"); }

    // Packs the folder's contents into a 7z archive and returns its MD5.
    QByteArray pack(const QString& folder, const QString& archive)
    {
        QDir().mkpath(QFileInfo(archive).absolutePath());
        // 7z's "a" command adds to an archive that already exists, so a leftover archive is
        // deleted first to keep earlier files out of it.
        QFile::remove(archive);
        QProcess zip;
        zip.setWorkingDirectory(folder);
        // Working in the folder and packing "." keeps the paths inside the archive relative to the
        // package root.
        zip.start("7zz", {"a", "-t7z", "-bd", "-y", archive, "."});
        EXPECT_TRUE(zip.waitForFinished(60000) && zip.exitCode() == 0) << zip.readAll().toStdString();
        // The hex MD5 of the finished archive is what the manifest's hash attribute carries.
        return QCryptographicHash::hash(readAll(archive), QCryptographicHash::Md5).toHex();
    }

    // A version whose packages are already complete in the cache. Each
    // package is a map of relative file names to contents.
    std::unique_ptr<ProductVersion> cachedVersion(const QString& version,
                                                  const Packages& packages,
                                                  const QString& entryFile = "libvexilapp.so",
                                                  const QString& entryFunction = "VexilMain")
    {
        QByteArray xml = "<Manifest>\n";
        for (const auto& [name, files] : packages) {
            // One staging folder per name and version, so two versions of the same package never
            // share files.
            const QString staging = home_.makeDir("staging/" + name + "-" + version);
            for (const auto& [file, content] : files)
                writeFile(staging + "/" + file, content);
            const PackageEntry entry(name, version, "");
            // The archive is written where archivePath puts this entry, which is where the version
            // will look for it when installing.
            const QByteArray hash = pack(staging, archivePath(entry));
            // Package elements are written in the order given, and the tests later index
            // manifest.packages in that same order.
            xml += QString("<Package name=\"%1\" version=\"%2\" hash=\"%3\"/>\n").arg(name, version, hash).toUtf8();
        }
        // The Entry element names the library and function that loadEntryFunction and
        // findRunnableEntry look for.
        xml += QString("<Entry file=\"%1\" function=\"%2\"/>\n</Manifest>\n").arg(entryFile, entryFunction).toUtf8();
        // Passing observer_ here is what routes this version's install reports to the test.
        auto product = std::make_unique<ProductVersion>(QDir(installDir_), version, &observer_);
        EXPECT_TRUE(parseManifest(*product, xml));
        return product;
    }

    // SAMPLE_PRODUCT_DIR is joined to the relative path by string-literal concatenation.
    QByteArray sampleLibrary() { return readAll(SAMPLE_PRODUCT_DIR "/1.0.0/libvexilapp.so"); }

    QString installDir_;
    RecordingObserver observer_;
};

TEST_F(InstallationTest, InstallsEveryPackageThenTheManifestAndTheLauncher)
{
    auto version = cachedVersion("1.0.0", {{"core", {{"libvexilapp.so", sampleLibrary()}, {"vexil", "launcher"}}},
                                           {"data", {{"share/data.txt", "data"}}},
                                           {"docs", {{"docs/readme", "read me"}}}});
    ASSERT_TRUE(installPackages(*version));
    const auto reports = observer_.reports();
    ASSERT_EQ(reports.size(), 3u);
    // One report per package, 0.06 apart starting at 0.8: for three packages that gives 0.8, 0.86
    // and 0.92.
    const float expected[] = {0.8f, 0.86f, 0.92f};
    const char* names[] = {"core", "data", "docs"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(reports[i].fraction, expected[i]);
        EXPECT_EQ(reports[i].code, 0);
        EXPECT_TRUE(reports[i].message.endsWith(names[i])) << reports[i].message.toStdString();
    }
    EXPECT_EQ(readAll(installDir_ + "/1.0.0/share/data.txt"), "data");
    EXPECT_EQ(readAll(installDir_ + "/vexil"), "launcher") << "no launcher yet: copied straight in";
    EXPECT_TRUE(isIntact(*version));
}

TEST_F(InstallationTest, ADamagedSecondArchiveLeavesTheVersionNotIntact)
{
    auto version = cachedVersion("1.0.0", {{"core", {{"libvexilapp.so", sampleLibrary()}}},
                                           {"data", {{"share/data.txt", "data"}}}});
    QFile archive(archivePath(version->manifest.packages[1]));
    ASSERT_TRUE(archive.open(QIODevice::ReadWrite));
    // Writing 64 bytes of 0xff at offset 40 damages the archive's contents while keeping its size.
    archive.seek(40);
    archive.write(QByteArray(64, '\xff'));
    archive.close();

    EXPECT_FALSE(installPackages(*version));
    const auto reports = observer_.reports();
    ASSERT_EQ(reports.size(), 3u);
    // Besides the reports for the first package, the failing package adds a final report with code
    // -1 and fraction 0.89.
    EXPECT_EQ(reports.back().code, -1);
    EXPECT_EQ(reports.back().message, "data install failed");
    EXPECT_FLOAT_EQ(reports.back().fraction, 0.89f);
    EXPECT_TRUE(QFile::exists(installDir_ + "/1.0.0/libvexilapp.so")) << "the first package stays";
    EXPECT_FALSE(QFile::exists(installDir_ + "/1.0.0/manifest.xml"));
    // A new object without the parsed manifest, so isIntact can only judge what the directory
    // holds, and a missing manifest.xml makes it fail.
    ProductVersion fresh(QDir(installDir_), "1.0.0", nullptr);
    EXPECT_FALSE(isIntact(fresh));
}

// Packages are extracted as they become ready, ahead of installPackages,
// which then reports each in order exactly as it does without the overlap.
TEST_F(InstallationTest, BackgroundExtractionRunsAheadAndReportsInOrder)
{
    auto version = cachedVersion("1.0.0", {{"core", {{"libvexilapp.so", sampleLibrary()}, {"vexil", "launcher"}}},
                                           {"data", {{"share/data.txt", "data"}}},
                                           {"docs", {{"docs/readme", "read me"}}}});
    const auto& packages = version->manifest.packages;
    // The worker does nothing until a package is marked ready, which the next check confirms.
    BackgroundExtraction extraction(*version);
    EXPECT_FALSE(QFileInfo::exists(installDir_ + "/1.0.0")) << "nothing is made before a package is ready";
    extraction.markReady(packages[0]);
    // Extraction runs on its own thread, so the file is polled for rather than expected at once.
    EXPECT_TRUE(eventually([&] { return QFile::exists(installDir_ + "/1.0.0/libvexilapp.so"); }));
    EXPECT_FALSE(QFile::exists(installDir_ + "/1.0.0/share/data.txt")) << "the second package is not ready";
    extraction.markReady(packages[1]);
    // After markAllReady, installPackages gets the rest through the extraction and still sends the
    // same fractions as a plain install.
    extraction.markAllReady();

    ASSERT_TRUE(installPackages(*version, &extraction));
    const auto reports = observer_.reports();
    ASSERT_EQ(reports.size(), 3u);
    const float expected[] = {0.8f, 0.86f, 0.92f};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(reports[i].fraction, expected[i]);
        EXPECT_TRUE(reports[i].message.endsWith(packages[i].name)) << reports[i].message.toStdString();
    }
    EXPECT_EQ(readAll(installDir_ + "/1.0.0/docs/readme"), "read me");
    EXPECT_TRUE(isIntact(*version));
}

// A damaged archive ends the background work there: the report names it, the
// packages after it are never extracted; a stopped extraction leaves the rest
// undone without waiting for packages that never arrive, and when discarded
// removes only a version directory it made itself.
TEST_F(InstallationTest, BackgroundExtractionStopsAtAFailureOrWhenStopped)
{
    auto version = cachedVersion("1.0.0", {{"core", {{"libvexilapp.so", sampleLibrary()}}},
                                           {"data", {{"share/data.txt", "data"}}},
                                           {"docs", {{"docs/readme", "read me"}}}});
    QFile archive(archivePath(version->manifest.packages[1]));
    ASSERT_TRUE(archive.open(QIODevice::ReadWrite));
    archive.seek(40);
    archive.write(QByteArray(64, '\xff'));
    archive.close();
    {
        BackgroundExtraction extraction(*version);
        extraction.markAllReady();
        EXPECT_FALSE(installPackages(*version, &extraction));
    }
    const auto reports = observer_.reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports.back().message, "data install failed");
    EXPECT_FALSE(QFile::exists(installDir_ + "/1.0.0/docs/readme"));
    EXPECT_FALSE(QFile::exists(installDir_ + "/1.0.0/manifest.xml"));

    auto other = cachedVersion("1.0.1", {{"core", {{"libvexilapp.so", sampleLibrary()}}},
                                         {"data", {{"share/data.txt", "data"}}}});
    BackgroundExtraction stopped(*other);
    stopped.markReady(other->manifest.packages[0]);
    // waitFor(0) is true once the first package has been extracted.
    EXPECT_TRUE(stopped.waitFor(0));
    stopped.stop();
    // After stop, waiting for the second package returns false at once instead of blocking on a
    // package that was never marked ready.
    EXPECT_FALSE(stopped.waitFor(1));
    EXPECT_TRUE(QFile::exists(installDir_ + "/1.0.1/libvexilapp.so"));
    // 1.0.1 did not exist before this extraction, so discard removes the whole directory.
    stopped.discard();
    EXPECT_FALSE(QFileInfo::exists(installDir_ + "/1.0.1")) << "the directory it made goes again";
    // One it did not make stays, with what an earlier run left in it.
    BackgroundExtraction again(*version);
    again.markReady(version->manifest.packages[0]);
    EXPECT_TRUE(again.waitFor(0));
    again.discard();
    EXPECT_TRUE(QFile::exists(installDir_ + "/1.0.0/libvexilapp.so"));
}

TEST_F(InstallationTest, TheLauncherIsReplacedInOneStepOrLeftPending)
{
    writeFile(installDir_ + "/vexil", "old launcher");
    auto withLauncher = cachedVersion("1.0.1", {{"core", {{"libvexilapp.so", sampleLibrary()}, {"vexil", "new"}}}});
    ASSERT_TRUE(installPackages(*withLauncher));
    EXPECT_EQ(readAll(installDir_ + "/vexil"), "new");
    // No vexil.new is left behind, meaning the old launcher was swapped out in one step.
    EXPECT_FALSE(QFile::exists(installDir_ + "/vexil.new"));

    // A version without a launcher keeps the one the installation has.
    auto without = cachedVersion("1.0.2", {{"core", {{"libvexilapp.so", sampleLibrary()}}}});
    ASSERT_TRUE(installPackages(*without));
    EXPECT_EQ(readAll(installDir_ + "/vexil"), "new");

    // When the launcher cannot be replaced, the new copy waits beside it.
    QFile::remove(installDir_ + "/vexil");
    // A non-empty directory at the launcher's path stops the new launcher from taking its place,
    // so the install parks it as vexil.pending.
    QDir().mkpath(installDir_ + "/vexil/blocking");
    auto blocked = cachedVersion("1.0.3", {{"core", {{"libvexilapp.so", sampleLibrary()}, {"vexil", "newest"}}}});
    ASSERT_TRUE(installPackages(*blocked));
    EXPECT_EQ(readAll(installDir_ + "/vexil.pending"), "newest");
}

TEST_F(InstallationTest, EntryFunctionIsFoundAndCalledOrNothingIsLoaded)
{
    auto good = cachedVersion("1.0.0", {{"core", {{"libvexilapp.so", sampleLibrary()}}}});
    ASSERT_TRUE(installPackages(*good));
    // Installing does not check the entry function, so a manifest naming a missing one still
    // installs.
    auto missingFunction = cachedVersion("1.0.1", {{"core", {{"libvexilapp.so", sampleLibrary()}}}},
                                         "libvexilapp.so", "NoSuchFunction");
    ASSERT_TRUE(installPackages(*missingFunction));

    // PATH is saved first to show that a failed lookup leaves the environment untouched.
    const QByteArray path = qgetenv("PATH");
    ProductVersion broken(QDir(installDir_), "1.0.1", nullptr);
    EXPECT_EQ(loadEntryFunction(broken), nullptr);
    EXPECT_EQ(qgetenv("PATH"), path) << "PATH changes only when the function is found";

    // The first intact version cannot run: the next intact one does.
    InstallEngine engine(QDir(installDir_), nullptr);
    // Both versions are remembered, but only 1.0.0 has a function that exists.
    engine.rememberVersion("1.0.0");
    engine.rememberVersion("1.0.1");
    ASSERT_TRUE(engine.loadInstalledVersions());
    const RunRoutine entry = findRunnableEntry(engine);
    ASSERT_NE(entry, nullptr);
    // A found entry puts its version directory, followed by a colon, at the front of PATH.
    EXPECT_TRUE(qgetenv("PATH").startsWith(QFile::encodeName(installDir_ + "/1.0.0:")));
    const QString report = home_.root() + "/report.txt";
    // The entry takes its arguments as one UTF-16 string; the sample product writes its report
    // there and returns the requested exit code 9.
    const std::u16string tail = ("--out " + report + " --exit 9").toStdU16String();
    EXPECT_EQ(entry(tail.c_str()), 9);
    EXPECT_TRUE(readAll(report).contains("version=1.0.0"));
}

TEST_F(InstallationTest, AnEntryLibraryMappedByAnotherProcessIsInUse)
{
    auto version = cachedVersion("1.0.0", {{"core", {{"libvexilapp.so", sampleLibrary()}}}});
    ASSERT_TRUE(installPackages(*version));
    // With no other process running, the library counts as free.
    EXPECT_TRUE(isEntryFileFree(*version));
    QProcess product;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // LD_PRELOAD makes the dynamic loader map the library into sleep, which never uses it.
    environment.insert("LD_PRELOAD", installDir_ + "/1.0.0/libvexilapp.so");
    product.setProcessEnvironment(environment);
    product.start("sleep", {"30"});
    ASSERT_TRUE(product.waitForStarted());
    // The dynamic loader maps the preloaded library a moment after exec.
    bool inUse = false;
    // Polls for up to 500 tries of 10 ms each, about 5 s, while the loader maps the library.
    for (int i = 0; i < 500 && !inUse; ++i) {
        inUse = !isEntryFileFree(*version);
        if (!inUse)
            QThread::msleep(10);
    }
    EXPECT_TRUE(inUse);
    product.kill();
    // Waiting for the process to end unmaps the library before the last check, which expects it to
    // be free again.
    product.waitForFinished();
    EXPECT_TRUE(isEntryFileFree(*version));
}

}  // namespace
}  // namespace vexil::test
