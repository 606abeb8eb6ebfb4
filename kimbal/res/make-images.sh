#!/usr/bin/env bash
# Draws the bar's artwork (ImageMagick) into png/nvabarres/ beside this
# script; the pictures are kept in the tree, so this runs only when one
# changes. Each picture has the pixel size the bar's layout expects.
set -euo pipefail
cd "$(dirname "$0")/png/nvabarres"
none='xc:none'
bar='#2B2D33'
line='#FFFFFF'

# The bar: its body (rows 0..44) and the tab under its middle.
convert -size 518x59 "$none" -fill "$bar" -draw 'roundrectangle 0,-6 517,44 6,6' \
  -draw 'roundrectangle 219,30 298,58 5,5' topbar_bg.png
convert -size 104x17 "$none" -fill "$bar" -draw 'roundrectangle 0,-6 103,16 5,5' toolbar_bangs_bg.png
convert -size 104x17 "$none" toolbar_front_ground.png

# A 40 x 40 button glyph, plain and with the hover backdrop.
glyph() {  # name draw-commands...
  local name="$1"; shift
  convert -size 40x40 "$none" -stroke "$line" -strokewidth 2 -fill none "$@" "$name.png"
  convert -size 40x40 "$none" -fill 'rgba(255,255,255,0.14)' -draw 'roundrectangle 2,2 37,37 4,4' \
    -stroke "$line" -strokewidth 2 -fill none "$@" "${name}_hover.png"
}
glyph close -draw 'line 13,13 27,27' -draw 'line 27,13 13,27'
glyph menu -draw 'line 12,14 28,14' -draw 'line 12,20 28,20' -draw 'line 12,26 28,26'
glyph unlock -draw 'rectangle 13,19 27,29' -draw 'arc 15,10 25,22 180,300'
glyph lock -draw 'rectangle 13,19 27,29' -draw 'arc 15,10 25,26 180,360'
glyph minimize -draw 'line 12,26 28,26'
glyph maximize -draw 'rectangle 12,12 28,28'
glyph windowing -draw 'rectangle 12,16 24,28' -draw 'polyline 16,16 16,12 28,12 28,24 24,24'

convert -size 16x16 "$none" -stroke "$line" -fill none -draw 'rectangle 1,2 14,11' \
  -draw 'line 5,14 10,14' ic_computer.png
convert -size 14x10 "$none" -fill '#26C320' -draw 'rectangle 0,7 1,9' -draw 'rectangle 4,5 5,9' \
  -draw 'rectangle 8,3 9,9' -draw 'rectangle 12,0 13,9' network_signal_4.png
convert -size 14x10 "$none" -fill '#C8C8C8' -draw 'polygon 2,2 12,2 7,8' triangle_fold.png
convert -size 14x10 "$none" -fill "$line" -draw 'polygon 2,2 12,2 7,8' triangle_fold_hover.png

# Dialog icons.
convert -size 40x40 "$none" -fill '#F5A623' -draw 'polygon 20,3 37,35 3,35' -fill "$line" \
  -draw 'rectangle 19,13 21,26' -draw 'rectangle 19,29 21,31' popalert.png
convert -size 40x40 "$none" -fill '#E04848' -draw 'circle 20,20 20,3' -fill "$line" \
  -draw 'rectangle 19,10 21,24' -draw 'rectangle 19,27 21,29' alert.png
convert -size 40x40 "$none" -fill '#3C8CE7' -draw 'rectangle 4,28 9,36' -draw 'rectangle 13,20 18,36' \
  -draw 'rectangle 22,12 27,36' -draw 'rectangle 31,4 36,36' network_icon.png
convert -size 32x32 -delay 15 -loop 0 \
  \( "$none" -fill '#3C8CE7' -draw 'circle 16,4 16,1' \) \
  \( "$none" -fill '#3C8CE7' -draw 'circle 28,16 28,13' \) \
  \( "$none" -fill '#3C8CE7' -draw 'circle 16,28 16,25' \) \
  \( "$none" -fill '#3C8CE7' -draw 'circle 4,16 4,13' \) popprocess.gif

# Dialog faces: a light panel with a dark title strip, each its own size.
face() {  # name width height
  convert -size "$2x$3" "$none" -fill '#F4F5F7' -draw "roundrectangle 0,0 $(($2 - 1)),$(($3 - 1)) 6,6" \
    -fill "$bar" -draw "roundrectangle 0,0 $(($2 - 1)),40 6,6" -draw "rectangle 0,34 $(($2 - 1)),40" "$1.png"
}
face popbackground 474 206
face close_box 474 138
face popsnapbackground 574 414
face popsnapconfirmground 504 318
face networkbackground 574 499
face usb_background 574 435
face net_state_setting_bg 504 288
convert -size 88x32 "$none" -fill '#3C8CE7' -draw 'roundrectangle 0,0 87,31 4,4' popbutton_n.png
convert -size 88x32 "$none" -fill '#5AA2F0' -draw 'roundrectangle 0,0 87,31 4,4' popbutton_h.png
