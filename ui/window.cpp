/*
 * Implements the toolkit window on top of the native:: platform calls, keeping handle, stored
 * rect, flags, minimum track size, resize border and caption rectangles in a NativeWindow record.
 * Creation is lazy: show, hide, minimize and setTitle create the platform window first, while
 * flags and rect set earlier are only stored and applied when attach binds the handle.
 * handleMessage routes each message to one virtual handler; most base handlers return false so
 * default processing runs, position messages keep the stored rect in step, and borderless windows
 * get their own frame size, painting and hit testing.
 */
#include "ui/window.h"

namespace vexil {

// The platform window goes with its record; the handle is cleared afterwards.
NativeWindow::~NativeWindow()
{
    if (hwnd)
        native::destroyWindow(hwnd);
    hwnd = nullptr;
}

// The Window owns the record and deletes it in its destructor; the record keeps a pointer back to
// this Window.
Window::Window() : native_(new NativeWindow(this)) {}

Window::~Window()
{
    // Destroyed here, in the base destructor: the messages sent while the
    // platform window goes away reach only the base handlers.
    delete native_;
}

void Window::create()
{
    // A second call does nothing; a failed creation leaves hwnd null, so a later call tries again.
    if (native_->hwnd)
        return;
    WindowHandle handle = native::createWindow(native_->rect);
    if (handle)
        attach(handle);
}

void Window::createMessageOnly()
{
    if (native_->hwnd)
        return;
    if (WindowHandle handle = native::createMessageWindow())
        attach(handle);
}

void Window::attach(WindowHandle handle)
{
    native_->hwnd = handle;
    // The handle is bound before the flags are applied below.
    native::attach(handle, native_);
    // Apply the stored flags as if every bit had changed.
    const uint32_t stored = native_->flags;
    // With old set to ~stored every bit differs: stored 0b0101 gives old ...1010, so applyFlags
    // sets each stored flag and clears every other.
    native_->flags = ~stored;
    setFlags(stored);
    // The stored rect is replaced by the one the platform reports, so later setRect calls compare
    // against it.
    const Rect actual = native::windowRect(handle);
    native_->rect = actual;
}

void Window::show()
{
    create();
    native::setVisible(native_->hwnd, true);
}

void Window::hide()
{
    create();
    // Hidden is cleared again only by a WM_WINDOWPOSCHANGED carrying SWP_SHOWWINDOW.
    native_->flags |= WindowFlags::Hidden;
    native::setVisible(native_->hwnd, false);
}

void Window::minimize()
{
    create();
    native::showMinimized(native_->hwnd);
    // A window without a taskbar button is hidden as well as minimised.
    if (!(native_->flags & WindowFlags::TaskbarButton))
        hide();
}

void Window::setTitle(const QString& title)
{
    create();
    native::setTitle(native_->hwnd, title);
}

void Window::setFlags(uint32_t flags)
{
    // Before creation the flags are only stored; attach applies them.
    if (!native_->hwnd) {
        native_->flags = flags;
        return;
    }
    // Child and owned windows keep the styles they were made with.
    if (native::parentOf(native_->hwnd))
        return;
    // The old flags are kept so applyFlags can work out which bits changed.
    const uint32_t old = native_->flags;
    native_->flags = flags;
    native::applyFlags(native_->hwnd, old, flags);
}

void Window::setRect(const Rect& rect)
{
    // An unchanged rect causes no move; before creation the rect is only stored and used by
    // create.
    if (rect == native_->rect)
        return;
    native_->rect = rect;
    if (native_->hwnd)
        native::moveWindow(native_->hwnd, rect);
}

void Window::setSize(int32_t width, int32_t height)
{
    const Rect& r = native_->rect;
    // The top-left corner stays: rect {10,20,110,70} with setSize(200,100) becomes
    // {10,20,210,120}.
    setRect({r.left, r.top, r.left + width, r.top + height});
}

Rect centeredRect(const Rect& area, Size outerSize, Size clientSize)
{
    // The outer size centres the window and the client size gives the extent: area 1920x1080,
    // outer 820x620, client 800x600 give {550,230,1350,830}.
    const int32_t x = (area.width() - outerSize.width) / 2;
    const int32_t y = (area.height() - outerSize.height) / 2;
    return {x, y, x + clientSize.width, y + clientSize.height};
}

void Window::center()
{
    if (!native_->hwnd)
        return;
    const Rect frame = native::frameRect(native_->hwnd);
    const WindowHandle parent = native::parentOf(native_->hwnd);
    Rect area;
    // A child is centred in its parent's client area, a top-level window in its work area.
    if (parent) {
        const Size s = native::clientSize(parent);
        area = {0, 0, s.width, s.height};
    } else {
        area = native::workArea(native_->hwnd);
    }
    setRect(centeredRect(area, {frame.width(), frame.height()}, size()));
}

bool Window::postUserMessage(uint32_t n, LParam lParam)
{
    // The number is offset by WM_USER and handleMessage subtracts it again, so onUserMessage
    // receives n; wParam is always 0.
    return native::postMessage(native_->hwnd, WM_USER + n, 0, lParam);
}

Point Window::screenToClient(Point screen) const
{
    if (native_->hwnd)
        return native::screenToClient(native_->hwnd, screen);
    // Before creation the stored rect stands in: screen (110,60) with left 100 and top 50 gives
    // (10,10).
    return {screen.x - native_->rect.left, screen.y - native_->rect.top};
}

bool Window::handleMessage(uint32_t message, WParam wParam, LParam lParam, LResult& result)
{
    // Every message at or above WM_USER goes to onUserMessage before the switch is tried.
    if (message >= WM_USER)
        return onUserMessage(message - WM_USER, wParam, lParam, result);
    switch (message) {
    case WM_SYSCOMMAND:
        return onSysCommand(message, wParam, lParam, result);
    case WM_COMMAND:
        return onCommand(message, wParam, lParam, result);
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MOUSEWHEEL:
    case WM_NCMOUSEMOVE:
    case WM_CANCELMODE:
    case WM_CAPTURECHANGED:
    case WM_NCMOUSELEAVE:
    case WM_MOUSELEAVE:
        return onMouse(message, wParam, lParam, result);
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
    case WM_SYSCHAR:
        return onKey(message, wParam, lParam, result);
    case WM_PAINT:
    case WM_ERASEBKGND:
    case WM_NCPAINT:
    case WM_NCUAHDRAWCAPTION:
    case WM_NCUAHDRAWFRAME:
        return onPaint(message, wParam, lParam, result);
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        return onFocus(message, wParam, lParam, result);
    case WM_MOVE:
    case WM_SIZE:
    case WM_WINDOWPOSCHANGING:
    case WM_WINDOWPOSCHANGED:
    case WM_MOVING:
    case WM_DPICHANGED:
        return onPosition(message, wParam, lParam, result);
    case WM_CLOSE:
        return onCloseMessage(message, wParam, lParam, result);
    case WM_DESTROY:
        return onDestroy(message, wParam, lParam, result);
    case WM_NCHITTEST:
        return onHitTest(message, wParam, lParam, result);
    case WM_COPYDATA:
        return onCopyData(message, wParam, lParam, result);
    case WM_GETMINMAXINFO:
        return onGetMinMaxInfo(message, wParam, lParam, result);
    case WM_TIMER:
        return onTimer(message, wParam, lParam, result);
    case WM_NCCALCSIZE:
        return onNcCalcSize(wParam, lParam, result);
    case WM_NCACTIVATE:
        // Without composition the system would draw an activation frame.
        if (native::compositionEnabled())
            return false;
        result = 1;
        return true;
    default:
        return false;
    }
}

bool Window::onNcCalcSize(WParam wParam, LParam lParam, LResult& result)
{
    // Only borderless windows take this message, and only when wParam is nonzero.
    if (!(native_->flags & WindowFlags::Borderless) || wParam == 0)
        return false;
    auto* params = reinterpret_cast<NcCalcSizeParams*>(lParam);
    if (params && params->maximized) {
        // A maximised borderless window fills the work area, not the monitor.
        const Rect work = native::workAreaNear(params->rgrc[0]);
        params->rgrc[0] = work;
        params->rgrc[1] = work;
    }
    // A window that is not maximised gets its proposed rectangles back unchanged.
    result = 1;
    return true;
}

// The base handlers leave their messages to default processing unless a subclass overrides them.
bool Window::onSysCommand(uint32_t, WParam, LParam, LResult&) { return false; }
bool Window::onCommand(uint32_t, WParam, LParam, LResult&) { return false; }
bool Window::onMouse(uint32_t, WParam, LParam, LResult&) { return false; }
bool Window::onKey(uint32_t, WParam, LParam, LResult&) { return false; }
bool Window::onFocus(uint32_t, WParam, LParam, LResult&) { return false; }
bool Window::onCloseMessage(uint32_t, WParam, LParam, LResult&) { return false; }
bool Window::onDestroy(uint32_t, WParam, LParam, LResult&) { return false; }
bool Window::onCopyData(uint32_t, WParam, LParam, LResult&) { return false; }
bool Window::onTimer(uint32_t, WParam, LParam, LResult&) { return false; }
bool Window::onUserMessage(uint32_t, WParam, LParam, LResult&) { return false; }

bool Window::onPaint(uint32_t message, WParam, LParam, LResult& result)
{
    const bool borderless = native_->flags & WindowFlags::Borderless;
    switch (message) {
    case WM_NCPAINT:
        if (borderless && !native::compositionEnabled()) {
            result = 0;
            return true;
        }
        return false;
    case WM_NCUAHDRAWCAPTION:
    case WM_NCUAHDRAWFRAME:
        // Borderless windows swallow these two messages without setting result.
        return borderless;
    default:
        return false;
    }
}

void Window::storeRect(const Rect& rect)
{
    // The record is written only when the rect really differs.
    if (rect != native_->rect)
        native_->rect = rect;
}

bool Window::onPosition(uint32_t message, WParam, LParam lParam, LResult&)
{
    const Rect& r = native_->rect;
    switch (message) {
    case WM_MOVE: {
        // WM_MOVE packs signed x and y into the halves of lParam; width and height are kept.
        const int32_t x = signedLow(lParam);
        const int32_t y = signedHigh(lParam);
        storeRect({x, y, x + r.width(), y + r.height()});
        break;
    }
    case WM_SIZE:
        // WM_SIZE keeps the top-left corner and takes unsigned width and height.
        storeRect({r.left, r.top, r.left + unsignedLow(lParam), r.top + unsignedHigh(lParam)});
        break;
    case WM_WINDOWPOSCHANGED: {
        const auto* pos = reinterpret_cast<const WindowPos*>(lParam);
        if (!pos)
            break;
        // The client size is asked of the platform when a handle exists; otherwise the message's
        // cx and cy are used.
        const Size client = native_->hwnd ? native::clientSize(native_->hwnd) : Size{pos->cx, pos->cy};
        storeRect({pos->x, pos->y, pos->x + client.width, pos->y + client.height});
        if (pos->flags & SWP_SHOWWINDOW)
            native_->flags &= ~WindowFlags::Hidden;
        break;
    }
    default:
        break;
    }
    // The stored rect is updated but the message is always left to default processing.
    return false;
}

LResult borderlessHitCode(Point p, Size size, int32_t b, uint32_t flags, const std::vector<Rect>& captionRects)
{
    static const LResult grid[3][3] = {
        {HTTOPLEFT, HTTOP, HTTOPRIGHT},
        {HTLEFT, HTCLIENT, HTRIGHT},
        {HTBOTTOMLEFT, HTBOTTOM, HTBOTTOMRIGHT},
    };
    // With border 8 and width 800, x = 3 gives column 0, x = 795 gives column 2 and x = 400 column
    // 1; rows work the same way on height.
    const int column = p.x < b ? 0 : (p.x >= size.width - b ? 2 : 1);
    const int row = p.y < b ? 0 : (p.y >= size.height - b ? 2 : 1);
    const LResult code = grid[row][column];
    if (code != HTCLIENT) {
        const uint32_t boxes = WindowFlags::MinimizeBox | WindowFlags::MaximizeBox;
        // Edges and corners resize only when both the minimise and maximise box flags are set;
        // otherwise they report HTBORDER.
        return (flags & boxes) == boxes ? code : HTBORDER;
    }
    // Caption rectangles are checked only in the interior, and the first one containing the point
    // wins.
    for (const Rect& caption : captionRects) {
        if (caption.contains(p.x, p.y))
            return HTCAPTION;
    }
    return HTCLIENT;
}

bool Window::onHitTest(uint32_t, WParam, LParam lParam, LResult& result)
{
    // Windows that are not borderless always answer HTCLIENT and still count as handled.
    result = HTCLIENT;
    if (native_->flags & WindowFlags::Borderless) {
        const Point client = screenToClient({signedLow(lParam), signedHigh(lParam)});
        result = borderlessHitCode(client, size(), native_->resizeBorder, native_->flags, native_->captionRects);
    }
    return true;
}

bool Window::onGetMinMaxInfo(uint32_t, WParam, LParam lParam, LResult& result)
{
    auto* info = reinterpret_cast<MinMaxInfo*>(lParam);
    result = 0;
    // A null info pointer is still reported as handled, with result 0.
    if (!info)
        return true;
    info->minTrackSize = {native_->minTrackWidth, native_->minTrackHeight};
    const Rect monitor = native::monitorArea(native_->hwnd);
    const Rect work = native::workArea(native_->hwnd);
    // The maximised position is relative to the monitor: monitor {0,0,1920,1080} and work area
    // {0,0,1920,1040} give position (0,0) and size 1920x1040.
    info->maxPosition = {work.left - monitor.left, work.top - monitor.top};
    info->maxSize = {work.width(), work.height()};
    return true;
}

}  // namespace vexil
