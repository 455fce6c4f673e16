// The window backend on Qt Gui. A toolkit window is a QWindow whose Qt events
// are translated into the toolkit's messages: mouse, keys, expose (WM_PAINT),
// geometry (WM_WINDOWPOSCHANGED, WM_MOVE, WM_SIZE), close (WM_CLOSE), focus and
// posted messages. Each button press first asks the window's hit test: a
// caption starts the window manager's move, a border its resize, a transparent
// point drops the press, and client points become client mouse messages.
// Layered windows present their surface through a QBackingStore with an
// alpha channel; per-pixel alpha shows when a compositing manager runs.
#include "ui/native_window_qt.h"

#include "res/resource.h"
#include "ui/window.h"

#include <QApplication>
#include <QBackingStore>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWheelEvent>

#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>
#include <unordered_set>

namespace vexil {

namespace {

// Every live handle; postMessage may run on any thread, so the set is locked.
std::mutex& registryMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::unordered_set<NativeHandle*>& registry()
{
    static std::unordered_set<NativeHandle*> handles;
    return handles;
}

// Answers false for null and for handles already erased by destroy or the destructor. The lock
// covers only the lookup, so the answer can change once it is released.
bool isLive(NativeHandle* handle)
{
    if (!handle)
        return false;
    std::lock_guard<std::mutex> lock(registryMutex());
    return registry().count(handle) > 0;
}

Rect toRect(const QRect& r)
{
    // Turns position and size into edges: QRect(10, 20, 100, 50) becomes {10, 20, 110, 70}.
    // toQRect reverses this through Rect's width and height.
    return {r.x(), r.y(), r.x() + r.width(), r.y() + r.height()};
}

QRect toQRect(const Rect& r)
{
    return QRect(r.left, r.top, r.width(), r.height());
}

QScreen* screenNear(const QPoint& point)
{
    // A point off every monitor falls back to the primary screen.
    QScreen* screen = QGuiApplication::screenAt(point);
    return screen ? screen : QGuiApplication::primaryScreen();
}

QScreen* screenOf(NativeHandle* handle)
{
    // For a live handle, the screen Qt assigned to its window comes first, then the screen under
    // its client centre. A null or dead handle gets the primary screen.
    if (isLive(handle)) {
        if (QWindow* window = handle->qwindow()) {
            if (window->screen())
                return window->screen();
        }
        return screenNear(handle->clientGeometry().center());
    }
    return QGuiApplication::primaryScreen();
}

LParam pointLParam(const QPoint& p)
{
    return makePointLParam(p.x(), p.y());
}

WParam mouseKeys(Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers)
{
    // Left button with Shift gives MK_LBUTTON | MK_SHIFT. Alt and other buttons are not reported.
    WParam keys = 0;
    if (buttons & Qt::LeftButton)
        keys |= MK_LBUTTON;
    if (buttons & Qt::RightButton)
        keys |= MK_RBUTTON;
    if (buttons & Qt::MiddleButton)
        keys |= MK_MBUTTON;
    if (modifiers & Qt::ShiftModifier)
        keys |= MK_SHIFT;
    if (modifiers & Qt::ControlModifier)
        keys |= MK_CONTROL;
    return keys;
}

uint32_t buttonMessage(Qt::MouseButton button, bool down)
{
    // Other buttons give 0, and callers then route nothing.
    switch (button) {
    case Qt::LeftButton: return down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
    case Qt::RightButton: return down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
    case Qt::MiddleButton: return down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
    default: return 0;
    }
}

WParam virtualKey(int key)
{
    // Qt's codes for A–Z and 0–9 equal their ASCII codes, which the virtual key codes use too, so
    // they pass through. F keys are offset, so Key_F5 gives VK_F1 + 4. Unmapped keys give 0 but
    // are still routed.
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9))
        return static_cast<WParam>(key);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return VK_F1 + static_cast<WParam>(key - Qt::Key_F1);
    switch (key) {
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Tab: return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CONTROL;
    case Qt::Key_Alt: return VK_MENU;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Delete: return VK_DELETE;
    default: return 0;
    }
}

// Key down/up as the toolkit sees it; true when the handler or the default
// processing took it.
bool routeKey(NativeHandle& handle, QKeyEvent* event)
{
    const bool alt = event->modifiers() & Qt::AltModifier;
    const bool down = event->type() == QEvent::KeyPress;
    // Any Alt modifier turns the messages into their WM_SYS forms and sets the Alt flag in lParam.
    const uint32_t message = alt ? (down ? WM_SYSKEYDOWN : WM_SYSKEYUP) : (down ? WM_KEYDOWN : WM_KEYUP);
    const WParam key = virtualKey(event->key());
    const LParam flags = alt ? KF_ALTDOWN_LPARAM : 0;
    LResult result = 0;
    // The handler sees the key first. Only an unhandled Alt+F4 press becomes SC_CLOSE, which
    // default processing turns into WM_CLOSE.
    if (handle.route(message, key, flags, result))
        return true;
    if (down && alt && key == VK_F4) {
        handle.send(WM_SYSCOMMAND, SC_CLOSE, 0);
        return true;
    }
    return false;
}

