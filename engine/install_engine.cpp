/*
 * Holds one workflow run's list of product versions and chooses which version to install. The list
 * comes from the versions file, from a version the caller names, or from the server's update
 * check. replaceVersions and loadInstalledVersions clear current before clearing the list, so it
 * never points at a destroyed version. Each version gets the engine's directory and observer.
 */
#include "engine/install_engine.h"

#include "base/localization.h"
#include "engine/update_check.h"
#include "engine/versions.h"

#include <cstdio>

namespace vexil {

namespace {

// The fraction sent with every version-check failure, early in the preparation stage.
constexpr float kVersionCheckFraction = 0.02f;

}  // namespace

InstallEngine::InstallEngine(const QDir& installDir, ProgressObserver* observer)
    : installDir(installDir), observer(observerOrSilent(observer))
{
}

InstallEngine::~InstallEngine() = default;

ProductVersion& InstallEngine::replaceVersions(const QString& version)
{
    current = nullptr;
    versions.clear();
    versions.push_back(std::make_unique<ProductVersion>(installDir, version, observer));
    return *versions.front();
}

void InstallEngine::rememberVersion(const QString& version)
{
    vexil::rememberVersion(installDir, version);
}

bool InstallEngine::loadInstalledVersions()
{
    current = nullptr;
    versions.clear();
    for (const QString& version : readVersions(installDir))
        versions.push_back(std::make_unique<ProductVersion>(installDir, version, observer));
    return !versions.empty();
}

bool InstallEngine::useVersion(const QString& destinationVersion)
{
    // Normalizing comes before the validity check, so a name that is well formed only after
    // normalizing is accepted.
    const QString version = normalizeVersion(destinationVersion);
    if (!isValidVersion(version))
        return false;
    replaceVersions(version);
    return true;
}

bool InstallEngine::resolveVersionFromServer(const QString& sourceVersion, const QString& language,
                                             const QString& checkUrl)
{
    bool refused = false;
    QString destination = checkForUpdate(sourceVersion, language, checkUrl, &refused);
    // A refused signature fails the step before any fallback or version comparison.
    if (refused) {
        observer->report(ProgressStage::Preparation, kFailureCode, tr(QStringLiteral("rc_str_signatureRefused")),
                         kVersionCheckFraction);
        return false;
    }
    // A fresh install always has a version to install; an update does not.
    if (sourceVersion == QLatin1String(kFreshInstallVersion) && destination.isEmpty())
        destination = QString::fromLatin1(kInstallerVersion);
    // Never back to a version older than one installed here: an old release
    // may have faults that a newer one mended.
    const QString newest = newestVersion(readVersions(installDir));
    // Example: destination 1.2.0 against installed 1.3.0 compares below zero and is refused. With
    // no installed version or no destination, the comparison is skipped.
    if (!destination.isEmpty() && !newest.isEmpty() && compareVersionNumbers(destination, newest) < 0) {
        std::printf("update check: refused %s, older than the installed %s\n", destination.toUtf8().constData(),
                    newest.toUtf8().constData());
        std::fflush(stdout);
        observer->report(ProgressStage::Preparation, kFailureCode,
                         tr(QStringLiteral("rc_str_olderVersionRefused")).arg(destination, newest),
                         kVersionCheckFraction);
        return false;
    }
    // An empty destination leaves the list as it was, so an update with nothing newer keeps
    // whatever was loaded; an empty list then fails below.
    if (!destination.isEmpty())
        replaceVersions(destination);
    if (versions.empty()) {
        observer->report(ProgressStage::Preparation, kFailureCode,
                         tr(QStringLiteral("rc_str_versionsFileDownloadFailed")), kVersionCheckFraction);
        return false;
    }
    return true;
}

bool InstallEngine::resolveVersionFromServer(const QString& sourceVersion, const QString& language)
{
    // Uses checkBaseUrl as the update check's address.
    return resolveVersionFromServer(sourceVersion, language, checkBaseUrl());
}

}  // namespace vexil
