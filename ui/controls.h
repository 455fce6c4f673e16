#pragma once

#include "ui/control.h"
#include "ui/shared_array.h"
#include "ui/window.h"

#include <QString>
#include <array>
#include <memory>

namespace vexil {

// The control kinds of the installer's screens. Factories load their pictures
// from the stored PNG files and return a new control owned by the caller.
// UI thread only.

// A picture panel at (x, y) at the picture's size; HTCAPTION, so the window
// is dragged by it. A missing picture gives a 0 × 0 panel.
std::unique_ptr<Control> makeImage(const QString& resourceName, int32_t x, int32_t y);
// A panel filled with a colour word; HTCAPTION.
std::unique_ptr<Control> makeColorBox(uint32_t color, const Rect& rect);

// A button with hover and pressed pictures and a caption centred on it.
class ImageButton : public Control {
public:
    ImageButton();
    void draw(Canvas& canvas, DrawState state) override;
    void setTextColor(uint32_t color);

    QString caption() const { return caption_.text(); }
    Size captionSize() const { return {captionWidth_, captionHeight_}; }
    uint32_t captionColor() const { return captionColor_; }
    const Image& hoverPicture() const { return hoverPicture_; }
    const Image& pressedPicture() const { return pressedPicture_; }

private:
    friend std::unique_ptr<ImageButton> makeImageButton(const QString&, const QString&, const QString&,
                                                        const QString&, int32_t, int32_t, int32_t, int32_t, bool);
    Image hoverPicture_;
    Image pressedPicture_;
    SharedArray caption_;
    int32_t captionWidth_ = 0;
    int32_t captionHeight_ = 0;
    uint32_t captionColor_ = 0xFFFFFFFF;
};

// A null (isNull) picture name means "none": hover falls back to normal and
// pressed to hover. With width 0 the button takes the normal picture's size,
// or its caption's size plus 5 without a picture.
std::unique_ptr<ImageButton> makeImageButton(const QString& caption, const QString& normalName,
                                             const QString& hoverName, const QString& pressedName, int32_t x,
                                             int32_t y, int32_t width, int32_t height, bool visible);

// A box picture with a caption beside it; a click toggles `checked` before
// the window's listener hears of the click.
class CheckBox : public Control {
public:
    CheckBox();
    void onClick() override;
    void draw(Canvas& canvas, DrawState state) override;

    bool checked() const { return checked_; }
    void setChecked(bool checked);
    QString caption() const { return caption_.text(); }

private:
    friend std::unique_ptr<CheckBox> makeCheckBox(const QString&, uint32_t, int32_t, int32_t, int32_t, int32_t,
                                                  bool, bool);
    bool checked_ = false;
    uint32_t textColor_ = 0;
    SharedArray caption_;
    std::array<Image, 4> boxImages_;  // normal, hover, checked normal, checked hover
};

std::unique_ptr<CheckBox> makeCheckBox(const QString& caption, uint32_t textColor, int32_t x, int32_t y,
                                       int32_t width, int32_t height, bool visible, bool checked);

// One line of text sized to the text and placed by its anchor. Not enabled:
// never hit, so the control below answers for its area.
class Label : public Control {
public:
    Label();
    void draw(Canvas& canvas, DrawState state) override;
    void setText(const QString& text);
    void setColor(uint32_t color);

    QString text() const { return text_.text(); }
    uint32_t color() const { return textColor_; }

private:
    void layout();

    SharedArray text_;
    uint32_t textColor_ = 0xFFFFFFFF;
};

std::unique_ptr<Label> makeLabel(const QString& text, bool visible, int32_t x, int32_t y);

// The window behind an edit box: a frameless system edit field owned by the
// layered window and kept over the box's rectangle in screen coordinates.
// Alt+F4 typed into it closes the owner window instead.
class EditHost : public Window {
public:
    // `rect` in the owner's client coordinates.
    EditHost(const Rect& rect, WindowHandle owner);

protected:
    bool onSysCommand(uint32_t message, WParam wParam, LParam lParam, LResult& result) override;
};

// A text field floating over the window. It draws nothing on the surface;
// its popup is made by the first repaint that shows it, follows the window,
// shows and hides with the box, and takes the colours below. At most 260
// characters. Colours are COLORREF values 0x00BBGGRR.
class EditBox : public Control {
public:
    EditBox();
    ~EditBox() override;
    void draw(Canvas& canvas, DrawState state) override;
    bool onWindowMessage(uint32_t message, WParam wParam, LParam lParam, LResult& result) override;
    void onVisibilityChanged() override;

    // The popup's text while it exists, else the stored text.
    QString text();
    void setText(const QString& text);
    void setCueBanner(const QString& text);
    void setTextColor(uint32_t colorRef);
    void setBackColor(uint32_t colorRef);
    EditHost* host() const { return host_.get(); }

    static constexpr int32_t kMaxCharacters = 260;

private:
    Rect screenRect() const;

    std::unique_ptr<EditHost> host_;
    SharedArray text_;
    SharedArray cueBanner_;
    uint32_t textColor_ = 0x000000;
    uint32_t backColor_ = 0xFFFFFF;
    std::unique_ptr<Brush> backBrush_;
};

std::unique_ptr<EditBox> makeEditBox(const QString& text, uint32_t textColor, int32_t x, int32_t y,
                                     int32_t width, int32_t height, uint32_t backColor);

// Runs the folder picker once and reports to the owner window with
// UM_FOLDER_SELECTED (wParam 1 and the chosen path, or 0 when cancelled).
// The picker opens from the message loop after the creating handler has
// returned; the object deletes itself after the report. Create it with new.
class FolderDialog : public Window {
public:
    FolderDialog(WindowHandle owner, const QString& initialFolder);

protected:
    bool onUserMessage(uint32_t n, WParam wParam, LParam lParam, LResult& result) override;

private:
    ~FolderDialog() override = default;
    void run();

    WindowHandle ownerHwnd_;
    uint32_t resultMessage_;
    SharedArray path_;
    bool busy_ = false;
};

}  // namespace vexil
