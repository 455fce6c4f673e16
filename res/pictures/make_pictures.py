#!/usr/bin/python3
"""Draws every picture of the installer window into res/pictures/.

    /usr/bin/python3 res/pictures/make_pictures.py [OUTPUT_DIR]

Needs Debian's python3-pil and fonts-dejavu-core. The output is deterministic,
so running it again after a change shows only the pictures that changed.

The look: a dark navy card with rounded corners floating on a soft shadow that
fills the 12-pixel transparent margin of the two backgrounds, the accent colour
of the progress fill (#FF5F49) for the main buttons and the brand mark, and
hover pictures that are clearly lighter than their normal ones. Sizes are the
ones the installer places the pictures at; do not change them without the
layout in app/install_window.cpp.
"""

import os
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

SCALE = 4  # everything is drawn this much larger and scaled down: smooth edges

MARGIN = 12  # the transparent shadow margin of the backgrounds
RADIUS = 10  # corner radius of the cards

# Colours (R, G, B). The edit fills must equal the edit boxes' own background
# colours, so that the text fields blend into their frames.
NAVY_TOP = (21, 33, 61)
NAVY_BOTTOM = (12, 19, 38)
CARD_EDGE = (48, 62, 94)
ACCENT = (255, 95, 73)
ACCENT_LIGHT = (255, 128, 108)
ACCENT_DARK = (226, 72, 52)
TEXT = (226, 227, 228)
MUTED = (129, 143, 156)
PATH_EDIT_FILL = (6, 31, 88)  # COLORREF 0x581F06
PATH_EDIT_EDGE = (44, 74, 140)
PATH_EDIT_EDGE_HOVER = (86, 120, 196)
REASON_EDIT_FILL = (29, 35, 47)  # COLORREF 0x2F231D
REASON_EDIT_EDGE = (58, 70, 92)
SECONDARY_FILL = (38, 52, 82)
SECONDARY_FILL_HOVER = (54, 72, 110)
SECONDARY_EDGE = (74, 92, 130)

FONT_CANDIDATES = [
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans-Bold.ttf",
]


def font(size):
    for path in FONT_CANDIDATES:
        if os.path.exists(path):
            return ImageFont.truetype(path, size)
    sys.exit("make_pictures: DejaVu Sans Bold not found (Debian package fonts-dejavu-core)")


def canvas(width, height):
    """A transparent drawing surface SCALE times the picture's size."""
    return Image.new("RGBA", (width * SCALE, height * SCALE), (0, 0, 0, 0))


def finish(big, width, height):
    """Scales a surface down to its picture size, with premultiplied alpha so
    that transparent pixels do not darken the edges."""
    small = big.convert("RGBa").resize((width, height), Image.LANCZOS)
    return small.convert("RGBA")


def s(value):
    return int(round(value * SCALE))


def box(left, top, right, bottom):
    return [s(left), s(top), s(right) - 1, s(bottom) - 1]


def vertical_gradient(width, height, top, bottom):
    gradient = Image.new("RGBA", (width, height))
    draw = ImageDraw.Draw(gradient)
    for y in range(height):
        t = y / max(1, height - 1)
        colour = tuple(int(round(a + (b - a) * t)) for a, b in zip(top, bottom))
        draw.line([(0, y), (width, y)], fill=colour + (255,))
    return gradient


def rounded_mask(size, rect, radius):
    mask = Image.new("L", size, 0)
    ImageDraw.Draw(mask).rounded_rectangle(rect, radius=radius, fill=255)
    return mask


def paste_gradient(big, rect, radius, top, bottom):
    """Fills a rounded rectangle of the surface with a vertical gradient."""
    left, upper, right, lower = rect
    gradient = vertical_gradient(right - left + 1, lower - upper + 1, top, bottom)
    full = Image.new("RGBA", big.size, (0, 0, 0, 0))
    full.paste(gradient, (left, upper))
    big.paste(full, (0, 0), rounded_mask(big.size, rect, radius))


