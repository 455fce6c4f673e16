// The run frame of install, update and uninstall: instance mutex, message
// loop, tasks between the worker and the main thread, and the exit code.
#include "app/installer_app.h"

#include "app/ui_tasks.h"

#include "app/arguments.h"
#include "app/localization.h"
#include "engine/workflows.h"
#include "net/report_sender.h"
#include "platform/command_line.h"
#include "platform/instance_mutex.h"
#include "platform/paths.h"
#include "platform/process.h"

#include <QApplication>
#include <QGuiApplication>
#include <QCryptographicHash>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace vexil {

// The worker's way to the run. The run detaches it when it ends; from then on
// whatever the worker posts is dropped, so no worker ever reaches a destroyed
// InstallerApp.
class WorkerLink {
public:
    explicit WorkerLink(InstallerApp* app) : app_(app) {}

    bool post(UiTask* task)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!app_) {
            delete task;
            return false;
        }
        return vexil::postTask(app_->window, task);
    }

    void detach()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        app_ = nullptr;
    }

private:
    std::mutex mutex_;
    InstallerApp* app_;
};

namespace {

const QString kInstanceName = QStringLiteral("tandri_install");
constexpr unsigned long kPauseBeforeDoneMs = 1000;

// The observer the engine reports to on the worker thread: every report
// becomes a ProgressTask for the main thread.
class PostingObserver : public ProgressObserver {
public:
    explicit PostingObserver(std::shared_ptr<WorkerLink> link) : link_(std::move(link)) {}
    void report(ProgressStage stage, int code, const QString& message, float fraction) override
    {
        link_->post(new ProgressTask(stage, code, message, fraction));
    }

private:
    std::shared_ptr<WorkerLink> link_;
};

void workerMain(std::shared_ptr<WorkerLink> link, WorkflowRun run)
{
    PostingObserver observer(link);
    run.observer = &observer;
    const bool ok = runWorkflow(run);
    QThread::msleep(kPauseBeforeDoneMs);
    link->post(new WorkDoneTask(ok));
}

// The switches, from argument 2 on; a later one overrides an earlier one.
void readSwitches(bool& silent, bool& launch)
{
    const QStringList arguments = commandLineArguments();
    for (int i = 2; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("--silent"))
            silent = true;
        else if (argument == QLatin1String("--no-silent"))
            silent = false;
        else if (argument == QLatin1String("--launch"))
            launch = true;
        else if (argument == QLatin1String("--no-launch"))
            launch = false;
    }
}

bool displayAvailable()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace

QString instanceMutexName(const QString& instanceName)
{
    const QByteArray d = QCryptographicHash::hash(instanceName.toUtf8(), QCryptographicHash::Md5);
    auto hex = [&d](int from, int to, bool littleEndian) {
        QByteArray part = d.mid(from, to - from);
        if (littleEndian)
            std::reverse(part.begin(), part.end());
        return QString::fromLatin1(part.toHex());
    };
    return QStringLiteral("Global\\{%1-%2-%3-%4-%5}")
        .arg(hex(0, 4, true), hex(4, 6, true), hex(6, 8, true), hex(8, 10, false), hex(10, 16, false));
}

InstallerApp::InstallerApp(RunMode runMode, bool withWindow)
    : mode(runMode), window(this), link_(std::make_shared<WorkerLink>(this))
{
    if (withWindow)
        buildPages();
    else
        window.createMessageOnly();
}

InstallerApp::~InstallerApp()
{
    link_->detach();
    window.setControls(std::vector<Control*>());
}

void InstallerApp::postTask(UiTask* task)
{
    link_->post(task);
}

void InstallerApp::requestFinish(int32_t exitCode)
{
    postTask(new FinishTask(exitCode));
}

void InstallerApp::report(ProgressStage stage, int code, const QString& message, float fraction)
{
    postTask(new ProgressTask(stage, code, message, fraction));
}