QColor fromColorRef(uint32_t colorRef)
{
    // The colour ref holds red in its low byte, then green, then blue: 0x00336699 gives red 0x99,
    // green 0x66, blue 0x33.
    return QColor(colorRef & 0xFF, (colorRef >> 8) & 0xFF, (colorRef >> 16) & 0xFF);
}

QFont toolkitFont()
{
    // Uses the system's general font family at 10 points, or sans-serif when the system reports no
    // family.
    const QString family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    QFont font(family.isEmpty() ? QStringLiteral("sans-serif") : family);
    font.setPointSizeF(10.0);
    return font;
}

// The program's icon (the stored res/vexil.png), or the desktop's generic
// program icon when it is missing; made once.
const QIcon& windowIcon()
{
    // The static initialiser runs the lambda once. The resource size is narrowed to int for
    // loadFromData.
    static const QIcon icon = [] {
        const ResourceData data = loadFileResource(QStringLiteral("res/vexil.png"));
        QImage image;
        if (data.found() && image.loadFromData(data.data, static_cast<int>(data.size)))
            return QIcon(QPixmap::fromImage(image));
        return QIcon::fromTheme(QStringLiteral("application-x-executable"));
    }();
    return icon;
}

}  // namespace

// --- MessageEvent --------------------------------------------------------

MessageEvent::MessageEvent(uint32_t m, WParam w, LParam l) : QEvent(eventType()), message(m), wParam(w), lParam(l) {}

QEvent::Type MessageEvent::eventType()
{
    // Registered once on first call and shared by every MessageEvent, so deliverPosted can tell
    // them from Qt's own events.
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// --- NativeHandle --------------------------------------------------------

NativeHandle::NativeHandle()
{
    // Registration makes the handle visible to isLive and postMessage from construction on.
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().insert(this);
}

NativeHandle::~NativeHandle()
{
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        registry().erase(this);
    }
    // Freed by someone else (application shutdown): the Window forgets us.
    if (binding)
        binding->hwnd = nullptr;
}

bool NativeHandle::route(uint32_t message, WParam wParam, LParam lParam, LResult& result)
{
    // The result starts at 0. Without a binding or owner nothing is handled. dispatchDepth_ counts
    // nested dispatches so destroy defers deletion while one is running.
    result = 0;
    if (!binding || !binding->owner)
        return false;
    ++dispatchDepth_;
    const bool handled = binding->owner->handleMessage(message, wParam, lParam, result);
    --dispatchDepth_;
    return handled;
}

LResult NativeHandle::send(uint32_t message, WParam wParam, LParam lParam)
{
    LResult result = 0;
    // Default processing is skipped when the owner handled the message, or when its handler
    // destroyed the window.
    if (route(message, wParam, lParam, result) || destroyed_)
        return result;
    ++dispatchDepth_;
    defaultProcessing(message, wParam, lParam, result);
    --dispatchDepth_;
    return result;
}

bool NativeHandle::defaultProcessing(uint32_t message, WParam wParam, LParam, LResult& result)
{
    // WM_CLOSE destroys the window. SC_CLOSE is resent as WM_CLOSE through send, so the owner can
    // still keep the window. An unanswered hit test counts as client area.
    switch (message) {
    case WM_CLOSE:
        destroy();
        return true;
    case WM_SYSCOMMAND:
        if (wParam == SC_CLOSE) {
            send(WM_CLOSE, 0, 0);
            return true;
        }
        return false;
    case WM_NCHITTEST:
        result = HTCLIENT;
        return true;
    default:
        return false;
    }
}

bool NativeHandle::deliverPosted(QEvent* event)
{
    // Every MessageEvent counts as consumed, even one arriving after destroy, which is dropped
    // unsent, so Qt never sees the custom type.
    if (event->type() != MessageEvent::eventType())
        return false;
    auto* posted = static_cast<MessageEvent*>(event);
    if (!destroyed_)
        send(posted->message, posted->wParam, posted->lParam);
    return true;
}

