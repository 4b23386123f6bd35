#!/usr/bin/python3
"""Draws the launcher's skin pictures and icon into resources/pictures/.

The PNGs are committed, so the build never runs this; run it again after changing a picture:
    /usr/bin/python3 resources/make_pictures.py
Needs python3-cairo and the fonts P052 (fonts-urw-base35) and WenQuanYi Micro Hei.
The output is deterministic (seeded noise), so unchanged pictures give unchanged files.
"""

import math
import os
import random

import cairo

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "pictures")

# Palette: the window background, the two text golds and the frame line of the controls.
BACKGROUND = (11, 6, 4)
GOLD_TEXT = (255, 204, 0)
GOLD_SOFT = (214, 176, 117)
FRAME_LINE = (109, 103, 73)

TITLE_FONT = "P052"
LABEL_FONT = "WenQuanYi Micro Hei"


def rgb(c, a=1.0):
    return (c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, a)


def mix(c1, c2, t):
    return tuple(int(round(a + (b - a) * t)) for a, b in zip(c1, c2))


def rounded_rect(cr, x, y, w, h, r):
    cr.new_sub_path()
    cr.arc(x + w - r, y + r, r, -math.pi / 2, 0)
    cr.arc(x + w - r, y + h - r, r, 0, math.pi / 2)
    cr.arc(x + r, y + h - r, r, math.pi / 2, math.pi)
    cr.arc(x + r, y + r, r, math.pi, 3 * math.pi / 2)
    cr.close_path()


def vgradient(y0, y1, stops):
    g = cairo.LinearGradient(0, y0, 0, y1)
    for off, col in stops:
        g.add_color_stop_rgba(off, *rgb(col[:3], col[3] / 255.0 if len(col) > 3 else 1.0))
    return g


def gold_gradient(y0, y1):
    return vgradient(y0, y1, [(0.0, (255, 236, 170)), (0.35, (222, 176, 88)),
                              (0.55, (150, 104, 42)), (0.8, (214, 164, 80)),
                              (1.0, (110, 72, 30))])


def add_grain(surface, strength, seed, only_opaque=True):
    """Adds fine deterministic grain to the opaque pixels (premultiplied ARGB32)."""
    surface.flush()
    data = surface.get_data()
    stride = surface.get_stride()
    w, h = surface.get_width(), surface.get_height()
    rnd = random.Random(seed)
    for y in range(h):
        row = y * stride
        for x in range(w):
            i = row + 4 * x
            a = data[i + 3]
            if a == 0 or (only_opaque and a != 255):
                continue
            n = int(rnd.gauss(0, strength))
            for k in range(3):
                v = data[i + k] + n
                data[i + k] = 0 if v < 0 else (a if v > a else v)
    surface.mark_dirty()


def text_path_centered(cr, text, cx, cy, font, size, bold=True, spacing=0.0):
    cr.select_font_face(font, cairo.FONT_SLANT_NORMAL,
                        cairo.FONT_WEIGHT_BOLD if bold else cairo.FONT_WEIGHT_NORMAL)
    cr.set_font_size(size)
    widths = [cr.text_extents(ch).x_advance for ch in text]
    total = sum(widths) + spacing * (len(text) - 1)
    asc = cr.font_extents()[0]
    ext = cr.text_extents(text)
    x = cx - total / 2.0
    y = cy - (ext.y_bearing + ext.height / 2.0)
    del asc
    for ch, wd in zip(text, widths):
        cr.move_to(x, y)
        cr.text_path(ch)
        x += wd + spacing


def stud(cr, x, y, r):
    g = cairo.RadialGradient(x - r * 0.35, y - r * 0.35, r * 0.1, x, y, r)
    g.add_color_stop_rgb(0, 1.0, 0.93, 0.7)
    g.add_color_stop_rgb(0.5, 0.78, 0.58, 0.26)
    g.add_color_stop_rgb(1, 0.3, 0.18, 0.07)
    cr.arc(x, y, r, 0, 2 * math.pi)
    cr.set_source(g)
    cr.fill()


