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
#include <QSet>
#include <QSettings>
#include <QThread>
#include <thread>

namespace vexil {

namespace {

// The directories of installDir that belong to the product: every version the
// versions file lists and every directory holding a manifest.
QStringList ownedVersionDirectories(const QDir& installDir)
{
    QStringList owned = readVersions(installDir);
    const QStringList children = installDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString& child : children) {
        if (!owned.contains(child) && QFileInfo::exists(installDir.filePath(child + QStringLiteral("/manifest.xml"))))
            owned << child;
    }
    return owned;
}

void removeInstallation(const QDir& installDir)
{
    if (!installDir.exists())
        return;
    for (const QString& version : ownedVersionDirectories(installDir)) {
        if (isPlainPathComponent(version))
            removeTree(installDir.filePath(version));
    }
    const QString launcher = installDir.filePath(QLatin1String(kLauncherName));
    for (const QString& file : {launcher, launcher + QStringLiteral(".pending"), launcher + QStringLiteral(".new"),
                                versionsFilePath(installDir), installDir.filePath(QStringLiteral("vexil.png"))})
        QFile::remove(file);
    removeTree(installDir.filePath(QStringLiteral(".cache")));
    // Only succeeds when nothing but the product was there.
    QDir().rmdir(installDir.absolutePath());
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

    removeInstallation(engine.installDir);
    removeUninstallEntry();
    removeTree(dataDirectory());
    removeUrlProtocolRegistration();
    removeShortcuts();

    ++ticker.counter;
    thread.join();  // the ticker has let go of the shared state
    return true;
}

bool removeOldVersions(InstallEngine& engine)
{
    const QDir& installDir = engine.installDir;
    const QStringList names = installDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    ProductVersion* keepFirst = engine.versions.empty() ? nullptr : engine.versions[0].get();
    ProductVersion* keepSecond = engine.versions.size() < 2 ? keepFirst : engine.versions[1].get();

    std::vector<ProductVersion*> keep;
    std::vector<std::unique_ptr<ProductVersion>> judged;  // owns the versions made here
    std::vector<ProductVersion*> remove;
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
            remove.push_back(candidate.get());
        else
            keep.push_back(candidate.get());
        judged.push_back(std::move(candidate));
    }

    QSet<QString> keptArchives;
    for (ProductVersion* version : keep) {
        if (version->manifest.packages.empty())
            (void)isIntact(*version);  // reads the manifest
        for (const PackageEntry& package : version->manifest.packages)
            keptArchives.insert(archivePath(package));
    }
    for (ProductVersion* version : remove) {
        for (const PackageEntry& package : version->manifest.packages) {
            if (!keptArchives.contains(archivePath(package)))
                QFile::remove(archivePath(package));
        }
        forgetVersion(installDir, version->version);
        removeTree(version->versionDir.absolutePath());
    }
    return true;
}

}  // namespace vexil