void InstallerApp::start()
{
    readSwitches(silent, launch);
    if (!isInteractive()) {
        postTask(new StartWorkTask);
        return;
    }
    if (mode == RunMode::Install) {
        window.setTitle(tr(QStringLiteral("rc_str_installWindowTitle")));
        showPage(1);
        reportEvent(InstallSetup);
    } else {
        window.setTitle(tr(QStringLiteral("rc_str_uninstallWindowTitle")));
        showPage(4);
        reportEvent(UnInstallSetup);
    }
    window.invalidate();
    window.show();
}

void InstallerApp::startWork()
{
    if (isInteractive()) {
        Rect fill = progressTrack->rect();
        fill.right = fill.left + 1;
        progressFill->setRect(fill);
        showPage(3);
    }
    WorkflowRun run;
    run.mode = mode;
    run.silent = silent;
    if (mode == RunMode::Install && isInteractive())
        run.installPath = installPath();
    std::thread(workerMain, link_, run).detach();
}

void InstallerApp::onProgress(ProgressStage, int32_t code, const QString& message, float fraction)
{
    if (code != 0) {
        errorText = message;
        errorCode = code;
        return;
    }
    if (isInteractive()) {
        statusLabel->setText(message);
        setProgress(fraction);
    }
}

void InstallerApp::onWorkDone(bool ok)
{
    if (ok && isInteractive() && mode == RunMode::Uninstall) {
        showPage(5);
    } else if (ok) {
        requestFinish(0);
    } else if (!isInteractive()) {
        requestFinish(errorCode != 0 ? errorCode : -3);
    } else {
        errorLabel->setText(errorText);
        showPage(2);
    }
}

void InstallerApp::finish(int32_t exitCode)
{
    if (isInteractive()) {
        if (mode == RunMode::Install)
            reportEvent(lastResult ? InstallSuccess : InstallFails);
        else if (mode == RunMode::Uninstall)
            reportEvent(UnInstallEnd);
    }
    if (exitCode == 0 && mode == RunMode::Install && launch) {
        const QString program = registeredUninstaller();
        if (!program.isEmpty())
            (void)runCommandLine(buildCommandLine(program, {}));
    }
    QCoreApplication::exit(exitCode);
}

bool InstallerApp::onUserMessage(LayeredWindow&, uint32_t n, WParam wParam, LParam lParam)
{
    if (n == UM_TASK) {
        if (std::unique_ptr<UiTask> task = takePostedTask(lParam))
            task->run(*this);
        return true;
    }
    if (n == UM_FOLDER_SELECTED) {
        if (wParam != 0 && lParam != 0)
            takeChosenFolder(reinterpret_cast<const SharedArray*>(lParam)->text());
        return true;
    }
    return false;
}

bool InstallerApp::onClose(LayeredWindow&)
{
    window.hide();
    requestFinish(-101);
    return true;
}

int32_t runInstaller(RunMode mode)
{
    InstanceMutex mutex(instanceMutexName(kInstanceName));
    if (!mutex.tryLock())
        return -1;

    bool silent = false;
    bool launch = true;
    readSwitches(silent, launch);
    const bool interactive = !silent && mode != RunMode::Update;
    if (interactive && !displayAvailable()) {
        std::fprintf(stderr,
                     "vexil: no display to show the installer window on; "
                     "run it with --silent to work without one\n");
        return -1;
    }
    static int argc = 1;
    static char name[] = "vexil";
    static char* argv[] = {name, nullptr};
    // Widgets serve only the window's edit field, folder dialog and message
    // boxes, and Qt Gui only the window itself: a run without a window does
    // without both and their memory.
    std::unique_ptr<QCoreApplication> application;
    if (interactive) {
        application = std::make_unique<QApplication>(argc, argv);
        QGuiApplication::setQuitOnLastWindowClosed(false);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }

    int32_t exitCode;
    {
        InstallerApp app(mode, interactive);
        app.postTask(new StartUiTask);
        exitCode = QCoreApplication::exec();
    }
    return exitCode;
}

int32_t runInstall(const char16_t*)
{
    return runInstaller(RunMode::Install);
}

int32_t runUpdate(const char16_t*)
{
    return runInstaller(RunMode::Update);
}

int32_t runUninstall(const char16_t*)
{
    return runInstaller(RunMode::Uninstall);
}

}  // namespace vexil