def gem(cr, x, y, r, colour=(200, 24, 20)):
    cr.save()
    cr.move_to(x, y - r)
    cr.line_to(x + r * 0.8, y)
    cr.line_to(x, y + r)
    cr.line_to(x - r * 0.8, y)
    cr.close_path()
    g = cairo.RadialGradient(x - r * 0.2, y - r * 0.3, r * 0.05, x, y, r)
    g.add_color_stop_rgb(0, 1.0, 0.75, 0.65)
    g.add_color_stop_rgb(0.35, *[c / 255.0 for c in colour])
    g.add_color_stop_rgb(1, colour[0] / 600.0, colour[1] / 600.0, colour[2] / 600.0)
    cr.set_source(g)
    cr.fill_preserve()
    cr.set_source_rgb(0.95, 0.78, 0.42)
    cr.set_line_width(max(1.0, r * 0.18))
    cr.stroke()
    # facet lines
    cr.set_source_rgba(1, 1, 1, 0.35)
    cr.set_line_width(max(0.6, r * 0.06))
    cr.move_to(x - r * 0.8, y)
    cr.line_to(x + r * 0.8, y)
    cr.move_to(x, y - r)
    cr.line_to(x, y + r)
    cr.stroke()
    cr.restore()


def flourish(cr, x, y, sx, sy, scale=1.0):
    """A gold scroll ornament; sx/sy mirror it."""
    cr.save()
    cr.translate(x, y)
    cr.scale(sx * scale, sy * scale)
    cr.move_to(0, 0)
    cr.curve_to(18, -2, 30, -14, 26, -26)
    cr.curve_to(23, -34, 12, -32, 12, -24)
    cr.curve_to(12, -18, 20, -18, 20, -23)
    cr.move_to(0, 0)
    cr.curve_to(-2, 18, -14, 30, -26, 26)
    cr.curve_to(-34, 23, -32, 12, -24, 12)
    cr.curve_to(-18, 12, -18, 20, -23, 20)
    cr.restore()
    cr.set_line_cap(cairo.LINE_CAP_ROUND)
    cr.set_source_rgba(0, 0, 0, 0.7)
    cr.set_line_width(4.0 * scale)
    cr.stroke_preserve()
    cr.set_source(gold_gradient(y - 34 * scale, y + 34 * scale))
    cr.set_line_width(2.2 * scale)
    cr.stroke()


# ---------------------------------------------------------------------------------------------
# main: 794 x 548, the window's picture and shape.

W, H = 794, 548
BODY = (112, 96, 682, 508)          # the frame's outer edge
CONTENT = (151, 133, 610, 461)      # where the content window lies
CLOSE_AT = (618, 111)               # top-left of the close button
LABEL = (444, 467, 613, 480)        # the version label


def body_outline(cr):
    x0, y0, x1, y1 = BODY
    rounded_rect(cr, x0, y0, x1 - x0, y1 - y0, 22)


def crest_outline(cr):
    """The plaque above the frame that carries the title, with a pointed top."""
    cx = W / 2.0
    cr.move_to(cx - 230, 122)
    cr.line_to(cx - 230, 70)
    cr.curve_to(cx - 215, 52, cx - 175, 40, cx - 120, 36)
    cr.curve_to(cx - 70, 32, cx - 30, 26, cx, 6)
    cr.curve_to(cx + 30, 26, cx + 70, 32, cx + 120, 36)
    cr.curve_to(cx + 175, 40, cx + 215, 52, cx + 230, 70)
    cr.line_to(cx + 230, 122)
    cr.close_path()


def wing_outline(cr, side):
    """A blade-like wing from the frame's upper corner outwards (side -1 left, +1 right)."""
    cx = W / 2.0
    cr.save()
    cr.translate(cx, 0)
    cr.scale(side, 1)
    # coordinates relative to the centre line, drawn for the right side
    cr.move_to(250, 112)
    cr.curve_to(300, 70, 340, 52, 378, 40)
    cr.curve_to(356, 66, 346, 86, 342, 104)
    cr.curve_to(360, 92, 372, 88, 386, 86)
    cr.curve_to(364, 112, 336, 150, 300, 176)
    cr.line_to(280, 176)
    cr.close_path()
    cr.restore()


def pendant_outline(cr):
    cx = W / 2.0
    cr.move_to(cx - 70, 500)
    cr.curve_to(cx - 40, 506, cx - 22, 516, cx, 542)
    cr.curve_to(cx + 22, 516, cx + 40, 506, cx + 70, 500)
    cr.close_path()


def silhouette(cr):
    body_outline(cr)
    crest_outline(cr)
    wing_outline(cr, -1)
    wing_outline(cr, 1)
    pendant_outline(cr)


