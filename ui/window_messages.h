#pragma once

#include <cstdint>

namespace vexil {

// The toolkit's message vocabulary. Handlers receive (message, wParam, lParam)
// as the window system of the original design defined them; the codes keep
// those values so that the routing tables read the same everywhere. The
// window backend produces these messages from the platform's events.

using WParam = uintptr_t;
using LParam = intptr_t;
using LResult = intptr_t;

struct Point {
    int32_t x = 0;
    int32_t y = 0;
};

// left, top, right, bottom; right and bottom are exclusive.
struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
    bool contains(int32_t x, int32_t y) const { return left <= x && x < right && top <= y && y < bottom; }
    bool operator==(const Rect& o) const
    {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
    bool operator!=(const Rect& o) const { return !(*this == o); }
};

struct Size {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const Size& o) const { return width == o.width && height == o.height; }
};

// The record WM_WINDOWPOSCHANGING/WM_WINDOWPOSCHANGED point to with lParam.
struct WindowPos {
    int32_t x = 0;
    int32_t y = 0;
    int32_t cx = 0;
    int32_t cy = 0;
    uint32_t flags = 0;
};

// The record WM_GETMINMAXINFO points to with lParam.
struct MinMaxInfo {
    Point reserved;
    Point maxSize;
    Point maxPosition;
    Point minTrackSize;
    Point maxTrackSize;
};

// The record WM_NCCALCSIZE points to with lParam when wParam is 1.
struct NcCalcSizeParams {
    Rect rgrc[3];
    WindowPos* lppos = nullptr;
    bool maximized = false;  // the window the position record describes is maximised
};

// What a colour request (WM_CTLCOLOREDIT, WM_CTLCOLORSTATIC) carries in
// wParam: the colours the answering control sets for the asking edit control.
// Colours are COLORREF values 0x00BBGGRR.
struct DeviceColors {
    uint32_t textColor = 0x000000;
    uint32_t backColor = 0xFFFFFF;
};

// A solid brush; the answer (result) of a colour request points to one.
struct Brush {
    uint32_t color = 0xFFFFFF;  // COLORREF
};

inline void setTextColor(WParam deviceColors, uint32_t colorRef)
{
    reinterpret_cast<DeviceColors*>(deviceColors)->textColor = colorRef;
}
inline void setBackColor(WParam deviceColors, uint32_t colorRef)
{
    reinterpret_cast<DeviceColors*>(deviceColors)->backColor = colorRef;
}

// lParam packing of points: x in the low 16 bits, y in the high 16 bits.
inline LParam makePointLParam(int32_t x, int32_t y)
{
    return static_cast<LParam>((static_cast<uint32_t>(y & 0xFFFF) << 16) | static_cast<uint32_t>(x & 0xFFFF));
}
inline int32_t signedLow(LParam l) { return static_cast<int16_t>(static_cast<uint16_t>(l & 0xFFFF)); }
inline int32_t signedHigh(LParam l) { return static_cast<int16_t>(static_cast<uint16_t>((l >> 16) & 0xFFFF)); }
inline int32_t unsignedLow(LParam l) { return static_cast<uint16_t>(l & 0xFFFF); }
inline int32_t unsignedHigh(LParam l) { return static_cast<uint16_t>((l >> 16) & 0xFFFF); }

