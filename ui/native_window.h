#pragma once

#include "ui/window_messages.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

namespace vexil {

class Window;

// A window of the platform, owned by the backend. Portable code only passes
// handles around; the backend (native_window_qt.cpp) defines the class.
class NativeHandle;
using WindowHandle = NativeHandle*;

// Bits of a window's flags word.
struct WindowFlags {
    static constexpr uint32_t Borderless = 0x01;     // no caption, system menu or sizing frame
    static constexpr uint32_t MinimizeBox = 0x02;
    static constexpr uint32_t MaximizeBox = 0x04;
    static constexpr uint32_t TaskbarButton = 0x08;  // clear: a tool window without a task-bar entry
    static constexpr uint32_t Topmost = 0x20;
    static constexpr uint32_t Layered = 0x40;        // per-pixel alpha surface
    static constexpr uint32_t Hidden = 0x80;         // bookkeeping: hidden by hide(), not shown since
    static constexpr uint32_t Default = MinimizeBox | MaximizeBox | TaskbarButton;
};

// The record that owns one platform window for a Window. Created by, and
// belonging to, exactly one Window; destroying it destroys the platform
// window (the messages sent meanwhile still reach the Window's base handlers).
struct NativeWindow {
    explicit NativeWindow(Window* ownerWindow) : owner(ownerWindow) {}
    ~NativeWindow();
    NativeWindow(const NativeWindow&) = delete;
    NativeWindow& operator=(const NativeWindow&) = delete;

    WindowHandle hwnd = nullptr;  // none until created or attached
    Window* owner = nullptr;      // receives this window's messages
    Rect rect{50, 50, 150, 150};  // position and client size
    int32_t minTrackWidth = 0;
    int32_t minTrackHeight = 0;
    int32_t resizeBorder = 1;
    std::vector<Rect> captionRects;  // client areas the base hit test reports as caption
    uint32_t flags = WindowFlags::Default;
};

// The platform operations the toolkit needs, implemented by the window
// backend. All run on the UI thread except postMessage. A null handle is
// accepted everywhere and does nothing (queries answer for the primary screen).
namespace native {

// A hidden top-level window at the given position and client size.
WindowHandle createWindow(const Rect& rect);
// A message-only window: it is never shown and only receives posted
// messages; unlike createWindow it works without a GUI application.
WindowHandle createMessageWindow();
// Routes the window's events, as messages, to binding->owner from now on;
// messages of a window without binding get the default processing only.
void attach(WindowHandle handle, NativeWindow* binding);
// Sends WM_DESTROY, then frees the platform window. The binding's handle is cleared.
void destroyWindow(WindowHandle handle);
void setVisible(WindowHandle handle, bool visible);
bool isMinimized(WindowHandle handle);
// Iconifies the window (it stays in the task bar when it has an entry there).
void showMinimized(WindowHandle handle);
// The title the desktop shows for the window (task bar, window list).
void setTitle(WindowHandle handle, const QString& title);
bool isMaximized(WindowHandle handle);
// Moves and sizes the window; the position messages follow at once.
void moveWindow(WindowHandle handle, const Rect& clientRect);
// Position (screen coordinates for a top-level window) and client size.
Rect windowRect(WindowHandle handle);
// The rectangle of the whole window including any frame drawn around it.
Rect frameRect(WindowHandle handle);
Size clientSize(WindowHandle handle);
// The window this one belongs to (owner of a popup), or none.
WindowHandle parentOf(WindowHandle handle);
Point screenToClient(WindowHandle handle, Point screen);
Point clientToScreen(WindowHandle handle, Point client);
// Work area and full area of the monitor showing the window or the rectangle.
Rect workArea(WindowHandle handle);
Rect monitorArea(WindowHandle handle);
Rect workAreaNear(const Rect& screenRect);
Rect monitorAreaNear(const Rect& screenRect);
// Applies changed flags to a top-level window (frame, boxes, task-bar entry,
// stacking, alpha surface).
void applyFlags(WindowHandle handle, uint32_t oldFlags, uint32_t newFlags);
// Queues a message for the window's thread; safe from any thread, delivered
// in order. False when the window does not exist (the message is dropped).
bool postMessage(WindowHandle handle, uint32_t message, WParam wParam, LParam lParam);
// Delivers a message at once on the UI thread (default processing when not
// handled); 0 when the window does not exist.
LResult sendMessage(WindowHandle handle, uint32_t message, WParam wParam, LParam lParam);
// Asks the window to be drawn anew (an edit popup asks its owner for colours again).
void invalidate(WindowHandle handle);
// True when the desktop composites windows, so per-pixel alpha shows.
bool compositionEnabled();
// Before any window exists: whether the X display named by DISPLAY accepts
// a connection (true when no X display is named). False with a reason a
// person understands. The connection it made stays open until exit, so the
// display never sees this process leave and come back.
bool displayReachable(std::string* reason);
// Puts 32-bit premultiplied BGRA pixels (rows top-down, stride width × 4) on the
// window's surface and shows them. The pixels are copied.
void presentSurface(WindowHandle handle, const uint8_t* pixels, int32_t width, int32_t height);
// The window system's id of the window (an X11 window id), 0 when none.
uintptr_t systemId(WindowHandle handle);

// The edit popup: a frameless one-line edit field owned by `owner`, placed
// at screenRect, hidden until shown.
WindowHandle createEditPopup(const Rect& screenRect, WindowHandle owner);
void setEditLimit(WindowHandle edit, int32_t characters);
void setEditText(WindowHandle edit, const QString& text);
QString editText(WindowHandle edit);
void setEditCueBanner(WindowHandle edit, const QString& text);

// Runs the system's folder picker modally over `owner`, starting in `path`.
// True with the chosen folder in `path`; false when cancelled.
bool chooseFolder(WindowHandle owner, QString& path);

// The Qt platform plugin the window's application is made with, or empty for
// Qt's own choice: "xcb" when a Wayland session also offers an X display
// (XWayland). The window places itself and its edit popups, which Wayland does
// not let a client do, and the X platform ships with every Qt while the
// Wayland one is a package of its own.
QByteArray applicationPlatform();

}  // namespace native

}  // namespace vexil