def draw_main():
    s = cairo.ImageSurface(cairo.FORMAT_ARGB32, W, H)
    cr = cairo.Context(s)
    cr.set_fill_rule(cairo.FILL_RULE_WINDING)

    # Wings and pendant: dark bronze with gold edges, behind the body.
    for side in (-1, 1):
        wing_outline(cr, side)
        cr.set_source(vgradient(40, 176, [(0, (92, 58, 30)), (0.6, (44, 24, 14)), (1, (24, 12, 8))]))
        cr.fill_preserve()
        cr.set_source(gold_gradient(40, 176))
        cr.set_line_width(2.0)
        cr.stroke()
        # warm light from the root of the wing, and an inner feather of brighter bronze
        cx = W / 2.0
        cr.save()
        wing_outline(cr, side)
        cr.clip()
        g = cairo.RadialGradient(cx + side * 262, 130, 4, cx + side * 262, 130, 120)
        g.add_color_stop_rgba(0, 1.0, 0.55, 0.2, 0.45)
        g.add_color_stop_rgba(1, 1.0, 0.55, 0.2, 0.0)
        cr.set_source(g)
        cr.paint()
        cr.translate(cx, 0)
        cr.scale(side, 1)
        cr.move_to(262, 118)
        cr.curve_to(296, 90, 322, 76, 350, 64)
        cr.curve_to(336, 84, 330, 100, 328, 114)
        cr.curve_to(340, 108, 350, 104, 362, 102)
        cr.curve_to(344, 124, 322, 146, 296, 164)
        cr.close_path()
        cr.set_source(vgradient(64, 164, [(0, (150, 100, 52, 200)), (1, (60, 34, 18, 200))]))
        cr.fill_preserve()
        cr.set_source_rgba(1.0, 0.82, 0.5, 0.55)
        cr.set_line_width(1.0)
        cr.stroke()
        cr.restore()
        # engraved veins
        cr.save()
        cr.translate(cx, 0)
        cr.scale(side, 1)
        cr.set_source_rgba(1.0, 0.8, 0.45, 0.45)
        cr.set_line_width(1.0)
        for k in range(3):
            cr.move_to(262 + k * 10, 116 + k * 12)
            cr.curve_to(300 + k * 8, 86 + k * 8, 334 + k * 4, 66 + k * 6, 360 - k * 6, 52 + k * 10)
            cr.stroke()
        cr.restore()
    pendant_outline(cr)
    cr.set_source(vgradient(500, 542, [(0, (60, 34, 18)), (1, (20, 10, 6))]))
    cr.fill_preserve()
    cr.set_source(gold_gradient(500, 542))
    cr.set_line_width(2.0)
    cr.stroke()
    gem(cr, W / 2.0, 517, 8, (40, 120, 200))

    # Body: dark leather-and-iron plate.
    x0, y0, x1, y1 = BODY
    body_outline(cr)
    cr.set_source(vgradient(y0, y1, [(0, (58, 36, 22)), (0.25, (36, 22, 14)),
                                     (0.75, (24, 14, 9)), (1, (40, 24, 14))]))
    cr.fill()
    # faint vignette on the body
    body_outline(cr)
    g = cairo.RadialGradient(W / 2, (y0 + y1) / 2, 80, W / 2, (y0 + y1) / 2, 420)
    g.add_color_stop_rgba(0, 0, 0, 0, 0)
    g.add_color_stop_rgba(1, 0, 0, 0, 0.45)
    cr.set_source(g)
    cr.fill()

    # Body frame: heavy gold rim with an inner groove.
    body_outline(cr)
    cr.set_source(gold_gradient(y0, y1))
    cr.set_line_width(5.0)
    cr.stroke()
    rounded_rect(cr, x0 + 7.5, y0 + 7.5, x1 - x0 - 15, y1 - y0 - 15, 16)
    cr.set_source_rgba(0.0, 0.0, 0.0, 0.6)
    cr.set_line_width(3.0)
    cr.stroke()
    rounded_rect(cr, x0 + 8.5, y0 + 8.5, x1 - x0 - 17, y1 - y0 - 17, 15)
    cr.set_source_rgba(0.85, 0.66, 0.34, 0.65)
    cr.set_line_width(1.0)
    cr.stroke()

    # Crest plaque behind the title.
    crest_outline(cr)
    cr.set_source(vgradient(6, 122, [(0, (84, 50, 26)), (0.5, (44, 26, 16)), (1, (30, 18, 11))]))
    cr.fill_preserve()
    cr.set_source(gold_gradient(6, 122))
    cr.set_line_width(3.0)
    cr.stroke()
    # inner line of the crest
    cr.save()
    cr.translate(W / 2.0, 70)
    cr.scale(0.94, 0.86)
    cr.translate(-W / 2.0, -70)
    crest_outline(cr)
    cr.restore()
    cr.set_source_rgba(0.85, 0.65, 0.32, 0.55)
    cr.set_line_width(1.0)
    cr.stroke()

    # Studs along the frame.
    for x in range(150, 650, 44):
        if abs(x - W / 2) > 240:
            stud(cr, x, y0 + 4, 3.0)
        stud(cr, x, y1 - 4, 3.0)
    for y in range(150, 480, 44):
        stud(cr, x0 + 4, y, 3.0)
        stud(cr, x1 - 4, y, 3.0)

    # Corner ornaments.
    flourish(cr, x0 + 20, y1 - 20, 1, -1, 0.75)
    flourish(cr, x1 - 20, y1 - 20, -1, -1, 0.75)
    # a gem medallion on the upper left, the twin of the close button's socket on the right
    mx, my = 133.5, 128.0
    cr.arc(mx, my, 15, 0, 2 * math.pi)
    cr.set_source(gold_gradient(my - 15, my + 15))
    cr.fill()
    cr.arc(mx, my, 12.5, 0, 2 * math.pi)
    cr.set_source_rgb(0.04, 0.02, 0.01)
    cr.fill()
    gem(cr, mx, my, 8.5)

    # Side columns: engraved runes in a vertical channel.
    for cx in (131.5,):
        rounded_rect(cr, cx - 9, 170, 18, 260, 8)
        cr.set_source(vgradient(170, 430, [(0, (18, 10, 6)), (1, (10, 5, 3))]))
        cr.fill_preserve()
        cr.set_source_rgba(0.72, 0.55, 0.28, 0.8)
        cr.set_line_width(1.0)
        cr.stroke()
        for i, y in enumerate(range(190, 420, 26)):
            gem(cr, cx, y, 5.5 if i % 2 == 0 else 4.0,
                (200, 24, 20) if i % 2 == 0 else (190, 140, 40))
    for cx in (646.5,):
        rounded_rect(cr, cx - 13, 168, 26, 262, 10)
        cr.set_source(vgradient(168, 430, [(0, (18, 10, 6)), (1, (10, 5, 3))]))
        cr.fill_preserve()
        cr.set_source_rgba(0.72, 0.55, 0.28, 0.8)
        cr.set_line_width(1.0)
        cr.stroke()
        for i, y in enumerate(range(190, 420, 26)):
            gem(cr, cx, y, 6.0 if i % 2 == 0 else 4.5,
                (200, 24, 20) if i % 2 == 0 else (190, 140, 40))

    # Content area: a recessed panel in the window colour, framed in gold.
    cx0, cy0, cx1, cy1 = CONTENT
    cr.rectangle(cx0 - 6, cy0 - 6, cx1 - cx0 + 12, cy1 - cy0 + 12)
    cr.set_source(gold_gradient(cy0 - 6, cy1 + 6))
    cr.fill()
    cr.rectangle(cx0 - 3, cy0 - 3, cx1 - cx0 + 6, cy1 - cy0 + 6)
    cr.set_source_rgb(0.06, 0.03, 0.02)
    cr.fill()
    cr.rectangle(cx0 - 2, cy0 - 2, cx1 - cx0 + 4, cy1 - cy0 + 4)
    cr.set_source_rgba(*rgb(FRAME_LINE))
    cr.fill()
    cr.rectangle(cx0, cy0, cx1 - cx0, cy1 - cy0)
    cr.set_source_rgba(*rgb(BACKGROUND))
    cr.fill()
    # a soft warm glow in the middle of the panel and a diamond lattice, both very faint
    cr.rectangle(cx0, cy0, cx1 - cx0, cy1 - cy0)
    g = cairo.RadialGradient((cx0 + cx1) / 2, cy0 + 110, 10, (cx0 + cx1) / 2, cy0 + 150, 330)
    g.add_color_stop_rgba(0, 0.32, 0.14, 0.05, 0.55)
    g.add_color_stop_rgba(1, 0.0, 0.0, 0.0, 0.0)
    cr.set_source(g)
    cr.fill()
    cr.save()
    cr.rectangle(cx0, cy0, cx1 - cx0, cy1 - cy0)
    cr.clip()
    cr.set_source_rgba(0.55, 0.38, 0.2, 0.07)
    cr.set_line_width(1.0)
    for k in range(-400, 500, 18):
        cr.move_to(cx0 + k, cy0)
        cr.line_to(cx0 + k + 330, cy1)
        cr.move_to(cx0 + k + 330, cy0)
        cr.line_to(cx0 + k, cy1)
    cr.stroke()
    # inner shadow along the top and left edges
    g = vgradient(cy0, cy0 + 14, [(0, (0, 0, 0, 170)), (1, (0, 0, 0, 0))])
    cr.rectangle(cx0, cy0, cx1 - cx0, 14)
    cr.set_source(g)
    cr.fill()
    g = cairo.LinearGradient(cx0, 0, cx0 + 10, 0)
    g.add_color_stop_rgba(0, 0, 0, 0, 0.6)
    g.add_color_stop_rgba(1, 0, 0, 0, 0)
    cr.rectangle(cx0, cy0, 10, cy1 - cy0)
    cr.set_source(g)
    cr.fill()
    cr.restore()

    # Corner clasps of the content frame.
    for (px, py) in ((cx0 - 4, cy0 - 4), (cx1 + 4, cy0 - 4), (cx0 - 4, cy1 + 4), (cx1 + 4, cy1 + 4)):
        cr.save()
        cr.translate(px, py)
        cr.rotate(math.pi / 4)
        cr.rectangle(-5, -5, 10, 10)
        cr.restore()
        cr.set_source(gold_gradient(py - 6, py + 6))
        cr.fill_preserve()
        cr.set_source_rgba(0.2, 0.1, 0.04, 0.9)
        cr.set_line_width(1.0)
        cr.stroke()

    # Socket of the round close button.
    sx, sy = CLOSE_AT[0] + 17.5, CLOSE_AT[1] + 17.0
    cr.arc(sx, sy, 21, 0, 2 * math.pi)
    cr.set_source(gold_gradient(sy - 21, sy + 21))
    cr.fill()
    cr.arc(sx, sy, 18.5, 0, 2 * math.pi)
    cr.set_source_rgb(0.04, 0.02, 0.01)
    cr.fill()

    # Slot of the version label.
    lx0, ly0, lx1, ly1 = LABEL
    rounded_rect(cr, lx0 - 4, ly0 - 3, lx1 - lx0 + 8, ly1 - ly0 + 6, 3)
    cr.set_source(gold_gradient(ly0 - 3, ly1 + 3))
    cr.fill()
    cr.rectangle(lx0 - 1, ly0 - 1, lx1 - lx0 + 2, ly1 - ly0 + 2)
    cr.set_source_rgb(0.08, 0.04, 0.02)
    cr.fill()
    cr.rectangle(lx0, ly0, lx1 - lx0, ly1 - ly0)
    cr.set_source_rgb(50 / 255.0, 28 / 255.0, 19 / 255.0)
    cr.fill()
    # an engraved motto on the left of the bottom rail
    cr.select_font_face(TITLE_FONT, cairo.FONT_SLANT_ITALIC, cairo.FONT_WEIGHT_NORMAL)
    cr.set_font_size(12)
    cr.move_to(cx0 + 2, 478)
    cr.text_path("Forged in ember, bound by oath")
    cr.set_source_rgba(0, 0, 0, 0.8)
    cr.set_line_width(2.0)
    cr.stroke_preserve()
    cr.set_source_rgba(*rgb(GOLD_SOFT, 0.85))
    cr.fill()

    # Title on the crest, over a low ember glow.
    tx, ty = W / 2.0, 78
    cr.save()
    crest_outline(cr)
    cr.clip()
    cr.translate(tx, ty)
    cr.scale(2.6, 1.0)
    g = cairo.RadialGradient(0, 0, 4, 0, 0, 70)
    g.add_color_stop_rgba(0, 0.9, 0.35, 0.08, 0.24)
    g.add_color_stop_rgba(1, 0.9, 0.35, 0.08, 0.0)
    cr.set_source(g)
    cr.paint()
    cr.restore()
    text_path_centered(cr, "BRIMVALE", tx, ty, TITLE_FONT, 50, True, 5.0)
    path = cr.copy_path()
    cr.set_source_rgba(0, 0, 0, 0.85)
    cr.set_line_width(5.0)
    cr.set_line_join(cairo.LINE_JOIN_ROUND)
    cr.stroke()
    cr.append_path(path)
    cr.set_source(vgradient(ty - 22, ty + 22, [(0, (255, 246, 200)), (0.45, GOLD_TEXT),
                                               (0.55, (196, 130, 30)), (1, (255, 214, 120))]))
    cr.fill_preserve()
    cr.set_source_rgba(0.35, 0.18, 0.04, 0.9)
    cr.set_line_width(0.8)
    cr.stroke()
    # rule lines and the gem above the title
    for side in (-1, 1):
        cr.move_to(tx + side * 60, 109)
        cr.line_to(tx + side * 200, 109)
        cr.set_source_rgba(*rgb(GOLD_SOFT, 0.9))
        cr.set_line_width(1.2)
        cr.stroke()
        stud(cr, tx + side * 203, 109, 2.5)
    cr.select_font_face(TITLE_FONT, cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_BOLD)
    text_path_centered(cr, "ONLINE", tx, 109, TITLE_FONT, 12, True, 6.0)
    cr.set_source_rgba(*rgb(GOLD_SOFT))
    cr.fill()
    gem(cr, tx, 30, 9)

    add_grain(s, 3.0, 7)
    return s