void NativeHandle::reportGeometry()
{
    // The first report sends both move and size. Later ones send only what changed, and identical
    // geometry sends nothing. A move from (10,10) to (30,10) at the same size gives
    // WM_WINDOWPOSCHANGED with SWP_NOSIZE, then WM_MOVE and no WM_SIZE.
    if (destroyed_)
        return;
    const QRect now = clientGeometry();
    if (reported_ && now == reportedGeometry_)
        return;
    const bool moved = !reported_ || now.topLeft() != reportedGeometry_.topLeft();
    const bool resized = !reported_ || now.size() != reportedGeometry_.size();
    // The new geometry is stored before routing. If a handler moves the window and this runs
    // again, it compares against the new value rather than sending the same change twice.
    reported_ = true;
    reportedGeometry_ = now;
    WindowPos pos{now.x(), now.y(), now.width(), now.height(), SWP_NOZORDER | SWP_NOACTIVATE};
    if (!moved)
        pos.flags |= SWP_NOMOVE;
    if (!resized)
        pos.flags |= SWP_NOSIZE;
    LResult result = 0;
    // pos lives on this stack frame, so the pointer in lParam is valid only during the call.
    route(WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LParam>(&pos), result);
    // destroyed_ is checked again because a WM_WINDOWPOSCHANGED handler can destroy the window.
    if (moved && !destroyed_)
        route(WM_MOVE, 0, makePointLParam(now.x(), now.y()), result);
    if (resized && !destroyed_) {
        const WParam kind = maximized() ? SIZE_MAXIMIZED : (minimized() ? SIZE_MINIMIZED : SIZE_RESTORED);
        route(WM_SIZE, kind, makePointLParam(now.width(), now.height()), result);
    }
}

void NativeHandle::destroy()
{
    // A second call does nothing. WM_DESTROY is routed while the binding still exists so the owner
    // hears it. Setting destroyed_ right after makes nested sends skip default processing.
    if (destroyed_)
        return;
    LResult result = 0;
    route(WM_DESTROY, 0, 0, result);
    destroyed_ = true;
    if (binding)
        binding->hwnd = nullptr;
    binding = nullptr;
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        // Leaving the registry makes isLive false and stops postMessage from queuing more events
        // for this object.
        registry().erase(this);
    }
    setShown(false);
    // Never free the object while one of its own events is being handled.
    if (dispatchDepth_ > 0)
        object()->deleteLater();
    else
        delete object();
}

// --- MessageWindow -------------------------------------------------------

bool MessageWindow::event(QEvent* event)
{
    // Message-only windows take posted messages and nothing else, and all other events go to
    // QObject.
    if (deliverPosted(event))
        return true;
    return QObject::event(event);
}

// --- TinyWindow ----------------------------------------------------------

TinyWindow::TinyWindow(const QRect& geometry)
{
    // A raster surface is what the QBackingStore in present draws into.
    setSurfaceType(QSurface::RasterSurface);
    setGeometry(geometry);
    setIcon(windowIcon());
}

TinyWindow::~TinyWindow() = default;

NativeHandle* TinyWindow::parentHandle() const
{
    // Only a transient parent that is itself a TinyWindow counts. Any other parent gives null.
    auto* parent = dynamic_cast<TinyWindow*>(transientParent());
    return parent;
}

void TinyWindow::applyFlags(uint32_t oldFlags, uint32_t newFlags)
{
    // TaskbarButton chooses between Qt::Window and Qt::Tool. With CustomizeWindowHint, the listed
    // hints become the only decorations of a bordered window.
    Qt::WindowFlags qt = (newFlags & WindowFlags::TaskbarButton) ? Qt::Window : Qt::Tool;
    if (newFlags & WindowFlags::Borderless)
        qt |= Qt::FramelessWindowHint;
    else
        qt |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (newFlags & WindowFlags::MinimizeBox)
        qt |= Qt::WindowMinimizeButtonHint;
    if (newFlags & WindowFlags::MaximizeBox)
        qt |= Qt::WindowMaximizeButtonHint;
    if (newFlags & WindowFlags::Topmost)
        qt |= Qt::WindowStaysOnTopHint;
    // setFlags is called only on a real change.
    if (flags() != qt)
        setFlags(qt);

    QSurfaceFormat surface = requestedFormat();
    // Layered asks for 8 alpha bits; -1 asks for no particular alpha.
    const int alpha = (newFlags & WindowFlags::Layered) ? 8 : -1;
    if (surface.alphaBufferSize() != alpha) {
        surface.setAlphaBufferSize(alpha);
        // The visual is chosen when the platform window is made.
        const bool wasVisible = isVisible();
        // The backing store belongs to the old platform window, so it is dropped with it. The next
        // create, done by present or by showing again, uses the new format.
        if (handle()) {
            store_.reset();
            QWindow::destroy();
        }
        setFormat(surface);
        if (wasVisible)
            setVisible(true);
    }

    // If the task-bar bit changed on a minimized window not hidden by hide(), the window is hidden
    // when it loses its entry and shown when it gains one.
    const uint32_t changed = oldFlags ^ newFlags;
    if ((changed & WindowFlags::TaskbarButton) && !(newFlags & WindowFlags::Hidden) && minimized())
        setVisible(newFlags & WindowFlags::TaskbarButton);
}

