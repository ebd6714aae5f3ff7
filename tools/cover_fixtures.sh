#!/bin/sh
# Makes the small pictures under src/music/testdata/cover that the image header tests read: one of each
# format and layout the cover code understands, each with a size the tests know. Needs ImageMagick's
# convert. Run from the repository root; the outputs are committed.
set -eu
out=src/music/testdata/cover
mkdir -p "$out"
convert -size 450x600 gradient:'#336699-#99ccff' -strip PNG24:"$out/rgb-450x600.png"
convert -size 300x300 xc:'#cc3333' -fill '#3333cc' -draw 'circle 150,150 150,60' -colors 4 -strip \
  PNG8:"$out/palette-300x300.png"
convert -size 320x200 gradient:'#336699-#ffcc00' -strip -quality 70 "$out/baseline-320x200.jpg"
convert -size 320x200 gradient:'#336699-#ffcc00' -strip -quality 70 -interlace JPEG \
  "$out/progressive-320x200.jpg"
convert -size 120x90 xc:'#22aa22' -strip "$out/screen-120x90.gif"