# ---------------------------------------------------------------------------------------------
# Four-state strips: normal, hover, pressed, disabled, top to bottom.

BUTTON_W, BUTTON_H = 83, 24

BUTTON_STATES = {
    # fill top, fill bottom, rim colour, text colour
    "normal": ((118, 46, 22), (54, 18, 8), (214, 164, 80), GOLD_SOFT),
    "hover": ((170, 74, 30), (84, 30, 12), (255, 220, 130), GOLD_TEXT),
    "pressed": ((44, 14, 6), (102, 40, 18), (170, 124, 56), GOLD_TEXT),
    "disabled": ((64, 56, 50), (38, 33, 30), (110, 100, 86), (126, 116, 104)),
}


def draw_button_strip(label):
    s = cairo.ImageSurface(cairo.FORMAT_ARGB32, BUTTON_W, BUTTON_H * 4)
    cr = cairo.Context(s)
    for i, state in enumerate(("normal", "hover", "pressed", "disabled")):
        top, bottom, rim, text = BUTTON_STATES[state]
        y = i * BUTTON_H
        # outer dark edge, rim, then the face
        rounded_rect(cr, 0.5, y + 0.5, BUTTON_W - 1, BUTTON_H - 1, 5)
        cr.set_source_rgba(0, 0, 0, 0.9)
        cr.fill()
        rounded_rect(cr, 1, y + 1, BUTTON_W - 2, BUTTON_H - 2, 4.5)
        cr.set_source(vgradient(y + 1, y + BUTTON_H - 1,
                                [(0, mix(rim, (255, 255, 255), 0.3)), (0.5, rim),
                                 (1, mix(rim, (0, 0, 0), 0.45))]))
        cr.fill()
        rounded_rect(cr, 2.5, y + 2.5, BUTTON_W - 5, BUTTON_H - 5, 3)
        cr.set_source(vgradient(y + 2, y + BUTTON_H - 2, [(0, top), (1, bottom)]))
        cr.fill()
        if state != "pressed":
            # glossy upper half
            rounded_rect(cr, 3, y + 3, BUTTON_W - 6, (BUTTON_H - 6) / 2.0, 2.5)
            cr.set_source(vgradient(y + 3, y + BUTTON_H / 2.0,
                                    [(0, (255, 230, 190, 70 if state != "disabled" else 30)),
                                     (1, (255, 230, 190, 0))]))
            cr.fill()
        if state == "hover":
            g = cairo.RadialGradient(BUTTON_W / 2.0, y + BUTTON_H, 2, BUTTON_W / 2.0, y + BUTTON_H, 40)
            g.add_color_stop_rgba(0, 1.0, 0.7, 0.25, 0.45)
            g.add_color_stop_rgba(1, 1.0, 0.7, 0.25, 0.0)
            rounded_rect(cr, 2.5, y + 2.5, BUTTON_W - 5, BUTTON_H - 5, 3)
            cr.set_source(g)
            cr.fill()
        # little diamonds at the ends
        for dx in (9, BUTTON_W - 9):
            cr.save()
            cr.translate(dx, y + BUTTON_H / 2.0 + (1 if state == "pressed" else 0))
            cr.rotate(math.pi / 4)
            cr.rectangle(-2, -2, 4, 4)
            cr.restore()
            cr.set_source_rgba(*rgb(rim, 0.95))
            cr.fill()
        # the label
        shift = 1 if state == "pressed" else 0
        text_path_centered(cr, label, BUTTON_W / 2.0 + shift, y + BUTTON_H / 2.0 + shift,
                           LABEL_FONT, 13, True, 6.0)
        path = cr.copy_path()
        cr.set_source_rgba(0, 0, 0, 0.85)
        cr.set_line_width(2.0)
        cr.set_line_join(cairo.LINE_JOIN_ROUND)
        cr.stroke()
        cr.append_path(path)
        cr.set_source_rgba(*rgb(text))
        cr.fill()
    return s