void TinyWindow::present(const uint8_t* pixels, int32_t width, int32_t height)
{
    // A null buffer or an empty size leaves the current surface as it is.
    if (!pixels || width <= 0 || height <= 0)
        return;
    // The platform window must exist before the backing store can target it.
    if (!handle())
        QWindow::create();
    if (!store_)
        store_ = std::make_unique<QBackingStore>(this);
    const QSize size(width, height);
    store_->resize(size);
    const QRect area(QPoint(0, 0), size);
    store_->beginPaint(area);
    if (QPaintDevice* device = store_->paintDevice()) {
        QPainter painter(device);
        // Source mode replaces each pixel, alpha included, instead of blending over the previous
        // frame.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        // The QImage wraps the caller's buffer with a row stride of width × 4 bytes, so 200 pixels
        // make 800-byte rows. The pixels are copied only when drawn into the store.
        const QImage surface(pixels, width, height, width * 4, QImage::Format_ARGB32_Premultiplied);
        painter.drawImage(0, 0, surface);
    }
    store_->endPaint();
    // The size is remembered so that expose and update requests can flush the same content again.
    surfaceSize_ = size;
    flushSurface();
}

void TinyWindow::flushSurface()
{
    // Nothing is flushed before the first present or while the window is not exposed.
    if (store_ && surfaceSize_.isValid() && isExposed())
        store_->flush(QRect(QPoint(0, 0), surfaceSize_));
}

void TinyWindow::applyMinMaxInfo()
{
    // The monitor size is offered as the maximum. If no handler answers, Qt's limits stay
    // untouched. A negative minimum is clamped to 0. When maximized, the window is placed at the
    // monitor origin plus maxPosition with maxSize.
    QScreen* screen = screenOf(this);
    const QRect monitor = screen ? screen->geometry() : QRect();
    MinMaxInfo info;
    info.maxSize = {monitor.width(), monitor.height()};
    info.maxTrackSize = info.maxSize;
    LResult result = 0;
    if (!route(WM_GETMINMAXINFO, 0, reinterpret_cast<LParam>(&info), result))
        return;
    setMinimumSize(QSize(std::max(0, info.minTrackSize.x), std::max(0, info.minTrackSize.y)));
    if (maximized() && info.maxSize.x > 0 && info.maxSize.y > 0) {
        setGeometry(QRect(monitor.topLeft() + QPoint(info.maxPosition.x, info.maxPosition.y),
                          QSize(info.maxSize.x, info.maxSize.y)));
    }
}

LResult TinyWindow::hitTest(const QPoint& screen)
{
    // Sent rather than routed, so an unanswered hit test gets the HTCLIENT default.
    return send(WM_NCHITTEST, 0, pointLParam(screen));
}

void TinyWindow::mousePress(QMouseEvent* event)
{
    // Screen coordinates feed the hit test and client coordinates feed the button message. The
    // hit-test handler may destroy the window, hence the check.
    const QPoint screen = event->screenPos().toPoint();
    const LResult hit = hitTest(screen);
    if (destroyed_)
        return;
    LResult result = 0;
    switch (hit) {
    case HTCLIENT:
        if (const uint32_t message = buttonMessage(event->button(), true))
            route(message, mouseKeys(event->buttons(), event->modifiers()), pointLParam(event->pos()), result);
        break;
    case HTCAPTION:
        // Only the left button starts a system move.
        if (event->button() == Qt::LeftButton)
            startSystemMove();
        break;
    case HTLEFT: case HTRIGHT: case HTTOP: case HTBOTTOM:
    // Each hit code maps to its edges: HTTOPLEFT gives LeftEdge | TopEdge, and HTBOTTOM gives
    // BottomEdge alone.
    case HTTOPLEFT: case HTTOPRIGHT: case HTBOTTOMLEFT: case HTBOTTOMRIGHT: {
        if (event->button() != Qt::LeftButton)
            break;
        Qt::Edges edges;
        if (hit == HTLEFT || hit == HTTOPLEFT || hit == HTBOTTOMLEFT)
            edges |= Qt::LeftEdge;
        if (hit == HTRIGHT || hit == HTTOPRIGHT || hit == HTBOTTOMRIGHT)
            edges |= Qt::RightEdge;
        if (hit == HTTOP || hit == HTTOPLEFT || hit == HTTOPRIGHT)
            edges |= Qt::TopEdge;
        if (hit == HTBOTTOM || hit == HTBOTTOMLEFT || hit == HTBOTTOMRIGHT)
            edges |= Qt::BottomEdge;
        startSystemResize(edges);
        break;
    }
    default:
        // Transparent points and plain borders take no press.
        break;
    }
}

