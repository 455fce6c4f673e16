// The toolkit on a real X display: compositing with per-pixel alpha, hover,
// clicks, dragging by a caption control, the edit popup following the window
// and taking typed text. Each test starts its own Xvfb with openbox and
// xcompmgr and drives the demo window with xdotool.
#include "x11_session.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <gtest/gtest.h>

#ifndef VEXIL_TOOLKIT_DEMO
#error "VEXIL_TOOLKIT_DEMO must name the demo program"
#endif

namespace vexil::test {
namespace {

class X11Test : public TempHomeTest {
protected:
    void SetUp() override
    {
        if (!XSession::xvfbInstalled())
            GTEST_SKIP() << "Xvfb is not installed (package xvfb): the X11 tests need a private X display";
        session_ = std::make_unique<XSession>(home_);
        QString error;
        ASSERT_TRUE(session_->start(true, true, &error)) << error.toStdString();
        demo_ = session_->spawn(QStringLiteral(VEXIL_TOOLKIT_DEMO), {});
        const QString ready = waitForLine(*demo_, QStringLiteral("ready "), 20000);
        ASSERT_FALSE(ready.isEmpty()) << "the demo window never came up";
        const QStringList parts = ready.split(QLatin1Char(' '));
        ASSERT_EQ(parts.size(), 4);
        windowId_ = parts[1];
        editId_ = parts[2];
        composited_ = parts[3] == QLatin1String("1");
        window_ = waitForGeometry(windowId_, [](const QRect& r) { return r.width() == 240; });
        ASSERT_EQ(window_.size(), QSize(240, 160));
    }

    void TearDown() override
    {
        session_.reset();
        QFile log(home_.root() + "/vexil_ui_demo.log");
        if (HasFailure() && log.open(QIODevice::ReadOnly))
            std::fprintf(stderr, "demo log:\n%s\n", log.readAll().constData());
    }

    template <typename Pred>
    QRect waitForGeometry(const QString& id, Pred done, int timeoutMs = 5000)
    {
        QRect r;
        QDeadlineTimer deadline(timeoutMs);
        do {
            r = session_->windowGeometry(id);
            if (done(r))
                break;
            QThread::msleep(100);
        } while (!deadline.hasExpired());
        return r;
    }

    // Polls screenshots until the pixel at a window point has the colour.
    QRgb waitForPixel(QPoint windowPoint, QRgb expected, int timeoutMs = 5000)
    {
        QRgb seen = 0;
        QDeadlineTimer deadline(timeoutMs);
        do {
            const QImage shot = session_->screenshot();
            if (!shot.isNull())
                seen = shot.pixel(window_.topLeft() + windowPoint) & 0xFFFFFF;
            if (seen == (expected & 0xFFFFFF))
                break;
            QThread::msleep(150);
        } while (!deadline.hasExpired());
        return seen;
    }

    QPoint at(int x, int y) const { return window_.topLeft() + QPoint(x, y); }
    bool moveTo(int x, int y) { return session_->moveMouse(at(x, y).x(), at(x, y).y()); }

