#pragma once

#include "ui/native_window.h"
#include "ui/window_messages.h"

#include <cstdint>
#include <vector>

namespace vexil {

// Handles the messages of one platform window. A Window exists before its
// platform window: flags, rectangle and caption areas may be set first and
// are applied by create(). Every message is routed to one of the virtual
// handlers below; what no handler takes gets the platform's default
// processing. Owns its NativeWindow (and through it the platform window).
// UI thread only, except postUserMessage.
class Window {
public:
    Window();
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Routes one message to its handler; true when handled, with result set.
    virtual bool handleMessage(uint32_t message, WParam wParam, LParam lParam, LResult& result);

    // Creates the hidden platform window when there is none.
    void create();
    // Creates a message-only platform window when there is none: messages
    // posted to it reach the handler, and nothing is ever shown. For a run
    // that has no window to show (it works without a GUI application).
    void createMessageOnly();
    // Takes over an existing platform window (the edit popup).
    void attach(WindowHandle handle);
    void show();
    void hide();
    // Iconifies the window; one without a task-bar entry is hidden as well,
    // since nothing would bring it back.
    void minimize();
    void setTitle(const QString& title);
    void setFlags(uint32_t flags);
    uint32_t flags() const { return native_->flags; }
    Rect rect() const { return native_->rect; }
    Size size() const { return {native_->rect.width(), native_->rect.height()}; }
    // Moves the window so that its client area takes the given rectangle.
    void setRect(const Rect& rect);
    void setSize(int32_t width, int32_t height);
    // Centres the window on its parent's client area or on the work area.
    void center();
    // Posts WM_USER + n with wParam 0; safe from any thread. False when there
    // is no window to post to.
    bool postUserMessage(uint32_t n, LParam lParam);
    WindowHandle hwnd() const { return native_->hwnd; }
    NativeWindow& nativeWindow() { return *native_; }

protected:
    virtual bool onSysCommand(uint32_t message, WParam wParam, LParam lParam, LResult& result);
    virtual bool onCommand(uint32_t message, WParam wParam, LParam lParam, LResult& result);
    virtual bool onMouse(uint32_t message, WParam wParam, LParam lParam, LResult& result);
    virtual bool onKey(uint32_t message, WParam wParam, LParam lParam, LResult& result);
    virtual bool onPaint(uint32_t message, WParam wParam, LParam lParam, LResult& result);
    virtual bool onFocus(uint32_t message, WParam wParam, LParam lParam, LResult& result);
    virtual bool onPosition(uint32_t message, WParam wParam, LParam lParam, LResult& result);
    virtual bool onCloseMessage(uint32_t message, WParam wParam, LParam lParam, LResult& result);
    virtual bool onDestroy(uint32_t message, WParam wParam, LParam lParam, LResult& result);
    virtual bool onHitTest(uint32_t message, WParam wParam, LParam lParam, LResult& result);
    virtual bool onCopyData(uint32_t message, WParam wParam, LParam lParam, LResult& result);
    virtual bool onGetMinMaxInfo(uint32_t message, WParam wParam, LParam lParam, LResult& result);
    virtual bool onTimer(uint32_t message, WParam wParam, LParam lParam, LResult& result);
    // n = message - WM_USER.
    virtual bool onUserMessage(uint32_t n, WParam wParam, LParam lParam, LResult& result);

    Point screenToClient(Point screen) const;

private:
    bool onNcCalcSize(WParam wParam, LParam lParam, LResult& result);
    void storeRect(const Rect& rect);

    NativeWindow* native_;
};

// The base hit-test grid of a borderless window: the code for a client point
// given the window's size, resize band, flags and caption areas.
LResult borderlessHitCode(Point client, Size size, int32_t resizeBorder, uint32_t flags,
                          const std::vector<Rect>& captionRects);

// Where center() puts a window: the area's size halved against the window's
// outer size, not offset by the area's left/top.
Rect centeredRect(const Rect& area, Size outerSize, Size clientSize);

}  // namespace vexil
