#include "ui/message_box.h"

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

void execBox(const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok);
    box.exec();
}

}  // namespace

void showMessageBox(const QString& text)
{
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        execBox(text);
        return;
    }
    if (QCoreApplication::instance() || !displayAvailable()) {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        return;
    }
    static int argc = 1;
    static char name[] = "vexil";
    static char* argv[] = {name, nullptr};
    auto app = std::make_unique<QApplication>(argc, argv);
    execBox(text);
}

}  // namespace vexil
