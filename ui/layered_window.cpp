/*
 * A borderless layered window that draws its controls onto one pixel surface and forwards input to
 * them and to a WindowListener. Mouse messages update the pointer position and the pressed
 * control. Each change calls invalidate(), which posts at most one UM_REPAINT at a time. repaint()
 * clears the surface, draws each visible control in list order with its hover or pressed state,
 * and presents the result. Later controls therefore lie on top, and hit testing scans the list
 * from the end. postTask and takePostedTask carry a heap UiTask through a UM_TASK message.
 */
#include "ui/layered_window.h"

namespace vexil {

bool postTask(Window& window, UiTask task)
{
    auto posted = std::make_unique<UiTask>(std::move(task));
    if (!window.postUserMessage(UM_TASK, reinterpret_cast<LParam>(posted.get())))
        return false;
    // Ownership moves to the message only after the post succeeds; on failure the unique_ptr still
    // destroys the task here.
    posted.release();  // the UM_TASK message owns it now
    return true;
}

std::unique_ptr<UiTask> takePostedTask(LParam lParam)
{
    // The receiver takes the task back; each UM_TASK lParam must be taken exactly once, or it is
    // leaked or deleted twice.
    return std::unique_ptr<UiTask>(reinterpret_cast<UiTask*>(lParam));
}

void WindowListener::onTimer(LayeredWindow&, uintptr_t) {}

bool WindowListener::onUserMessage(LayeredWindow&, uint32_t, WParam, LParam)
{
    return false;
}

bool WindowListener::onClose(LayeredWindow&)
{
    return false;
}

LayeredWindow::LayeredWindow(WindowListener* listener) : listener_(listener)
{
    setFlags(WindowFlags::Borderless | WindowFlags::TaskbarButton | WindowFlags::Layered);
}

LayeredWindow::~LayeredWindow()
{
    // Controls can outlive the window, so their back pointers are cleared.
    for (Control* control : controls_.toVector<Control*>())
        control->owner_ = nullptr;
}

SharedArray LayeredWindow::setControls(const SharedArray& controls)
{
    SharedArray previous = controls_;
    // Old owners are cleared before new ones are set, so a control in both lists ends up owned by
    // this window.
    for (Control* control : previous.toVector<Control*>())
        control->owner_ = nullptr;
    controls_ = controls;
    for (Control* control : controls_.toVector<Control*>())
        control->owner_ = this;
    invalidate();
    // The old list is returned so the caller decides what becomes of those controls.
    return previous;
}

SharedArray LayeredWindow::setControls(const std::vector<Control*>& controls)
{
    return setControls(SharedArray::fromVector(controls));
}

void LayeredWindow::invalidate()
{
    // Many invalidations before the next repaint produce a single UM_REPAINT.
    if (repaintPending_)
        return;
    // Without a window nothing can be posted; staying pending then would
    // block every later repaint, so the flag records only a posted request.
    repaintPending_ = postUserMessage(UM_REPAINT, 0);
}

Control* LayeredWindow::controlAt(int32_t x, int32_t y) const
{
    const auto list = controls_.toVector<Control*>();
    // Scanned back to front because repaint draws in list order, so the topmost control wins;
    // disabled controls such as labels let the one below answer.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        Control* control = *it;
        if (control->isEnabled() && control->isVisible() && control->rect().contains(x, y))
            return control;
    }
    return nullptr;
}

bool LayeredWindow::handleMessage(uint32_t message, WParam wParam, LParam lParam, LResult& result)
{
    // Colour requests from child edit fields go to the controls in order until one handles them.
    if (message == WM_CTLCOLOREDIT || message == WM_CTLCOLORSTATIC) {
        for (Control* control : controls_.toVector<Control*>()) {
            if (control->onWindowMessage(message, wParam, lParam, result))
                return true;
        }
        return false;
    }
    return Window::handleMessage(message, wParam, lParam, result);
}

void LayeredWindow::storePoint(LParam clientPoint)
{
    mouseX_ = unsignedLow(clientPoint);
    mouseY_ = unsignedHigh(clientPoint);
}