def shadowed_card(width, height):
    """The window card: navy gradient, a fine lighter edge, rounded corners,
    and a soft shadow in the transparent margin."""
    big = canvas(width, height)
    card = box(MARGIN, MARGIN, width - MARGIN, height - MARGIN)

    shadow_mask = Image.new("L", big.size, 0)
    shifted = box(MARGIN, MARGIN + 2, width - MARGIN, height - MARGIN + 2)
    ImageDraw.Draw(shadow_mask).rounded_rectangle(shifted, radius=s(RADIUS), fill=150)
    shadow_mask = shadow_mask.filter(ImageFilter.GaussianBlur(s(4.5)))
    shadow = Image.new("RGBA", big.size, (0, 0, 0, 255))
    shadow.putalpha(shadow_mask)
    big = Image.alpha_composite(big, shadow)

    # Edge: the card drawn one pixel larger in the edge colour, then the fill.
    draw = ImageDraw.Draw(big)
    draw.rounded_rectangle(card, radius=s(RADIUS), fill=CARD_EDGE + (255,))
    inner = [card[0] + s(1), card[1] + s(1), card[2] - s(1), card[3] - s(1)]
    paste_gradient(big, inner, s(RADIUS - 1), NAVY_TOP, NAVY_BOTTOM)

    # A faint blue glow in the upper part, clipped to the card.
    glow = Image.new("L", big.size, 0)
    cx = big.size[0] // 2
    ImageDraw.Draw(glow).ellipse([cx - s(width * 0.45), s(-height * 0.35),
                                  cx + s(width * 0.45), s(height * 0.45)], fill=46)
    glow = glow.filter(ImageFilter.GaussianBlur(s(40)))
    glow = ImageChops.multiply(glow, rounded_mask(big.size, inner, s(RADIUS - 1)))
    tint = Image.new("RGBA", big.size, (58, 96, 178, 255))
    tint.putalpha(glow)
    return Image.alpha_composite(big, tint)


def draw_mark(big, left, top, height):
    """The brand mark: a pole with a swallow-tailed pennant in the accent
    colour, `height` pixels tall (picture pixels) from (left, top)."""
    draw = ImageDraw.Draw(big)
    unit = height / 10.0
    pole = [s(left), s(top), s(left + unit * 1.0), s(top + height)]
    draw.rounded_rectangle(pole, radius=s(unit * 0.5), fill=TEXT + (255,))
    fx = left + unit * 1.0
    flag = [(fx, top + unit * 0.4), (fx + unit * 7.6, top + unit * 0.4), (fx + unit * 5.6, top + unit * 3.1),
            (fx + unit * 7.6, top + unit * 5.8), (fx, top + unit * 5.8)]
    draw.polygon([(s(x), s(y)) for x, y in flag], fill=ACCENT + (255,))
    band = [(fx, top + unit * 0.4), (fx + unit * 7.6, top + unit * 0.4), (fx + unit * 6.9, top + unit * 1.35),
            (fx, top + unit * 1.35)]
    draw.polygon([(s(x), s(y)) for x, y in band], fill=ACCENT_LIGHT + (255,))
    return fx + unit * 7.6


def draw_brand(big, centre_x, top, mark_height, text_size):
    """Mark and the name "Vexil" side by side, centred on centre_x."""
    draw = ImageDraw.Draw(big)
    name_font = font(s(text_size))
    name_box = draw.textbbox((0, 0), "Vexil", font=name_font)
    name_width = (name_box[2] - name_box[0]) / SCALE
    mark_width = mark_height * 0.86
    gap = mark_height * 0.32
    left = centre_x - (mark_width + gap + name_width) / 2
    draw_mark(big, left, top, mark_height)
    text_x = left + mark_width + gap
    text_top = top + (mark_height - (name_box[3] - name_box[1]) / SCALE) / 2 - name_box[1] / SCALE
    draw.text((s(text_x), s(text_top)), "Vexil", font=name_font, fill=(255, 255, 255, 255))


