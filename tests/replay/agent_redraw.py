#!/usr/bin/env python3
"""A redraw loop like a command-line coding agent's, for replay recordings and benchmarks.

On the alternate screen (or, with --inline, in the lines below the prompt) it draws frame after
frame: a spinner and a status line, and coloured text streamed into a box that is redrawn by
cursor positioning and erase-in-line. Each frame is wrapped in synchronised output (mode 2026) and
hides the cursor while it draws; every tenth frame carries an emoji. The output depends only on
the arguments, so a recording can be made again.

usage: agent_redraw.py [--frames N] [--bytes B] [--seed S] [--cols C] [--rows R] [--inline] [--cjk]
"""

import argparse
import random
import sys

SPINNER = "⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏"
WORDS = ("read", "file", "patch", "test", "build", "search", "config", "module", "replay",
         "screen", "tokens", "cursor", "offset", "segment", "render", "frame", "agent")
CJK = "日本語の文字列を表示します中文字符"
COLOURS = (31, 32, 33, 34, 35, 36, 91, 92, 93, 94, 95, 96)


def frame(rng, n, cols, rows, inline, cjk, lines):
    out = []
    top = 1
    box_rows = rows - 4 if not inline else 8
    width = cols - 4
    out.append("\x1b[?2026h\x1b[?25l")
    if inline:
        # Back to the first line of the block drawn last time.
        out.append("\r" + ("\x1b[%dA" % (box_rows + 2) if n else ""))
    # Status line with spinner.
    status = "%s Working… step %d  (%d tokens)" % (SPINNER[n % len(SPINNER)], n, 137 * n % 9973)
    if n % 10 == 0:
        status += " ✨"
    if inline:
        out.append("\x1b[1;36m%s\x1b[0m\x1b[K\r\n" % status)
    else:
        out.append("\x1b[%d;1H\x1b[1;36m%s\x1b[0m\x1b[K" % (top, status))
    # Box border.
    border = "╭" + "─" * (width) + "╮"
    if inline:
        out.append("\x1b[2m%s\x1b[0m\x1b[K\r\n" % border)
    else:
        out.append("\x1b[%d;1H\x1b[2m%s\x1b[0m" % (top + 1, border))
    # Stream a new line of coloured text into the box.
    words = [rng.choice(WORDS) for _ in range(rng.randint(3, 9))]
    if cjk:
        words.insert(rng.randint(0, len(words)), CJK[: rng.randint(2, 8)])
    text = " ".join(words)
    colour = rng.choice(COLOURS)
    lines.append("\x1b[%dm%s\x1b[0m" % (colour, text[: width - 2] if not cjk else text[: (width - 2) // 2]))
    del lines[:-box_rows]
    for i in range(box_rows):
        body = lines[i] if i < len(lines) else ""
        if inline:
            out.append("\x1b[2m│\x1b[0m %s\x1b[K\r\n" % body)
        else:
            out.append("\x1b[%d;1H\x1b[2m│\x1b[0m %s\x1b[K\x1b[%d;%dH\x1b[2m│\x1b[0m"
                       % (top + 2 + i, body, top + 2 + i, width + 2))
    bottom = "╰" + "─" * (width) + "╯"
    if inline:
        out.append("\x1b[2m%s\x1b[0m\x1b[K" % bottom)
    else:
        out.append("\x1b[%d;1H\x1b[2m%s\x1b[0m" % (top + 2 + box_rows, bottom))
        out.append("\x1b[%d;1H\x1b[7m > type a message \x1b[0m\x1b[K" % rows)
    out.append("\x1b[?25h\x1b[?2026l")
    return "".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--bytes", type=int, default=0, help="draw frames until this many bytes")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--cols", type=int, default=100)
    ap.add_argument("--rows", type=int, default=30)
    ap.add_argument("--inline", action="store_true")
    ap.add_argument("--cjk", action="store_true")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    out = sys.stdout
    lines = []
    written = 0
    if not args.inline:
        out.write("\x1b[?1049h\x1b[H\x1b[2J")
    n = 0
    while (n < args.frames) if not args.bytes else (written < args.bytes):
        f = frame(rng, n, args.cols, args.rows, args.inline, args.cjk, lines)
        out.write(f)
        written += len(f.encode())
        n += 1
    out.flush()


if __name__ == "__main__":
    main()