CLOSE_W, CLOSE_H = 35, 34


def draw_close_strip():
    s = cairo.ImageSurface(cairo.FORMAT_ARGB32, CLOSE_W, CLOSE_H * 4)
    cr = cairo.Context(s)
    looks = {
        "normal": ((150, 30, 18), (60, 8, 4), (214, 164, 80), GOLD_SOFT),
        "hover": ((210, 56, 30), (96, 16, 8), (255, 222, 140), GOLD_TEXT),
        "pressed": ((56, 8, 4), (130, 26, 14), (170, 124, 56), GOLD_TEXT),
        "disabled": ((70, 62, 56), (40, 36, 32), (110, 100, 86), (126, 116, 104)),
    }
    for i, state in enumerate(("normal", "hover", "pressed", "disabled")):
        top, bottom, rim, mark = looks[state]
        cx, cy = CLOSE_W / 2.0, i * CLOSE_H + CLOSE_H / 2.0
        cr.arc(cx, cy, 16.5, 0, 2 * math.pi)
        cr.set_source_rgba(0, 0, 0, 0.9)
        cr.fill()
        cr.arc(cx, cy, 15.5, 0, 2 * math.pi)
        cr.set_source(vgradient(cy - 16, cy + 16, [(0, mix(rim, (255, 255, 255), 0.35)), (0.5, rim),
                                                   (1, mix(rim, (0, 0, 0), 0.5))]))
        cr.fill()
        cr.arc(cx, cy, 12.5, 0, 2 * math.pi)
        cr.set_source_rgba(0, 0, 0, 0.8)
        cr.fill()
        cr.arc(cx, cy, 11.5, 0, 2 * math.pi)
        g = cairo.RadialGradient(cx - 3, cy - 4, 1, cx, cy, 12)
        g.add_color_stop_rgb(0, *[c / 255.0 for c in mix(top, (255, 255, 255), 0.2)])
        g.add_color_stop_rgb(0.6, *[c / 255.0 for c in top])
        g.add_color_stop_rgb(1, *[c / 255.0 for c in bottom])
        cr.set_source(g)
        cr.fill()
        shift = 0.8 if state == "pressed" else 0.0
        d = 4.8
        cr.move_to(cx - d + shift, cy - d + shift)
        cr.line_to(cx + d + shift, cy + d + shift)
        cr.move_to(cx + d + shift, cy - d + shift)
        cr.line_to(cx - d + shift, cy + d + shift)
        cr.set_line_cap(cairo.LINE_CAP_ROUND)
        cr.set_source_rgba(0, 0, 0, 0.8)
        cr.set_line_width(4.2)
        cr.stroke_preserve()
        cr.set_source_rgba(*rgb(mark))
        cr.set_line_width(2.4)
        cr.stroke()
    return s


