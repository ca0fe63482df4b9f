#!/bin/bash
# Draws Zevrin's icon, a blue funnel with a drop falling from its spout, and
# assembles the four images of icon 130 into src/app/win32/zevrin.ico:
# 32x32 and 16x16 in 16 colours, 32x32 and 48x48 in 256 colours.
#
# Needs ImageMagick and icoutils (tools/install-deps.sh installs both).
# The generated file is committed, so building does not need them.
#
#   tools/make_icon.sh [output.ico]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../src/app/win32/zevrin.ico}
# Debian's ImageMagick, not another program of the same name earlier on PATH.
convert=/usr/bin/convert
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The design on a 48-unit grid; `scaled SIZE POINTS...` maps it to SIZE pixels.
funnel="2,7 46,7 28,26 28,34 20,34 20,26"
rim="24,7 22,4"           # ellipse centre and radii: the funnel's opening
drop_tip="24,36 28.5,42 19.5,42"
drop_ball="24,42.5 4.5,4.5" # circle centre and radii
scaled() {
  local size=$1; shift
  awk -v s="$size" 'BEGIN {
    for (i = 2; i < ARGC; i++) {
      split(ARGV[i], p, ",")
      printf "%s%.2f,%.2f", (i > 2 ? " " : ""), p[1] * s / 48, p[2] * s / 48
    }
  }' _ "$@"
}
ellipse() {
  local size=$1 c r
  read -r c r <<<"$2"
  echo "ellipse $(scaled "$size" "$c") $(scaled "$size" "$r") 0,360"
}
drop() { echo "polygon $(scaled "$1" $drop_tip) $(ellipse "$1" "$drop_ball")"; }

# 16 colours: flat fills in colours of the standard 16-colour palette, no
# antialiasing, so that every pixel is one of them.
draw16() {
  local size=$1 file=$2
  "$convert" -size "${size}x${size}" xc:none +antialias \
    -fill '#0000FF' -stroke '#000080' -strokewidth 1 -draw "polygon $(scaled "$size" $funnel)" \
    -fill '#008080' -stroke '#000080' -draw "$(ellipse "$size" "$rim")" \
    -fill '#00FFFF' -stroke none -draw "$(drop "$size")" \
    -channel A -threshold 50% +channel \
    "PNG32:$file"
}

# 256 colours: a shaded funnel, antialiased against the transparent ground
# only through the mask, then reduced to one palette.
draw256() {
  local size=$1 file=$2 stroke
  stroke=$(awk -v s="$size" 'BEGIN { printf "%.2f", s / 32 }')
  "$convert" \
    \( -size "${size}x${size}" gradient:'#9adcff-#0a3c8c' -rotate 90 \
       \( -size "${size}x${size}" xc:black -fill white -draw "polygon $(scaled "$size" $funnel)" \) \
       -alpha off -compose CopyOpacity -composite \) \
    \( -size "${size}x${size}" xc:none -fill none -stroke '#06204c' -strokewidth "$stroke" \
       -draw "polygon $(scaled "$size" $funnel)" \) -compose Over -composite \
    \( -size "${size}x${size}" xc:none -fill '#1c6e9c' -stroke '#06204c' -strokewidth "$stroke" \
       -draw "$(ellipse "$size" "$rim")" \) -compose Over -composite \
    \( -size "${size}x${size}" gradient:'#e0ffff-#20a0e0' \
       \( -size "${size}x${size}" xc:black -fill white -draw "$(drop "$size")" \) \
       -alpha off -compose CopyOpacity -composite \) -compose Over -composite \
    -channel A -threshold 50% +channel +dither -colors 240 \
    "PNG32:$file"
}

draw16 32 "$tmp/32-16.png"
draw16 16 "$tmp/16-16.png"
draw256 32 "$tmp/32-256.png"
draw256 48 "$tmp/48-256.png"

# icotool picks each image's depth from its colours: 4 bits for up to 16,
# 8 bits for up to 256.
icotool -c -o "$out" "$tmp/32-16.png" "$tmp/16-16.png" "$tmp/32-256.png" "$tmp/48-256.png"
icotool -l "$out"
