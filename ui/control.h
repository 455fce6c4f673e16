#pragma once

#include "ui/image.h"
#include "ui/window_messages.h"

#include <cstdint>

namespace vexil {

class Canvas;
class LayeredWindow;

enum class DrawState { Normal = 0, Hover = 1, Pressed = 2 };

// Where an anchor point sits on a control's rectangle.
enum class Anchor {
    TopLeft = 0,
    TopCenter = 1,
    TopRight = 2,
    MiddleLeft = 3,
    Center = 4,
    MiddleRight = 5,
    BottomLeft = 6,
    BottomCenter = 7,
    BottomRight = 8,
};

// The rectangle of a w × h control placed with `anchor` at (px, py); an
// unknown anchor gives {0, 0, 0, 0}.
Rect anchoredRect(Point point, Size size, Anchor anchor);

// Bits of a control's flags word; bits 4–10 hold the signed 7-bit hit code.
struct ControlFlags {
    static constexpr uint32_t Enabled = 0x01;       // hit-tested, gets hover and pressed states
    static constexpr uint32_t Visible = 0x02;       // drawn
    static constexpr uint32_t HoverState = 0x04;    // drawn as Hover under the pointer
    static constexpr uint32_t PressedState = 0x08;  // drawn as Pressed while pressed
    static constexpr int HitCodeShift = 4;
    static constexpr uint32_t HitCodeMask = 0x7Fu << HitCodeShift;
};

// Base of everything a LayeredWindow draws. Owned by whoever made it, never
// by the window; `owner` is the window whose control list holds it (or none),
// and every change asks that owner for a repaint. UI thread only.
class Control {
public:
    Control();
    virtual ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // The control that was pressed sees the release of the button.
    virtual void onClick();
    // Paints the control: its normal image (hover image in Hover/Pressed when
    // there is one), or its fill colour when it has no image.
    virtual void draw(Canvas& canvas, DrawState state);
    // Position and colour messages the window offers its controls.
    virtual bool onWindowMessage(uint32_t message, WParam wParam, LParam lParam, LResult& result);
    virtual void onVisibilityChanged();

    void setRect(const Rect& rect);
    void setAnchor(Point point, Anchor anchor);
    void setVisible(bool visible);
    void setEnabled(bool enabled);
    void setHitCode(LResult code);
    void setNormalImage(const Image& image) { normalImage_ = image; }
    void setHoverImage(const Image& image) { hoverImage_ = image; }
    void setFillColor(uint32_t color) { fillColor_ = color; }

    const Rect& rect() const { return rect_; }
    uint32_t flags() const { return flags_; }
    bool isEnabled() const { return flags_ & ControlFlags::Enabled; }
    bool isVisible() const { return flags_ & ControlFlags::Visible; }
    LResult hitCode() const;
    LayeredWindow* owner() const { return owner_; }
    const Image& normalImage() const { return normalImage_; }
    const Image& hoverImage() const { return hoverImage_; }
    uint32_t fillColor() const { return fillColor_; }
    Anchor anchor() const { return anchor_; }
    Point anchorPoint() const { return anchorPoint_; }

protected:
    void invalidateOwner();
    void setFlag(uint32_t bit, bool on);

    LayeredWindow* owner_ = nullptr;
    Image normalImage_;
    Image hoverImage_;
    Rect rect_;
    uint32_t fillColor_ = 0;
    Anchor anchor_ = Anchor::TopLeft;
    Point anchorPoint_;
    uint32_t flags_;

private:
    friend class LayeredWindow;
};

}  // namespace vexil