def draw_progress_box():
    w, h = 53, 22
    s = cairo.ImageSurface(cairo.FORMAT_ARGB32, w, h)
    cr = cairo.Context(s)
    rounded_rect(cr, 0.5, 0.5, w - 1, h - 1, 6)
    cr.set_source(vgradient(0, h, [(0, (150, 112, 56)), (0.5, FRAME_LINE), (1, (60, 40, 20))]))
    cr.fill()
    rounded_rect(cr, 2, 2, w - 4, h - 4, 5)
    cr.set_source_rgb(0.02, 0.01, 0.0)
    cr.fill()
    rounded_rect(cr, 3, 3, w - 6, h - 6, 4)
    cr.set_source(vgradient(3, h - 3, [(0, (4, 2, 1)), (0.3, (20, 11, 7)), (1, (34, 20, 12))]))
    cr.fill()
    # top inner shadow
    cr.rectangle(4, 3, w - 8, 2)
    cr.set_source_rgba(0, 0, 0, 0.6)
    cr.fill()
    return s


def draw_progress_bar():
    # Deep ember red, so that the soft gold percentage stays readable over it.
    w, h = 37, 15
    s = cairo.ImageSurface(cairo.FORMAT_ARGB32, w, h)
    cr = cairo.Context(s)
    cr.rectangle(0, 0, w, h)
    cr.set_source(vgradient(0, h, [(0, (236, 120, 40)), (0.2, (186, 64, 14)), (0.5, (128, 30, 6)),
                                   (0.55, (104, 20, 4)), (1, (160, 48, 10))]))
    cr.fill()
    cr.rectangle(0, 0, w, 1)
    cr.set_source_rgba(1, 0.85, 0.55, 0.75)
    cr.fill()
    cr.rectangle(0, h - 1, w, 1)
    cr.set_source_rgba(0.25, 0.05, 0.0, 0.9)
    cr.fill()
    return s


