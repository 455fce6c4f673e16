#pragma once

#include "engine/product_version.h"
#include "engine/progress_observer.h"

#include <QDir>
#include <QString>
#include <memory>
#include <vector>

namespace vexil {

// One run of the install, update or uninstall workflow over one installation
// directory. Built by the workflow on its worker thread and destroyed when the
// workflow returns; it owns its versions, not its observer. Every operation is
// one step of a workflow: false means the step failed and, where the step has
// a failure report, that report was sent first.
//
// The engine holds the run's versions; the steps that work on them (manifest,
// package download, installation, registration, removal) are free functions,
// each in the file of its concept.
class InstallEngine {
public:
    // observer may be null: the engine then reports to a do-nothing observer.
    InstallEngine(const QDir& installDir, ProgressObserver* observer);
    ~InstallEngine();

    InstallEngine(const InstallEngine&) = delete;
    InstallEngine& operator=(const InstallEngine&) = delete;

    // Versions (the versions file and the update check).

    // Fills versions with the well-formed versions of the versions file, most
    // recent first. True when at least one is listed.
    [[nodiscard]] bool loadInstalledVersions();

    // Asks the update check at checkUrl which version to install. A fresh
    // install (source "0.0.0") falls back to the installer's own version when
    // the server names none. False, after the report "no version to install",
    // when the version list is still empty.
    [[nodiscard]] bool resolveVersionFromServer(const QString& sourceVersion, const QString& language,
                                                const QString& checkUrl);
    [[nodiscard]] bool resolveVersionFromServer(const QString& sourceVersion, const QString& language);

    // Makes the version named by the caller the only one of the run; false,
    // without a report, when it is not a well-formed version after normalizing.
    [[nodiscard]] bool useVersion(const QString& destinationVersion);

    // Records version as the most recent one in the versions file.
    void rememberVersion(const QString& version);

    // Replaces the version list by one new version with the engine's
    // directory and observer, and returns it.
    ProductVersion& replaceVersions(const QString& version);

    QDir installDir;
    std::vector<std::unique_ptr<ProductVersion>> versions;
    ProductVersion* current = nullptr;  // an element of versions, or null
    ProgressObserver* observer;         // never null
};

}  // namespace vexil
