// A small window built from the test pictures, driven by the X11 tests. It
// reports on standard output: "ready <window id> <edit id> <composited>"
// once shown, "click <name> checked=<0|1> edit=<text>" for every click and
// "close" for a close request (after which it ends).
#include "ui/controls.h"
#include "ui/layered_window.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <map>

namespace {

using namespace vexil;

class DemoListener : public WindowListener {
public:
    std::map<Control*, const char*> names;
    CheckBox* check = nullptr;
    EditBox* edit = nullptr;

    void onClick(LayeredWindow&, Control* pressed) override
    {
        const auto it = names.find(pressed);
        std::printf("click %s checked=%d edit=%s\n", it == names.end() ? "none" : it->second,
                    check && check->checked() ? 1 : 0, edit ? edit->text().toUtf8().constData() : "");
        std::fflush(stdout);
    }
    bool onClose(LayeredWindow& window) override
    {
        std::printf("close\n");
        std::fflush(stdout);
        window.hide();
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        return true;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    Q_INIT_RESOURCE(ui_test_pictures);

    DemoListener listener;
    LayeredWindow window(&listener);

    // A transparent margin of 20 pixels around the background picture.
    auto background = makeImage("res/test/bg.png", 20, 20);
    auto button = makeImageButton("", "res/test/button_normal.png", "res/test/button_hover.png",
                                  "res/test/button_pressed.png", 40, 30, 0, 0, true);
    auto check = makeCheckBox("Check", 0xFFFFFFFFu, 120, 30, 90, 20, true, false);
    auto label = makeLabel("Hello", true, 40, 70);
    auto edit = makeEditBox("", 0x00000000u, 40, 100, 150, 24, 0x00FFFFFFu);
    listener.names = {{background.get(), "background"}, {button.get(), "button"}, {check.get(), "check"}};
    listener.check = check.get();
    listener.edit = edit.get();

    window.setControls({background.get(), button.get(), check.get(), label.get(), edit.get()});
    window.setRect({100, 100, 340, 260});
    window.show();

    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, [&] {
        if (!edit->host() || !window.hwnd())
            return;
        poll->stop();
        std::printf("ready %lu %lu %d\n", static_cast<unsigned long>(native::systemId(window.hwnd())),
                    static_cast<unsigned long>(native::systemId(edit->host()->hwnd())),
                    native::compositionEnabled() ? 1 : 0);
        std::fflush(stdout);
    });
    poll->start(50);
    return app.exec();
}