void TinyWindow::mouseRelease(QMouseEvent* event)
{
    // Qt hands the release to the window that saw the press; the toolkit
    // hears only releases over its own client part.
    if (!QRect(QPoint(0, 0), size()).contains(event->pos()))
        return;
    // Points the hit test reports as caption, border or transparent give no button-up.
    if (hitTest(event->screenPos().toPoint()) != HTCLIENT || destroyed_)
        return;
    LResult result = 0;
    if (const uint32_t message = buttonMessage(event->button(), false))
        route(message, mouseKeys(event->buttons(), event->modifiers()), pointLParam(event->pos()), result);
}

void TinyWindow::mouseMove(QMouseEvent* event)
{
    // Moves outside the client rectangle are dropped. Non-client hits become WM_NCMOUSEMOVE, with
    // the hit code in wParam and the screen point in lParam.
    if (!QRect(QPoint(0, 0), size()).contains(event->pos()))
        return;
    const QPoint screen = event->screenPos().toPoint();
    const LResult hit = hitTest(screen);
    if (destroyed_ || hit == HTTRANSPARENT || hit == HTNOWHERE)
        return;
    LResult result = 0;
    if (hit == HTCLIENT)
        route(WM_MOUSEMOVE, mouseKeys(event->buttons(), event->modifiers()), pointLParam(event->pos()), result);
    else
        route(WM_NCMOUSEMOVE, static_cast<WParam>(hit), pointLParam(screen), result);
}

void TinyWindow::keyEvent(QKeyEvent* event)
{
    // Characters follow only for presses the key handler did not take. Each UTF-16 unit of the
    // text becomes its own WM_CHAR or WM_SYSCHAR, and the loop stops if a handler destroys the
    // window.
    if (routeKey(*this, event) || destroyed_ || event->type() != QEvent::KeyPress)
        return;
    const bool alt = event->modifiers() & Qt::AltModifier;
    LResult result = 0;
    for (const QChar c : event->text()) {
        if (destroyed_)
            break;
        route(alt ? WM_SYSCHAR : WM_CHAR, c.unicode(), 0, result);
    }
}

