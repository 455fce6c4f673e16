#pragma once

#include "support/temp_home.h"

#include <QByteArray>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace vexil::test {

// A private X display for one test: Xvfb on a free display number, and on
// request the openbox window manager and the xcompmgr compositor. DISPLAY is
// set only in the environment of the children it starts; every process it
// started is ended when it goes, also when the test fails.
class XSession {
public:
    explicit XSession(const TempHome& home);
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    static bool xvfbInstalled();

    // False with a reason when the display or a helper does not come up.
    bool start(bool windowManager, bool compositor, QString* error);
    QString display() const { return display_; }

    // Starts a child on the display; it lives until the session ends.
    QProcess* spawn(const QString& program, const QStringList& arguments);
    // Runs a helper (xdotool, xwininfo, import) to its end; its standard output.
    bool run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr,
             int timeoutMs = 10000);

    // Absolute geometry of an X window, read with xwininfo.
    QRect windowGeometry(const QString& windowId);
    // A screenshot of the whole screen, taken with import.
    QImage screenshot();

    // xdotool steps.
    bool moveMouse(int x, int y);
    bool mouseDown(int button = 1);
    bool mouseUp(int button = 1);

private:
    QProcessEnvironment environment() const;
    QProcess* spawn(const QString& program, const QStringList& arguments, const QProcessEnvironment& env);
    bool waitForRootProperty(const QString& property, int timeoutMs);

    const TempHome& home_;
    QString display_;
    std::vector<std::unique_ptr<QProcess>> processes_;
};

// Reads lines from a child's standard output until one starts with `prefix`
// or the time runs out; the line without its end.
QString waitForLine(QProcess& process, const QString& prefix, int timeoutMs);

}  // namespace vexil::test
