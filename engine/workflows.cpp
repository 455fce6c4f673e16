#include "engine/workflows.h"

#include "base/localization.h"
#include "engine/background_extraction.h"
#include "engine/connectivity_step.h"
#include "engine/install_engine.h"
#include "engine/installation.h"
#include "engine/manifest.h"
#include "engine/manifest_download.h"
#include "engine/package_download.h"
#include "engine/product_version.h"
#include "engine/registration.h"
#include "engine/removal.h"
#include "engine/uninstall_entry.h"
#include "engine/update_check.h"
#include "engine/versions.h"
#include "net/http_client.h"
#include "net/report_sender.h"
#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/process.h"

#include <QCoreApplication>
#include <QSettings>
#include <cstdio>
#include <unistd.h>

namespace vexil {

namespace {

// Engine statistics of a version job.
enum EngineEvent : int32_t {
    ReportDownloadSuccess = 1,
    ReportDownloadFails = 2,
    ReportInstallSuccess = 3,
    ReportInstallFails = 4,
};

constexpr uint32_t kAllRegistrationFlags = 0xFFFFFFFFu;
// The uninstall entry is what makes an installation count as installed, so
// an install writes it last, after every other part of the registration.
constexpr uint32_t kUninstallEntryFlags = UninstallEntry | DisplayVersion | Distributor;

StatusCallback reportTo(ProgressObserver* observer)
{
    return [observer](int stage, int code, const QString& message, float fraction) {
        observer->report(static_cast<ProgressStage>(stage), code, message, fraction);
    };
}

QDir executableDirectory()
{
    return QDir(ownExecutable().absolutePath());
}

// With "debugUpdate" in config.ini an update waits for nobody but opens a
// debugger on itself in a terminal.
void startDebuggerWhenAsked()
{
    const QSettings config(dataDirectory() + QStringLiteral("/config.ini"), QSettings::IniFormat);
    if (!config.contains(QStringLiteral("debugUpdate")))
        return;
    const QString command = QStringLiteral("x-terminal-emulator -e gdb -p %1").arg(::getpid());
    (void)runCommandLine(command);
}

// An update whose destination is intact already is done only when nothing of
// it is missing: a run killed after the destination was written leaves the
// launcher, the order of versions.ini, the displayed version or the removal
// of old versions to the next run.
bool isUpdateComplete(InstallEngine& engine, ProductVersion& destination)
{
    const QStringList listed = readVersions(engine.installDir);
    if (listed.value(0) != destination.version || !isLauncherPlaced(destination))
        return false;
    if (registeredUninstaller() == launcherPath(engine) && registeredDisplayVersion() != destination.version)
        return false;
    const OldVersions old = judgeOldVersions(engine);
    return old.removable.empty() && !old.unfinished;
}

}  // namespace

bool checkTransportSettings(ProgressObserver* observer)
{
    const QPair<QString, QString> settings[] = {
        {QStringLiteral("checkUrl"), checkBaseUrl()},
        {QStringLiteral("downloadPath"), downloadBaseUrl()},
        {QStringLiteral("reportUrl"), engineReportUrl()},
    };
    for (const auto& [name, url] : settings) {
        const QString refusal = transportRefusal(QUrl(url));
        if (refusal.isEmpty())
            continue;
        std::printf("settings: %s=%s refused: %s\n", name.toUtf8().constData(), url.toUtf8().constData(),
                    refusal.toUtf8().constData());
        std::fflush(stdout);
        observer->report(ProgressStage::Connectivity, kFailureCode,
                         tr(QStringLiteral("rc_str_insecureAddress")).arg(name, url), 0.01f);
        return false;
    }
    return true;
}

bool isAlreadyInstalled()
{
    const QString program = registeredUninstaller();
    if (program.isEmpty() || !QFileInfo::exists(program))
        return false;
    InstallEngine engine(QFileInfo(program).absoluteDir(), nullptr);
    return engine.loadInstalledVersions();
}

bool createDirectoryElevated(InstallEngine& engine)
{
    (void)runElevatedAndWait(ownExecutable().absoluteFilePath(),
                             {QStringLiteral("createDirectory"), engine.installDir.absolutePath()});
    return engine.installDir.exists();
}

bool checkEnvironment(InstallEngine& engine)
{
    engine.observer->report(ProgressStage::Preparation, kProgressCode, tr(QStringLiteral("rc_str_environmentStart")),
                            0.01f);
    if (!engine.installDir.exists() && !QDir().mkpath(engine.installDir.absolutePath())
        && !createDirectoryElevated(engine)) {
        engine.observer->report(ProgressStage::Preparation, kDirectoryFailureCode,
                                tr(QStringLiteral("rc_str_environmentCreateDirectoryFailed")), 0.01f);
        return false;
    }
    engine.observer->report(ProgressStage::Preparation, kProgressCode, tr(QStringLiteral("rc_str_versionsFileStart")),
                            0.02f);
    return true;
}

bool runVersionJob(ProductVersion& version)
{
    if (!downloadManifest(version)) {
        reportEngineEvent(ReportDownloadFails);
        return false;
    }
    // Each package is extracted as soon as it is in the cache, while the next
    // ones download; the reports still come in their order below.
    BackgroundExtraction extraction(version);
    const bool downloaded = downloadPackages(version, downloadBaseUrl(),
                                             [&extraction](const PackageEntry& p) { extraction.markReady(p); });
    if (downloaded)
        extraction.markAllReady();
    else
        extraction.discard();
    reportEngineEvent(downloaded ? ReportDownloadSuccess : ReportDownloadFails);
    if (!downloaded)
        return false;
    const bool installed = installPackages(version, &extraction);
    reportEngineEvent(installed ? ReportInstallSuccess : ReportInstallFails);
    return installed;
}

bool runFirstVersion(InstallEngine& engine, bool updating)
{
    if (engine.versions.empty())
        return false;
    ProductVersion& version = *engine.versions.front();
    bool result = false;
    if (updating && isIntact(version)) {
        // Nothing to download; an update cut short is finished from here.
        result = !isUpdateComplete(engine, version);
        if (result)
            placeLauncher(version);
    } else {
        result = runVersionJob(version);
    }
    if (!updating && result)
        claimCacheDirectoryIfAbsent(engine.installDir);
    if (updating || result) {
        engine.current = &version;
        engine.rememberVersion(version.version);
    }
    return result;
}

bool runInstallWorkflow(const WorkflowRun& run)
{
    const QDir installDir = run.silent ? executableDirectory() : QDir(run.installPath);
    removeLeftovers(installDir);  // also those of a run killed after its last step
    if (run.silent && isAlreadyInstalled()) {
        run.observer->report(ProgressStage::Connectivity, kAlreadyInstalledCode,
                             QString(), 0.01f);  // never shown: only silent runs get here
        return false;
    }
    InstallEngine engine(installDir, run.observer);
    return checkTransportSettings(run.observer) && checkConnectivityStep(reportTo(run.observer))
           && checkEnvironment(engine)
           && engine.resolveVersionFromServer(QString::fromLatin1(kFreshInstallVersion), chooseLanguage())
           && runFirstVersion(engine, false) && registerProduct(engine, kAllRegistrationFlags & ~kUninstallEntryFlags)
           && createShortcuts(engine) && registerProduct(engine, kUninstallEntryFlags);
}

bool runUpdateWorkflow(const WorkflowRun& run)
{
    startDebuggerWhenAsked();
    const QString& destination = run.destinationVersion;
    const QString& source = run.sourceVersion;
    // The engine's own reports go nowhere in an update; only the connectivity
    // step reports to the application.
    InstallEngine engine(executableDirectory(), nullptr);
    removeLeftovers(engine.installDir);
    if (!checkTransportSettings(run.observer) || !checkConnectivityStep(reportTo(run.observer)))
        return false;
    const bool resolved = destination.isEmpty() ? engine.resolveVersionFromServer(source, chooseLanguage())
                                                : engine.useVersion(destination);
    return resolved && runFirstVersion(engine, true) && registerProduct(engine, DisplayVersion)
           && removeOldVersions(engine) && createShortcuts(engine);
}

bool runUninstallWorkflow(const WorkflowRun& run)
{
    InstallEngine engine(executableDirectory(), run.observer);
    removeLeftovers(engine.installDir);
    return uninstallProduct(engine);
}

bool runWorkflow(const WorkflowRun& run)
{
    switch (run.mode) {
    case RunMode::Install:
        return runInstallWorkflow(run);
    case RunMode::Update:
        return runUpdateWorkflow(run);
    case RunMode::Uninstall:
        return runUninstallWorkflow(run);
    }
    return false;
}

}  // namespace vexil
