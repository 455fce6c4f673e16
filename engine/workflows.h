#pragma once

#include "base/run_routine.h"

#include <QString>

namespace vexil {

class InstallEngine;
class ProductVersion;
class ProgressObserver;

// What one workflow run needs from the application: the mode and switches
// of the run, the path entered on the install page, the versions an update
// was started with, and the observer that carries reports to the window. Read on the worker thread; the observer
// must accept reports from any thread.
struct WorkflowRun {
    RunMode mode = RunMode::Install;
    bool silent = false;
    QString installPath;                   // interactive install only
    QString sourceVersion;                 // update only: -sourceVersion of its command line
    QString destinationVersion;            // update only: -destVersion; empty asks the server
    ProgressObserver* observer = nullptr;  // never null while a workflow runs
};

// The workflows: chains of steps that stop at the first failing step, whose
// failure report tells the window why. Run on the worker thread.
[[nodiscard]] bool runInstallWorkflow(const WorkflowRun& run);
[[nodiscard]] bool runUpdateWorkflow(const WorkflowRun& run);
[[nodiscard]] bool runUninstallWorkflow(const WorkflowRun& run);
[[nodiscard]] bool runWorkflow(const WorkflowRun& run);

// The addresses a run will use ("checkUrl", "downloadPath", "reportUrl" of
// deploy.ini or their built-in defaults) must be ones the build may speak
// (transportRefusal): false, after a report naming the setting, otherwise.
[[nodiscard]] bool checkTransportSettings(ProgressObserver* observer);

// True when the registered installation's directory lists a version.
bool isAlreadyInstalled();

// Makes sure the installation directory exists, creating it with raised
// rights when plain rights are not enough. Reports as the install page shows.
[[nodiscard]] bool checkEnvironment(InstallEngine& engine);

// Starts this executable in "createDirectory" mode with raised rights and
// waits for it; true when the directory exists afterwards.
[[nodiscard]] bool createDirectoryElevated(InstallEngine& engine);

// Installs the first version of the engine's list and records it in
// versions.ini (an update records it in every case, an install only on
// success). An update that finds the version intact downloads nothing: it
// fails (-3) when the update is complete already, and otherwise places the
// launcher and goes on, so that rerunning an update cut short finishes it.
[[nodiscard]] bool runFirstVersion(InstallEngine& engine, bool updating);

// Download phase (manifest, packages) and installation phase of one version,
// with their statistics.
[[nodiscard]] bool runVersionJob(ProductVersion& version);

}  // namespace vexil
