#!/usr/bin/env bash
# Rebuilds icons/<size>.png, the application icon in the hicolor sizes: the logo's mast and waves
# (as src/assets/make_logo.sh draws them) in its purple-to-orange, on a transparent square.
# Needs ImageMagick (convert).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert -size 300x328 xc:black \
  -fill none -stroke white -strokewidth 14 -draw "stroke-linecap round" \
  -draw "path 'M 153,120 A 46,46 0 0 1 153,180 M 83,180 A 46,46 0 0 1 83,120'" \
  -draw "path 'M 181,97 A 82,82 0 0 1 181,203 M 55,203 A 82,82 0 0 1 55,97'" \
  -strokewidth 16 -draw "line 118,160 88,290" -draw "line 118,160 148,290" -draw "line 97,250 139,250" \
  -stroke none -fill white -draw "circle 118,150 118,132" \
  -trim +repage -background black -gravity center -extent 240x240 "$work/mask.png"
convert -size 240x240 gradient:"rgb(147,51,234)-rgb(249,115,22)" -rotate -90 "$work/gradient.png"
convert "$work/gradient.png" "$work/mask.png" -alpha off -compose CopyOpacity -composite "PNG32:$work/icon.png"
mkdir -p "$here/icons"
for size in 16 22 24 32 48 64 128 256; do
  convert "$work/icon.png" -resize "${size}x${size}" -depth 8 -strip -define png:exclude-chunks=date,time \
    "PNG32:$here/icons/$size.png"
done
