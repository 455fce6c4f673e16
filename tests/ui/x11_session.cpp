/*
 * Runs a private X server for UI tests and drives helper programs against it. start() probes for a
 * free display number by its socket and lock files, launches Xvfb, waits for its socket, confirms
 * with xwininfo that it answers, then on request brings up openbox (waiting for its root property)
 * and xcompmgr. Long-lived children go into processes_ in start order through spawn(), while run()
 * launches one-shot helpers such as xwininfo, xprop, import and xdotool and waits for them to end.
 * Every child gets environment(), which points DISPLAY at the chosen display once start() has
 * found one. The destructor ends the children in reverse order.
 */
#include "x11_session.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

namespace vexil::test {

// Holds a reference only, so the TempHome must outlive the session; environment() and the log and
// screenshot paths read it.
XSession::XSession(const TempHome& home) : home_(home) {}

XSession::~XSession()
{
    // Children first, the display last.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
        QProcess& process = **it;
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(2000)) {
                process.kill();
                process.waitForFinished(2000);
            }
        }
    }
}

bool XSession::xvfbInstalled()
{
    // Only searches PATH; whether Xvfb actually runs is learned in start().
    return !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty();
}

QProcessEnvironment XSession::environment() const
{
    QProcessEnvironment env = childEnvironment(home_);
    // Removing these keeps children from inheriting a Wayland display or a forced Qt platform,
    // leaving DISPLAY as the display they are given.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // While no display has been found, DISPLAY is not inserted here.
    if (!display_.isEmpty())
        env.insert(QStringLiteral("DISPLAY"), display_);
    return env;
}

bool XSession::start(bool windowManager, bool compositor, QString* error)
{
    // Tries :140 to :399; a number whose socket or lock file exists belongs to another server and
    // is skipped.
    for (int number = 140; number < 400; ++number) {
        if (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number))
            || QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)))
            continue;
        auto xvfb = std::make_unique<QProcess>();
        xvfb->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        xvfb->setStandardOutputFile(QProcess::nullDevice());
        xvfb->start(QStringLiteral("Xvfb"),
                    {QStringLiteral(":%1").arg(number), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                     "+extension", "Composite", "-noreset"});
        // A launch failure ends start(); it is not a reason to try the next number.
        if (!xvfb->waitForStarted(5000)) {
            *error = QStringLiteral("Xvfb does not start: ") + xvfb->errorString();
            return false;
        }
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
        QDeadlineTimer deadline(10000);
        // Polls for the socket for up to 10 s; waitForFinished(50) serves as a sleep that also
        // notices Xvfb exiting.
        while (!QFileInfo::exists(socket) && xvfb->state() == QProcess::Running && !deadline.hasExpired())
            xvfb->waitForFinished(50);
        if (xvfb->state() != QProcess::Running || !QFileInfo::exists(socket)) {
            // Taken by someone else meanwhile: try the next number.
            xvfb->kill();
            xvfb->waitForFinished(2000);
            continue;
        }
        display_ = QStringLiteral(":%1").arg(number);
        processes_.push_back(std::move(xvfb));
        break;
    }
    if (display_.isEmpty()) {
        *error = QStringLiteral("no free X display number");
        return false;
    }
    // xwininfo -root succeeding shows that a client can connect to DISPLAY.
    if (!run(QStringLiteral("xwininfo"), {"-root"})) {
        *error = QStringLiteral("the X display does not answer");
        return false;
    }
    if (windowManager) {
        QStringList args{"--sm-disable"};
        if (QFileInfo::exists(QStringLiteral("/etc/xdg/openbox/rc.xml")))
            args << "--config-file" << "/etc/xdg/openbox/rc.xml";
        // The window manager reads its theme from the system's folders; the
        // home it writes to stays the temporary one.
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("XDG_CONFIG_DIRS"), QStringLiteral("/etc/xdg"));
        env.insert(QStringLiteral("XDG_DATA_DIRS"), QStringLiteral("/usr/local/share:/usr/share"));
        spawn(QStringLiteral("openbox"), args, env);
        // openbox counts as up once the root window carries _NET_SUPPORTING_WM_CHECK.
        if (!waitForRootProperty(QStringLiteral("_NET_SUPPORTING_WM_CHECK"), 10000)) {
            *error = QStringLiteral("openbox did not come up");
            return false;
        }
    }
    if (compositor) {
        spawn(QStringLiteral("xcompmgr"), {});
        // xcompmgr gives no readiness sign, so half a second's wait and a running check must do;
        // processes_.back() is xcompmgr because it was spawned just before.
        QThread::msleep(500);
        if (processes_.back()->state() != QProcess::Running) {
            *error = QStringLiteral("xcompmgr ended at once");
            return false;
        }
    }
    return true;
}

