/*
 * Installs a version's packages from the cache into its version directory and places its launcher
 * in the installation directory. installPackages extracts each package in manifest order, either
 * itself or by waiting on a background extraction. It syncs the directory and only then writes
 * manifest.xml, which isIntact reads as proof of an intact version. placeLauncher copies through a
 * staging file, with a pending file as fallback.
 */
#include "engine/installation.h"

#include "archive/archive_extractor.h"
#include "engine/background_extraction.h"
#include "base/localization.h"
#include "engine/package_cache.h"
#include "engine/product_version.h"
#include "engine/progress_observer.h"
#include "platform/files.h"

#include <QDir>
#include <QFile>
#include <cstdio>

namespace vexil {

const char kLauncherName[] = "vexil";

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

namespace {

bool writeManifest(const ProductVersion& version)
{
    // Stores the bytes the packages were taken from, so that isIntact later parses the same
    // document.
    return writeFileAtomically(version.versionDir.filePath(QStringLiteral("manifest.xml")), version.manifest.rawBytes);
}

QString launcherSource(const ProductVersion& version)
{
    return version.versionDir.filePath(QLatin1String(kLauncherName));
}

QString launcherTarget(const ProductVersion& version)
{
    return version.installDir.filePath(QLatin1String(kLauncherName));
}

// Writes a copy of source under a staging name beside target and moves it
// over target, so that target is at every moment either its old content or
// the whole new copy. A staging file left by a killed run is replaced.
bool placeCopy(const QString& source, const QString& target, const QString& staging)
{
    if (copyFile(source, staging) && moveFile(staging, target, true))
        return true;
    // Removes a staging copy left by a failed copy or move.
    QFile::remove(staging);
    return false;
}

bool sameContent(const QString& a, const QString& b)
{
    QFile first(a);
    QFile second(b);
    // A file that cannot be opened, or a size mismatch, counts as different; a missing target
    // therefore reads as not placed.
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly) || first.size() != second.size())
        return false;
    constexpr qint64 kBlock = 1 << 20;
    while (!first.atEnd()) {
        // Equal sizes keep the 1 MiB blocks aligned, so comparing block by block is the same as
        // comparing the whole files.
        if (first.read(kBlock) != second.read(kBlock))
            return false;
    }
    return true;
}

}  // namespace

QString launcherStagingPath(const QDir& installDir)
{
    return installDir.filePath(QLatin1String(kLauncherName)) + QStringLiteral(".new");
}

void placeLauncher(const ProductVersion& version)
{
    const QString source = launcherSource(version);
    if (!QFileInfo(source).isFile()) {
        std::printf("installPackages: version %s carries no launcher; the installed one stays\n",
                    qPrintable(version.version));
        return;
    }
    const QString target = launcherTarget(version);
    const QString staging = launcherStagingPath(version.installDir);
    const QString pending = target + QStringLiteral(".pending");
    if (placeCopy(source, target, staging)) {
        // The direct placement succeeded, so an older pending copy must not be applied over it at
        // the next start.
        QFile::remove(pending);  // superseded
        return;
    }
    // Fallback: the same staging name is reused, and this time the copy moves to the pending name.
    if (!placeCopy(source, pending, staging))
        std::printf("installPackages: cannot place the launcher at %s nor %s\n", qPrintable(target),
                    qPrintable(pending));
}

bool isLauncherPlaced(const ProductVersion& version)
{
    const QString source = launcherSource(version);
    if (!QFileInfo(source).isFile())
        return true;  // nothing to place
    const QString target = launcherTarget(version);
    return sameContent(source, target) || sameContent(source, target + QStringLiteral(".pending"));
}

bool installPackages(ProductVersion& version, BackgroundExtraction* extraction)
{
    QDir().mkpath(version.versionDir.absolutePath());
    if (extraction == nullptr)
        removeExtractionLeftovers(version.versionDir);  // the background extraction did it before it began
    const auto& packages = version.manifest.packages;
    const int n = static_cast<int>(packages.size());
    for (int i = 0; i < n; ++i) {
        const PackageEntry& package = packages[static_cast<size_t>(i)];
        // Installation spans 0.8 to 0.98 of the workflow. With 4 packages, the third (i = 2)
        // reports 2 / 4 * 0.18 + 0.8 = 0.89.
        const float fraction = static_cast<float>(i) / static_cast<float>(n) * 0.18f + 0.8f;
        version.observer->report(ProgressStage::Installation, kProgressCode,
                                 tr(QStringLiteral("rc_str_installStart")).arg(package.name), fraction);
        // waitFor takes the package's manifest index, so the background extraction must follow
        // manifest order.
        const bool extracted = extraction != nullptr ? extraction->waitFor(static_cast<size_t>(i))
                                                     : extractPackage(package, version.versionDir);
        if (!extracted) {
            version.observer->report(ProgressStage::Installation, kFailureCode,
                                     tr(QStringLiteral("rc_str_installFailed")).arg(package.name), fraction);
            return false;
        }
    }
    // manifest.xml marks the version intact: what it vouches for is on the
    // disk before it is (one sync for all files, not one per file).
    if (!syncFileSystem(version.versionDir.absolutePath()))
        std::printf("installPackages: cannot sync %s to disk\n", qPrintable(version.versionDir.absolutePath()));
    // A failed manifest write fails the step without a report, and the launcher is then not
    // placed.
    if (!writeManifest(version))
        return false;
    // The launcher is placed only after the manifest, and a placement failure does not fail the
    // install; isLauncherPlaced can check it.
    placeLauncher(version);
    return true;
}

}  // namespace vexil