    std::unique_ptr<XSession> session_;
    QProcess* demo_ = nullptr;
    QString windowId_;
    QString editId_;
    bool composited_ = false;
    QRect window_;
};

TEST_F(X11Test, ComposesHoversAndClicks)
{
    EXPECT_TRUE(composited_) << "xcompmgr runs, so the toolkit sees composition";
    EXPECT_EQ(waitForPixel({100, 130}, qRgb(32, 48, 96)), qRgb(32, 48, 96) & 0xFFFFFF) << "background picture";
    EXPECT_EQ(waitForPixel({45, 35}, qRgb(200, 0, 0)), qRgb(200, 0, 0) & 0xFFFFFF) << "button, normal";

    // The transparent margin shows the desktop below, as a point of the
    // desktop away from the window does; without per-pixel alpha it is black.
    const QImage shot = session_->screenshot();
    ASSERT_FALSE(shot.isNull());
    const QRgb desktop = shot.pixel(window_.right() + 30, window_.bottom() + 30) & 0xFFFFFF;
    EXPECT_NE(desktop, 0u) << "the compositor paints a desktop that is not black";
    EXPECT_EQ(shot.pixel(at(5, 5)) & 0xFFFFFF, desktop);
    EXPECT_EQ(shot.pixel(at(235, 155)) & 0xFFFFFF, desktop);

    ASSERT_TRUE(moveTo(60, 45));
    EXPECT_EQ(waitForPixel({45, 35}, qRgb(0, 200, 0)), qRgb(0, 200, 0) & 0xFFFFFF) << "hover picture";
    ASSERT_TRUE(session_->mouseDown());
    EXPECT_EQ(waitForPixel({45, 35}, qRgb(0, 0, 200)), qRgb(0, 0, 200) & 0xFFFFFF) << "pressed picture";
    ASSERT_TRUE(session_->mouseUp());
    EXPECT_EQ(waitForLine(*demo_, "click ", 5000), QStringLiteral("click button checked=0 edit="));

    // A press on the check box and a release on the button clicks the check box.
    ASSERT_TRUE(moveTo(125, 38));
    ASSERT_TRUE(session_->mouseDown(3));
    ASSERT_TRUE(moveTo(60, 45));
    ASSERT_TRUE(session_->mouseUp(3));
    EXPECT_EQ(waitForLine(*demo_, "click ", 5000), QStringLiteral("click check checked=1 edit="));
}

TEST_F(X11Test, DragsByTheCaptionAndTheEditPopupFollows)
{
    const QRect edit = waitForGeometry(editId_, [](const QRect& r) { return r.width() == 150; });
    EXPECT_EQ(edit.topLeft(), at(40, 100));

    // The background picture is a caption part: dragging it moves the window.
    const QPoint grip = at(205, 130);
    ASSERT_TRUE(session_->moveMouse(grip.x(), grip.y()));
    ASSERT_TRUE(session_->mouseDown());
    // Give the window manager the time a hand would to take over the move.
    QThread::msleep(300);
    for (int step = 1; step <= 10; ++step) {
        session_->moveMouse(grip.x() + 8 * step, grip.y() + 6 * step);
        QThread::msleep(50);
    }
    QThread::msleep(200);
    ASSERT_TRUE(session_->mouseUp());
    const QRect start = window_;
    const QRect moved = waitForGeometry(windowId_, [&](const QRect& r) { return r.topLeft() == start.topLeft() + QPoint(80, 60); });
    EXPECT_EQ(moved.topLeft(), start.topLeft() + QPoint(80, 60));
    const QRect followed = waitForGeometry(
        editId_, [&](const QRect& r) { return r.topLeft() == moved.topLeft() + QPoint(40, 100); });
    EXPECT_EQ(followed.topLeft(), moved.topLeft() + QPoint(40, 100)) << "the edit popup follows the window";
    EXPECT_EQ(waitForLine(*demo_, "click ", 300), QString()) << "a drag raises no click";
}

TEST_F(X11Test, EditBoxTakesTypedTextAndAltF4ClosesTheWindow)
{
    waitForGeometry(editId_, [](const QRect& r) { return r.width() == 150; });
    ASSERT_TRUE(moveTo(100, 112));
    ASSERT_TRUE(session_->run("xdotool", {"click", "1"}));
    QThread::msleep(300);
    ASSERT_TRUE(session_->run("xdotool", {"type", "--delay", "30", "vexil 2"}));
    ASSERT_TRUE(moveTo(60, 45));
    ASSERT_TRUE(session_->run("xdotool", {"click", "1"}));
    EXPECT_EQ(waitForLine(*demo_, "click ", 5000), QStringLiteral("click button checked=0 edit=vexil 2"));

    // Back into the field; Alt+F4 there closes the whole window.
    ASSERT_TRUE(moveTo(100, 112));
    ASSERT_TRUE(session_->run("xdotool", {"click", "1"}));
    QThread::msleep(300);
    ASSERT_TRUE(session_->run("xdotool", {"key", "alt+F4"}));
    EXPECT_EQ(waitForLine(*demo_, "close", 5000), QStringLiteral("close"));
    EXPECT_TRUE(demo_->waitForFinished(5000));
}

}  // namespace
}  // namespace vexil::test
