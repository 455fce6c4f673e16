#pragma once

#include "app/install_window.h"
#include "base/run_routine.h"
#include "engine/progress_observer.h"
#include "ui/layered_window.h"

#include <QString>
#include <functional>
#include <memory>

namespace vexil {

class ConsoleProgress;
class WorkerLink;

// Statistics events of the windows.
enum UiEvent : int32_t {
    InstallSetup = 101,
    InstallBegin = 102,
    InstallFails = 103,
    InstallSuccess = 104,
    UnInstallSetup = 105,
    UnInstallCancel = 106,
    UnInstallBegin = 107,
    UnInstallEnd = 108,
};

// The run of an install, update or uninstall: reads the switches, starts one
// worker thread per start of work and turns the worker's reports, posted to
// the window as tasks, into what the install window shows and into the exit
// code. Everything here runs on the main thread; the worker reaches this
// object only through its posted tasks and never after the run has ended
// (see WorkerLink).
class InstallerApp : public WindowListener, public ProgressObserver {
public:
    // Work for the run on the main thread.
    using RunTask = std::function<void(InstallerApp&)>;

    // Without `withWindow` (a silent or update run, which never shows the
    // window) no page is built and the window is message-only: tasks still
    // reach the run, and the run needs no GUI application.
    explicit InstallerApp(RunMode mode, bool withWindow = true);
    ~InstallerApp() override;

    // Run state.
    RunMode mode;
    bool silent = false;
    bool launch = true;
    bool lastResult = false;
    QString errorText;
    int32_t errorCode = 0;
    LayeredWindow window;
    std::unique_ptr<ConsoleProgress> console;  // the progress of a run without a window

    bool isInteractive() const { return !silent && mode != RunMode::Update; }
    // The pages; only a run made with a window has them.
    InstallWindow& pages() { return *pages_; }
    QString installPath() const;

    // Task protocol.
    void postTask(RunTask task);
    void requestFinish(int32_t exitCode);
    void start();
    void startWork();
    void onProgress(ProgressStage stage, int32_t code, const QString& message, float fraction);
    void onWorkDone(bool ok);
    void finish(int32_t exitCode);

    // WindowListener.
    void onClick(LayeredWindow& window, Control* pressed) override;
    bool onUserMessage(LayeredWindow& window, uint32_t n, WParam wParam, LParam lParam) override;
    bool onClose(LayeredWindow& window) override;

    // ProgressObserver: reports of the worker, from any thread.
    void report(ProgressStage stage, int code, const QString& message, float fraction) override;

private:
    bool checkPathBeforeInstall();
    void startSelfRemoval();

    std::unique_ptr<InstallWindow> pages_;
    std::shared_ptr<WorkerLink> link_;
};

// The frame of install, update and uninstall: takes the machine-wide instance
// mutex (another run holds it: -1 at once), runs the InstallerApp's message
// loop and returns the run's exit code. A run that shows no window runs on a
// plain core application, without Qt Gui's screens, fonts and widgets.
int32_t runInstaller(RunMode mode);

int32_t runInstall(const char16_t* commandLineTail);
int32_t runUpdate(const char16_t* commandLineTail);
int32_t runUninstall(const char16_t* commandLineTail);

// "Global\{…}": the instance name's MD5 read as a GUID, in braces, lower case.
QString instanceMutexName(const QString& instanceName);

}  // namespace vexil
