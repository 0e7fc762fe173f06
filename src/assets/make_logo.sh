#!/usr/bin/env bash
# Rebuilds logo.png, the program's logo and icon: 756 x 328, a broadcast mast with its waves and
# the wordmark, in the Live button's purple-to-orange, on a transparent background.
# Needs ImageMagick (convert) and the DejaVu fonts (Debian: imagemagick, fonts-dejavu-core).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

width=756
height=328
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

# The shape in white on black: mast, antenna ball, three waves each side, and the wordmark.
convert -size ${width}x${height} xc:black \
  -fill none -stroke white -strokewidth 14 -draw "stroke-linecap round" \
  -draw "path 'M 153,120 A 46,46 0 0 1 153,180 M 83,180 A 46,46 0 0 1 83,120'" \
  -draw "path 'M 181,97 A 82,82 0 0 1 181,203 M 55,203 A 82,82 0 0 1 55,97'" \
  -strokewidth 16 -draw "line 118,160 88,290" -draw "line 118,160 148,290" -draw "line 97,250 139,250" \
  -stroke none -fill white -draw "circle 118,150 118,132" \
  -font "$font" -pointsize 112 -draw "text 236,176 'Orvek'" \
  -font "$font" -pointsize 66 -draw "text 240,262 'STREAMER'" \
  "$work/mask.png"

# Purple (147,51,234) to orange (249,115,22), left to right, shown through the shape.
convert -size ${height}x${width} gradient:"rgb(147,51,234)-rgb(249,115,22)" -rotate -90 "$work/gradient.png"
convert "$work/gradient.png" "$work/mask.png" -alpha off -compose CopyOpacity -composite \
  -compose over -trim +repage -background none -gravity center -extent ${width}x${height} \
  -depth 8 -strip -define png:exclude-chunks=date,time "PNG32:$work/logo.png"
mv "$work/logo.png" "$here/logo.png"