def main_background():
    width, height = 484, 354
    big = shadowed_card(width, height)
    draw_brand(big, width / 2, 112, 58, 44)
    # A fine divider above the controls' area.
    draw = ImageDraw.Draw(big)
    draw.line([s(60), s(222), s(width - 60), s(222)], fill=CARD_EDGE + (140,), width=s(1))
    return finish(big, width, height)


def survey_background():
    width, height = 594, 444
    big = shadowed_card(width, height)
    draw_brand(big, 68, 24, 17, 13)
    draw = ImageDraw.Draw(big)
    draw.line([s(40), s(84), s(width - 40), s(84)], fill=CARD_EDGE + (160,), width=s(1))
    return finish(big, width, height)


def button(width, height, fill_top, fill_bottom, edge, shadow=False):
    """A rounded button body; the caption is drawn by the program."""
    big = canvas(width, height)
    inset = 1 if shadow else 0
    body = box(inset, inset, width - inset, height - inset)
    if shadow:
        mask = Image.new("L", big.size, 0)
        ImageDraw.Draw(mask).rounded_rectangle(box(1, 2, width - 1, height), radius=s(6), fill=110)
        mask = mask.filter(ImageFilter.GaussianBlur(s(0.8)))
        layer = Image.new("RGBA", big.size, (0, 0, 0, 255))
        layer.putalpha(mask)
        big = Image.alpha_composite(big, layer)
    draw = ImageDraw.Draw(big)
    draw.rounded_rectangle(body, radius=s(6), fill=edge + (255,))
    inner = [body[0] + s(1), body[1] + s(1), body[2] - s(1), body[3] - s(1)]
    paste_gradient(big, inner, s(5), fill_top, fill_bottom)
    return finish(big, width, height)


def accent_button(width, height, hover):
    if hover:
        return button(width, height, (255, 140, 118), (255, 104, 82), (255, 160, 140))
    return button(width, height, ACCENT_LIGHT, ACCENT_DARK, ACCENT)


def secondary_button(width, height, hover, shadow=False):
    if hover:
        return button(width, height, (70, 90, 132), SECONDARY_FILL_HOVER, (110, 132, 176), shadow)
    return button(width, height, (46, 62, 96), SECONDARY_FILL, SECONDARY_EDGE, shadow)


def glyph_button(size, hover, draw_glyph):
    """A small title-bar button: a grey glyph, or a white glyph on an accent
    disc when the pointer is over it."""
    width, height = size
    big = canvas(width, height)
    draw = ImageDraw.Draw(big)
    colour = MUTED
    if hover:
        draw.ellipse(box(0, 0, width, height), fill=ACCENT + (255,))
        colour = (255, 255, 255)
    draw_glyph(draw, width, height, colour + (255,))
    return finish(big, width, height)


def close_glyph(draw, width, height, colour):
    a, b = 4.5, width - 4.5
    draw.line([s(a), s(a), s(b), s(b)], fill=colour, width=s(1.6))
    draw.line([s(a), s(b), s(b), s(a)], fill=colour, width=s(1.6))


def minimize_glyph(draw, width, height, colour):
    y = height / 2
    draw.line([s(4), s(y), s(width - 4), s(y)], fill=colour, width=s(1.6))


def folder_glyph(colour_body, colour_tab):
    def draw_glyph(draw, width, height, _):
        draw.rounded_rectangle(box(1, 2, 7, 5), radius=s(1), fill=colour_tab + (255,))
        draw.rounded_rectangle(box(1, 4, width - 1, height - 2), radius=s(1.5), fill=colour_body + (255,))
    return draw_glyph


def folder_button(hover):
    width, height = 15, 14
    big = canvas(width, height)
    draw = ImageDraw.Draw(big)
    if hover:
        folder_glyph((255, 255, 255), ACCENT)(draw, width, height, None)
    else:
        folder_glyph(MUTED, (100, 112, 126))(draw, width, height, None)
    return finish(big, width, height)