bool TinyWindow::event(QEvent* event)
{
    // Posted messages are checked first, even after destroy. Once destroyed, all other events go
    // straight to Qt.
    if (deliverPosted(event))
        return true;
    if (destroyed_)
        return QWindow::event(event);
    LResult result = 0;
    // The depth count makes a destroy inside any handler below use deleteLater, not delete.
    ++dispatchDepth_;
    bool done = true;
    switch (event->type()) {
    case QEvent::Expose:
        // If no WM_PAINT handler takes the expose, the last presented surface is flushed again.
        if (isExposed() && !route(WM_PAINT, 0, 0, result))
            flushSurface();
        break;
    case QEvent::UpdateRequest:
        flushSurface();
        break;
    case QEvent::Move:
    case QEvent::Resize:
        reportGeometry();
        break;
    case QEvent::Show: {
        applyMinMaxInfo();
        // Handlers see the show as SWP_SHOWWINDOW first, then the current geometry through
        // reportGeometry.
        WindowPos pos{x(), y(), width(), height(), SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE};
        route(WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LParam>(&pos), result);
        reportGeometry();
        break;
    }
    case QEvent::Hide: {
        WindowPos pos{x(), y(), width(), height(), SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE};
        route(WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LParam>(&pos), result);
        break;
    }
    case QEvent::WindowStateChange:
        // The limits are reapplied on every change into the maximized state, before Qt handles the
        // change.
        if (maximized())
            applyMinMaxInfo();
        done = QWindow::event(event);
        break;
    case QEvent::MouseButtonPress:
        mousePress(static_cast<QMouseEvent*>(event));
        break;
    case QEvent::MouseButtonRelease:
        mouseRelease(static_cast<QMouseEvent*>(event));
        break;
    case QEvent::MouseMove:
        mouseMove(static_cast<QMouseEvent*>(event));
        break;
    case QEvent::MouseButtonDblClick:
        // Double clicks arrive as a second press and release.
        break;
    case QEvent::Leave:
        route(WM_MOUSELEAVE, 0, 0, result);
        break;
    case QEvent::Wheel: {
        auto* wheel = static_cast<QWheelEvent*>(event);
        // The vertical delta goes in the high word as a 16-bit value: one notch up (120) gives
        // 0x00780000, and one down gives 0xFF880000. lParam carries the screen position.
        const WParam delta = static_cast<uint16_t>(static_cast<int16_t>(wheel->angleDelta().y()));
        route(WM_MOUSEWHEEL, delta << 16, pointLParam(wheel->globalPosition().toPoint()), result);
        break;
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        keyEvent(static_cast<QKeyEvent*>(event));
        break;
    case QEvent::FocusIn:
        route(WM_SETFOCUS, 0, 0, result);
        break;
    case QEvent::FocusOut:
        route(WM_KILLFOCUS, 0, 0, result);
        break;
    case QEvent::Close:
        // The toolkit decides: the handler keeps the window or it is destroyed.
        event->ignore();
        send(WM_CLOSE, 0, 0);
        break;
    default:
        done = QWindow::event(event);
        break;
    }
    --dispatchDepth_;
    return done;
}

// --- EditPopup -----------------------------------------------------------

EditPopup::EditPopup(const QRect& screenRect, NativeHandle* owner)
    : QLineEdit(nullptr), owner_(owner), ownerObject_(owner ? owner->object() : nullptr)
{
    // A frameless tool window. winId forces the native window so the transient parent can be set
    // now.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    setFont(toolkitFont());
    setFrame(false);
    setGeometry(screenRect);
    winId();
    if (owner && windowHandle() && owner->qwindow())
        windowHandle()->setTransientParent(owner->qwindow());
}

EditPopup::~EditPopup() = default;

NativeHandle* EditPopup::parentHandle() const
{
    // The owner is returned only while both its object and its registry entry exist.
    return ownerObject_ && isLive(owner_) ? owner_ : nullptr;
}

void EditPopup::redraw()
{
    // The owner answers for the colours, as for a system edit control.
    NativeHandle* owner = parentHandle();
    // The owner gets WM_CTLCOLOREDIT with the colours record in wParam and this popup in lParam. A
    // non-zero answer is read as a Brush pointer for the background, with the text colour taken
    // from the record. Zero keeps the application palette.
    DeviceColors colors;
    const LResult answer = owner ? owner->send(WM_CTLCOLOREDIT, reinterpret_cast<WParam>(&colors),
                                               reinterpret_cast<LParam>(static_cast<NativeHandle*>(this)))
                                 : 0;
    QPalette palette = QApplication::palette(this);
    if (answer) {
        palette.setColor(QPalette::Text, fromColorRef(colors.textColor));
        palette.setColor(QPalette::Base, fromColorRef(reinterpret_cast<const Brush*>(answer)->color));
        palette.setColor(QPalette::Window, fromColorRef(reinterpret_cast<const Brush*>(answer)->color));
    }
    setPalette(palette);
    update();
}

bool EditPopup::event(QEvent* event)
{
    // Posted messages come first, as in TinyWindow. After destroy the field behaves as a plain
    // QLineEdit.
    if (deliverPosted(event))
        return true;
    if (destroyed_)
        return QLineEdit::event(event);
    LResult result = 0;
    bool handled = false;
    ++dispatchDepth_;
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        // Keys the toolkit takes never reach QLineEdit; all others edit the text as usual.
        handled = routeKey(*this, static_cast<QKeyEvent*>(event));
        break;
    case QEvent::ShortcutOverride: {
        // Alt+F4 must reach the key handling, not a shortcut.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_F4 && (key->modifiers() & Qt::AltModifier)) {
            event->accept();
            handled = true;
        }
        break;
    }
    case QEvent::Close:
        // A close request for the field (the window manager's Alt+F4) is a
        // system close command, which the host passes to its owner.
        event->ignore();
        send(WM_SYSCOMMAND, SC_CLOSE, 0);
        handled = true;
        break;
    case QEvent::Move:
    case QEvent::Resize:
        reportGeometry();
        break;
    case QEvent::FocusIn:
        route(WM_SETFOCUS, 0, 0, result);
        break;
    case QEvent::FocusOut:
        route(WM_KILLFOCUS, 0, 0, result);
        break;
    default:
        break;
    }
    --dispatchDepth_;
    // Unhandled events, and those only reported, still reach QLineEdit.
    if (handled)
        return true;
    return QLineEdit::event(event);
}

// --- Operations ----------------------------------------------------------