bool LayeredWindow::onMouse(uint32_t message, WParam, LParam lParam, LResult&)
{
    switch (message) {
    case WM_MOUSEMOVE:
        storePoint(lParam);
        invalidate();
        return true;
    case WM_NCMOUSEMOVE: {
        // Over controls that report HTCAPTION the pointer arrives as a non-client message in
        // screen coordinates, so it is converted to client coordinates.
        const Point client = screenToClient({signedLow(lParam), signedHigh(lParam)});
        mouseX_ = client.x;
        mouseY_ = client.y;
        invalidate();
        return true;
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
        storePoint(lParam);
        pressed_ = controlAt(mouseX_, mouseY_);
        invalidate();
        return true;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP: {
        // The click goes to the control pressed at button-down, not to the one under the pointer
        // now; the listener hears it even when that is null.
        Control* clicked = pressed_;
        if (clicked)
            clicked->onClick();
        listener_->onClick(*this, clicked);
        pressed_ = nullptr;
        storePoint(lParam);
        invalidate();
        return true;
    }
    case WM_MOUSELEAVE:
    case WM_NCMOUSELEAVE:
        // -1 marks the pointer as outside, which stateOf reads as no hover.
        mouseX_ = -1;
        mouseY_ = -1;
        invalidate();
        return true;
    case WM_CANCELMODE:
    case WM_CAPTURECHANGED:
        invalidate();
        return true;
    default:
        return false;
    }
}

bool LayeredWindow::onPosition(uint32_t message, WParam wParam, LParam lParam, LResult& result)
{
    Window::onPosition(message, wParam, lParam, result);
    if (message == WM_SIZE) {
        rebuildSurface();
    } else if (message == WM_WINDOWPOSCHANGED) {
        const auto* pos = reinterpret_cast<const WindowPos*>(lParam);
        // Only a move that changes size needs a new surface; a plain move keeps it.
        if (pos && !(pos->flags & SWP_NOSIZE))
            rebuildSurface();
    }
    // Controls such as edit boxes see position changes to follow the window; the first to handle
    // one ends the loop.
    for (Control* control : controls_.toVector<Control*>()) {
        if (control->onWindowMessage(message, wParam, lParam, result))
            return true;
    }
    return false;
}

void LayeredWindow::rebuildSurface()
{
    const Size s = size();
    // A 0 × 0 size gives a surface without pixels, and repaint then draws nothing.
    surface_ = Image::allocate(s.width, s.height);
    invalidate();
}

bool LayeredWindow::onCloseMessage(uint32_t, WParam, LParam, LResult& result)
{
    result = 0;
    return listener_->onClose(*this);
}

bool LayeredWindow::onHitTest(uint32_t, WParam, LParam lParam, LResult& result)
{
    const Point client = screenToClient({signedLow(lParam), signedHigh(lParam)});
    const Control* control = controlAt(client.x, client.y);
    // Areas without a control are transparent to the mouse and pass it to whatever lies below.
    result = control ? control->hitCode() : HTTRANSPARENT;
    return true;
}

bool LayeredWindow::onTimer(uint32_t, WParam wParam, LParam, LResult&)
{
    listener_->onTimer(*this, wParam);
    return true;
}

bool LayeredWindow::onUserMessage(uint32_t n, WParam wParam, LParam lParam, LResult&)
{
    if (n == UM_REPAINT)
        repaint();
    // The listener also sees UM_REPAINT after the repaint.
    return listener_->onUserMessage(*this, n, wParam, lParam);
}

DrawState LayeredWindow::stateOf(const Control* control) const
{
    const uint32_t flags = control->flags();
    if (!(flags & ControlFlags::Enabled))
        return DrawState::Normal;
    // Pressed outranks hover, and each needs its own flag on the control.
    if (control == pressed_ && (flags & ControlFlags::PressedState))
        return DrawState::Pressed;
    if (mouseX_ >= 0 && (flags & ControlFlags::HoverState) && control->rect().contains(mouseX_, mouseY_))
        return DrawState::Hover;
    return DrawState::Normal;
}

void LayeredWindow::repaint()
{
    // Cleared first, so an invalidate() during drawing posts a fresh request instead of being
    // lost.
    repaintPending_ = false;
    if (!surface_.hasPixels())
        return;
    // Controls blend onto the surface, so without clearing, the previous frame would show through.
    surface_.clear();
    Canvas canvas(surface_);
    for (Control* control : controls_.toVector<Control*>()) {
        if (control->isVisible())
            control->draw(canvas, stateOf(control));
    }
    native::presentSurface(hwnd(), surface_.pixels(), surface_.width(), surface_.height());
}

}  // namespace vexil
