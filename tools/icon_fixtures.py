#!/usr/bin/env python3
"""Writes the icon fixtures of src/desktop/testdata: a small icon theme tree ("Fix" inheriting
"FixParent", plus a pixmap directory) for the lookup's ordering rules, and a handful of images for the
render path. Images are made here byte by byte (PNG through zlib, one GIF by hand) so the fixture needs no
image tool. Run from the repository root; the output is committed.
"""
import gzip
import os
import struct
import zlib

ROOT = "src/desktop/testdata"


def png(w, h, pixel):
    """An 8-bit RGBA PNG whose pixel (x, y) is pixel(x, y) -> (r, g, b, a)."""
    raw = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(w)) for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def write(rel, data):
    path = os.path.join(ROOT, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(path, "wb") as f:
        f.write(data)


DOT_SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"><rect width="1" height="1"/></svg>\n'
DOT_PNG = png(1, 1, lambda x, y: (0, 0, 0, 255))

FIX_INDEX = """# A theme for the lookup tests: every directory kind the ordering rule tells apart.
[Icon Theme]
Name=Fix
Inherits=FixParent
Directories=32x32/apps,scalable/apps,48x48/apps,64x64/apps,48x48/status,swapped/apps,lower/apps,nocontext,missing-section
ScaledDirectories=48x48@2/apps,48x48@1/apps

[32x32/apps]
Size=32
Context=Applications
Type=Fixed

[scalable/apps]
Size=48
MinSize=16
MaxSize=512
Context=Applications
Type=Scalable

[48x48/apps]
Size=48
Context=Applications
Type=Fixed

[64x64/apps]
Size=64
Context=Applications
Type=Fixed

[48x48/status]
Size=48
Context=Status
Type=Fixed

[swapped/apps]
Size=32
MinSize=64
MaxSize=16
Context=Applications
Type=Scalable

[lower/apps]
Size=24
Context=applications

[nocontext]
Size=24

[48x48@2/apps]
Size=48
Scale=2
Context=Applications

[48x48@1/apps]
Size=48
Context=Applications
"""

PARENT_INDEX = """[Icon Theme]
Name=FixParent
Inherits=hicolor
Directories=48x48/apps

[48x48/apps]
Size=48
Context=Applications
Type=Fixed
"""

write("share/icons/Fix/index.theme", FIX_INDEX)
write("share/icons/FixParent/index.theme", PARENT_INDEX)
for d in ("32x32/apps", "48x48/apps", "64x64/apps"):
    write(f"share/icons/Fix/{d}/sz.png", DOT_PNG)  # the size-matching cases
write("share/icons/Fix/scalable/apps/both.png", DOT_PNG)  # .svg wins in a scalable directory
write("share/icons/Fix/scalable/apps/both.svg", DOT_SVG)
write("share/icons/Fix/scalable/apps/tie.svg", DOT_SVG)  # distance 0 at 48 in both: build order
write("share/icons/Fix/48x48/apps/tie.png", DOT_PNG)
write("share/icons/Fix/48x48/apps/org.example.App.png", DOT_PNG)  # dots in a name
write("share/icons/Fix/48x48/status/away.png", DOT_PNG)  # loses to the parent's application icon
write("share/icons/FixParent/48x48/apps/away.png", DOT_PNG)
write("share/icons/FixParent/48x48/apps/parent-only.png", DOT_PNG)
write("share/icons/Fix/48x48/status/logo.png", DOT_PNG)  # loses to the pixmap
write("share/pixmaps/logo.png", DOT_PNG)

# Images for the render path.
write("img/wide.png", png(100, 50, lambda x, y: (255, 0, 0, 255)))
write("img/square48.png", png(48, 48, lambda x, y: (x * 5, y * 5, 128, 255)))
# 1 x 1, global colour table of two entries (red, black), one image of colour 0, no transparency.
write("img/red.gif", b"GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00"
      b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")
SVG_HEAD = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16">'
write("img/current-styled.svg", SVG_HEAD +
      '<style>.ColorScheme-Text { color:#00ff00; }</style>'
      '<rect class="ColorScheme-Text" width="16" height="16" fill="currentColor"/></svg>\n')
write("img/current-plain.svg", SVG_HEAD + '<rect width="16" height="16" fill="currentColor"/></svg>\n')
write("img/invisible.svg", SVG_HEAD + '<rect width="16" height="16" fill="none"/></svg>\n')
write("img/zero-viewbox.svg", '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 0 0">'
      '<rect width="8" height="8" fill="#0000ff"/></svg>\n')
write("img/wide.svg", '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 50">'
      '<rect width="100" height="50" fill="#ff0000"/></svg>\n')
# A compressed SVG under a raster's name: found by its signature, not its name.
write("img/compressed.png", gzip.compress((SVG_HEAD + '<rect width="16" height="16" fill="#ff00ff"/></svg>\n')
                                          .encode(), mtime=0))
