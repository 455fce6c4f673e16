#include "engine/removal.h"

#include "base/localization.h"
#include "engine/install_engine.h"
#include "engine/installation.h"
#include "engine/package_cache.h"
#include "engine/product_entry.h"
#include "engine/product_version.h"
#include "engine/registration.h"
#include "engine/uninstall_entry.h"
#include "engine/versions.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <QDir>
#include <QSettings>
#include <QThread>
#include <thread>

namespace vexil {

namespace {

// A version directory leaves in one step: it is renamed to
// ".<version>.removing" before its files go, so a killed run never leaves a
// half-deleted directory that still looks like a version, and the next run
// finishes what such a name holds.
QString removingName(const QString& version)
{
    return QLatin1Char('.') + version + QStringLiteral(".removing");
}

void removeVersionDirectory(const QDir& installDir, const QString& version)
{
    const QString directory = installDir.filePath(version);
    const QString removing = installDir.filePath(removingName(version));
    (void)removeTree(removing);  // an earlier run's remains under the same name
    if (QFileInfo(directory).isDir() && !QFileInfo(directory).isSymLink()
        && moveFile(directory, removing, false))
        (void)removeTree(removing);
    else
        (void)removeTree(directory);
}

void removeRemovingDirectories(const QDir& installDir)
{
    const QStringList names = installDir.entryList({QStringLiteral(".*.removing")},
                                                   QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QString version = name.mid(1, name.size() - 1 - int(qstrlen(".removing")));
        if (isValidVersion(version))
            (void)removeTree(installDir.filePath(name));
    }
}

QString nativeSettingsFile(const QString& organization, const QString& application)
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, organization, application).fileName();
}

// What the installation directory holds of the product, the launcher aside:
// the versions it lists, the cache directory when the installation made it,
// the icon and the versions file.
void removeInstalledFiles(const QDir& installDir)
{
    for (const QString& version : readVersions(installDir))
        removeVersionDirectory(installDir, version);
    removeRemovingDirectories(installDir);
    if (ownsCacheDirectory(installDir))
        (void)removeTree(cacheDirectoryPath(installDir));
    QFile::remove(installDir.filePath(QStringLiteral("vexil.png")));
    QFile::remove(versionsFilePath(installDir));
    removeSettingsLeftovers(versionsFilePath(installDir));
}

// The launcher goes last: until then the registered uninstall command names
// a program that can finish the removal.
void removeLauncher(const QDir& installDir)
{
    const QString launcher = installDir.filePath(QLatin1String(kLauncherName));
    QFile::remove(launcher + QStringLiteral(".new"));
    QFile::remove(launcher + QStringLiteral(".pending"));
    QFile::remove(launcher);
}

}  // namespace

void removalTicker(RemovalTicker* state)
{
    float fraction = 0;
    while (state->counter.load() == 0) {
        fraction += 0.001f;
        state->observer->report(ProgressStage::Removal, kProgressCode, tr(QStringLiteral("rc_str_uninstalling")),
                                fraction);
        QThread::msleep(200);
    }
    ++state->counter;
}

bool uninstallProduct(InstallEngine& engine)
{
    RemovalTicker ticker;
    ticker.observer = engine.observer;
    std::thread thread(removalTicker, &ticker);

    // What starts the product goes first, the launcher that can finish a
    // removal cut short goes last, and the directory only when it is empty.
    const QDir& installDir = engine.installDir;
    removeShortcuts();
    removeUrlProtocolRegistration();
    if (installDir.exists())
        removeInstalledFiles(installDir);
    (void)removeTree(dataDirectory());
    removeUninstallEntry();
    if (installDir.exists()) {
        removeLauncher(installDir);
        QDir().rmdir(installDir.absolutePath());
    }

    ++ticker.counter;
    thread.join();  // the ticker has let go of the shared state
    return true;
}

void removeLeftovers(const QDir& installDir)
{
    removeSettingsLeftovers(versionsFilePath(installDir));
    removeSettingsLeftovers(nativeSettingsFile(QStringLiteral("Microsoft"), QStringLiteral("Windows")));
    removeSettingsLeftovers(nativeSettingsFile(QStringLiteral("Classes"), QStringLiteral("vexil")));
    removeSettingsLeftovers(nativeSettingsFile(QStringLiteral("Norlake"), QStringLiteral("vexil")));
    removeRegistrationLeftovers();
    if (installDir.exists()) {
        removeRemovingDirectories(installDir);
        for (const QString& staged : {launcherStagingPath(installDir),
                                      stagingPathFor(installDir.filePath(QStringLiteral("vexil.png")))}) {
            if (QFileInfo::exists(staged))
                QFile::remove(staged);
        }
    }
}

OldVersions judgeOldVersions(InstallEngine& engine)
{
    OldVersions old;
    const QDir& installDir = engine.installDir;
    const QStringList names = installDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    ProductVersion* keepFirst = engine.versions.empty() ? nullptr : engine.versions[0].get();
    ProductVersion* keepSecond = engine.versions.size() < 2 ? keepFirst : engine.versions[1].get();

    std::vector<ProductVersion*> keep;
    for (const QString& name : names) {
        bool listed = false;
        for (const auto& version : engine.versions) {
            if (version->version == name && (version.get() == keepFirst || version.get() == keepSecond)) {
                keep.push_back(version.get());
                listed = true;
                break;
            }
        }
        if (listed)
            continue;
        auto candidate = std::make_unique<ProductVersion>(installDir, name, nullptr);
        if (!isIntact(*candidate))
            continue;  // not a complete version: left alone
        if (isEntryFileFree(*candidate))
            old.removable.push_back(candidate.get());
        else
            keep.push_back(candidate.get());
        old.judged.push_back(std::move(candidate));
    }
    for (ProductVersion* version : keep) {
        if (version->manifest.packages.empty())
            (void)isIntact(*version);  // reads the manifest
        for (const PackageEntry& package : version->manifest.packages)
            old.keptArchives.insert(archivePath(package));
    }
    old.unfinished = !installDir.entryList({QStringLiteral(".*.removing")}, QDir::Dirs | QDir::Hidden).isEmpty();
    return old;
}

bool removeOldVersions(InstallEngine& engine)
{
    const QDir& installDir = engine.installDir;
    // The versions that stay are on the disk before any other goes.
    (void)syncFileSystem(installDir.absolutePath());
    removeRemovingDirectories(installDir);
    const OldVersions old = judgeOldVersions(engine);
    for (ProductVersion* version : old.removable) {
        for (const PackageEntry& package : version->manifest.packages) {
            if (!old.keptArchives.contains(archivePath(package)))
                QFile::remove(archivePath(package));
        }
        forgetVersion(installDir, version->version);
        removeVersionDirectory(installDir, version->version);
    }
    return true;
}

}  // namespace vexil
