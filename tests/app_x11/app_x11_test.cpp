// The installer and uninstaller windows with real clicks: the vexil
// executable runs on a private X display with a window manager and a
// compositor, installs the sample product from a vexil-server on 127.0.0.1
// and reports its statistics there; xdotool plays the user. Pages are told
// apart by pixels of their pictures in screenshots, which every wait polls.
#include "support/polling.h"
#include "tool_test_support.h"
#include "x11_session.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <gtest/gtest.h>

#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexil::test {
namespace {

constexpr int kWaitMs = 30000;

// A listening socket on 127.0.0.1 that never accepts: the kernel completes
// the connections, and requests sent to it wait for an answer forever.
class SilentServer {
public:
    SilentServer()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 16) == 0
            && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~SilentServer()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

bool isAccent(QRgb c)
{
    return qRed(c) >= 200 && qGreen(c) <= 160 && qBlue(c) <= 140;
}

class AppX11Test : public TempHomeTest {
protected:
    void SetUp() override
    {
        if (!XSession::xvfbInstalled() || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            GTEST_SKIP() << "Xvfb or xdotool is missing (packages xvfb, xdotool): these tests need an X display";
        session_ = std::make_unique<XSession>(home_);
        QString error;
        ASSERT_TRUE(session_->start(true, true, &error)) << error.toStdString();

        // The sample product with its launcher, packed as 1.0.0 and served.
        const QString product = home_.makeDir(QStringLiteral("product"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(VEXIL_SAMPLE_LIBRARY), product + "/libvexilapp.so"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(VEXIL_EXECUTABLE), product + "/vexil"));
        tree_ = home_.root() + QStringLiteral("/tree");
        const ToolRun pack = runTool(QStringLiteral(VEXIL_PACK_PROGRAM),
                                     {"--entry", "libvexilapp.so", "--function", "VexilMain", product, "1.0.0", tree_},
                                     childEnvironment(home_));
        ASSERT_EQ(pack.exitCode, 0) << pack.err.toStdString();
        hits_ = home_.root() + QStringLiteral("/hits.jsonl");
        server_ = std::make_unique<ServerProcess>(childEnvironment(home_));
        ASSERT_TRUE(server_->start({"--settings", VEXIL_BUILD_SETTINGS, "--port", "0", "--hits",
                                    home_.root() + "/engine_hits.jsonl", "--quiet", tree_}))
            << server_->errors().toStdString();

        // The window's events always go to the counter URL built into the
        // program: a second server listens on that URL's port.
        const QUrl counter(QSettings(QStringLiteral(VEXIL_BUILD_SETTINGS), QSettings::IniFormat)
                               .value(QStringLiteral("settings/counterUrl"))
                               .toString());
        if (counter.scheme() == QLatin1String("http") && counter.host() == QLatin1String("127.0.0.1")
            && counter.port() > 0) {
            counter_ = std::make_unique<ServerProcess>(childEnvironment(home_));
            countersChecked_ = counter_->start({"--settings", VEXIL_BUILD_SETTINGS, "--port",
                                                QString::number(counter.port()), "--hits", hits_, "--quiet",
                                                home_.makeDir(QStringLiteral("empty_tree"))});
        }
        if (!countersChecked_) {
            std::fprintf(stderr, "note: nothing of this test can listen on the build's counter URL %s (another "
                                 "server holds the port?): the window's statistics are not checked\n",
                         counter.toString().toLocal8Bit().constData());
        }
    }

    void TearDown() override
    {
        for (auto& process : processes_) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
        if (HasFailure()) {
            for (auto& process : processes_)
                std::fprintf(stderr, "vexil output:\n%s\n", process->readAll().constData());
        }
        processes_.clear();
        session_.reset();
        counter_.reset();
        server_.reset();
    }

    // deploy.ini beside an executable: English texts, this test's server.
    void writeDeployIni(const QString& directory, uint16_t checkPort = 0)
    {
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server_->port());
        const QString check = checkPort ? QStringLiteral("http://127.0.0.1:%1").arg(checkPort) : base;
        writeFile(directory + "/deploy.ini",
                  QStringLiteral("[General]\nlang=en-US\ncheckUrl=%1\ndownloadPath=%1/vexil\nreportUrl=%2/ds/c/c.php\n")
                      .arg(check, base)
                      .toUtf8());
    }

