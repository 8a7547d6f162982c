"""Renders the console of a real run to docs/console.png for the README.

Runs the Linux build on the demo machine inside a tmux pane, answers the removal question with y, reads the pane's
cells with their colours and draws them. Needs Debian's python3-pil: run it with /usr/bin/python3.
"""

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "scripts"))

from PIL import Image, ImageDraw, ImageFont  # noqa: E402

import harness  # noqa: E402
import test_tmux_console as tmux  # noqa: E402
from demo import build_infected  # noqa: E402

# Windows console palette (attribute colour index -> RGB).
PALETTE = [(12, 12, 12), (0, 55, 218), (19, 161, 14), (58, 150, 221), (197, 15, 31), (136, 23, 152),
           (193, 156, 0), (204, 204, 204), (118, 118, 118), (59, 120, 255), (22, 198, 12), (97, 214, 214),
           (231, 72, 86), (180, 0, 158), (249, 241, 165), (242, 242, 242)]


def render(rows, out):
    font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", 15)
    cw, ch = 9, 18
    last = max((y for y, row in enumerate(rows) if any(c != " " or a & 0xF0 for c, a in row)), default=0) + 2
    image = Image.new("RGB", (cw * tmux.WIDTH, ch * min(last, len(rows))), PALETTE[0])
    draw = ImageDraw.Draw(image)
    for y, row in enumerate(rows[:last]):
        for x, (char, attr) in enumerate(row):
            box = (x * cw, y * ch, (x + 1) * cw, (y + 1) * ch)
            draw.rectangle(box, fill=PALETTE[(attr >> 4) & 0xF])
            if char != " ":
                draw.text((x * cw, y * ch), char, font=font, fill=PALETTE[attr & 0xF])
    image.save(out)


def main():
    harness.EXE = ROOT / "build" / "demo" / "DrovikCleaner"
    tmux.EXE = harness.EXE
    m = harness.Machine()
    try:
        build_infected(m)
        pane = tmux.Pane(m)
        try:
            pane.wait_for(r"\[Yes / No\]")
            pane.tmux("send-keys", "-t", "main", "y")
            rows = pane.wait_for(r"\[Press Any Key\]")
            render(rows, ROOT / "docs" / "console.png")
            pane.tmux("send-keys", "-t", "main", "Enter")
            pane.wait_for_exit()
        finally:
            pane.close()
    finally:
        m.close()
    print("wrote docs/console.png")


if __name__ == "__main__":
    main()
