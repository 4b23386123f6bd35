#!/usr/bin/python3
"""Compares the Windows launcher's main window with the Linux edition's, pixel by pixel.

    compare_skin.py WINDOWS.png WX,WY LINUX.png LX,LY PICTURE.png SKIP_RECT OUT_PREFIX

Both screenshots hold the window (the size of PICTURE, the skin "main") with its top-left
corner at the given points. Counted are the pixels the picture makes fully opaque (where the
desktop behind cannot show through), less SKIP_RECT (x0,y0,x1,y1 in picture coordinates: the
browser panel, whose page differs by nature). Writes OUT_PREFIX.txt with the figures and
OUT_PREFIX.png with the two windows side by side; prints the figures.
"""

import subprocess
import sys


def raw(path, geometry, form):
    return subprocess.run(["convert", path, "-crop", geometry, "+repage", "-depth", "8", form + ":-"],
                          capture_output=True, check=True).stdout


def main():
    win, win_at, linux, linux_at, picture, skip, out = sys.argv[1:8]
    size = subprocess.run(["identify", "-format", "%w %h", picture], capture_output=True, text=True, check=True)
    w, h = (int(v) for v in size.stdout.split())
    x0, y0, x1, y1 = (int(v) for v in skip.split(","))
    wx, wy = win_at.split(",")
    lx, ly = linux_at.split(",")
    a = raw(win, "%dx%d+%s+%s" % (w, h, wx, wy), "rgb")
    b = raw(linux, "%dx%d+%s+%s" % (w, h, lx, ly), "rgb")
    alpha = subprocess.run(["convert", picture, "-alpha", "extract", "-depth", "8", "gray:-"],
                           capture_output=True, check=True).stdout
    counted = same = close = 0
    for y in range(h):
        for x in range(w):
            if alpha[y * w + x] != 255 or (x0 <= x < x1 and y0 <= y < y1):
                continue
            counted += 1
            i = 3 * (y * w + x)
            d = max(abs(a[i + k] - b[i + k]) for k in range(3))
            same += d == 0
            close += d <= 8
    text = ("pixels compared: %d (fully opaque in the skin, outside the browser panel)\n"
            "identical: %d (%.2f %%)\nwithin 8 levels per channel: %d (%.2f %%)\n"
            % (counted, same, 100.0 * same / counted, close, 100.0 * close / counted))
    with open(out + ".txt", "w") as f:
        f.write(text)
    subprocess.run(["convert", "(", win, "-crop", "%dx%d+%s+%s" % (w, h, wx, wy), "+repage", ")",
                    "(", linux, "-crop", "%dx%d+%s+%s" % (w, h, lx, ly), "+repage", ")",
                    "+append", out + ".png"], check=True)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
