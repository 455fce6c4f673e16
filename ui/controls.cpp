/*
 * Builds the concrete controls on top of Control: image and colour boxes, image buttons with a
 * centred caption, check boxes, self-sizing labels, an edit box backed by a native edit popup, and
 * a folder dialog that reports its result by message. The make functions set everything before the
 * control has an owner. The edit box keeps its values until its first owned draw creates the
 * native field.
 */
#include "ui/controls.h"

#include "ui/layered_window.h"

#include <algorithm>

namespace vexil {

namespace {

Image pictureOrEmpty(const QString& name)
{
    // Only a null name gives an empty picture, which makes Control::draw fall back to the fill
    // colour; an empty but non-null name is still loaded.
    return name.isNull() ? Image() : loadPngResource(name);
}

Rect sized(int32_t x, int32_t y, int32_t width, int32_t height)
{
    return {x, y, x + width, y + height};
}

}  // namespace

std::unique_ptr<Control> makeImage(const QString& resourceName, int32_t x, int32_t y)
{
    auto control = std::make_unique<Control>();
    const Image picture = loadPngResource(resourceName);
    control->setNormalImage(picture);
    control->setRect(sized(x, y, picture.width(), picture.height()));
    return control;
}

std::unique_ptr<Control> makeColorBox(uint32_t color, const Rect& rect)
{
    auto control = std::make_unique<Control>();
    control->setFillColor(color);
    control->setRect(rect);
    return control;
}

// --- ImageButton ---------------------------------------------------------

ImageButton::ImageButton()
{
    setFlag(ControlFlags::HoverState | ControlFlags::PressedState, true);
    setHitCode(HTCLIENT);
}

void ImageButton::draw(Canvas& canvas, DrawState state)
{
    switch (state) {
    // Normal goes through Control::draw, so a button without a normal picture shows its fill
    // colour. Hover and Pressed draw their pictures directly.
    case DrawState::Normal: Control::draw(canvas, state); break;
    case DrawState::Hover: canvas.drawImage(hoverPicture_, rect_); break;
    case DrawState::Pressed: canvas.drawImage(pressedPicture_, rect_); break;
    }
    if (!caption_.hasText())
        return;
    const int32_t cx = (rect_.left + rect_.right) / 2;
    const int32_t cy = (rect_.top + rect_.bottom) / 2;
    const int32_t w = std::min(rect_.width(), captionWidth_);
    const int32_t h = std::min(rect_.height(), captionHeight_);
    // The caption box is centred on the button and is no larger than it. Example: a 100 × 30
    // button at (10, 10) with a 60 × 14 caption gets {30, 18, 90, 32}.
    const Rect captionRect{cx - w / 2, cy - h / 2, cx - w / 2 + w, cy - h / 2 + h};
    drawText(canvas.image(), captionRect, caption_.text(), captionColor_);
}

void ImageButton::setTextColor(uint32_t color)
{
    captionColor_ = color;
    invalidateOwner();
}

std::unique_ptr<ImageButton> makeImageButton(const QString& caption, const QString& normalName,
                                             const QString& hoverName, const QString& pressedName, int32_t x,
                                             int32_t y, int32_t width, int32_t height, bool visible)
{
    auto button = std::make_unique<ImageButton>();
    const Image normal = pictureOrEmpty(normalName);
    // A missing hover picture falls back to the normal one and a missing pressed picture to the
    // hover one, so with neither given all three states look alike.
    const Image hover = hoverName.isNull() ? normal : loadPngResource(hoverName);
    const Image pressed = pressedName.isNull() ? hover : loadPngResource(pressedName);
    button->normalImage_ = normal;
    button->hoverPicture_ = hover;
    button->pressedPicture_ = pressed;
    button->caption_ = SharedArray::fromText(caption);
    const Size text = measureText(caption);
    button->captionWidth_ = text.width;
    button->captionHeight_ = text.height;
    button->setVisible(visible);
    Size size{width, height};
    // A width of 0 or less takes the picture's size, height included. With no picture that is
    // still 0 wide, so the caption plus 5 is used: a 60 × 14 caption gives 65 × 19.
    if (width <= 0)
        size = {normal.width(), normal.height()};
    if (size.width == 0)
        size = {button->captionWidth_ + 5, button->captionHeight_ + 5};
    button->setRect(sized(x, y, size.width, size.height));
    return button;
}

// --- CheckBox ------------------------------------------------------------

CheckBox::CheckBox()
{
    setFlag(ControlFlags::HoverState | ControlFlags::PressedState, true);
    setHitCode(HTCLIENT);
}

void CheckBox::onClick()
{
    checked_ = !checked_;
    invalidateOwner();
}

void CheckBox::setChecked(bool checked)
{
    checked_ = checked;
    invalidateOwner();
}

void CheckBox::draw(Canvas& canvas, DrawState state)
{
    const int32_t bw = boxImages_[0].width();
    const Rect box{rect_.left, rect_.top, rect_.left + bw + 10, rect_.bottom};
    const bool hover = state != DrawState::Normal;
    // Index 0 to 3 follows the load order in makeCheckBox: unchecked, unchecked hover, checked,
    // checked hover. Pressed also counts as hover.
    const Image& picture = boxImages_[(checked_ ? 2 : 0) + (hover ? 1 : 0)];
    canvas.drawImage(picture, box);
    const Rect captionRect{rect_.left + bw + 10, rect_.top, rect_.right - (bw + 10), rect_.bottom};
    drawText(canvas.image(), captionRect, caption_.text(), textColor_);
}

std::unique_ptr<CheckBox> makeCheckBox(const QString& caption, uint32_t textColor, int32_t x, int32_t y,
                                       int32_t width, int32_t height, bool visible, bool checked)
{
    auto box = std::make_unique<CheckBox>();
    box->boxImages_ = {loadPngResource(QStringLiteral("res/checkbox_normal.png")),
                       loadPngResource(QStringLiteral("res/checkbox_hover.png")),
                       loadPngResource(QStringLiteral("res/checkbox_checknormal.png")),
                       loadPngResource(QStringLiteral("res/checkbox_checkhover.png"))};
    box->textColor_ = textColor;
    box->caption_ = SharedArray::fromText(caption);
    box->setVisible(visible);
    box->checked_ = checked;
    box->setRect(sized(x, y, width, height));
    return box;
}

// --- Label ---------------------------------------------------------------

Label::Label()
{
    setFlag(ControlFlags::Enabled, false);
}

void Label::draw(Canvas& canvas, DrawState)
{
    drawText(canvas.image(), rect_, text_.text(), textColor_);
}

void Label::layout()
{
    const Size size = measureText(text_.text());
    // The label is re-placed around its anchor point with its current anchor, so a Center-anchored
    // label stays centred as its text changes length.
    setRect(anchoredRect(anchorPoint_, size, anchor_));
    invalidateOwner();
}

void Label::setText(const QString& text)
{
    text_ = SharedArray::fromText(text);
    layout();
}

void Label::setColor(uint32_t color)
{
    textColor_ = color;
    layout();
}

std::unique_ptr<Label> makeLabel(const QString& text, bool visible, int32_t x, int32_t y)
{
    auto label = std::make_unique<Label>();
    label->setText(text);
    const Rect r = label->rect();
    // Moving the measured rectangle to (x, y) also sets the anchor point there, since the anchor
    // is still TopLeft. Later setText calls therefore keep that top-left corner.
    label->setRect(sized(x, y, r.width(), r.height()));
    label->setVisible(visible);
    return label;
}

// --- EditBox -------------------------------------------------------------

EditHost::EditHost(const Rect& rect, WindowHandle owner)
{
    // The popup is placed in screen coordinates, so the window-relative rectangle is converted
    // first. If creation fails, nothing is attached.
    const Point topLeft = native::clientToScreen(owner, {rect.left, rect.top});
    const WindowHandle popup = native::createEditPopup(
        {topLeft.x, topLeft.y, topLeft.x + rect.width(), topLeft.y + rect.height()}, owner);
    if (popup)
        attach(popup);
}

bool EditHost::onSysCommand(uint32_t message, WParam wParam, LParam lParam, LResult&)
{
    if (wParam != SC_CLOSE)
        return false;
    // Closing the field alone would leave the window without it: close the window.
    native::postMessage(native::parentOf(hwnd()), message, SC_CLOSE, lParam);
    return true;
}

EditBox::EditBox() : backBrush_(std::make_unique<Brush>())
{
    setHitCode(HTCAPTION);
}

EditBox::~EditBox() = default;

Rect EditBox::screenRect() const
{
    const WindowHandle window = owner_ ? owner_->hwnd() : nullptr;
    const Point topLeft = native::clientToScreen(window, {rect_.left, rect_.top});
    return {topLeft.x, topLeft.y, topLeft.x + rect_.width(), topLeft.y + rect_.height()};
}

void EditBox::draw(Canvas&, DrawState)
{
    // The native field is made once, on the first draw after the box has an owner, and gets the
    // stored text, cue banner and kMaxCharacters limit. The box itself never paints on the canvas.
    if (host_ || !owner_)
        return;
    host_ = std::make_unique<EditHost>(rect_, owner_->hwnd());
    native::setEditLimit(host_->hwnd(), kMaxCharacters);
    native::setEditText(host_->hwnd(), text_.text());
    native::setEditCueBanner(host_->hwnd(), cueBanner_.text());
    native::invalidate(host_->hwnd());
    host_->show();
}

bool EditBox::onWindowMessage(uint32_t message, WParam wParam, LParam lParam, LResult& result)
{
    switch (message) {
    case WM_WINDOWPOSCHANGED: {
        const auto* pos = reinterpret_cast<const WindowPos*>(lParam);
        const uint32_t still = SWP_NOSIZE | SWP_NOMOVE;
        // Any move or resize of the owner window (anything but both SWP_NOSIZE and SWP_NOMOVE)
        // moves the popup to follow. Returning false leaves the message unhandled.
        if (host_ && pos && (pos->flags & still) != still)
            host_->setRect(screenRect());
        return false;
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
        vexil::setTextColor(wParam, textColor_);
        vexil::setBackColor(wParam, backColor_);
        // The colours go to the device context passed in wParam, and the brush is returned as the
        // message's result.
        result = reinterpret_cast<LResult>(backBrush_.get());
        return true;
    default:
        return false;
    }
}

void EditBox::onVisibilityChanged()
{
    if (host_) {
        if (isVisible())
            host_->show();
        else
            host_->hide();
    }
    invalidateOwner();
}

QString EditBox::text()
{
    if (host_)
        text_ = SharedArray::fromText(native::editText(host_->hwnd()));
    return text_.text();
}

void EditBox::setText(const QString& text)
{
    text_ = SharedArray::fromText(text);
    if (host_)
        native::setEditText(host_->hwnd(), text);
}

void EditBox::setCueBanner(const QString& text)
{
    cueBanner_ = SharedArray::fromText(text);
    if (host_)
        native::setEditCueBanner(host_->hwnd(), text);
}

void EditBox::setTextColor(uint32_t colorRef)
{
    if (colorRef == textColor_)
        return;
    textColor_ = colorRef;
    if (host_)
        native::invalidate(host_->hwnd());
}

void EditBox::setBackColor(uint32_t colorRef)
{
    if (colorRef == backColor_)
        return;
    backColor_ = colorRef;
    backBrush_ = std::make_unique<Brush>(Brush{colorRef});
    if (host_)
        native::invalidate(host_->hwnd());
}

std::unique_ptr<EditBox> makeEditBox(const QString& text, uint32_t textColor, int32_t x, int32_t y,
                                     int32_t width, int32_t height, uint32_t backColor)
{
    auto box = std::make_unique<EditBox>();
    // No native field exists yet, so these values are only stored. The text and cue banner reach
    // the field on its first draw, and the colours are used when the field asks for them.
    box->setText(text);
    box->setTextColor(textColor);
    box->setBackColor(backColor);
    box->setRect(sized(x, y, width, height));
    return box;
}

// --- FolderDialog --------------------------------------------------------

FolderDialog::FolderDialog(WindowHandle owner, const QString& initialFolder)
    : ownerHwnd_(owner), resultMessage_(WM_USER + UM_FOLDER_SELECTED), path_(SharedArray::fromText(initialFolder))
{
    // If posting the start message fails, the owner gets the result message at once with wParam 0
    // and a null path, as for a cancel.
    hide();
    // Open from the message loop, once the click that made us has been handled.
    if (!native::postMessage(hwnd(), WM_USER, 0, 0))
        native::postMessage(ownerHwnd_, resultMessage_, 0, reinterpret_cast<LParam>(nullptr));
}

bool FolderDialog::onUserMessage(uint32_t n, WParam, LParam, LResult&)
{
    if (n != 0)
        return false;
    // busy_ keeps a repeated start message, arriving while the folder chooser is open, from
    // starting a second run.
    if (!busy_)
        run();
    return true;
}

void FolderDialog::run()
{
    busy_ = true;
    QString folder = path_.text();
    const bool chosen = native::chooseFolder(ownerHwnd_, folder);
    busy_ = false;
    if (chosen)
        path_ = SharedArray::fromText(folder);
    // Sent, not posted, so the owner reads path_ through lParam before the delete below. wParam is
    // 1 for a choice and 0 for a cancel, in which case path_ still holds the initial folder.
    native::sendMessage(ownerHwnd_, resultMessage_, chosen ? 1 : 0, reinterpret_cast<LParam>(&path_));
    // The dialog deletes itself, so it must be made with new and must not be used once the result
    // is sent.
    delete this;
}

}  // namespace vexil
