#pragma once

#include "ui/control.h"
#include "ui/image.h"
#include "ui/shared_array.h"
#include "ui/window.h"

#include <functional>
#include <memory>
#include <vector>

namespace vexil {

class LayeredWindow;

// User messages (WM_USER + n) of the toolkit and the application.
constexpr uint32_t UM_REPAINT = 0;          // posted by invalidate
constexpr uint32_t UM_TASK = 1;             // lParam: a heap UiTask, from any thread
constexpr uint32_t UM_FOLDER_SELECTED = 2;  // wParam 1 chosen / 0 not; lParam: SharedArray* path, valid during the call

// Work handed to the UI thread: a plain callable. The poster gives the task up
// with postTask; the UI thread takes it back with takePostedTask and runs it.
using UiTask = std::function<void()>;

// Posts one UM_TASK carrying the task; safe from any thread. When the window
// does not exist the task is destroyed unrun and the answer is false.
bool postTask(Window& window, UiTask task);
// The task a UM_TASK message carries; the caller owns it from now on.
std::unique_ptr<UiTask> takePostedTask(LParam lParam);

// The events of a LayeredWindow, implemented by the application object.
class WindowListener {
public:
    virtual ~WindowListener() = default;
    // A button was released; `pressed` is the control pressed before, or null.
    virtual void onClick(LayeredWindow& window, Control* pressed) = 0;
    virtual void onTimer(LayeredWindow& window, uintptr_t timerId);
    // Every user message, after the window's own handling of UM_REPAINT.
    virtual bool onUserMessage(LayeredWindow& window, uint32_t n, WParam wParam, LParam lParam);
    // A close request; true keeps the window.
    virtual bool onClose(LayeredWindow& window);
};

// A borderless top-level window with per-pixel alpha whose content is a list
// of drawn controls, composited onto a premultiplied surface and presented
// whole. Turns the pointer into hover and pressed states and clicks, lets the
// user drag the window by any control whose hit code is HTCAPTION, and lets
// points without an enabled, visible control through (HTTRANSPARENT).
// Neither the listener nor the controls are owned. UI thread only, except
// postUserMessage.
class LayeredWindow : public Window {
public:
    explicit LayeredWindow(WindowListener* listener);
    ~LayeredWindow() override;

    // Takes the new list (drawing order, last on top) and returns the old one.
    SharedArray setControls(const SharedArray& controls);
    SharedArray setControls(const std::vector<Control*>& controls);
    std::vector<Control*> controls() const { return controls_.toVector<Control*>(); }
    // Requests one repaint; any number of calls before it runs give one.
    void invalidate();

    Control* controlAt(int32_t x, int32_t y) const;
    Control* pressed() const { return pressed_; }
    Point mousePosition() const { return {mouseX_, mouseY_}; }
    const Image& surface() const { return surface_; }
    bool repaintPending() const { return repaintPending_; }

    bool handleMessage(uint32_t message, WParam wParam, LParam lParam, LResult& result) override;

protected:
    bool onMouse(uint32_t message, WParam wParam, LParam lParam, LResult& result) override;
    bool onPosition(uint32_t message, WParam wParam, LParam lParam, LResult& result) override;
    bool onCloseMessage(uint32_t message, WParam wParam, LParam lParam, LResult& result) override;
    bool onHitTest(uint32_t message, WParam wParam, LParam lParam, LResult& result) override;
    bool onTimer(uint32_t message, WParam wParam, LParam lParam, LResult& result) override;
    bool onUserMessage(uint32_t n, WParam wParam, LParam lParam, LResult& result) override;

private:
    void rebuildSurface();
    void repaint();
    DrawState stateOf(const Control* control) const;
    void storePoint(LParam clientPoint);

    bool repaintPending_ = false;
    WindowListener* listener_;
    SharedArray controls_;
    Control* pressed_ = nullptr;
    int32_t mouseX_ = -1;
    int32_t mouseY_ = -1;
    Image surface_;
};

}  // namespace vexil
