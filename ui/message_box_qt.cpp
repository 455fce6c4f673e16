/*
 * Shows a plain OK box with Qt Widgets, choosing where it goes at call time: the running widget
 * application, a temporary QApplication made for this one box, or standard error. The owned form
 * turns the toolkit handle into its QWindow and falls back to the ownerless form when it cannot.
 */
#include "ui/message_box.h"

#include "ui/native_window_qt.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <memory>

namespace vexil {

namespace {

bool displayAvailable()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

void execBox(const QString& text, QWindow* owner = nullptr)
{
    QMessageBox box(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok);
    if (owner) {
        // winId forces the native window, so windowHandle is non-null before the transient parent
        // is set.
        box.winId();
        if (box.windowHandle())
            box.windowHandle()->setTransientParent(owner);
        box.setWindowModality(Qt::ApplicationModal);
    }
    box.exec();
}

}  // namespace

void showMessageBox(const QString& text)
{
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        execBox(text);
        return;
    }
    // A non-widget application cannot host a box, and a second application cannot be made beside
    // it.
    if (QCoreApplication::instance() || !displayAvailable()) {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        return;
    }
    // QApplication keeps references to argc and argv for its whole life, so they need static
    // storage.
    static int argc = 1;
    static char name[] = "vexil";
    static char* argv[] = {name, nullptr};
    auto app = std::make_unique<QApplication>(argc, argv);
    execBox(text);
}

void showMessageBox(const QString& text, WindowHandle owner)
{
    QWindow* window = owner ? native::ownerWindow(owner) : nullptr;
    if (!window || !qobject_cast<QApplication*>(QCoreApplication::instance())) {
        showMessageBox(text);
        return;
    }
    execBox(text, window);
}

}  // namespace vexil