namespace native {

WindowHandle createWindow(const Rect& rect)
{
    // Needs a QGuiApplication; with any other application, or none, the answer is null.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return nullptr;
    return new TinyWindow(toQRect(rect));
}

WindowHandle createMessageWindow()
{
    // A message window needs only a QCoreApplication.
    if (!QCoreApplication::instance())
        return nullptr;
    return new MessageWindow;
}

void attach(WindowHandle handle, NativeWindow* binding)
{
    if (!isLive(handle))
        return;
    handle->binding = binding;
    // What the window shows now is what the toolkit knows.
    handle->reportGeometry();
}

void destroyWindow(WindowHandle handle)
{
    if (isLive(handle))
        handle->destroy();
}

void setVisible(WindowHandle handle, bool visible)
{
    if (isLive(handle))
        handle->setShown(visible);
}

void showMinimized(WindowHandle handle)
{
    if (isLive(handle) && handle->qwindow())
        handle->qwindow()->showMinimized();
}

void setTitle(WindowHandle handle, const QString& title)
{
    if (isLive(handle) && handle->qwindow())
        handle->qwindow()->setTitle(title);
}

bool isMinimized(WindowHandle handle)
{
    return isLive(handle) && handle->minimized();
}

bool isMaximized(WindowHandle handle)
{
    return isLive(handle) && handle->maximized();
}

void moveWindow(WindowHandle handle, const Rect& clientRect)
{
    if (!isLive(handle))
        return;
    // The messages are sent at once. Qt's later Move and Resize events then find the same geometry
    // and send nothing more.
    handle->setClientGeometry(toQRect(clientRect));
    handle->reportGeometry();
}

Rect windowRect(WindowHandle handle)
{
    // Dead or null handles give an empty rectangle.
    return isLive(handle) ? toRect(handle->clientGeometry()) : Rect{};
}

Rect frameRect(WindowHandle handle)
{
    return isLive(handle) ? toRect(handle->outerGeometry()) : Rect{};
}

Size clientSize(WindowHandle handle)
{
    if (!isLive(handle))
        return {};
    const QRect r = handle->clientGeometry();
    return {r.width(), r.height()};
}

WindowHandle parentOf(WindowHandle handle)
{
    return isLive(handle) ? handle->parentHandle() : nullptr;
}

Point screenToClient(WindowHandle handle, Point screen)
{
    // A dead handle leaves the point unchanged, in both directions.
    if (!isLive(handle))
        return screen;
    const QPoint p = handle->toClient(QPoint(screen.x, screen.y));
    return {p.x(), p.y()};
}

Point clientToScreen(WindowHandle handle, Point client)
{
    if (!isLive(handle))
        return client;
    const QPoint p = handle->toScreen(QPoint(client.x, client.y));
    return {p.x(), p.y()};
}

Rect workArea(WindowHandle handle)
{
    QScreen* screen = screenOf(handle);
    return screen ? toRect(screen->availableGeometry()) : Rect{};
}

Rect monitorArea(WindowHandle handle)
{
    QScreen* screen = screenOf(handle);
    return screen ? toRect(screen->geometry()) : Rect{};
}

Rect workAreaNear(const Rect& screenRect)
{
    QScreen* screen = screenNear(toQRect(screenRect).center());
    return screen ? toRect(screen->availableGeometry()) : Rect{};
}

Rect monitorAreaNear(const Rect& screenRect)
{
    QScreen* screen = screenNear(toQRect(screenRect).center());
    return screen ? toRect(screen->geometry()) : Rect{};
}

void applyFlags(WindowHandle handle, uint32_t oldFlags, uint32_t newFlags)
{
    if (!isLive(handle))
        return;
    // Only TinyWindow takes flags; edit popups and message windows ignore them.
    if (auto* window = dynamic_cast<TinyWindow*>(handle))
        window->applyFlags(oldFlags, newFlags);
}

bool postMessage(WindowHandle handle, uint32_t message, WParam wParam, LParam lParam)
{
    // The lock is held through postEvent, so destroy cannot take the handle out of the registry
    // between the check and the queuing. Events left for a handle destroyed afterwards are dropped
    // by deliverPosted.
    std::lock_guard<std::mutex> lock(registryMutex());
    if (!handle || registry().count(handle) == 0)
        return false;
    QCoreApplication::postEvent(handle->object(), new MessageEvent(message, wParam, lParam));
    return true;
}

LResult sendMessage(WindowHandle handle, uint32_t message, WParam wParam, LParam lParam)
{
    return isLive(handle) ? handle->send(message, wParam, lParam) : 0;
}

void invalidate(WindowHandle handle)
{
    if (isLive(handle))
        handle->redraw();
}

namespace {

// This process's own connection to the X display named by DISPLAY, made on
// first need and kept until exit; null when the display does not accept it.
// Kept, not closed after a check: an X server whose last client leaves resets
// itself and drops the connections that arrive meanwhile, so a check that
// closed its connection just before Qt opens one could take the window with it.
xcb_connection_t* displayConnection(int* screenNumber = nullptr)
{
    static std::once_flag once;
    static xcb_connection_t* connection = nullptr;
    static int screen = 0;
    // call_once makes the first caller connect, on any thread, while the others wait. A null
    // display name makes xcb use DISPLAY. A failed connection still has to be disconnected to free
    // it.
    std::call_once(once, [] {
        connection = xcb_connect(nullptr, &screen);
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            connection = nullptr;
        } else {
            std::atexit([] { xcb_disconnect(connection); });
        }
    });
    if (screenNumber)
        *screenNumber = screen;
    return connection;
}

// Whether a compositing manager owns _NET_WM_CM_S<screen> on the X display.
bool x11CompositorRunning()
{
    int screenNumber = 0;
    xcb_connection_t* connection = displayConnection(&screenNumber);
    if (!connection)
        return false;
    // Screen 0 gives _NET_WM_CM_S0. The only-if-exists flag means a missing atom comes back as
    // XCB_ATOM_NONE and is not created.
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screenNumber);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.constData()), nullptr);
    if (!atom)
        return false;
    const xcb_atom_t selection = atom->atom;
    // xcb replies are allocated for the caller and freed with free.
    std::free(atom);
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    if (!owner)
        return false;
    const bool running = owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return running;
}

}  // namespace