bool XSession::waitForRootProperty(const QString& property, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QByteArray out;
        // Both a zero exit and "window id" in the output are required, so an unset property does
        // not count as found.
        if (run(QStringLiteral("xprop"), {"-root", property}, &out) && out.contains("window id"))
            return true;
        QThread::msleep(100);
    }
    return false;
}

QProcess* XSession::spawn(const QString& program, const QStringList& arguments)
{
    return spawn(program, arguments, environment());
}

QProcess* XSession::spawn(const QString& program, const QStringList& arguments, const QProcessEnvironment& env)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env);
    // Standard output stays readable for waitForLine; standard error is appended to a log named
    // after the program, without its path, in the temporary home.
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->setReadChannel(QProcess::StandardOutput);
    process->setStandardErrorFile(home_.root() + "/" + QFileInfo(program).fileName() + ".log", QIODevice::Append);
    process->start(program, arguments);
    // The start result is not checked: a program that fails to start still gets an entry and a
    // returned pointer.
    process->waitForStarted(5000);
    processes_.push_back(std::move(process));
    return processes_.back().get();
}

bool XSession::run(const QString& program, const QStringList& arguments, QByteArray* output, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(program, arguments);
    // On timeout the helper is killed and the call fails; output is read only after it finishes in
    // time.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    // Success means a normal exit with code 0.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QRect XSession::windowGeometry(const QString& windowId)
{
    QByteArray out;
    if (!run(QStringLiteral("xwininfo"), {"-id", windowId}, &out))
        return {};
    // Each field is found by its label in xwininfo's text; a missing label gives -1, and a failed
    // run gives an empty QRect.
    auto value = [&](const char* key) {
        const QRegularExpression re(QString::fromLatin1(key) + QStringLiteral(":\\s+(-?\\d+)"));
        const auto match = re.match(QString::fromLocal8Bit(out));
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    };
    return QRect(value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height"));
}

QImage XSession::screenshot()
{
    const QString path = home_.root() + QStringLiteral("/screen.png");
    // The old file is removed first so that a failed import leaves no stale image; import gets 20
    // s.
    QFile::remove(path);
    if (!run(QStringLiteral("import"), {"-window", "root", QStringLiteral("png:") + path}, nullptr, 20000))
        return {};
    return QImage(path).convertToFormat(QImage::Format_RGB32);
}

bool XSession::moveMouse(int x, int y)
{
    // --sync makes xdotool return only once the pointer has moved.
    return run(QStringLiteral("xdotool"), {"mousemove", "--sync", QString::number(x), QString::number(y)});
}

bool XSession::mouseDown(int button)
{
    return run(QStringLiteral("xdotool"), {"mousedown", QString::number(button)});
}

bool XSession::mouseUp(int button)
{
    return run(QStringLiteral("xdotool"), {"mouseup", QString::number(button)});
}

QString waitForLine(QProcess& process, const QString& prefix, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // Lines without the prefix are read and dropped.
        while (process.canReadLine()) {
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            if (line.startsWith(prefix))
                return line;
        }
        // Ends with an empty string once the process has stopped and no full line is left.
        if (process.state() != QProcess::Running && !process.canReadLine())
            return QString();
        // Waits at most 100 ms for more output before checking the deadline again.
        process.waitForReadyRead(100);
    }
    return QString();
}

}  // namespace vexil::test
