#pragma once

#include "app/run_routine.h"
#include "engine/progress_observer.h"
#include "ui/controls.h"
#include "ui/layered_window.h"

#include <QString>
#include <array>
#include <memory>
#include <vector>

namespace vexil {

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

// The run of an install, update or uninstall: owns the installer window and
// its five pages, reads the switches, starts one worker thread per start of
// work and turns the worker's reports, posted to the window as tasks, into
// what the pages show and into the exit code. Everything here runs on the main
// thread; the worker reaches this object only through its posted tasks and
// never after the run has ended (see WorkerLink).
class InstallerApp : public WindowListener, public ProgressObserver {
public:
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
    int currentPage = 0;

    bool isInteractive() const { return !silent && mode != RunMode::Update; }

    // Task protocol.
    void postTask(UiTask* task);
    void requestFinish(int32_t exitCode);
    void start();
    void startWork();
    void onProgress(ProgressStage stage, int32_t code, const QString& message, float fraction);
    void onWorkDone(bool ok);
    void finish(int32_t exitCode);

    // Pages.
    void buildPages() override;
    void showPage(int page);
    void setProgress(float fraction);
    QString installPath();

    // WindowListener.
    void onClick(LayeredWindow& window, Control* pressed) override;
    bool onUserMessage(LayeredWindow& window, uint32_t n, WParam wParam, LParam lParam) override;
    bool onClose(LayeredWindow& window) override;

    // ProgressObserver: reports of the worker, from any thread.
    void report(ProgressStage stage, int code, const QString& message, float fraction) override;

    // Controls, in the order the window lists them.
    std::unique_ptr<Control> background;
    std::unique_ptr<ImageButton> minimizeButton;
    std::unique_ptr<ImageButton> closeButton;
    std::unique_ptr<ImageButton> installButton;
    std::unique_ptr<Control> pathFrame;
    std::unique_ptr<EditBox> pathEdit;
    std::unique_ptr<ImageButton> browseButton;
    std::unique_ptr<Label> errorLabel;
    std::unique_ptr<ImageButton> retryButton;
    std::unique_ptr<Control> progressTrack;
    std::unique_ptr<Control> progressFill;
    std::unique_ptr<Label> statusLabel;
    std::unique_ptr<Label> percentLabel;
    std::unique_ptr<ImageButton> cancelButton;
    std::unique_ptr<ImageButton> uninstallButton;
    std::unique_ptr<ImageButton> surveyCloseButton;
    std::unique_ptr<Control> surveyBackground;
    std::unique_ptr<Label> surveyTitle;
    std::array<std::unique_ptr<CheckBox>, 5> reasonBoxes;
    std::unique_ptr<EditBox> otherReasonEdit;
    std::unique_ptr<Control> otherReasonFrame;
    std::unique_ptr<ImageButton> finishButton;

    std::array<std::vector<Control*>, 6> pages;  // index 1 to 5

private:
    bool checkPathBeforeInstall();
    void openFolderDialog();
    void takeChosenFolder(const QString& folder);
    void startSelfRemoval();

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

// The install page's path checks, on Linux paths: 0 accepted, 1 not absolute
// or no file system answers for it, 2 a character of : * ? " < > | after the
// leading "/", 3 an empty component. And the free megabytes for the text as
// typed (0 when it is not absolute or cannot be asked).
int checkInstallPath(const QString& path);
double freeSpaceMegabytes(const QString& path);

// The default installation path: the user's data folder followed by "/vexil".
QString defaultInstallPath();

}  // namespace vexil
