#include "engine/installation.h"

#include "archive/archive_extractor.h"
#include "base/localization.h"
#include "engine/package_cache.h"
#include "engine/product_version.h"
#include "engine/progress_observer.h"
#include "platform/files.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <cstdio>

namespace vexil {

const char kLauncherName[] = "vexil";

namespace {

bool extractPackage(const PackageEntry& package, const QDir& versionDir)
{
    QFile archive(archivePath(package));
    if (!archive.open(QIODevice::ReadOnly)) {
        std::printf("installPackages: cannot open %s: %s\n", qPrintable(archive.fileName()),
                    qPrintable(archive.errorString()));
        return false;
    }
    return extractArchive(archive, versionDir);
}

bool writeManifest(const ProductVersion& version)
{
    QSaveFile file(version.versionDir.filePath(QStringLiteral("manifest.xml")));
    return file.open(QIODevice::WriteOnly) && file.write(version.manifest.rawBytes) == version.manifest.rawBytes.size()
           && file.commit();
}

// Copies source to a temporary file beside target and renames it over target,
// so that target is at every moment either the old or the new launcher.
bool replaceLauncher(const QString& source, const QString& target)
{
    const QString staging = target + QStringLiteral(".new");
    QFile::remove(staging);
    if (!QFile::copy(source, staging))
        return false;
    if (moveFile(staging, target, true))
        return true;
    QFile::remove(staging);
    return false;
}

void placeLauncher(const ProductVersion& version)
{
    const QString source = version.versionDir.filePath(QLatin1String(kLauncherName));
    if (!QFileInfo(source).isFile()) {
        std::printf("installPackages: version %s carries no launcher; the installed one stays\n",
                    qPrintable(version.version));
        return;
    }
    const QString target = version.installDir.filePath(QLatin1String(kLauncherName));
    if (replaceLauncher(source, target)) {
        QFile::remove(target + QStringLiteral(".pending"));  // superseded
        return;
    }
    const QString pending = target + QStringLiteral(".pending");
    QFile::remove(pending);
    if (!QFile::copy(source, pending))
        std::printf("installPackages: cannot place the launcher at %s nor %s\n", qPrintable(target),
                    qPrintable(pending));
}

}  // namespace

bool installPackages(ProductVersion& version)
{
    QDir().mkpath(version.versionDir.absolutePath());
    const auto& packages = version.manifest.packages;
    const int n = static_cast<int>(packages.size());
    for (int i = 0; i < n; ++i) {
        const PackageEntry& package = packages[static_cast<size_t>(i)];
        const float fraction = static_cast<float>(i) / static_cast<float>(n) * 0.18f + 0.8f;
        version.observer->report(ProgressStage::Installation, kProgressCode,
                                 tr(QStringLiteral("rc_str_installStart")).arg(package.name), fraction);
        if (!extractPackage(package, version.versionDir)) {
            version.observer->report(ProgressStage::Installation, kFailureCode,
                                     tr(QStringLiteral("rc_str_installFailed")).arg(package.name), fraction);
            return false;
        }
    }
    if (!writeManifest(version))
        return false;
    placeLauncher(version);
    return true;
}

}  // namespace vexil