# ---------------------------------------------------------------------------------------------
# Icon: a gold-rimmed shield with the initial and a gem.

ICON_SIZES = (256, 128, 96, 80, 72, 64, 48, 32, 16)


def shield_path(cr):
    cr.move_to(128, 14)
    cr.curve_to(170, 34, 206, 38, 232, 36)
    cr.curve_to(236, 130, 208, 198, 128, 244)
    cr.curve_to(48, 198, 20, 130, 24, 36)
    cr.curve_to(50, 38, 86, 34, 128, 14)
    cr.close_path()


def draw_icon(size):
    s = cairo.ImageSurface(cairo.FORMAT_ARGB32, size, size)
    cr = cairo.Context(s)
    cr.scale(size / 256.0, size / 256.0)
    small = size <= 32
    shield_path(cr)
    cr.set_source(gold_gradient(14, 244))
    cr.fill()
    cr.save()
    cr.translate(128, 130)
    cr.scale(0.86, 0.86)
    cr.translate(-128, -130)
    shield_path(cr)
    cr.restore()
    g = cairo.RadialGradient(110, 90, 10, 128, 130, 140)
    g.add_color_stop_rgb(0, 0.55, 0.12, 0.06)
    g.add_color_stop_rgb(0.7, 0.25, 0.05, 0.02)
    g.add_color_stop_rgb(1, 0.1, 0.02, 0.01)
    cr.set_source(g)
    cr.fill()
    text_path_centered(cr, "B", 128, 136, TITLE_FONT, 150, True)
    path = cr.copy_path()
    cr.set_source_rgba(0, 0, 0, 0.8)
    cr.set_line_width(14 if small else 9)
    cr.set_line_join(cairo.LINE_JOIN_ROUND)
    cr.stroke()
    cr.append_path(path)
    cr.set_source(vgradient(70, 200, [(0, (255, 246, 200)), (0.45, GOLD_TEXT), (0.55, (196, 130, 30)),
                                      (1, (255, 214, 120))]))
    cr.fill()
    if not small:
        gem(cr, 128, 42, 13)
        shield_path(cr)
        cr.set_source_rgba(0.25, 0.12, 0.03, 1)
        cr.set_line_width(3)
        cr.stroke()
    return s


def main():
    os.makedirs(OUT, exist_ok=True)
    pictures = {
        "main.png": draw_main(),
        "close.png": draw_close_strip(),
        "btn_ok.png": draw_button_strip("确定"),
        "btn_setting.png": draw_button_strip("设置"),
        "btn_cancel.png": draw_button_strip("取消"),
        "progress_box.png": draw_progress_box(),
        "progress_bar.png": draw_progress_bar(),
    }
    for size in ICON_SIZES:
        pictures["icon_%d.png" % size] = draw_icon(size)
    for name, surface in pictures.items():
        surface.write_to_png(os.path.join(OUT, name))
        print("%-18s %d x %d" % (name, surface.get_width(), surface.get_height()))


if __name__ == "__main__":
    main()
