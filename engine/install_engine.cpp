#include "engine/install_engine.h"

#include "engine/versions.h"

namespace vexil {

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
    const QString version = normalizeVersion(destinationVersion);
    if (!isValidVersion(version))
        return false;
    replaceVersions(version);
    return true;
}

}  // namespace vexil
