// The window framework on Qt's offscreen platform: routing, base handlers,
// hit-testing grid, flags on the platform window, geometry and posting.
#include "ui/native_window_qt.h"
#include "ui/window.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vexil {
namespace {

// Three passes of the event loop, so that events queued while one pass runs can still be delivered
// before the checks that follow.
void pump()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// Records which handler each message reached.
class RecordingWindow : public Window {
public:
    // Handler names in the order the dispatch reached them; tests clear it when only what follows
    // should count.
    std::vector<std::string> calls;
    // The number and LParam of each user message; the number is the offset past WM_USER, so
    // WM_USER + 7 is recorded as 7.
    std::vector<std::pair<uint32_t, LParam>> userMessages;

protected:
// Each override logs its own name and then defers to the Window base handler, so routing is
// observed without changing what the base does or returns.
#define RECORD(name)                                                                   \
    bool name(uint32_t m, WParam w, LParam l, LResult& r) override                     \
    {                                                                                  \
        calls.push_back(#name);                                                        \
        return Window::name(m, w, l, r);                                               \
    }
    // These thirteen handlers only log; onUserMessage below also keeps its arguments.
    RECORD(onSysCommand)
    RECORD(onCommand)
    RECORD(onMouse)
    RECORD(onKey)
    RECORD(onPaint)
    RECORD(onFocus)
    RECORD(onPosition)
    RECORD(onCloseMessage)
    RECORD(onDestroy)
    RECORD(onHitTest)
    RECORD(onCopyData)
    RECORD(onGetMinMaxInfo)
    RECORD(onTimer)
#undef RECORD
    bool onUserMessage(uint32_t n, WParam, LParam l, LResult&) override
    {
        // Returns true without calling the base, so the message counts as handled.
        calls.push_back("onUserMessage");
        userMessages.emplace_back(n, l);
        return true;
    }
};

struct RouteCase {
    uint32_t message;
    const char* handler;  // "" = not routed
};

// A handler name marks a routed message; an empty name marks a message that must reach no handler,
// even where a base handler answers it elsewhere, as WM_NCCALCSIZE and WM_NCACTIVATE do.
TEST(WindowRouting, EachMessageReachesItsHandler)
{
    const RouteCase cases[] = {
        {WM_SYSCOMMAND, "onSysCommand"}, {WM_COMMAND, "onCommand"},
        {WM_MOUSEMOVE, "onMouse"}, {WM_LBUTTONDOWN, "onMouse"}, {WM_RBUTTONUP, "onMouse"},
        {WM_MBUTTONDOWN, "onMouse"}, {WM_MOUSEWHEEL, "onMouse"}, {WM_NCMOUSEMOVE, "onMouse"},
        {WM_CANCELMODE, "onMouse"}, {WM_CAPTURECHANGED, "onMouse"}, {WM_NCMOUSELEAVE, "onMouse"},
        {WM_MOUSELEAVE, "onMouse"}, {WM_KEYDOWN, "onKey"}, {WM_SYSCHAR, "onKey"},
        {WM_PAINT, "onPaint"}, {WM_ERASEBKGND, "onPaint"}, {WM_NCPAINT, "onPaint"},
        {WM_NCUAHDRAWCAPTION, "onPaint"}, {WM_NCUAHDRAWFRAME, "onPaint"}, {WM_SETFOCUS, "onFocus"},
        {WM_KILLFOCUS, "onFocus"}, {WM_MOVE, "onPosition"}, {WM_WINDOWPOSCHANGING, "onPosition"},
        {WM_MOVING, "onPosition"}, {WM_DPICHANGED, "onPosition"}, {WM_CLOSE, "onCloseMessage"},
        {WM_DESTROY, "onDestroy"}, {WM_NCHITTEST, "onHitTest"}, {WM_COPYDATA, "onCopyData"},
        {WM_TIMER, "onTimer"}, {WM_USER, "onUserMessage"}, {WM_USER + 7, "onUserMessage"},
        {0x0203 /* double click */, ""}, {WM_CTLCOLOREDIT, ""}, {WM_NCCALCSIZE, ""}, {WM_NCACTIVATE, ""},
    };
    // A fresh window per case, so calls holds only what that one message reached; the message code
    // is printed in hex on failure.
    for (const RouteCase& c : cases) {
        RecordingWindow window;
        LResult result = 0;
        window.handleMessage(c.message, 0, 0, result);
        if (*c.handler)
            EXPECT_EQ(window.calls, std::vector<std::string>{c.handler}) << std::hex << c.message;
        else
            EXPECT_TRUE(window.calls.empty()) << std::hex << c.message;
    }
    // WM_USER + 7 with LParam 42 must arrive as the pair (7, 42): the number relative to WM_USER
    // and the LParam unchanged.
    RecordingWindow window;
    LResult result = 0;
    window.handleMessage(WM_USER + 7, 0, 42, result);
    EXPECT_EQ(window.userMessages.at(0), std::make_pair(7u, LParam(42)));
}

TEST(WindowHitTest, GridCodesAndBoxFlags)
{
    const Size size{100, 80};
    // The caption rectangle is right- and bottom-exclusive: (10,10) and (49,19) hit it, while
    // (50,19) is client.
    const std::vector<Rect> captions{{10, 10, 50, 20}};
    const uint32_t boxes = WindowFlags::Borderless | WindowFlags::MinimizeBox | WindowFlags::MaximizeBox;
    // Edge cases lie on the outermost rows and columns (x 0 or 99, y 0 or 79) of the 100x80
    // window. Without MaximizeBox, the corner (0,0) and the edge (99,40) give plain HTBORDER
    // instead of a resize code.
    struct Case {
        Point p;
        uint32_t flags;
        LResult expected;
    } cases[] = {
        {{0, 0}, boxes, HTTOPLEFT}, {{50, 0}, boxes, HTTOP}, {{99, 0}, boxes, HTTOPRIGHT},
        {{0, 40}, boxes, HTLEFT}, {{99, 40}, boxes, HTRIGHT}, {{0, 79}, boxes, HTBOTTOMLEFT},
        {{50, 79}, boxes, HTBOTTOM}, {{99, 79}, boxes, HTBOTTOMRIGHT}, {{50, 40}, boxes, HTCLIENT},
        {{10, 10}, boxes, HTCAPTION}, {{49, 19}, boxes, HTCAPTION}, {{50, 19}, boxes, HTCLIENT},
        {{0, 0}, WindowFlags::Borderless | WindowFlags::MinimizeBox, HTBORDER},
        {{99, 40}, WindowFlags::Borderless, HTBORDER},
        {{50, 40}, WindowFlags::Borderless, HTCLIENT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(borderlessHitCode(c.p, size, 1, c.flags, captions), c.expected) << c.p.x << "," << c.p.y;
    // Empty caption list and 4 as the fourth argument: x = 3 still counts as the left edge,
    // whereas the cases above use 1 and the left edge at x = 0.
    EXPECT_EQ(borderlessHitCode({3, 40}, size, 4, WindowFlags::Borderless | WindowFlags::Default, {}), HTLEFT);
}

TEST(WindowHitTest, AnsweredThroughTheMessageInScreenCoordinates)
{
    Window window;
    // Caption rectangles and flags are set before create(), so the native window has them when it
    // attaches.
    window.setFlags(WindowFlags::Default | WindowFlags::Borderless);
    window.setRect({300, 200, 400, 280});
    window.nativeWindow().captionRects = {{0, 0, 100, 20}};
    window.create();
    LResult result = 0;
    // The message carries screen coordinates. With the window at (300,200), the point (350,210) is
    // client point (50,10), inside the caption {0,0,100,20}, and (350,250) is (50,50), below it.
    ASSERT_TRUE(window.handleMessage(WM_NCHITTEST, 0, makePointLParam(300, 200), result));
    EXPECT_EQ(result, HTTOPLEFT);
    window.handleMessage(WM_NCHITTEST, 0, makePointLParam(350, 210), result);
    EXPECT_EQ(result, HTCAPTION);
    window.handleMessage(WM_NCHITTEST, 0, makePointLParam(350, 250), result);
    EXPECT_EQ(result, HTCLIENT);

    // A window without Borderless that was never created answers HTCLIENT for this point.
    Window framed;
    framed.handleMessage(WM_NCHITTEST, 0, makePointLParam(50, 50), result);
    EXPECT_EQ(result, HTCLIENT);
}

TEST(WindowFlagsTest, AppliedToThePlatformWindow)
{
    Window window;
    window.create();
    auto* qt = dynamic_cast<TinyWindow*>(window.hwnd());
    ASSERT_NE(qt, nullptr);
    // The raw starting flags; the checks below show their effect on the Qt window: framed, with
    // minimize and maximize buttons, not a tool window, no alpha channel.
    EXPECT_EQ(window.flags(), 14u);
    EXPECT_FALSE(qt->flags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(qt->flags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(qt->flags() & Qt::WindowMaximizeButtonHint);
    EXPECT_NE(qt->flags() & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_LE(qt->requestedFormat().alphaBufferSize(), 0);

    // Changing flags on a created window updates the Qt window at once: Borderless drops the frame
    // and the box hints, Layered asks for an 8-bit alpha buffer, Topmost keeps it on top, and this
    // combination makes it a Qt::Tool.
    window.setFlags(WindowFlags::Borderless | WindowFlags::Layered | WindowFlags::Topmost);
    EXPECT_TRUE(qt->flags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(qt->flags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(qt->flags() & Qt::WindowType_Mask, Qt::Tool) << "no task-bar entry";
    EXPECT_TRUE(qt->flags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(qt->requestedFormat().alphaBufferSize(), 8);
}

TEST(WindowFlagsTest, FlagsSetBeforeCreationAreAppliedAtAttach)
{
    Window window;
    window.setFlags(WindowFlags::Borderless | WindowFlags::TaskbarButton | WindowFlags::Layered);
    // Before create() there is no handle, so the flags are only stored; the checks after create()
    // show they reach the Qt window.
    EXPECT_EQ(window.hwnd(), nullptr);
    window.create();
    auto* qt = dynamic_cast<TinyWindow*>(window.hwnd());
    ASSERT_NE(qt, nullptr);
    EXPECT_TRUE(qt->flags() & Qt::FramelessWindowHint);
    EXPECT_EQ(qt->requestedFormat().alphaBufferSize(), 8);
}

TEST(WindowGeometry, SetRectMovesOnlyOnChangeAndPositionMessagesTrackIt)
{
    RecordingWindow window;
    window.setFlags(WindowFlags::Borderless);
    window.setRect({10, 20, 110, 70});
    window.create();
    pump();
    EXPECT_EQ(window.rect(), (Rect{10, 20, 110, 70}));
    window.calls.clear();
    // Setting an equal rectangle again must reach no handler at all.
    window.setRect({10, 20, 110, 70});
    EXPECT_TRUE(window.calls.empty()) << "an equal rectangle causes no move";
    // setSize keeps the top-left and moves right and bottom: 10 + 200 = 210 and 20 + 100 = 120.
    // QRect takes width and height instead of edges.
    window.setSize(200, 100);
    EXPECT_NE(std::find(window.calls.begin(), window.calls.end(), "onPosition"), window.calls.end());
    EXPECT_EQ(window.rect(), (Rect{10, 20, 210, 120}));
    EXPECT_EQ(dynamic_cast<TinyWindow*>(window.hwnd())->geometry(), QRect(10, 20, 200, 100));

    LResult result = 0;
    // WM_MOVE packs the new top-left into LParam. -5 must come back negative, and the 200x100 size
    // is kept, giving right 195 and bottom 107.
    window.handleMessage(WM_MOVE, 0, makePointLParam(-5, 7), result);
    EXPECT_EQ(window.rect(), (Rect{-5, 7, 195, 107})) << "WM_MOVE reads signed coordinates";
}

TEST(WindowGeometry, HiddenUntilShownAgain)
{
    Window window;
    // hide() sets Hidden even on a window that was never created; show() clears it once events
    // have been pumped.
    window.hide();
    EXPECT_TRUE(window.flags() & WindowFlags::Hidden);
    window.show();
    pump();
    EXPECT_FALSE(window.flags() & WindowFlags::Hidden);
}

TEST(WindowGeometry, CenterIgnoresTheWorkAreaOffset)
{
    // Only the work area's size counts, not its top offset of 40. Height 1080 - 40 = 1040 gives
    // top (1040 - 354) / 2 = 343 rather than 383, and left is (1920 - 484) / 2 = 718. In the
    // second case, (101 - 10) / 2 = 45.5 rounds down to 45.
    EXPECT_EQ(centeredRect({0, 40, 1920, 1080}, {484, 354}, {484, 354}), (Rect{718, 343, 1202, 697}));
    EXPECT_EQ(centeredRect({0, 0, 101, 101}, {10, 10}, {10, 10}), (Rect{45, 45, 55, 55}));

    Window window;
    window.setFlags(WindowFlags::Borderless);
    window.setSize(100, 60);
    window.create();
    window.center();
    // On the live screen the same rule holds: offsets come from the available geometry's width and
    // height alone.
    const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(window.rect().left, (work.width() - 100) / 2);
    EXPECT_EQ(window.rect().top, (work.height() - 60) / 2);
}

TEST(WindowBaseHandlers, NonClientMessagesOfABorderlessWindow)
{
    // The offscreen platform composites nothing.
    ASSERT_FALSE(native::compositionEnabled());
    Window framed;
    Window borderless;
    borderless.setFlags(WindowFlags::Borderless | WindowFlags::Default);
    LResult result = 0;

    // WM_NCACTIVATE is answered with result 1 even for a framed window.
    EXPECT_TRUE(framed.handleMessage(WM_NCACTIVATE, 0, 0, result));
    EXPECT_EQ(result, 1);
    // Non-client painting is left unhandled for a framed window and taken for a borderless one;
    // the borderless window still leaves WM_PAINT to its subclass.
    EXPECT_FALSE(framed.handleMessage(WM_NCPAINT, 0, 0, result));
    EXPECT_TRUE(borderless.handleMessage(WM_NCPAINT, 0, 0, result));
    EXPECT_FALSE(framed.handleMessage(WM_NCUAHDRAWCAPTION, 0, 0, result));
    EXPECT_TRUE(borderless.handleMessage(WM_NCUAHDRAWFRAME, 0, 0, result));
    EXPECT_FALSE(borderless.handleMessage(WM_PAINT, 0, 0, result));

    NcCalcSizeParams params;
    params.rgrc[0] = {-8, -8, 5000, 3000};
    params.maximized = true;
    // WM_NCCALCSIZE is handled only for a borderless window and only when WParam is 1. The
    // maximized rectangle {-8,-8,5000,3000} is then replaced by the work area, and rgrc[1] gets
    // the same rectangle. QRect's right and bottom are inclusive, hence the +1 for the exclusive
    // Rect.
    EXPECT_FALSE(framed.handleMessage(WM_NCCALCSIZE, 1, reinterpret_cast<LParam>(&params), result));
    EXPECT_FALSE(borderless.handleMessage(WM_NCCALCSIZE, 0, reinterpret_cast<LParam>(&params), result));
    ASSERT_TRUE(borderless.handleMessage(WM_NCCALCSIZE, 1, reinterpret_cast<LParam>(&params), result));
    EXPECT_EQ(result, 1);
    const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(params.rgrc[0], (Rect{work.x(), work.y(), work.right() + 1, work.bottom() + 1}));
    EXPECT_EQ(params.rgrc[1], params.rgrc[0]);

    // The minimum track size comes from these native-window fields, and the maximum size is the
    // work area's size.
    borderless.nativeWindow().minTrackWidth = 300;
    borderless.nativeWindow().minTrackHeight = 200;
    MinMaxInfo info;
    ASSERT_TRUE(borderless.handleMessage(WM_GETMINMAXINFO, 0, reinterpret_cast<LParam>(&info), result));
    EXPECT_EQ(info.minTrackSize.x, 300);
    EXPECT_EQ(info.minTrackSize.y, 200);
    EXPECT_EQ(info.maxSize.x, work.width());
    EXPECT_EQ(info.maxSize.y, work.height());
}

TEST(WindowPosting, UserMessagesFromAnotherThreadArriveInOrder)
{
    RecordingWindow window;
    // Before create() there is no handle, so postUserMessage reports failure.
    EXPECT_FALSE(window.postUserMessage(3, 0)) << "nothing to post to before creation";
    window.create();
    // Posts from a worker thread are delivered only when pump() runs on the test's thread after
    // join, and they must keep their posting order.
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i)
            window.postUserMessage(5, i);
    });
    worker.join();
    pump();
    ASSERT_EQ(window.userMessages.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(window.userMessages[static_cast<size_t>(i)], std::make_pair(5u, LParam(i)));
}

TEST(WindowPosting, MessageOnlyWindowTakesPostsAndNeverShows)
{
    RecordingWindow window;
    // A message-only window has a handle but no QWindow; show() neither replaces the handle nor
    // creates a top-level window, yet posts still arrive in order.
    window.createMessageOnly();
    WindowHandle handle = window.hwnd();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->qwindow(), nullptr) << "no platform window behind it";
    window.show();
    EXPECT_EQ(window.hwnd(), handle) << "show() makes no second window";
    EXPECT_TRUE(QGuiApplication::topLevelWindows().isEmpty());
    std::thread worker([&] {
        for (int i = 0; i < 20; ++i)
            window.postUserMessage(7, i);
    });
    worker.join();
    pump();
    ASSERT_EQ(window.userMessages.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(window.userMessages[static_cast<size_t>(i)], std::make_pair(7u, LParam(i)));
    // Destroying through the handle clears hwnd(), and the old handle then refuses posts.
    native::destroyWindow(handle);
    EXPECT_EQ(window.hwnd(), nullptr);
    EXPECT_FALSE(native::postMessage(handle, WM_USER, 0, 0));
}

TEST(WindowLifetime, DefaultCloseDestroysTheWindowAndClearsTheHandle)
{
    RecordingWindow window;
    window.create();
    WindowHandle handle = window.hwnd();
    ASSERT_NE(handle, nullptr);
    // WM_CLOSE is sent synchronously with no close override, so the default path destroys the
    // window before sendMessage returns: onDestroy has run and hwnd() is null.
    native::sendMessage(handle, WM_CLOSE, 0, 0);
    EXPECT_EQ(window.hwnd(), nullptr);
    EXPECT_NE(std::find(window.calls.begin(), window.calls.end(), "onDestroy"), window.calls.end());
    EXPECT_FALSE(native::postMessage(handle, WM_USER, 0, 0)) << "a destroyed window takes no posts";
    pump();
}

}  // namespace
}  // namespace vexil
