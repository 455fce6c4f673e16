// The control kinds on Qt's offscreen platform: factories, drawing, clicks,
// the edit popup and the folder picker.
#include "ui/controls.h"
#include "ui/layered_window.h"
#include "ui/native_window_qt.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <array>

namespace vexil {
namespace {

// Several passes let events that are posted while earlier events are handled also run before the
// test inspects the result.
void pump()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

using Bgra = std::array<uint8_t, 4>;

Bgra pixelAt(const Image& image, int x, int y)
{
    // Pixels are four bytes in B, G, R, A order with rows packed, so (2,1) in a 10-wide image
    // starts at byte (1*10+2)*4 = 48.
    const uint8_t* p = image.pixels() + (static_cast<size_t>(y) * image.width() + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Columns of the surface in [top, bottom) rows that hold any drawn pixel.
std::pair<int, int> inkColumns(const Image& surface, int top, int bottom)
{
    // Stays (-1, -1) when no column in the band holds a pixel with nonzero alpha.
    int first = -1;
    int last = -1;
    for (int x = 0; x < surface.width(); ++x) {
        for (int y = top; y < bottom; ++y) {
            // Alpha alone decides ink, so a fully transparent colour box counts as empty.
            if (pixelAt(surface, x, y)[3] != 0) {
                if (first < 0)
                    first = x;
                last = x;
                // One inked pixel settles the column, so the scan moves on to the next x.
                break;
            }
        }
    }
    return {first, last};
}

struct Listener : WindowListener {
    std::vector<Control*> clicks;
    std::function<void()> onClickHook;
    int closes = 0;
    int folderResults = 0;
    // 99 marks "never reported", apart from the 0 and 1 the picker sends.
    WParam folderChosen = 99;
    QString folderPath;

    void onClick(LayeredWindow&, Control* pressed) override
    {
        clicks.push_back(pressed);
        if (onClickHook)
            onClickHook();
    }
    bool onUserMessage(LayeredWindow&, uint32_t n, WParam wParam, LParam lParam) override
    {
        // The path in lParam is read only when wParam is nonzero; a cancel arrives with wParam 0.
        if (n == UM_FOLDER_SELECTED) {
            ++folderResults;
            folderChosen = wParam;
            if (wParam)
                folderPath = reinterpret_cast<const SharedArray*>(lParam)->text();
        }
        return true;
    }
    bool onClose(LayeredWindow&) override
    {
        ++closes;
        return true;
    }
};

class ControlsTest : public testing::Test {
protected:
    void open(const std::vector<Control*>& controls, int width = 300, int height = 120)
    {
        window.setControls(controls);
        // The window sits at 100,100, so screen coordinates are client coordinates plus 100, which
        // the hit test and popup geometry checks rely on.
        window.setRect({100, 100, 100 + width, 100 + height});
        window.show();
        pump();
    }
    void send(uint32_t message, int x, int y)
    {
        LResult result = 0;
        // Messages go straight to handleMessage in client coordinates, without real mouse input.
        window.handleMessage(message, 0, makePointLParam(x, y), result);
        pump();
    }

    Listener listener;
    LayeredWindow window{&listener};
};

TEST_F(ControlsTest, ImageButtonPicturesFallBackAndSize)
{
    auto onlyNormal = makeImageButton("", "res/test/button_normal.png", QString(), QString(), 5, 6, 0, 0, true);
    // With width 0 the rect takes the picture's size: 60 by 30 from the origin 5,6.
    EXPECT_EQ(onlyNormal->rect(), (Rect{5, 6, 65, 36})) << "width 0: the picture's size";
    // The missing hover and pressed pictures share the normal picture's buffer.
    EXPECT_EQ(onlyNormal->hoverPicture().buffer(), onlyNormal->normalImage().buffer());
    EXPECT_EQ(onlyNormal->pressedPicture().buffer(), onlyNormal->normalImage().buffer());
    EXPECT_EQ(onlyNormal->hitCode(), HTCLIENT);

    auto hoverOnly = makeImageButton("", "res/test/button_normal.png", "res/test/button_hover.png", QString(), 0,
                                     0, 80, 40, false);
    // With only a hover picture, pressed falls back to hover, not to normal.
    EXPECT_EQ(hoverOnly->pressedPicture().buffer(), hoverOnly->hoverPicture().buffer());
    EXPECT_EQ(hoverOnly->rect(), (Rect{0, 0, 80, 40}));
    EXPECT_FALSE(hoverOnly->isVisible());

    auto textOnly = makeImageButton("Next", QString(), QString(), QString(), 10, 10, 0, 0, true);
    const Size text = measureText("Next");
    // A text-only button is its caption's size plus 5 pixels each way.
    EXPECT_EQ(textOnly->rect(), (Rect{10, 10, 10 + text.width + 5, 10 + text.height + 5}));
}

TEST_F(ControlsTest, ImageButtonDrawsEachStateAndCutsItsCaption)
{
    auto button = makeImageButton("A caption far wider than the button", "res/test/button_normal.png",
                                  "res/test/button_hover.png", "res/test/button_pressed.png", 100, 40, 0, 0, true);
    button->setTextColor(0xFFFFFFFFu);
    // The back box has alpha 0, so only the button and its caption leave inked pixels.
    auto back = makeColorBox(0x00000000u, {0, 0, 300, 120});
    open({back.get(), button.get()});
    const Image& s = window.surface();
    EXPECT_EQ(pixelAt(s, 101, 41), (Bgra{0, 0, 200, 255}));
    // Outside the button nothing is drawn: the caption is cut at its edges.
    const auto [first, last] = inkColumns(s, 0, 120);
    // The normal picture is 60 pixels wide, so columns 100 to 159 are the button's, and the long
    // caption inks nothing beyond them.
    EXPECT_EQ(first, 100);
    EXPECT_EQ(last, 159);
    // Hovering switches the button to its hover picture, and pressing switches it to the pressed
    // one.
    send(WM_MOUSEMOVE, 101, 41);
    EXPECT_EQ(pixelAt(s, 101, 41), (Bgra{0, 200, 0, 255}));
    send(WM_LBUTTONDOWN, 101, 41);
    EXPECT_EQ(pixelAt(s, 101, 41), (Bgra{200, 0, 0, 255}));
}

TEST_F(ControlsTest, CheckBoxCaptionSitsBesideTheBoxAndIsCutEarly)
{
    auto box = makeCheckBox("A very long check box caption that runs on and on", 0xFFFFFFFFu, 10, 10, 200, 30,
                            true, false);
    open({box.get()});
    const Image& s = window.surface();
    EXPECT_EQ(pixelAt(s, 12, 12), (Bgra{0, 255, 255, 255})) << "unchecked normal box";
    const auto [first, last] = inkColumns(s, 0, 120);
    EXPECT_EQ(first, 10);
    // The box's right edge is 210 and the caption stops before the last 26 pixels, so the last
    // inked column is at most 183 and above 164.
    EXPECT_LE(last, 10 + 200 - 26 - 1);
    EXPECT_GT(last, 10 + 200 - 26 - 20) << "the caption runs up to right − 26";
    // Absolute columns 26 to 35, just right of the 16-pixel box at x 10, must stay transparent in
    // every row.
    for (int x = 10 + 16; x < 10 + 26; ++x)
        for (int y = 0; y < 120; ++y)
            ASSERT_EQ(pixelAt(s, x, y)[3], 0) << "the gap after the box stays empty at " << x;

    // The hook runs inside onClick, so it sees whether the box toggled before the listener was
    // told.
    listener.onClickHook = [&] { EXPECT_TRUE(box->checked()) << "toggled before the listener hears"; };
    send(WM_LBUTTONDOWN, 12, 12);
    send(WM_LBUTTONUP, 12, 12);
    EXPECT_EQ(listener.clicks, std::vector<Control*>{box.get()});
    // Moving away first shows checked without hover; moving back shows checked hover.
    send(WM_MOUSEMOVE, 250, 100);
    EXPECT_EQ(pixelAt(s, 12, 12), (Bgra{255, 0, 255, 255})) << "checked normal box";
    send(WM_MOUSEMOVE, 12, 12);
    EXPECT_EQ(pixelAt(s, 12, 12), (Bgra{255, 255, 255, 255})) << "checked hover box";
}

TEST_F(ControlsTest, LabelSizesToItsTextAndLetsClicksThrough)
{
    auto background = makeImage("res/test/bg.png", 0, 0);
    auto label = makeLabel("Installing", true, 20, 30);
    const Size text = measureText("Installing");
    EXPECT_EQ(label->rect(), (Rect{20, 30, 20 + text.width, 30 + text.height}));
    // Being disabled, the label lets the press fall to the background image beneath.
    EXPECT_FALSE(label->isEnabled());
    open({background.get(), label.get()});
    send(WM_LBUTTONDOWN, 25, 35);
    EXPECT_EQ(window.pressed(), background.get()) << "the control below answers for the label's area";
    LResult result = 0;
    // WM_NCHITTEST takes screen coordinates: 125,135 is client 25,35, where the background image
    // answers HTCAPTION.
    window.handleMessage(WM_NCHITTEST, 0, makePointLParam(100 + 25, 100 + 35), result);
    EXPECT_EQ(result, HTCAPTION);

    // With an anchor set, setText recomputes the rect around that point for the new text's size.
    label->setAnchor({200, 50}, Anchor::Center);
    label->setText("Done");
    const Size done = measureText("Done");
    EXPECT_EQ(label->rect(), anchoredRect({200, 50}, done, Anchor::Center));
}

TEST_F(ControlsTest, EditBoxPopupFollowsTheWindowAndTakesItsSettings)
{
    auto back = makeColorBox(0xFF000000u, {0, 0, 300, 120});
    auto edit = makeEditBox("/home/u/vexil", 0x000000FFu, 20, 40, 200, 24, 0x00112233u);
    edit->setCueBanner("Choose a folder");
    // The popup is made at the first repaint, so host stays null until open().
    EXPECT_EQ(edit->host(), nullptr) << "no popup before the first repaint";
    EXPECT_EQ(edit->text(), QStringLiteral("/home/u/vexil"));
    open({back.get(), edit.get()});
    ASSERT_NE(edit->host(), nullptr);
    auto* popup = dynamic_cast<EditPopup*>(edit->host()->hwnd());
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->maxLength(), 260);
    EXPECT_EQ(popup->placeholderText(), QStringLiteral("Choose a folder"));
    EXPECT_EQ(popup->text(), QStringLiteral("/home/u/vexil"));
    // The popup's geometry is the window origin plus the control offset: 100+20 and 100+40.
    EXPECT_EQ(popup->geometry(), QRect(120, 140, 200, 24));
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->palette().color(QPalette::Text), QColor(255, 0, 0));
    // Colours are given as 0x00BBGGRR: 0x00112233 yields red 0x33, green 0x22, blue 0x11, and
    // 0x000000FF yields red 255.
    EXPECT_EQ(popup->palette().color(QPalette::Base), QColor(0x33, 0x22, 0x11));
    EXPECT_EQ(popup->windowHandle()->transientParent(), dynamic_cast<TinyWindow*>(window.hwnd()));

    // Its flags stay as created: it belongs to the window.
    const uint32_t flags = edit->host()->flags();
    edit->host()->setFlags(WindowFlags::Borderless);
    EXPECT_EQ(edit->host()->flags(), flags);

    // Typing: the 261st character is refused.
    popup->setText(QString());
    // QTest sends 261 key presses, and only 260 characters are kept.
    QTest::keyClicks(popup, QString(261, QLatin1Char('x')));
    EXPECT_EQ(edit->text().size(), 260);

    window.setRect({150, 90, 450, 210});
    pump();
    // Moving the window to 150,90 puts the popup at 150+20 and 90+40.
    EXPECT_EQ(popup->geometry(), QRect(170, 130, 200, 24)) << "the popup follows the window";

    edit->setBackColor(0x00FFFFFFu);
    EXPECT_EQ(popup->palette().color(QPalette::Base), QColor(255, 255, 255));

    edit->setVisible(false);
    EXPECT_FALSE(popup->isVisible());
    edit->setVisible(true);
    EXPECT_TRUE(popup->isVisible());
}

TEST_F(ControlsTest, AltF4InTheEditBoxClosesTheWindow)
{
    auto edit = makeEditBox("", 0, 20, 40, 200, 24, 0x00FFFFFFu);
    open({edit.get()});
    ASSERT_NE(edit->host(), nullptr);
    auto* popup = dynamic_cast<EditPopup*>(edit->host()->hwnd());
    ASSERT_NE(popup, nullptr);
    // Alt+F4 typed in the popup reaches the main window's listener as a close request.
    QTest::keyClick(popup, Qt::Key_F4, Qt::AltModifier);
    pump();
    EXPECT_EQ(listener.closes, 1);
    EXPECT_NE(edit->host()->hwnd(), nullptr) << "the popup itself stays";

    // A close request for the popup from the window manager does the same.
    popup->close();
    pump();
    EXPECT_EQ(listener.closes, 2);
    EXPECT_TRUE(popup->isVisible());
}

TEST_F(ControlsTest, OnlyTheFirstEditBoxAnswersColourRequests)
{
    auto first = makeEditBox("", 0x00000011u, 0, 0, 10, 10, 0x00000022u);
    auto second = makeEditBox("", 0x00000033u, 0, 20, 10, 10, 0x00000044u);
    window.setControls({first.get(), second.get()});
    DeviceColors colors;
    LResult result = 0;
    // The first edit box answers: its text colour goes into DeviceColors and the result points at
    // a brush with its back colour.
    ASSERT_TRUE(window.handleMessage(WM_CTLCOLOREDIT, reinterpret_cast<WParam>(&colors), 0, result));
    EXPECT_EQ(colors.textColor, 0x11u);
    EXPECT_EQ(reinterpret_cast<const Brush*>(result)->color, 0x22u);
    window.setControls(std::vector<Control*>{});
    // With no controls the colour request is left unhandled.
    EXPECT_FALSE(window.handleMessage(WM_CTLCOLORSTATIC, reinterpret_cast<WParam>(&colors), 0, result));
}

// Answers the folder dialog once it is up: choose `folder`, or cancel when empty.
void answerFolderDialog(const QString& folder)
{
    // Reschedules itself every 50 ms until the modal dialog is up, since the picker opens later
    // from the event loop.
    QTimer::singleShot(50, [folder] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            answerFolderDialog(folder);
            return;
        }
        if (folder.isEmpty()) {
            dialog->reject();
        } else {
            dialog->setDirectory(folder);
            QMetaObject::invokeMethod(dialog, "accept");
        }
    });
}

TEST_F(ControlsTest, FolderDialogReportsChoiceAndCancel)
{
    open({});
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());

    answerFolderDialog(QString());
    new FolderDialog(window.hwnd(), dir.path());
    // The picker does not report synchronously; its result arrives later as UM_FOLDER_SELECTED.
    EXPECT_EQ(listener.folderResults, 0) << "the picker opens from the message loop";
    // Waits up to 100 × 20 ms = 2 s for the report.
    for (int i = 0; i < 100 && listener.folderResults == 0; ++i)
        QTest::qWait(20);
    EXPECT_EQ(listener.folderResults, 1);
    EXPECT_EQ(listener.folderChosen, 0u);

    answerFolderDialog(dir.path());
    new FolderDialog(window.hwnd(), dir.path());
    for (int i = 0; i < 100 && listener.folderResults == 1; ++i)
        QTest::qWait(20);
    EXPECT_EQ(listener.folderResults, 2);
    EXPECT_EQ(listener.folderChosen, 1u);
    // The reported path is compared in cleaned form, with no trailing slash or doubled separators.
    EXPECT_EQ(listener.folderPath, QDir::cleanPath(dir.path()));
}

}  // namespace
}  // namespace vexil
