#pragma once

// The Qt backend of the window toolkit. Only the backend's own files and
// tests that look at the platform windows include this header.

#include "ui/native_window.h"

#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <QRect>
#include <QWindow>

#include <memory>

class QBackingStore;

namespace vexil {

// A message queued for a window (postMessage).
class MessageEvent : public QEvent {
public:
    MessageEvent(uint32_t message, WParam wParam, LParam lParam);
    static QEvent::Type eventType();

    uint32_t message;
    WParam wParam;
    LParam lParam;
};

// What every backend window shares: the binding to its NativeWindow, the
// translation of geometry into position messages, message delivery with the
// default processing, and deferred deletion while one of its own events runs.
class NativeHandle {
public:
    NativeHandle();
    virtual ~NativeHandle();
    NativeHandle(const NativeHandle&) = delete;
    NativeHandle& operator=(const NativeHandle&) = delete;

    virtual QObject* object() = 0;
    virtual QRect clientGeometry() const = 0;
    virtual QRect outerGeometry() const = 0;
    virtual void setClientGeometry(const QRect& rect) = 0;
    virtual void setShown(bool visible) = 0;
    virtual bool minimized() const = 0;
    virtual bool maximized() const = 0;
    virtual QPoint toClient(const QPoint& screen) const = 0;
    virtual QPoint toScreen(const QPoint& client) const = 0;
    virtual NativeHandle* parentHandle() const = 0;
    virtual uintptr_t systemId() = 0;
    virtual void redraw() = 0;
    virtual QWindow* qwindow() = 0;

    // The handler's answer, true when it took the message.
    bool route(uint32_t message, WParam wParam, LParam lParam, LResult& result);
    // route, then the default processing when the handler left the message.
    LResult send(uint32_t message, WParam wParam, LParam lParam);
    // Reports a changed position or size as the position messages.
    void reportGeometry();
    void destroy();

    NativeWindow* binding = nullptr;

protected:
    // Messages nobody handled: close requests close, Alt+F4 asks to close.
    virtual bool defaultProcessing(uint32_t message, WParam wParam, LParam lParam, LResult& result);
    bool deliverPosted(QEvent* event);

    int dispatchDepth_ = 0;
    bool destroyed_ = false;
    bool reported_ = false;
    QRect reportedGeometry_;
};

// A toolkit window: a QWindow whose Qt events become toolkit messages.
class TinyWindow : public QWindow, public NativeHandle {
public:
    explicit TinyWindow(const QRect& geometry);
    ~TinyWindow() override;

    QObject* object() override { return this; }
    QRect clientGeometry() const override { return geometry(); }
    QRect outerGeometry() const override { return frameGeometry(); }
    void setClientGeometry(const QRect& rect) override { setGeometry(rect); }
    void setShown(bool visible) override { setVisible(visible); }
    bool minimized() const override { return windowStates() & Qt::WindowMinimized; }
    bool maximized() const override { return windowStates() & Qt::WindowMaximized; }
    QPoint toClient(const QPoint& screen) const override { return mapFromGlobal(screen); }
    QPoint toScreen(const QPoint& client) const override { return mapToGlobal(client); }
    NativeHandle* parentHandle() const override;
    uintptr_t systemId() override { return winId(); }
    void redraw() override { flushSurface(); }
    QWindow* qwindow() override { return this; }

    void applyFlags(uint32_t oldFlags, uint32_t newFlags);
    void present(const uint8_t* pixels, int32_t width, int32_t height);
    bool hasSurface() const { return surfaceSize_.isValid(); }

protected:
    bool event(QEvent* event) override;

private:
    void flushSurface();
    void mousePress(QMouseEvent* event);
    void mouseRelease(QMouseEvent* event);
    void mouseMove(QMouseEvent* event);
    void keyEvent(QKeyEvent* event);
    void applyMinMaxInfo();
    LResult hitTest(const QPoint& screen);

    std::unique_ptr<QBackingStore> store_;
    QSize surfaceSize_;
};

// A message-only window: never shown, no surface, no screen; it receives
// posted messages and nothing else. It needs no GUI application, so a run
// that never shows a window keeps its message loop without Qt Gui.
class MessageWindow : public QObject, public NativeHandle {
public:
    QObject* object() override { return this; }
    QRect clientGeometry() const override { return QRect(); }
    QRect outerGeometry() const override { return QRect(); }
    void setClientGeometry(const QRect&) override {}
    void setShown(bool) override {}
    bool minimized() const override { return false; }
    bool maximized() const override { return false; }
    QPoint toClient(const QPoint& screen) const override { return screen; }
    QPoint toScreen(const QPoint& client) const override { return client; }
    NativeHandle* parentHandle() const override { return nullptr; }
    uintptr_t systemId() override { return 0; }
    void redraw() override {}
    QWindow* qwindow() override { return nullptr; }

protected:
    bool event(QEvent* event) override;
};

// The edit popup: a frameless top-level line edit that belongs to a toolkit
// window (its transient parent), asks that window for its colours and turns
// a close request into the owner's close.
class EditPopup : public QLineEdit, public NativeHandle {
public:
    EditPopup(const QRect& screenRect, NativeHandle* owner);
    ~EditPopup() override;

    QObject* object() override { return this; }
    QRect clientGeometry() const override { return geometry(); }
    QRect outerGeometry() const override { return frameGeometry(); }
    void setClientGeometry(const QRect& rect) override { setGeometry(rect); }
    void setShown(bool visible) override { setVisible(visible); }
    bool minimized() const override { return isMinimized(); }
    bool maximized() const override { return isMaximized(); }
    QPoint toClient(const QPoint& screen) const override { return mapFromGlobal(screen); }
    QPoint toScreen(const QPoint& client) const override { return mapToGlobal(client); }
    NativeHandle* parentHandle() const override;
    uintptr_t systemId() override { return winId(); }
    void redraw() override;
    QWindow* qwindow() override { return windowHandle(); }

protected:
    bool event(QEvent* event) override;

private:
    NativeHandle* owner_;
    QPointer<QObject> ownerObject_;
};

namespace native {
// The QWindow of a live toolkit window, for owning dialogs; null otherwise.
QWindow* ownerWindow(WindowHandle handle);
}  // namespace native

}  // namespace vexil
