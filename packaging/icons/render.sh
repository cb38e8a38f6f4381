#!/usr/bin/env bash
# Renders the icon's PNG sizes and the Windows .ico from velantrix.svg. The results
# are checked in, so a build needs none of these tools; run this after changing
# the drawing (needs rsvg-convert, Debian package librsvg2-bin, and python3).
set -euo pipefail
cd "$(dirname "$0")"
sizes=(16 32 48 64 128 256)
for size in "${sizes[@]}"; do
  rsvg-convert -w "$size" -h "$size" velantrix.svg -o "velantrix-$size.png"
done
# An .ico whose images are the PNGs themselves (read by Windows Vista and later).
python3 - "${sizes[@]}" <<'PY'
import struct, sys
sizes = [int(s) for s in sys.argv[1:]]
images = [open(f"velantrix-{s}.png", "rb").read() for s in sizes]
out = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
for size, data in zip(sizes, images):
    edge = 0 if size >= 256 else size
    out += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
open("velantrix.ico", "wb").write(out + b"".join(images))
PY
