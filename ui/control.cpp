/*
 * Places controls by anchor and keeps each control's rectangle, images, fill colour and a flags
 * word with a packed signed hit code. Changes of rectangle, visibility or enabled state ask the
 * owning window for a repaint. Subclasses override draw, onClick, onWindowMessage and
 * onVisibilityChanged.
 */
#include "ui/control.h"

#include "ui/layered_window.h"

namespace vexil {

Rect anchoredRect(Point p, Size s, Anchor anchor)
{
    int32_t left = 0;
    int32_t top = 0;
    switch (anchor) {
    case Anchor::TopLeft: left = p.x; top = p.y; break;
    case Anchor::TopCenter: left = p.x - s.width / 2; top = p.y; break;
    case Anchor::TopRight: left = p.x - s.width; top = p.y; break;
    case Anchor::MiddleLeft: left = p.x; top = p.y - s.height / 2; break;
    // Example: Center at (100, 50) for a 40 × 20 control gives {80, 40, 120, 60}; with an odd size
    // the half pixel is dropped.
    case Anchor::Center: left = p.x - s.width / 2; top = p.y - s.height / 2; break;
    case Anchor::MiddleRight: left = p.x - s.width; top = p.y - s.height / 2; break;
    case Anchor::BottomLeft: left = p.x; top = p.y - s.height; break;
    case Anchor::BottomCenter: left = p.x - s.width / 2; top = p.y - s.height; break;
    case Anchor::BottomRight: left = p.x - s.width; top = p.y - s.height; break;
    default: return {};
    }
    return {left, top, left + s.width, top + s.height};
}

Control::Control()
    : flags_(ControlFlags::Enabled | ControlFlags::Visible
             | ((static_cast<uint32_t>(HTCAPTION) & 0x7F) << ControlFlags::HitCodeShift))
{
}

Control::~Control() = default;

void Control::onClick() {}

void Control::draw(Canvas& canvas, DrawState state)
{
    if (normalImage_.hasPixels()) {
        const bool hover = state != DrawState::Normal && hoverImage_.hasPixels();
        canvas.drawImage(hover ? hoverImage_ : normalImage_, rect_);
    } else {
        canvas.fillRect(fillColor_, rect_);
    }
}

bool Control::onWindowMessage(uint32_t, WParam, LParam, LResult&)
{
    return false;
}

void Control::onVisibilityChanged()
{
    invalidateOwner();
}

void Control::invalidateOwner()
{
    if (owner_)
        owner_->invalidate();
}

void Control::setFlag(uint32_t bit, bool on)
{
    flags_ = on ? (flags_ | bit) : (flags_ & ~bit);
}

void Control::setRect(const Rect& rect)
{
    rect_ = rect;
    // Only a TopLeft control's anchor point follows its rectangle. Other anchors keep the point
    // they were given, so Label::layout can re-place resized text around it.
    if (anchor_ == Anchor::TopLeft)
        anchorPoint_ = {rect.left, rect.top};
    invalidateOwner();
}

void Control::setAnchor(Point point, Anchor anchor)
{
    anchorPoint_ = point;
    anchor_ = anchor;
    setRect(anchoredRect(point, {rect_.width(), rect_.height()}, anchor));
}

void Control::setVisible(bool visible)
{
    // No change means no repaint and no onVisibilityChanged call.
    if (isVisible() == visible)
        return;
    setFlag(ControlFlags::Visible, visible);
    onVisibilityChanged();
}

void Control::setEnabled(bool enabled)
{
    if (isEnabled() == enabled)
        return;
    setFlag(ControlFlags::Enabled, enabled);
    invalidateOwner();
}

void Control::setHitCode(LResult code)
{
    // The code is cut to 7 bits to fit bits 4–10, and hitCode() sign-extends it back.
    flags_ = (flags_ & ~ControlFlags::HitCodeMask)
             | ((static_cast<uint32_t>(code) & 0x7Fu) << ControlFlags::HitCodeShift);
}

LResult Control::hitCode() const
{
    const int32_t raw = static_cast<int32_t>((flags_ & ControlFlags::HitCodeMask) >> ControlFlags::HitCodeShift);
    // Bit 0x40 is the sign: -1 is stored as 0x7F and read back as 0x7F - 0x80 = -1, so codes from
    // -64 to 63 survive the round trip.
    return (raw & 0x40) ? raw - 0x80 : raw;
}

}  // namespace vexil