bool displayReachable(std::string* reason)
{
    // An empty DISPLAY passes without connecting. When DISPLAY is set and the connection fails,
    // reason must not be null.
    const QByteArray name = qgetenv("DISPLAY");
    if (name.isEmpty())
        return true;
    if (displayConnection())
        return true;
    *reason = "the X display " + name.toStdString() +
              " cannot be opened (it is not running, or this user may not use it); "
              "start vexil from your desktop session, or run it with --silent to work without a window";
    return false;
}

bool compositionEnabled()
{
    // On xcb, the compositor selection is asked. Any Wayland platform counts as composited, and
    // every other platform as not.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb"))
        return x11CompositorRunning();
    return platform.startsWith(QLatin1String("wayland"));
}

void presentSurface(WindowHandle handle, const uint8_t* pixels, int32_t width, int32_t height)
{
    if (!isLive(handle))
        return;
    // Only TinyWindow can present a surface; other handles ignore it.
    if (auto* window = dynamic_cast<TinyWindow*>(handle))
        window->present(pixels, width, height);
}

QWindow* ownerWindow(WindowHandle handle)
{
    return isLive(handle) ? handle->qwindow() : nullptr;
}

uintptr_t systemId(WindowHandle handle)
{
    return isLive(handle) ? handle->systemId() : 0;
}

WindowHandle createEditPopup(const Rect& screenRect, WindowHandle owner)
{
    // The popup is a widget, so it needs a QApplication. A dead owner is replaced by none.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return nullptr;
    return new EditPopup(toQRect(screenRect), isLive(owner) ? owner : nullptr);
}

void setEditLimit(WindowHandle edit, int32_t characters)
{
    // The edit operations act only on live EditPopup handles; any other handle is ignored, or
    // gives an empty text.
    if (auto* popup = isLive(edit) ? dynamic_cast<EditPopup*>(edit) : nullptr)
        popup->setMaxLength(characters);
}

void setEditText(WindowHandle edit, const QString& text)
{
    if (auto* popup = isLive(edit) ? dynamic_cast<EditPopup*>(edit) : nullptr)
        popup->setText(text);
}

QString editText(WindowHandle edit)
{
    auto* popup = isLive(edit) ? dynamic_cast<EditPopup*>(edit) : nullptr;
    return popup ? popup->text() : QString();
}

void setEditCueBanner(WindowHandle edit, const QString& text)
{
    if (auto* popup = isLive(edit) ? dynamic_cast<EditPopup*>(edit) : nullptr)
        popup->setPlaceholderText(text);
}

bool chooseFolder(WindowHandle owner, QString& path)
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return false;
    // The dialog has no Qt parent. It is tied to the owner only through the transient parent and
    // application modality.
    QFileDialog dialog(nullptr, QString(), path);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    if (isLive(owner) && owner->qwindow()) {
        dialog.winId();
        if (dialog.windowHandle())
            dialog.windowHandle()->setTransientParent(owner->qwindow());
        dialog.setWindowModality(Qt::ApplicationModal);
    }
    if (dialog.exec() != QDialog::Accepted)
        return false;
    const QStringList chosen = dialog.selectedFiles();
    // The choice must exist as a directory. The path is then cleaned, so "/tmp/a/../b/" is
    // returned as "/tmp/b".
    if (chosen.isEmpty() || !QFileInfo(chosen.first()).isDir())
        return false;
    path = QDir::cleanPath(chosen.first());
    return true;
}

QByteArray applicationPlatform()
{
    // When both variables are set, X is chosen. Otherwise the empty answer leaves the choice to
    // Qt.
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        return QByteArrayLiteral("xcb");
    return QByteArray();
}

}  // namespace native

}  // namespace vexil