def edit_frame(width, height, fill, edge, radius, edge_width=1):
    big = canvas(width, height)
    draw = ImageDraw.Draw(big)
    draw.rounded_rectangle(box(0, 0, width, height), radius=s(radius), fill=edge + (255,))
    inner = box(edge_width, edge_width, width - edge_width, height - edge_width)
    draw.rounded_rectangle(inner, radius=s(radius - edge_width), fill=fill + (255,))
    return finish(big, width, height)


def check_box(checked, hover):
    """18 × 18: a rounded box whose top lines up with the caption's first line."""
    size = 18
    big = canvas(size, size)
    draw = ImageDraw.Draw(big)
    outer = box(1, 1, size - 1, size - 1)
    if checked:
        draw.rounded_rectangle(outer, radius=s(3.5), fill=(ACCENT_LIGHT if hover else ACCENT) + (255,))
        tick = [(5, 9.2), (7.8, 12), (13, 6.2)]
        draw.line([(s(x), s(y)) for x, y in tick], fill=(255, 255, 255, 255), width=s(2), joint="curve")
    else:
        edge = (150, 168, 200) if hover else SECONDARY_EDGE
        draw.rounded_rectangle(outer, radius=s(3.5), fill=edge + (255,))
        inner = box(2.5, 2.5, size - 2.5, size - 2.5)
        draw.rounded_rectangle(inner, radius=s(2.5), fill=(SECONDARY_FILL_HOVER if hover else REASON_EDIT_FILL) + (255,))
    return finish(big, size, size)


def window_icon():
    size = 256
    big = canvas(size, size)
    draw = ImageDraw.Draw(big)
    body = box(8, 8, size - 8, size - 8)
    draw.rounded_rectangle(body, radius=s(52), fill=CARD_EDGE + (255,))
    inner = [body[0] + s(4), body[1] + s(4), body[2] - s(4), body[3] - s(4)]
    paste_gradient(big, inner, s(48), NAVY_TOP, NAVY_BOTTOM)
    draw_mark(big, 62, 50, 156)
    return finish(big, size, size)


def pictures():
    icon = window_icon()
    return {
        "rc_bg.png": main_background(),
        "report_bg.png": survey_background(),
        "rc_btn_close_normal.png": glyph_button((15, 15), False, close_glyph),
        "rc_btn_close_hover.png": glyph_button((15, 15), True, close_glyph),
        "rc_btn_minimize_normal.png": glyph_button((15, 15), False, minimize_glyph),
        "rc_btn_minimize_hover.png": glyph_button((15, 15), True, minimize_glyph),
        "install_btn_normal.png": accent_button(82, 38, False),
        "install_btn_hover.png": accent_button(82, 38, True),
        "edit_bg.png": edit_frame(308, 38, PATH_EDIT_FILL, PATH_EDIT_EDGE, 6),
        "scan_normal.png": folder_button(False),
        "scan_hover.png": folder_button(True),
        "uninstall_cancel_normal.png": accent_button(120, 38, False),
        "uninstall_cancel_hover.png": accent_button(120, 38, True),
        "uninstall_normal.png": secondary_button(122, 40, False, shadow=True),
        "uninstall_hover.png": secondary_button(122, 40, True, shadow=True),
        "otherReason_edit_normal.png": edit_frame(470, 77, REASON_EDIT_FILL, REASON_EDIT_EDGE, 6, 2),
        "otherReason_edit_hover.png": edit_frame(470, 77, REASON_EDIT_FILL, ACCENT, 6, 2),
        "checkbox_normal.png": check_box(False, False),
        "checkbox_hover.png": check_box(False, True),
        "checkbox_checknormal.png": check_box(True, False),
        "checkbox_checkhover.png": check_box(True, True),
        "vexil.png": icon,
        # The desktop's icon theme gets the icon at 48, 128 and 256 pixels.
        "vexil_48.png": finish(icon, 48, 48),
        "vexil_128.png": finish(icon, 128, 128),
    }


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(out, exist_ok=True)
    for name, picture in sorted(pictures().items()):
        picture.save(os.path.join(out, name), optimize=True)
        print(f"{name}: {picture.size[0]} x {picture.size[1]}")


if __name__ == "__main__":
    main()
