// The run frame of install, update and uninstall: instance mutex, message
// loop, tasks between the worker and the main thread, and the exit code.
#include "app/installer_app.h"

#include "app/console_progress.h"
#include "app/console_output.h"
#include "app/install_path.h"
#include "base/arguments.h"
#include "base/background_threads.h"
#include "base/localization.h"
#include "engine/uninstall_entry.h"
#include "engine/workflows.h"
#include "net/report_sender.h"
#include "platform/command_line.h"
#include "platform/instance_mutex.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/start_notice.h"
#include "ui/message_box.h"
#include "ui/native_window.h"

#include <QApplication>
#include <QGuiApplication>
#include <QCryptographicHash>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

namespace vexil {

// The worker's way to the run. The run detaches it when it ends; from then on
// whatever the worker posts is dropped, so no worker ever reaches a destroyed
// InstallerApp.
class WorkerLink {
public:
    explicit WorkerLink(InstallerApp* app) : app_(app) {}

    // The lock is held while posting, so detach waits for a post in flight, and after detach no
    // task is queued for the app; a dropped task returns false.
    bool post(InstallerApp::RunTask task)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!app_)
            return false;
        InstallerApp* app = app_;
        // Runs only through the run's own window, so only while the run lives.
        return vexil::postTask(app->window, [app, task = std::move(task)] { task(*app); });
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
// How long the worker waits after the workflow before posting its result, so the last progress
// stays in view before the page changes or the run exits.
constexpr unsigned long kPauseBeforeDoneMs = 1000;

// The observer the engine reports to on the worker thread: every report
// becomes a task for the main thread.
class PostingObserver : public ProgressObserver {
public:
    explicit PostingObserver(std::shared_ptr<WorkerLink> link) : link_(std::move(link)) {}
    // Runs on the worker thread; the lambda copies the message and values, because the task runs
    // later on the main thread.
    void report(ProgressStage stage, int code, const QString& message, float fraction) override
    {
        link_->post([=](InstallerApp& app) { app.onProgress(stage, code, message, fraction); });
    }

private:
    std::shared_ptr<WorkerLink> link_;
};

// Holds its own share of the link, so the WorkerLink outlives the InstallerApp while the thread
// runs; the observer lives on this stack for the whole workflow.
void workerMain(std::shared_ptr<WorkerLink> link, WorkflowRun run)
{
    PostingObserver observer(link);
    run.observer = &observer;
    const bool ok = runWorkflow(run);
    QThread::msleep(kPauseBeforeDoneMs);
    // lastResult is set before onWorkDone, so finish, reached later through requestFinish, reads
    // this outcome.
    link->post([ok](InstallerApp& app) {
        app.lastResult = ok;
        app.onWorkDone(ok);
    });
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
    // An MD5 of the name, formatted like a bracketed GUID under "Global\\": the first three groups
    // take their bytes reversed and the last two in order, so hash bytes 00 01 02 03 start the
    // name with "{03020100-".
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

// Without a window a message-only window is still made, because every posted task arrives through
// window.
InstallerApp::InstallerApp(RunMode runMode, bool withWindow)
    : mode(runMode), window(this), link_(std::make_shared<WorkerLink>(this))
{
    if (withWindow)
        pages_ = std::make_unique<InstallWindow>(window);
    else
        window.createMessageOnly();
}

InstallerApp::~InstallerApp()
{
    // Detaching comes first, so worker reports posted from now on are dropped; pages_ is reset
    // while window still exists, because its destructor clears window's controls.
    link_->detach();
    pages_.reset();
}

QString InstallerApp::installPath() const
{
    return pages_ ? pages_->installPath() : QString();
}

void InstallerApp::postTask(RunTask task)
{
    // Every task, from any thread, goes through the link and is dropped once the run has ended;
    // the result is ignored.
    link_->post(std::move(task));
}

void InstallerApp::requestFinish(int32_t exitCode)
{
    // Finishing is posted rather than done at once, so the current handler completes before the
    // loop is told to exit.
    postTask([exitCode](InstallerApp& app) { app.finish(exitCode); });
}

void InstallerApp::report(ProgressStage stage, int code, const QString& message, float fraction)
{
    postTask([=](InstallerApp& app) { app.onProgress(stage, code, message, fraction); });
}

void InstallerApp::start()
{
    readSwitches(silent, launch);
    setTransferLinesShown(commandLineArguments().indexOf(QStringLiteral("--verbose"), 2) >= 0);
    // Without a window, progress goes to the console and the work starts at once; no page is
    // shown.
    if (!isInteractive()) {
        console = std::make_unique<ConsoleProgress>(mode);
        postTask([](InstallerApp& app) { app.startWork(); });
        return;
    }
    if (mode == RunMode::Install) {
        window.setTitle(tr(QStringLiteral("rc_str_installWindowTitle")));
        pages_->showPage(1);
        reportEvent(InstallSetup);
    } else {
        window.setTitle(tr(QStringLiteral("rc_str_uninstallWindowTitle")));
        pages_->showPage(4);
        reportEvent(UnInstallSetup);
    }
    window.invalidate();
    window.show();
}

void InstallerApp::startWork()
{
    if (isInteractive()) {
        // The bar is emptied first, so a retry does not start from the last run's fill.
        pages_->clearProgress();
        pages_->showPage(3);
    }
    WorkflowRun run;
    run.mode = mode;
    run.silent = silent;
    if (mode == RunMode::Install && isInteractive())
        run.installPath = installPath();
    if (mode == RunMode::Update) {
        run.sourceVersion = optionValue(QStringLiteral("-sourceVersion"));
        run.destinationVersion = optionValue(QStringLiteral("-destVersion"));
    }
    // If no thread starts, the failure goes straight to onWorkDone with a generic message instead
    // of through the worker's posting.
    if (!startBackgroundThread([link = link_, run] { workerMain(link, run); })) {
        errorText = tr(QStringLiteral("rc_str_installFailed"));
        onWorkDone(false);
    }
}

void InstallerApp::onProgress(ProgressStage, int32_t code, const QString& message, float fraction)
{
    if (console)
        console->report(code, message, fraction);
    // A failure report keeps its text and code for onWorkDone, a later failure report replaces an
    // earlier one, and the bar does not move.
    if (code != 0) {
        errorText = message;
        errorCode = code;
        return;
    }
    if (isInteractive()) {
        pages_->setStatus(message);
        pages_->setProgress(fraction);
    }
}

void InstallerApp::onWorkDone(bool ok)
{
    if (console)
        console->finish(ok);
    // An uninstall with a window ends on the survey page, and the exit waits for its Finish or
    // Close.
    if (ok && isInteractive() && mode == RunMode::Uninstall) {
        pages_->showPage(5);
    } else if (ok) {
        requestFinish(0);
    } else if (!isInteractive()) {
        // A failure with no report writes "vexil: failed with code -3" and exits with -3.
        const int32_t code = errorCode != 0 ? errorCode : -3;
        writeFailureMessage(errorText.isEmpty() ? QStringLiteral("failed with code %1").arg(code) : errorText);
        requestFinish(code);
    } else {
        // With a window, the failure waits on page 2 for Retry or Close.
        pages_->setError(errorText);
        pages_->showPage(2);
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
    // After a successful install with launch set, this starts the program registeredUninstaller
    // names, if it names one; the result is ignored.
    if (exitCode == 0 && mode == RunMode::Install && launch) {
        const QString program = registeredUninstaller();
        if (!program.isEmpty())
            (void)runCommandLine(buildCommandLine(program, {}));
    }
    QCoreApplication::exit(exitCode);
}

bool InstallerApp::onUserMessage(LayeredWindow&, uint32_t n, WParam wParam, LParam lParam)
{
    // The task is looked up by lParam and run on the main thread; a missing one is skipped and
    // still counts as handled.
    if (n == UM_TASK) {
        if (std::unique_ptr<UiTask> task = takePostedTask(lParam))
            (*task)();
        return true;
    }
    if (n == UM_FOLDER_SELECTED) {
        // Both parameters must be non-zero, and lParam points at a SharedArray holding the chosen
        // folder.
        if (wParam != 0 && lParam != 0 && pages_)
            pages_->takeChosenFolder(reinterpret_cast<const SharedArray*>(lParam)->text());
        return true;
    }
    return false;
}

bool InstallerApp::onClose(LayeredWindow&)
{
    window.hide();
    // Hiding first means the window is gone while the exit task waits; the run ends with -101.
    requestFinish(-101);
    return true;
}

bool InstallerApp::checkPathBeforeInstall()
{
    const QString refusal = installPathRefusal(installPath());
    if (refusal.isEmpty())
        return true;
    // The refusal is a message key, shown translated, and installing does not start.
    showMessageBox(tr(refusal), window.hwnd());
    return false;
}

void InstallerApp::startSelfRemoval()
{
    const QString executable = ownExecutable().absoluteFilePath();
    // Under the replace mode, these two groups delete the executable from a temporary copy, with
    // up to 10 and then 5 tries 200 ms apart; flag "0" ends the run when a group fails.
    const QString deleteMarker = QStringLiteral("\"\"");
    (void)runFromTempCopy({QStringLiteral("replace"), executable, deleteMarker, QStringLiteral("10"),
                           QStringLiteral("0"), executable, deleteMarker, QStringLiteral("5"), QStringLiteral("0")});
}

void InstallerApp::onClick(LayeredWindow&, Control* pressed)
{
    if (!pages_)
        return;
    // Work starts from a posted task, after this click handler has returned.
    const auto startWorkLater = [this] { postTask([](InstallerApp& app) { app.startWork(); }); };
    switch (pages_->partOf(pressed)) {
    case WindowPart::Close:
    case WindowPart::SurveyClose:
        // Closing the survey page counts as finishing it: the survey is sent and self-removal
        // starts before the exit.
        if (pages_->currentPage() == 5) {
            reportUninstallSurvey(pages_->tickedReasons(), pages_->surveyComment());
            startSelfRemoval();
        }
        onClose(window);
        break;
    case WindowPart::Minimize:
        window.minimize();
        break;
    case WindowPart::Browse:
        new FolderDialog(window.hwnd(), pages_->folderDialogStart());
        break;
    case WindowPart::Install:
        reportEvent(InstallBegin);
        if (checkPathBeforeInstall())
            startWorkLater();
        break;
    case WindowPart::Uninstall:
        reportEvent(UnInstallBegin);
        if (countInstances(ownExecutable()) > 1) {
            terminateOtherInstances();
            QThread::msleep(1);
        }
        startWorkLater();
        break;
    case WindowPart::Cancel:
        reportEvent(UnInstallCancel);
        requestFinish(0);
        break;
    case WindowPart::Retry:
        if (mode == RunMode::Uninstall)
            terminateOtherInstances();
        startWorkLater();
        break;
    case WindowPart::Finish:
        reportUninstallSurvey(pages_->tickedReasons(), pages_->surveyComment());
        startSelfRemoval();
        requestFinish(0);
        break;
    default:
        break;
    }
}

int32_t runInstaller(RunMode mode)
{
    // A second installer run, while one holds the mutex, exits at once with -1.
    InstanceMutex mutex(instanceMutexName(kInstanceName));
    if (!mutex.tryLock())
        return -1;

    bool silent = false;
    bool launch = true;
    // The switches are read here, before any application object exists, to choose between window
    // and console; an update never gets a window.
    readSwitches(silent, launch);
    const bool interactive = !silent && mode != RunMode::Update;
    if (interactive && !displayAvailable()) {
        showStartFailure("no display to show the installer window on; run it with --silent to work without one");
        return -1;
    }
    std::string unreachable;
    if (interactive && !native::displayReachable(&unreachable)) {
        showStartFailure(unreachable);
        return -1;
    }
    // QApplication keeps argc and argv.
    static char name[] = "vexil";
    // These are static because QApplication keeps argc and argv for its whole life; "-platform
    // <name>" is added, making argc 3, only when a run with a window gets a platform name.
    static char platformSwitch[] = "-platform";
    static QByteArray platform;
    static char* argv[4];
    static int argc;
    platform = interactive ? native::applicationPlatform() : QByteArray();
    argc = platform.isEmpty() ? 1 : 3;
    argv[0] = name;
    argv[1] = platform.isEmpty() ? nullptr : platformSwitch;
    argv[2] = platform.isEmpty() ? nullptr : platform.data();
    argv[3] = nullptr;
    // Widgets serve only the window's edit field, folder dialog and message
    // boxes, and Qt Gui only the window itself: a run without a window does
    // without both and their memory.
    std::unique_ptr<QCoreApplication> application;
    if (interactive) {
        application = std::make_unique<QApplication>(argc, argv);
        // Hiding the window must not end the loop; only finish calls exit.
        QGuiApplication::setQuitOnLastWindowClosed(false);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }

    int32_t exitCode;
    {
        // app lives in this block, so it is destroyed, detaching its link, before application
        // goes.
        InstallerApp app(mode, interactive);
        // start runs as the first task inside exec, once the loop is running.
        app.postTask([](InstallerApp& run) { run.start(); });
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