    // A download of the installer: the executable alone with its deploy.ini.
    QString placeDownload(uint16_t checkPort = 0)
    {
        const QString dir = home_.makeDir(QStringLiteral("download"));
        const QString program = dir + "/vexil";
        EXPECT_TRUE(QFile::copy(QStringLiteral(VEXIL_EXECUTABLE), program));
        writeDeployIni(dir, checkPort);
        return program;
    }

    QString installDir() const { return home_.dataHome() + QStringLiteral("/vexil"); }

    QProcess* startVexil(const QString& program, const QStringList& arguments, const QProcessEnvironment& extra = {})
    {
        QProcessEnvironment env = childEnvironment(home_);
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("DISPLAY"), session_->display());
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        env.insert(extra);
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(program, arguments);
        EXPECT_TRUE(process->waitForStarted(10000));
        processes_.push_back(std::move(process));
        return processes_.back().get();
    }

    // The exit code, or a failure when the run does not end in time.
    int waitForExit(QProcess* process, int timeoutMs = 60000)
    {
        if (!process->waitForFinished(timeoutMs)) {
            ADD_FAILURE() << "vexil did not end";
            return -1000;
        }
        return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1001;
    }

    QStringList visibleWindows(QProcess* process)
    {
        QByteArray out;
        session_->run(QStringLiteral("xdotool"),
                      {"search", "--onlyvisible", "--pid", QString::number(process->processId())}, &out);
        return QString::fromLatin1(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Waits for the visible window with the title and its size; with a
    // process, a failure as soon as that process ends.
    bool waitForWindow(QProcess* process, const QString& title, QSize size)
    {
        QDeadlineTimer deadline(kWaitMs);
        while (!deadline.hasExpired()) {
            // waitForFinished lets QProcess notice an end; state() alone would not.
            if (process && (process->state() == QProcess::NotRunning || process->waitForFinished(0))) {
                ADD_FAILURE() << "vexil ended with " << process->exitCode()
                              << " before its window showed (-1: another run holds the machine-wide instance guard)";
                return false;
            }
            QByteArray out;
            if (session_->run(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", "^" + title + "$"}, &out)) {
                const QStringList ids = QString::fromLatin1(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
                for (const QString& id : ids) {
                    const QRect r = session_->windowGeometry(id);
                    if (r.size() == size) {
                        windowId_ = id;
                        window_ = r;
                        return true;
                    }
                }
            }
            QThread::msleep(150);
        }
        return false;
    }

    // Polls screenshots until the predicate holds for one (window coordinates).
    bool waitForScreen(const std::function<bool(const std::function<QRgb(int, int)>&)>& holds, int timeoutMs = kWaitMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        do {
            const QRect now = session_->windowGeometry(windowId_);
            if (now.isValid())
                window_ = now;
            const QImage shot = session_->screenshot();
            if (!shot.isNull()) {
                const auto pixel = [&](int x, int y) { return shot.pixel(window_.topLeft() + QPoint(x, y)); };
                if (holds(pixel))
                    return true;
            }
            QThread::msleep(100);
        } while (!deadline.hasExpired());
        return false;
    }

    // The pages, by their pictures.
    bool waitForPage(int page, int timeoutMs = kWaitMs)
    {
        switch (page) {
        case 1:  // the install button, and the path frame where page 2 has its retry button
            return waitForScreen([](auto pixel) { return isAccent(pixel(400, 278)) && !isAccent(pixel(206, 278)); },
                                 timeoutMs);
        case 2:  // the retry button alone
            return waitForScreen([](auto pixel) { return isAccent(pixel(206, 278)) && !isAccent(pixel(400, 278)); },
                                 timeoutMs);
        case 3:  // the progress bar: track or fill, at both ends
            return waitForScreen(
                [](auto pixel) {
                    const auto bar = [](QRgb c) { return (c & 0xFFFFFF) == 0xFF5F49 || (c & 0xFFFFFF) == 0x2D3849; };
                    return bar(pixel(42, 286)) && bar(pixel(440, 286));
                },
                timeoutMs);
        case 4:  // the accent cancel button beside the plain uninstall button
            return waitForScreen(
                [](auto pixel) { return isAccent(pixel(252, 288)) && !isAccent(pixel(122, 290)); }, timeoutMs);
        default:
            return false;
        }
    }

    bool waitForSurvey()
    {
        QDeadlineTimer deadline(kWaitMs);
        while (!deadline.hasExpired()) {
            window_ = session_->windowGeometry(windowId_);
            if (window_.size() == QSize(594, 444))
                return true;
            QThread::msleep(150);
        }
        return false;
    }

    void click(int x, int y)
    {
        const QPoint p = window_.topLeft() + QPoint(x, y);
        ASSERT_TRUE(session_->moveMouse(p.x(), p.y()));
        QThread::msleep(100);
        ASSERT_TRUE(session_->mouseDown());
        QThread::msleep(50);
        ASSERT_TRUE(session_->mouseUp());
    }

    // The "ip" of every counter hit the server recorded, in order; only the
    // window's events (and the survey) when windowOnly.
    QStringList counterEvents(bool windowOnly = true)
    {
        static const QStringList windowEvents{"InstallSetup",    "InstallBegin",   "InstallFails",
                                              "InstallSuccess",  "UnInstallSetup", "UnInstallCancel",
                                              "UnInstallBegin",  "UnInstallEnd",   "reportUnInstallSeason"};
        QStringList events;
        QFile file(hits_);
        if (!file.open(QIODevice::ReadOnly))
            return events;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (int i = 0; i < lines.size(); ++i) {
            const QByteArray& line = lines.at(i);
            const QJsonObject hit = QJsonDocument::fromJson(line).object();
            const QString ip = hit.value(QStringLiteral("items")).toObject().value(QStringLiteral("ip")).toString();
            if (!ip.isEmpty() && (!windowOnly || windowEvents.contains(ip)))
                events << ip;
        }
        return events;
    }

    // This test's home and X display, for the tools that play the desktop.
    QProcessEnvironment displayEnvironment() const
    {
        QProcessEnvironment env = childEnvironment(home_);
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("DISPLAY"), session_->display());
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        return env;
    }

    // The first recorded hit with that "ip".
    QJsonObject counterHit(const QString& ip)
    {
        QFile file(hits_);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QJsonObject hit = QJsonDocument::fromJson(line).object();
            if (hit.value(QStringLiteral("items")).toObject().value(QStringLiteral("ip")).toString() == ip)
                return hit;
        }
        return {};
    }

    // Types text into the focused field as keystrokes, read by xdotool in a
    // UTF-8 locale. A character the keyboard map lacks (a Chinese one)
    // xdotool binds to a spare key for the moment of its keystroke; the
    // window fetches the changed map in the background, so such characters
    // go slowly enough that the binding is still there when it does.
    bool typeText(const QString& text)
    {
        for (int i = 0; i < text.size();) {
            const bool plain = text.at(i).unicode() < 0x80;
            int end = i;
            while (end < text.size() && (text.at(end).unicode() < 0x80) == plain)
                ++end;
            QProcess xdotool;
            xdotool.setProcessEnvironment(displayEnvironment());
            xdotool.start(QStringLiteral("xdotool"),
                          {"type", "--delay", plain ? "60" : "800", text.mid(i, end - i)});
            if (!xdotool.waitForFinished(60000) || xdotool.exitCode() != 0)
                return false;
            i = end;
        }
        return true;
    }

    // The recorded events once they stop changing (the sender may still be busy).
    QStringList settledEvents(const QStringList& expected)
    {
        if (!countersChecked_)
            return expected;
        QDeadlineTimer deadline(15000);
        QStringList events = counterEvents();
        while (events != expected && !deadline.hasExpired()) {
            QThread::msleep(200);
            events = counterEvents();
        }
        return events;
    }

    // A silent install into a directory of its own, for the uninstall tests.
    QString silentInstall()
    {
        const QString dir = home_.makeDir(QStringLiteral("installed"));
        const QString program = dir + "/vexil";
        EXPECT_TRUE(QFile::copy(QStringLiteral(VEXIL_EXECUTABLE), program));
        writeDeployIni(dir);
        QProcess* run = startVexil(program, {"install", "--silent", "--no-launch"});
        EXPECT_EQ(waitForExit(run), 0);
        EXPECT_TRUE(QFileInfo::exists(dir + "/1.0.0/libvexilapp.so"));
        EXPECT_TRUE(counterEvents().isEmpty()) << "a silent run sends no window events";
        return program;
    }

    std::unique_ptr<XSession> session_;
    std::unique_ptr<ServerProcess> server_;
    std::vector<std::unique_ptr<QProcess>> processes_;
    QString tree_;
    QString hits_;
    std::unique_ptr<ServerProcess> counter_;
    bool countersChecked_ = false;
    QString windowId_;
    QRect window_;
};

const QSize kMainWindow(484, 354);
const QPoint kInstallButton(401, 292);
const QPoint kCloseButton(449, 35);
const QPoint kPathEdit(180, 293);
const QPoint kRetryButton(242, 292);
const QPoint kCancelButton(307, 301);
const QPoint kUninstallButton(178, 302);

TEST_F(AppX11Test, InstallFromThePathPageStartsTheProduct)
{
    const QString program = placeDownload();
    // The dynamic loader writes one trace per process: the product's start
    // shows as another process loading the installed entry library.
    const QString traces = home_.makeDir(QStringLiteral("ld"));
    QProcessEnvironment trace;
    trace.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
    trace.insert(QStringLiteral("LD_DEBUG_OUTPUT"), traces + "/trace");
    QProcess* run = startVexil(program, {}, trace);

    ASSERT_TRUE(waitForWindow(run, QStringLiteral("Install Vexil"), kMainWindow));
    ASSERT_TRUE(waitForPage(1));
    click(kInstallButton.x(), kInstallButton.y());
    EXPECT_TRUE(waitForPage(3)) << "the progress page shows while the worker runs";
    EXPECT_EQ(waitForExit(run), 0);

    EXPECT_TRUE(QFileInfo::exists(installDir() + "/1.0.0/libvexilapp.so"));
    EXPECT_TRUE(QFileInfo::exists(installDir() + "/vexil"));
    const QString library = installDir() + "/1.0.0/libvexilapp.so";
    bool productStarted = false;
    QDeadlineTimer deadline(kWaitMs);
    while (!productStarted && !deadline.hasExpired()) {
        for (const QString& name : QDir(traces).entryList(QDir::Files)) {
            if (name == QStringLiteral("trace.%1").arg(run->processId()))
                continue;
            QFile file(traces + "/" + name);
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(("calling init: " + library).toUtf8()))
                productStarted = true;
        }
        QThread::msleep(200);
    }
    EXPECT_TRUE(productStarted) << "no process loaded " << library.toStdString();
    const QStringList expected{"InstallSetup", "InstallBegin", "InstallSuccess"};
    EXPECT_EQ(settledEvents(expected), expected);
}

TEST_F(AppX11Test, RefusedPathKeepsThePageAndClosingEndsWithMinus101)
{
    const QString program = placeDownload();
    QProcess* run = startVexil(program, {"install", "--no-launch"});
    ASSERT_TRUE(waitForWindow(run, QStringLiteral("Install Vexil"), kMainWindow));
    ASSERT_TRUE(waitForPage(1));
    const int windowsBefore = visibleWindows(run).size();

    // A relative path: the user types it into the path field.
    click(kPathEdit.x(), kPathEdit.y());
    ASSERT_TRUE(session_->run(QStringLiteral("xdotool"), {"key", "--clearmodifiers", "ctrl+a", "BackSpace"}));
    ASSERT_TRUE(session_->run(QStringLiteral("xdotool"), {"type", "--delay", "20", "relative/vexil"}));
    click(kInstallButton.x(), kInstallButton.y());

    // The message box comes up as one more window of the process, the one
    // that stands for the main window (WM_TRANSIENT_FOR): other windows of
    // the process may be visible too.
    const QByteArray mainWindowHex = "0x" + QByteArray::number(windowId_.toULongLong(), 16);
    const auto standsForMainWindow = [&](const QString& id) {
        QByteArray out;
        return session_->run(QStringLiteral("xprop"), {"-id", id, "WM_TRANSIENT_FOR"}, &out)
               && out.trimmed().endsWith(mainWindowHex);
    };
    QString box;
    QStringList windows;
    QDeadlineTimer deadline(kWaitMs);
    while (box.isEmpty() && !deadline.hasExpired()) {
        windows = visibleWindows(run);
        if (windows.size() > windowsBefore) {
            for (const QString& id : windows) {
                if (id != windowId_ && standsForMainWindow(id))
                    box = id;
            }
        }
        QThread::msleep(150);
    }
    ASSERT_FALSE(box.isEmpty()) << "no message box among " << windows.join(' ').toStdString();
    // A box found the moment it is mapped may not take the focus yet, and on
    // a loaded machine the window manager may leave an activation request
    // unanswered: then a click into the box gives it the focus, as for a hand.
    const auto boxActive = [&] {
        QByteArray active;
        return session_->run(QStringLiteral("xdotool"), {"getactivewindow"}, &active)
               && QString::fromLatin1(active).trimmed() == box;
    };
    for (int attempt = 0; attempt < 4 && !boxActive(); ++attempt) {
        if (session_->run(QStringLiteral("xdotool"), {"windowactivate", "--sync", box}, nullptr, 4000))
            continue;
        // Without waiting for the pointer to arrive: a wait that never ends
        // is what this path is for.
        const QPoint middle = session_->windowGeometry(box).center();
        session_->run(QStringLiteral("xdotool"), {"mousemove", QString::number(middle.x()), QString::number(middle.y()),
                                                  "click", "1"});
        QThread::msleep(300);
    }
    if (!boxActive()) {
        // What the display says when the box cannot be reached, for the log.
        QByteArray pointer, active, geometry;
        const bool answers = session_->run(QStringLiteral("xdotool"), {"getmouselocation"}, &pointer, 3000);
        session_->run(QStringLiteral("xprop"), {"-root", "_NET_ACTIVE_WINDOW"}, &active, 3000);
        session_->run(QStringLiteral("xwininfo"), {"-id", box, "-all"}, &geometry, 3000);
        ADD_FAILURE() << "the display " << (answers ? "answers" : "does not answer") << "; pointer "
                      << pointer.trimmed().toStdString() << "; " << active.trimmed().toStdString() << "; windows "
                      << windows.join(' ').toStdString() << "; box " << box.toStdString() << ":\n"
                      << geometry.toStdString();
    }
    ASSERT_TRUE(boxActive()) << "the message box never took the focus";
    ASSERT_TRUE(session_->run(QStringLiteral("xdotool"), {"key", "Return"}));
    deadline.setRemainingTime(kWaitMs);
    while (visibleWindows(run).contains(box) && !deadline.hasExpired())
        QThread::msleep(150);
    EXPECT_FALSE(visibleWindows(run).contains(box)) << "the message box stays";
    EXPECT_TRUE(waitForPage(1)) << "back on the path page";
    EXPECT_EQ(run->state(), QProcess::Running);
    EXPECT_FALSE(QFileInfo::exists(installDir())) << "no worker started";

    click(kCloseButton.x(), kCloseButton.y());
    EXPECT_EQ(waitForExit(run), -101 & 0xFF);
    const QStringList expected{"InstallSetup", "InstallBegin", "InstallFails"};
    EXPECT_EQ(settledEvents(expected), expected);
}

TEST_F(AppX11Test, FailedInstallShowsRetryWhichInstalls)
{
    const QString program = placeDownload();
    // Without the archive the download fails: the failure page.
    const QString archive = tree_ + "/vexil/pc/core/core_1.0.0.7z";
    ASSERT_TRUE(QFile::rename(archive, archive + ".away"));
    QProcess* run = startVexil(program, {"install", "--no-launch"});
    ASSERT_TRUE(waitForWindow(run, QStringLiteral("Install Vexil"), kMainWindow));
    ASSERT_TRUE(waitForPage(1));
    click(kInstallButton.x(), kInstallButton.y());
    ASSERT_TRUE(waitForPage(2)) << "the failure page with its retry button";
    EXPECT_FALSE(QFileInfo::exists(installDir() + "/versions.ini"));

    ASSERT_TRUE(QFile::rename(archive + ".away", archive));
    click(kRetryButton.x(), kRetryButton.y());
    EXPECT_EQ(waitForExit(run), 0);
    EXPECT_TRUE(QFileInfo::exists(installDir() + "/1.0.0/libvexilapp.so"));
    const QStringList expected{"InstallSetup", "InstallBegin", "InstallSuccess"};
    EXPECT_EQ(settledEvents(expected), expected);
}

TEST_F(AppX11Test, ClosingDuringWorkEndsWithMinus101)
{
    // A server that takes connections and never answers keeps the
    // connectivity check, and so the progress page, waiting.
    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    const QString program = placeDownload(silent.port());
    QProcess* run = startVexil(program, {"install", "--no-launch"});
    ASSERT_TRUE(waitForWindow(run, QStringLiteral("Install Vexil"), kMainWindow));
    ASSERT_TRUE(waitForPage(1));
    click(kInstallButton.x(), kInstallButton.y());
    ASSERT_TRUE(waitForPage(3));

    // The progress page has no close button: the window manager's close.
    ASSERT_TRUE(session_->run(QStringLiteral("xdotool"), {"windowactivate", "--sync", windowId_}));
    ASSERT_TRUE(session_->run(QStringLiteral("xdotool"), {"key", "alt+F4"}));
    EXPECT_EQ(waitForExit(run), -101 & 0xFF);
    const QStringList expected{"InstallSetup", "InstallBegin", "InstallFails"};
    EXPECT_EQ(settledEvents(expected), expected);
}

TEST_F(AppX11Test, UninstallCancelledKeepsEverything)
{
    const QString program = silentInstall();
    QProcess* run = startVexil(program, {"uninstall"});
    ASSERT_TRUE(waitForWindow(run, QStringLiteral("Uninstall Vexil"), kMainWindow));
    ASSERT_TRUE(waitForPage(4));
    click(kCancelButton.x(), kCancelButton.y());
    EXPECT_EQ(waitForExit(run), 0);
    EXPECT_TRUE(QFileInfo::exists(QFileInfo(program).absolutePath() + "/1.0.0/libvexilapp.so"));
    EXPECT_TRUE(QFileInfo::exists(program));
    const QStringList expected{"UnInstallSetup", "UnInstallCancel", "UnInstallEnd"};
    EXPECT_EQ(settledEvents(expected), expected);
}

TEST_F(AppX11Test, UninstallConfirmedRemovesEverythingAndSurveys)
{
    const QString program = silentInstall();
    const QString dir = QFileInfo(program).absolutePath();
    QSettings entry(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Microsoft"), QStringLiteral("Windows"));
    ASSERT_FALSE(entry.value(QStringLiteral("CurrentVersion/Uninstall/vexil/UninstallString")).toString().isEmpty());

    QProcess* run = startVexil(program, {"uninstall"});
    ASSERT_TRUE(waitForWindow(run, QStringLiteral("Uninstall Vexil"), kMainWindow));
    ASSERT_TRUE(waitForPage(4));
    click(kUninstallButton.x(), kUninstallButton.y());
    EXPECT_TRUE(waitForPage(3));
    ASSERT_TRUE(waitForSurvey()) << "the survey page after the removal";

    // Tick the first and the third reason, type a comment, finish.
    click(60, 108);
    EXPECT_TRUE(waitForScreen([](auto pixel) { return isAccent(pixel(53, 104)); }, 10000)) << "the box is ticked";
    click(60, 148);
    EXPECT_TRUE(waitForScreen([](auto pixel) { return isAccent(pixel(53, 144)); }, 10000)) << "the box is ticked";
    click(285, 280);
    const QString comment = QString::fromUtf8("just testing 中文");
    ASSERT_TRUE(typeText(comment));
    click(285, 370);
    EXPECT_EQ(waitForExit(run), 0);
    // The uninstall removes the running executable with its directory (Linux
    // lets a running program's file go), so the self-removal finds it gone.
    EXPECT_FALSE(QFileInfo::exists(program));

    EXPECT_FALSE(QFileInfo::exists(dir + "/1.0.0"));
    EXPECT_FALSE(QFileInfo::exists(dir + "/versions.ini"));
    entry.sync();
    EXPECT_TRUE(entry.value(QStringLiteral("CurrentVersion/Uninstall/vexil/UninstallString")).toString().isEmpty());
    const QStringList expected{"UnInstallSetup", "UnInstallBegin", "reportUnInstallSeason", "UnInstallEnd"};
    EXPECT_EQ(settledEvents(expected), expected);
    if (countersChecked_) {
        const QJsonObject hit = counterHit(QStringLiteral("reportUnInstallSeason"));
        const QJsonObject survey = hit.value(QStringLiteral("items")).toObject();
        EXPECT_EQ(survey.value(QStringLiteral("r")).toString(), "1,3");
        EXPECT_EQ(survey.value(QStringLiteral("t")).toString(), comment);
        // The answers come after the items every report carries.
        const QString query = hit.value(QStringLiteral("query")).toString();
        EXPECT_TRUE(query.contains(QRegularExpression(QStringLiteral("&ip=reportUnInstallSeason&r=[^&]+&t=[^&]+$"))))
            << query.toStdString();
    }
}

TEST_F(AppX11Test, ClosingTheUninstallWindowEndsWithMinus101)
{
    const QString program = silentInstall();
    QProcess* run = startVexil(program, {"uninstall"});
    ASSERT_TRUE(waitForWindow(run, QStringLiteral("Uninstall Vexil"), kMainWindow));
    ASSERT_TRUE(waitForPage(4));
    click(kCloseButton.x(), kCloseButton.y());
    EXPECT_EQ(waitForExit(run), -101 & 0xFF);
    EXPECT_TRUE(QFileInfo::exists(QFileInfo(program).absolutePath() + "/1.0.0/libvexilapp.so"));
    const QStringList expected{"UnInstallSetup", "UnInstallEnd"};
    EXPECT_EQ(settledEvents(expected), expected);
}

// A Wayland session that also runs XWayland: the window opens on X, even
// where Qt would choose Wayland and no Wayland platform is installed.
TEST_F(AppX11Test, UnderWaylandTheWindowOpensThroughX)
{
    const QString program = placeDownload();
    QProcessEnvironment wayland;
    wayland.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-vexil-test"));
    wayland.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    wayland.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
    wayland.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    QProcess* run = startVexil(program, {"install", "--no-launch"}, wayland);
    ASSERT_TRUE(waitForWindow(run, QStringLiteral("Install Vexil"), kMainWindow));
    ASSERT_TRUE(waitForPage(1));
    click(kCloseButton.x(), kCloseButton.y());
    EXPECT_EQ(waitForExit(run), -101 & 0xFF);
}

// The product as a desktop sees it: entries that validate, the icon in the
// theme, the menu entry and a vexil: link starting the product, and the
// entry's Uninstall action taking it all away again.
TEST_F(AppX11Test, TheDesktopStartsTheProductOpensItsLinksAndUninstallsIt)
{
    for (const char* tool : {"desktop-file-validate", "gio", "xdg-open"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            GTEST_SKIP() << tool << " is missing (packages desktop-file-utils, libglib2.0-bin, xdg-utils)";
    }
    const QString python = QStringLiteral("/usr/bin/python3");
    if (runTool(python, {"-c", "import gi"}, displayEnvironment()).exitCode != 0)
        GTEST_SKIP() << "GLib's Python binding is missing (package python3-gi)";

    const QString program = silentInstall();
    const QString applications = home_.dataHome() + "/applications";
    const QString menuEntry = applications + "/Pembrik Work assistant.desktop";
    const QString desktopEntry = home_.home() + "/Desktop/Pembrik Work assistant.desktop";
    const QString urlEntry = applications + "/vexil-url.desktop";
    for (const QString& entry : {menuEntry, desktopEntry, urlEntry}) {
        const ToolRun check = runTool(QStringLiteral("desktop-file-validate"), {entry}, displayEnvironment());
        EXPECT_EQ(check.exitCode, 0) << entry.toStdString() << "\n" << check.out.toStdString() << check.err.toStdString();
        EXPECT_FALSE((check.out + check.err).contains("error")) << check.out.toStdString() << check.err.toStdString();
    }
    const QByteArray menu = readFile(menuEntry);
    EXPECT_TRUE(menu.contains("\nIcon=vexil\n")) << menu.constData();
    EXPECT_TRUE(menu.contains("\nActions=uninstall;\n")) << menu.constData();
    EXPECT_TRUE(menu.contains("\n[Desktop Action uninstall]\nName=Uninstall Vexil\nExec=" + program.toUtf8()
                              + " uninstall\n"))
        << menu.constData();
    EXPECT_EQ(readFile(desktopEntry), menu);
    QStringList icons;
    for (int size : {48, 128, 256}) {
        icons << home_.dataHome() + QStringLiteral("/icons/hicolor/%1x%1/apps/vexil.png").arg(size);
        EXPECT_EQ(QImage(icons.last()).size(), QSize(size, size)) << icons.last().toStdString();
    }
    // The theme's icon cache, rebuilt in the background, lists the icon.
    const QString iconCache = home_.dataHome() + "/icons/hicolor/icon-theme.cache";
    const bool cacheTool = !QStandardPaths::findExecutable(QStringLiteral("gtk-update-icon-cache")).isEmpty();
    if (cacheTool) {
        EXPECT_TRUE(eventually([&] { return readFile(iconCache).contains("vexil"); }, kWaitMs));
    }
    const QString mimeCache = applications + "/mimeinfo.cache";
    EXPECT_TRUE(eventually([&] { return readFile(mimeCache).contains("vexil-url.desktop"); }, kWaitMs));

    // No desktop session of this machine's own decides how links open.
    QProcessEnvironment desktop = displayEnvironment();
    for (const char* name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "BROWSER", "DBUS_SESSION_BUS_ADDRESS"})
        desktop.remove(QLatin1String(name));

    // The menu entry, started the way a desktop starts it.
    const QString started = home_.root() + "/started.txt";
    desktop.insert(QStringLiteral("VEXIL_SAMPLE_REPORT"), started);
    ToolRun launch = runTool(QStringLiteral("gio"), {"launch", menuEntry}, desktop);
    EXPECT_EQ(launch.exitCode, 0) << launch.err.toStdString();
    EXPECT_TRUE(eventually([&] { return readFile(started).contains("\ntail=\n"); }, kWaitMs))
        << readFile(started).constData();
    EXPECT_TRUE(readFile(started).startsWith("version=1.0.0\n"));

    // A vexil: link, handed on the way a browser hands it on.
    const QString opened = home_.root() + "/opened.txt";
    desktop.insert(QStringLiteral("VEXIL_SAMPLE_REPORT"), opened);
    launch = runTool(QStringLiteral("xdg-open"), {"vexil://open?x=1"}, desktop);
    EXPECT_EQ(launch.exitCode, 0) << launch.out.toStdString() << launch.err.toStdString();
    EXPECT_TRUE(eventually([&] { return readFile(opened).contains("\ntail=vexil://open?x=1\n"); }, kWaitMs))
        << readFile(opened).constData();

    // The entry's Uninstall action, started by GLib as a desktop shell does.
    desktop.remove(QStringLiteral("VEXIL_SAMPLE_REPORT"));
    launch = runTool(python,
                     {"-c",
                      "import sys, gi\n"
                      "gi.require_version('Gio', '2.0')\n"
                      "from gi.repository import Gio\n"
                      "Gio.DesktopAppInfo.new_from_filename(sys.argv[1]).launch_action('uninstall', None)\n",
                      menuEntry},
                     desktop);
    ASSERT_EQ(launch.exitCode, 0) << launch.err.toStdString();
    ASSERT_TRUE(waitForWindow(nullptr, QStringLiteral("Uninstall Vexil"), kMainWindow));
    ASSERT_TRUE(waitForPage(4));
    click(kUninstallButton.x(), kUninstallButton.y());
    ASSERT_TRUE(waitForSurvey()) << "the survey page after the removal";
    click(285, 370);
    EXPECT_TRUE(eventually(
        [&] {
            QByteArray out;
            return !QFileInfo::exists(program)
                   && !session_->run(QStringLiteral("xdotool"), {"search", "--name", "^Uninstall Vexil$"}, &out);
        },
        kWaitMs));
    for (const QString& gone : QStringList{menuEntry, desktopEntry, urlEntry} + icons)
        EXPECT_FALSE(QFileInfo::exists(gone)) << gone.toStdString();
    if (cacheTool) {
        EXPECT_TRUE(eventually([&] { return !readFile(iconCache).contains("vexil"); }, kWaitMs));
    }
    EXPECT_TRUE(eventually([&] { return !readFile(mimeCache).contains("vexil-url.desktop"); }, kWaitMs));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(program).absolutePath() + "/1.0.0"));
}

}  // namespace
}  // namespace vexil::test