// Messages.
constexpr uint32_t WM_DESTROY = 0x0002;
constexpr uint32_t WM_MOVE = 0x0003;
constexpr uint32_t WM_SIZE = 0x0005;
constexpr uint32_t WM_SETFOCUS = 0x0007;
constexpr uint32_t WM_KILLFOCUS = 0x0008;
constexpr uint32_t WM_PAINT = 0x000F;
constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_ERASEBKGND = 0x0014;
constexpr uint32_t WM_CANCELMODE = 0x001F;
constexpr uint32_t WM_GETMINMAXINFO = 0x0024;
constexpr uint32_t WM_WINDOWPOSCHANGING = 0x0046;
constexpr uint32_t WM_WINDOWPOSCHANGED = 0x0047;
constexpr uint32_t WM_COPYDATA = 0x004A;
constexpr uint32_t WM_NCCALCSIZE = 0x0083;
constexpr uint32_t WM_NCHITTEST = 0x0084;
constexpr uint32_t WM_NCPAINT = 0x0085;
constexpr uint32_t WM_NCACTIVATE = 0x0086;
constexpr uint32_t WM_NCUAHDRAWCAPTION = 0x00AE;
constexpr uint32_t WM_NCUAHDRAWFRAME = 0x00AF;
constexpr uint32_t WM_NCMOUSEMOVE = 0x00A0;
constexpr uint32_t WM_KEYDOWN = 0x0100;
constexpr uint32_t WM_KEYUP = 0x0101;
constexpr uint32_t WM_CHAR = 0x0102;
constexpr uint32_t WM_SYSKEYDOWN = 0x0104;
constexpr uint32_t WM_SYSKEYUP = 0x0105;
constexpr uint32_t WM_SYSCHAR = 0x0106;
constexpr uint32_t WM_COMMAND = 0x0111;
constexpr uint32_t WM_SYSCOMMAND = 0x0112;
constexpr uint32_t WM_TIMER = 0x0113;
constexpr uint32_t WM_CTLCOLOREDIT = 0x0133;
constexpr uint32_t WM_CTLCOLORSTATIC = 0x0138;
constexpr uint32_t WM_MOUSEMOVE = 0x0200;
constexpr uint32_t WM_LBUTTONDOWN = 0x0201;
constexpr uint32_t WM_LBUTTONUP = 0x0202;
constexpr uint32_t WM_RBUTTONDOWN = 0x0204;
constexpr uint32_t WM_RBUTTONUP = 0x0205;
constexpr uint32_t WM_MBUTTONDOWN = 0x0207;
constexpr uint32_t WM_MBUTTONUP = 0x0208;
constexpr uint32_t WM_MOUSEWHEEL = 0x020A;
constexpr uint32_t WM_CAPTURECHANGED = 0x0215;
constexpr uint32_t WM_MOVING = 0x0216;
constexpr uint32_t WM_NCMOUSELEAVE = 0x02A2;
constexpr uint32_t WM_MOUSELEAVE = 0x02A3;
constexpr uint32_t WM_DPICHANGED = 0x02E0;
constexpr uint32_t WM_USER = 0x0400;

// Mouse message wParam: buttons and keys held.
constexpr WParam MK_LBUTTON = 0x0001;
constexpr WParam MK_RBUTTON = 0x0002;
constexpr WParam MK_SHIFT = 0x0004;
constexpr WParam MK_CONTROL = 0x0008;
constexpr WParam MK_MBUTTON = 0x0010;

// WM_SIZE wParam.
constexpr WParam SIZE_RESTORED = 0;
constexpr WParam SIZE_MINIMIZED = 1;
constexpr WParam SIZE_MAXIMIZED = 2;

// WM_SYSCOMMAND wParam.
constexpr WParam SC_CLOSE = 0xF060;

// Hit-test codes (WM_NCHITTEST results).
constexpr LResult HTTRANSPARENT = -1;
constexpr LResult HTNOWHERE = 0;
constexpr LResult HTCLIENT = 1;
constexpr LResult HTCAPTION = 2;
constexpr LResult HTLEFT = 10;
constexpr LResult HTRIGHT = 11;
constexpr LResult HTTOP = 12;
constexpr LResult HTTOPLEFT = 13;
constexpr LResult HTTOPRIGHT = 14;
constexpr LResult HTBOTTOM = 15;
constexpr LResult HTBOTTOMLEFT = 16;
constexpr LResult HTBOTTOMRIGHT = 17;
constexpr LResult HTBORDER = 18;

// WindowPos flags.
constexpr uint32_t SWP_NOSIZE = 0x0001;
constexpr uint32_t SWP_NOMOVE = 0x0002;
constexpr uint32_t SWP_NOZORDER = 0x0004;
constexpr uint32_t SWP_NOACTIVATE = 0x0010;
constexpr uint32_t SWP_FRAMECHANGED = 0x0020;
constexpr uint32_t SWP_SHOWWINDOW = 0x0040;
constexpr uint32_t SWP_HIDEWINDOW = 0x0080;

// Virtual-key codes carried by the key messages (wParam).
constexpr WParam VK_BACK = 0x08;
constexpr WParam VK_TAB = 0x09;
constexpr WParam VK_RETURN = 0x0D;
constexpr WParam VK_SHIFT = 0x10;
constexpr WParam VK_CONTROL = 0x11;
constexpr WParam VK_MENU = 0x12;
constexpr WParam VK_ESCAPE = 0x1B;
constexpr WParam VK_SPACE = 0x20;
constexpr WParam VK_LEFT = 0x25;
constexpr WParam VK_UP = 0x26;
constexpr WParam VK_RIGHT = 0x27;
constexpr WParam VK_DOWN = 0x28;
constexpr WParam VK_DELETE = 0x2E;
constexpr WParam VK_F1 = 0x70;
constexpr WParam VK_F4 = 0x73;

// Key message lParam bit: the Alt key was down.
constexpr LParam KF_ALTDOWN_LPARAM = LParam(1) << 29;

}  // namespace vexil
