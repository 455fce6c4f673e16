// The layered window on Qt's offscreen platform: repaint coalescing,
// compositing, hit test by control, the mouse table, close and tasks.
#include "ui/controls.h"
#include "ui/layered_window.h"
#include "ui/native_window_qt.h"

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace vexil {
namespace {

// Runs the event loop three times so that messages posted while handling earlier ones, such as the
// repaint posted after the first size, are also delivered before a test checks its results.
void pump()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// Records each window callback so tests can count and inspect them; onClose answers with
// keepOnClose, which the close test switches to false.
struct Listener : WindowListener {
    std::vector<Control*> clicks;
    std::vector<bool> checkedAtClick;
    int repaints = 0;
    int closes = 0;
    bool keepOnClose = true;
    // Posted tasks are taken out of their lParam and kept here rather than run, so a test can run
    // them later and check their order.
    std::vector<std::unique_ptr<UiTask>> tasks;
    CheckBox* watchedBox = nullptr;

    void onClick(LayeredWindow&, Control* pressed) override
    {
        clicks.push_back(pressed);
        if (watchedBox)
            checkedAtClick.push_back(watchedBox->checked());
    }
    bool onUserMessage(LayeredWindow&, uint32_t n, WParam, LParam lParam) override
    {
        if (n == UM_REPAINT)
            ++repaints;
        if (n == UM_TASK)
            tasks.push_back(takePostedTask(lParam));
        return true;
    }
    bool onClose(LayeredWindow&) override
    {
        ++closes;
        return keepOnClose;
    }
};

using Bgra = std::array<uint8_t, 4>;

// Pixels are 4 bytes each with rows packed at width × 4 bytes, so (5, 5) on a 200-wide surface
// starts at byte (5·200 + 5)·4 = 4020; the size_t cast keeps y·width from overflowing int.
Bgra pixelAt(const Image& image, int x, int y)
{
    const uint8_t* p = image.pixels() + (static_cast<size_t>(y) * image.width() + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// A control that records its draw states and clicks.
struct Probe : Control {
    std::vector<DrawState> states;
    int clicked = 0;
    // extraFlags are added to the control's own flags, and the hit code defaults to HTCLIENT so
    // probes take clicks, whereas a plain Control reports HTCAPTION.
    explicit Probe(const Rect& r, uint32_t extraFlags = 0, LResult hit = HTCLIENT)
    {
        setRect(r);
        setFlag(extraFlags, true);
        setHitCode(hit);
    }
    // Stores the state before drawing as a plain control, so states.back() is the state of the
    // latest repaint.
    void draw(Canvas& canvas, DrawState state) override
    {
        states.push_back(state);
        Control::draw(canvas, state);
    }
    void onClick() override { ++clicked; }
};

// listener is declared before window, so it is constructed first and destroyed after the window
// that calls it.
class LayeredWindowTest : public testing::Test {
protected:
    void open(int width = 200, int height = 100)
    {
        // The window sits at screen (40, 30), so messages carrying screen coordinates subtract
        // that origin: screen (100, 90) is client (60, 60).
        window.setRect({40, 30, 40 + width, 30 + height});
        window.show();
        pump();
    }
    // Returns whether the window handled the message; the LResult it writes is ignored.
    bool send(uint32_t message, int x, int y, WParam wParam = 0)
    {
        LResult result = 0;
        return window.handleMessage(message, wParam, makePointLParam(x, y), result);
    }

    Listener listener;
    LayeredWindow window{&listener};
};

TEST_F(LayeredWindowTest, TenInvalidatesPostOneRepaint)
{
    open();
    // open() already caused a repaint, so the count starts from zero here.
    listener.repaints = 0;
    for (int i = 0; i < 10; ++i)
        window.invalidate();
    // Ten invalidates while a repaint is pending post a single UM_REPAINT; delivering it clears
    // the flag, so the next invalidate posts again and the count reaches 2.
    EXPECT_TRUE(window.repaintPending());
    pump();
    EXPECT_EQ(listener.repaints, 1);
    EXPECT_FALSE(window.repaintPending());
    window.invalidate();
    pump();
    EXPECT_EQ(listener.repaints, 2);
}

TEST_F(LayeredWindowTest, RepaintBeforeTheFirstSizeDrawsNothing)
{
    Probe probe({0, 0, 10, 10});
    window.setControls({&probe});
    // Before show there is no native window, so setControls posts no repaint and leaves none
    // pending.
    EXPECT_FALSE(window.repaintPending()) << "no window yet: nothing posted, nothing left pending";
    LResult result = 0;
    // A direct repaint message is still reported as handled, but without a size there is no
    // surface: nothing is drawn and the surface stays without pixels.
    EXPECT_TRUE(window.handleMessage(WM_USER + UM_REPAINT, 0, 0, result));
    EXPECT_TRUE(probe.states.empty());
    EXPECT_FALSE(window.surface().hasPixels());
    open();
    EXPECT_FALSE(probe.states.empty()) << "the first size builds the surface and repaints";
}

TEST_F(LayeredWindowTest, CompositesVisibleControlsInListOrder)
{
    auto back = makeColorBox(0xFF0000FFu, {0, 0, 200, 100});
    auto half = makeColorBox(0x80FFFFFFu, {10, 10, 30, 30});
    auto hidden = makeColorBox(0xFFFF0000u, {50, 50, 60, 60});
    hidden->setVisible(false);
    auto picture = makeImage("res/test/button_normal.png", 100, 20);
    window.setControls({back.get(), half.get(), hidden.get(), picture.get()});
    open();
    const Image& s = window.surface();
    ASSERT_TRUE(s.hasPixels());
    EXPECT_EQ(s.width(), 200);
    // Colours are 0xAARRGGBB and the surface stores B, G, R, A bytes, so opaque 0xFF0000FF reads
    // as {255, 0, 0, 255}.
    EXPECT_EQ(pixelAt(s, 5, 5), (Bgra{255, 0, 0, 255}));
    EXPECT_EQ(pixelAt(s, 15, 15), (Bgra{255, 128, 128, 255}));  // 255·127/255 + 128
    EXPECT_EQ(pixelAt(s, 55, 55), (Bgra{255, 0, 0, 255})) << "invisible controls are not drawn";
    // The picture is placed at (100, 20) with its own 60 × 30 size, so surface (110, 30) shows
    // picture pixel (10, 10), opaque blue 200.
    EXPECT_EQ(pixelAt(s, 110, 30), (Bgra{0, 0, 200, 255}));
    EXPECT_EQ(picture->rect(), (Rect{100, 20, 160, 50}));

    // The presented surface is what the window shows.
    auto* qt = dynamic_cast<TinyWindow*>(window.hwnd());
    ASSERT_NE(qt, nullptr);
    EXPECT_TRUE(qt->hasSurface());
    // The native window asked for an 8-bit alpha buffer, so transparent surface pixels stay
    // transparent on screen.
    EXPECT_EQ(qt->requestedFormat().alphaBufferSize(), 8);
}

TEST_F(LayeredWindowTest, HitTestByControl)
{
    Probe lower({0, 0, 100, 100}, 0, HTCAPTION);
    Probe upper({50, 50, 150, 100}, 0, HTCLIENT);
    window.setControls({&lower, &upper});
    open();
    LResult result = 0;
    struct Case {
        int x, y;
        LResult expected;
    } cases[] = {{40 + 60, 30 + 60, HTCLIENT}, {40 + 10, 30 + 10, HTCAPTION}, {40 + 160, 30 + 10, HTTRANSPARENT}};
    for (const Case& c : cases) {
        ASSERT_TRUE(window.handleMessage(WM_NCHITTEST, 0, makePointLParam(c.x, c.y), result));
        EXPECT_EQ(result, c.expected) << c.x << "," << c.y;
    }
    // controlAt prefers later controls in the list and skips disabled or invisible ones, falling
    // back to lower in both following checks.
    EXPECT_EQ(window.controlAt(60, 60), &upper) << "the later control is on top";
    upper.setEnabled(false);
    EXPECT_EQ(window.controlAt(60, 60), &lower);
    upper.setEnabled(true);
    upper.setVisible(false);
    EXPECT_EQ(window.controlAt(60, 60), &lower);
    lower.setEnabled(false);
    // With lower disabled and upper hidden no control is hit, so the point is transparent.
    window.handleMessage(WM_NCHITTEST, 0, makePointLParam(40 + 60, 30 + 60), result);
    EXPECT_EQ(result, HTTRANSPARENT);
}

TEST_F(LayeredWindowTest, ClickGoesToTheControlPressedWithAnyButton)
{
    Probe a({0, 0, 50, 50}, ControlFlags::HoverState | ControlFlags::PressedState);
    Probe b({60, 0, 110, 50}, ControlFlags::HoverState | ControlFlags::PressedState);
    window.setControls({&a, &b});
    open();
    const std::pair<uint32_t, uint32_t> buttons[] = {
        {WM_LBUTTONDOWN, WM_LBUTTONUP}, {WM_RBUTTONDOWN, WM_RBUTTONUP}, {WM_MBUTTONDOWN, WM_MBUTTONUP}};
    // Each button pair: the press records a as pressed; the release over b still reports a,
    // because the click goes to the pressed control, and then clears pressed.
    for (const auto& [down, up] : buttons) {
        listener.clicks.clear();
        EXPECT_TRUE(send(down, 10, 10));
        EXPECT_EQ(window.pressed(), &a);
        EXPECT_TRUE(send(up, 70, 10));
        EXPECT_EQ(listener.clicks, std::vector<Control*>{&a});
        EXPECT_EQ(window.pressed(), nullptr);
    }
    EXPECT_EQ(a.clicked, 3);
    EXPECT_EQ(b.clicked, 0);

    // A press where no control is and its release: the listener hears null.
    listener.clicks.clear();
    // A press and release where no control is hit still call onClick, with null.
    send(WM_LBUTTONDOWN, 150, 80);
    send(WM_LBUTTONUP, 150, 80);
    EXPECT_EQ(listener.clicks, std::vector<Control*>{nullptr});
    // A wheel message is not handled, so handleMessage reports false.
    EXPECT_FALSE(send(WM_MOUSEWHEEL, 0, 0));
}

TEST_F(LayeredWindowTest, DrawStatesFollowPointerAndPress)
{
    Probe pressable({0, 0, 50, 50}, ControlFlags::HoverState | ControlFlags::PressedState);
    Probe hoverOnly({60, 0, 110, 50}, ControlFlags::HoverState);
    Probe plain({120, 0, 170, 50});
    window.setControls({&pressable, &hoverOnly, &plain});
    open();
    // Pumps the pending repaint and returns the last state drawn; a probe that was not redrawn
    // counts as Normal.
    auto stateAfter = [&](Probe& p) {
        p.states.clear();
        pump();
        return p.states.empty() ? DrawState::Normal : p.states.back();
    };

    send(WM_MOUSEMOVE, 10, 10);
    EXPECT_EQ(stateAfter(pressable), DrawState::Hover);
    send(WM_LBUTTONDOWN, 10, 10);
    // pressable has PressedState, so it stays Pressed while the button is down even with the
    // pointer at (80, 10) over hoverOnly.
    send(WM_MOUSEMOVE, 80, 10);
    EXPECT_EQ(stateAfter(pressable), DrawState::Pressed) << "pressed stays drawn pressed off the control";
    send(WM_MOUSEMOVE, 80, 10);
    EXPECT_EQ(stateAfter(hoverOnly), DrawState::Hover);
    send(WM_MOUSEMOVE, 130, 10);
    EXPECT_EQ(stateAfter(plain), DrawState::Normal) << "no HoverState, no hover";

    // Pressing a control without PressedState draws it by the pointer.
    send(WM_LBUTTONUP, 130, 10);
    // hoverOnly lacks PressedState, so while pressed it is drawn Normal with the pointer off it at
    // (199, 99) and Hover once the pointer returns.
    send(WM_LBUTTONDOWN, 70, 10);
    send(WM_MOUSEMOVE, 200 - 1, 99);
    EXPECT_EQ(stateAfter(hoverOnly), DrawState::Normal);

    send(WM_MOUSEMOVE, 70, 10);
    EXPECT_EQ(stateAfter(hoverOnly), DrawState::Hover);
    LResult result = 0;
    // Leaving the window resets the pointer to x = −1, so no control is hovered and hoverOnly is
    // redrawn Normal.
    window.handleMessage(WM_MOUSELEAVE, 0, 0, result);
    EXPECT_EQ(window.mousePosition().x, -1);
    EXPECT_EQ(stateAfter(hoverOnly), DrawState::Normal);

    // Screen coordinates of a non-client move are mapped to the client.
    window.handleMessage(WM_NCMOUSEMOVE, HTCAPTION, makePointLParam(40 + 15, 30 + 25), result);
    EXPECT_EQ(window.mousePosition().x, 15);
    EXPECT_EQ(window.mousePosition().y, 25);
}

TEST_F(LayeredWindowTest, MissingHoverImageKeepsTheNormalImage)
{
    auto probe = std::make_unique<Probe>(Rect{0, 0, 60, 30}, ControlFlags::HoverState | ControlFlags::PressedState);
    Probe* picture = probe.get();
    picture->setNormalImage(loadPngResource("res/test/button_normal.png"));
    window.setControls({picture});
    open();
    send(WM_MOUSEMOVE, 5, 5);
    pump();
    // With no hover or pressed image set, hover and press both still show the normal picture's
    // opaque blue 200.
    EXPECT_EQ(pixelAt(window.surface(), 5, 5), (Bgra{0, 0, 200, 255}));
    send(WM_LBUTTONDOWN, 5, 5);
    pump();
    EXPECT_EQ(pixelAt(window.surface(), 5, 5), (Bgra{0, 0, 200, 255}));

    picture->setHoverImage(loadPngResource("res/test/button_hover.png"));
    window.invalidate();
    pump();
    // After a hover image is added, the control, still pressed with the pointer over it and
    // without a pressed image, is drawn with the hover picture's green.
    EXPECT_EQ(pixelAt(window.surface(), 5, 5), (Bgra{0, 200, 0, 255}));
}

// Real pointer events through the backend: the hit code decides what the
// window hears of a press.
TEST_F(LayeredWindowTest, BackendTurnsPressesIntoClicksOnlyOverClientParts)
{
    auto background = makeColorBox(0xFF202020u, {0, 0, 200, 100});  // HTCAPTION
    Probe button({20, 20, 60, 60}, ControlFlags::HoverState | ControlFlags::PressedState);
    window.setControls({background.get(), &button});
    open();
    auto* qt = dynamic_cast<TinyWindow*>(window.hwnd());
    ASSERT_NE(qt, nullptr);

    // QTest points are in the native window's own coordinates: press at (30, 30) and release at
    // (35, 35) are both on the button, giving one click.
    QTest::mousePress(qt, Qt::LeftButton, {}, QPoint(30, 30));
    QTest::mouseRelease(qt, Qt::LeftButton, {}, QPoint(35, 35));
    pump();
    EXPECT_EQ(listener.clicks, std::vector<Control*>{&button});

    // A press on the background (caption) starts the system move: no click.
    listener.clicks.clear();
    QTest::mousePress(qt, Qt::LeftButton, {}, QPoint(150, 80));
    QTest::mouseRelease(qt, Qt::LeftButton, {}, QPoint(150, 80));
    pump();
    EXPECT_TRUE(listener.clicks.empty());

    // Press on the button, release over the caption part: no click, still pressed.
    QTest::mousePress(qt, Qt::RightButton, {}, QPoint(30, 30));
    QTest::mouseRelease(qt, Qt::RightButton, {}, QPoint(150, 80));
    pump();
    EXPECT_TRUE(listener.clicks.empty());
    EXPECT_EQ(window.pressed(), &button);
    button.states.clear();
    // A forced redraw confirms the button is still drawn Pressed.
    window.invalidate();
    pump();
    ASSERT_FALSE(button.states.empty());
    EXPECT_EQ(button.states.back(), DrawState::Pressed);

    // A transparent point takes no press at all.
    background->setVisible(false);
    QTest::mousePress(qt, Qt::LeftButton, {}, QPoint(150, 80));
    EXPECT_EQ(window.pressed(), &button);
    QTest::mouseRelease(qt, Qt::LeftButton, {}, QPoint(150, 80));
}

TEST_F(LayeredWindowTest, CloseAsksTheListener)
{
    open();
    // WM_CLOSE asks onClose; its true answer keeps the native window alive.
    native::sendMessage(window.hwnd(), WM_CLOSE, 0, 0);
    EXPECT_EQ(listener.closes, 1);
    EXPECT_NE(window.hwnd(), nullptr) << "the listener kept the window";
    listener.keepOnClose = false;
    // The system close command also asks onClose; returning false lets default processing destroy
    // the window, after which hwnd() is null.
    native::sendMessage(window.hwnd(), WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(listener.closes, 2);
    EXPECT_EQ(window.hwnd(), nullptr) << "default processing destroyed it";
    pump();
}

TEST_F(LayeredWindowTest, TasksFromWorkersArriveOnTheUiThreadInOrder)
{
    open();
    std::vector<int> order;
    // Tasks posted from another thread arrive as UM_TASK messages on the UI thread in posting
    // order; the listener keeps them and they run here, so order is only written on this thread.
    std::thread worker([&] {
        for (int i = 0; i < 20; ++i)
            EXPECT_TRUE(postTask(window, [&order, i] { order.push_back(i); }));
    });
    worker.join();
    pump();
    ASSERT_EQ(listener.tasks.size(), 20u);
    for (const auto& task : listener.tasks)
        (*task)();
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(order[static_cast<size_t>(i)], i);

    Listener other;
    // closed was never shown, so postTask has no window to post to, returns false and destroys the
    // task, releasing its copy of token.
    LayeredWindow closed(&other);
    auto token = std::make_shared<int>(0);
    EXPECT_FALSE(postTask(closed, [token] {}));
    EXPECT_EQ(token.use_count(), 1) << "no window: the task is dropped, not leaked";
}

TEST_F(LayeredWindowTest, SetControlsHandsOverOwnership)
{
    Probe a({0, 0, 1, 1});
    Probe b({0, 0, 1, 1});
    // setControls sets each new control's owner to the window, returns the previous list and
    // clears the owner of the controls it replaces.
    window.setControls({&a});
    EXPECT_EQ(a.owner(), &window);
    const SharedArray previous = window.setControls({&b});
    EXPECT_EQ(previous.toVector<Control*>(), std::vector<Control*>{&a});
    EXPECT_EQ(a.owner(), nullptr);
    EXPECT_EQ(b.owner(), &window);
}

TEST(AnchorTest, RectanglesForEveryAnchor)
{
    const Point p{100, 50};
    const Size s{21, 11};
    // The point is where the anchor lies on a 21 × 11 rectangle; centred axes use halves rounded
    // down, 21/2 = 10 gives left 90 and 11/2 = 5 gives top 45, and an anchor value outside the
    // nine gives an empty rectangle.
    const std::pair<Anchor, Rect> cases[] = {
        {Anchor::TopLeft, {100, 50, 121, 61}},     {Anchor::TopCenter, {90, 50, 111, 61}},
        {Anchor::TopRight, {79, 50, 100, 61}},     {Anchor::MiddleLeft, {100, 45, 121, 56}},
        {Anchor::Center, {90, 45, 111, 56}},       {Anchor::MiddleRight, {79, 45, 100, 56}},
        {Anchor::BottomLeft, {100, 39, 121, 50}},  {Anchor::BottomCenter, {90, 39, 111, 50}},
        {Anchor::BottomRight, {79, 39, 100, 50}},  {static_cast<Anchor>(9), {0, 0, 0, 0}},
    };
    for (const auto& [anchor, expected] : cases)
        EXPECT_EQ(anchoredRect(p, s, anchor), expected) << static_cast<int>(anchor);

    Control control;
    control.setRect({0, 0, 21, 11});
    // setAnchor keeps the current 21 × 11 size and moves it so its bottom-right corner is (100,
    // 50); a plain Control reports HTCAPTION until setHitCode changes it.
    control.setAnchor({100, 50}, Anchor::BottomRight);
    EXPECT_EQ(control.rect(), (Rect{79, 39, 100, 50}));
    EXPECT_EQ(control.anchorPoint().x, 100) << "a non-TopLeft anchor keeps its point";
    EXPECT_EQ(control.hitCode(), HTCAPTION);
    control.setHitCode(HTTRANSPARENT);
    EXPECT_EQ(control.hitCode(), HTTRANSPARENT);
}

}  // namespace
}  // namespace vexil
