#!/usr/bin/env bash
# Draws the artwork of the self-service window's strip and error panel
# (ImageMagick) into png/nvabarres/; kept in the tree like the pictures of
# make-images.sh.
set -euo pipefail
cd "$(dirname "$0")/png/nvabarres"
none='xc:none'
ink='#555A63'
accent='#17C1C5'

# The title tag under the window's name.
convert -size 156x30 "$none" -fill "$accent" -draw 'rectangle 0,27 155,29' webview_tag_label.png
convert -size 1x32 "xc:#BBBBBB" separation_line.png

# A 32 x 32 strip glyph, plain and on the hover backdrop.
strip() {  # name hover-name draw-commands...
  local name="$1" hover="$2"; shift 2
  convert -size 32x32 "$none" -stroke "$ink" -strokewidth 2 -fill none "$@" "$name.png"
  convert -size 32x32 "$none" -fill 'rgba(0,0,0,0.10)' -draw 'rectangle 0,0 31,31' \
    -stroke "$ink" -strokewidth 2 -fill none "$@" "$hover.png"
}
strip refresh_normal refresh_hover -draw 'arc 9,9 23,23 300,240' -draw 'polyline 19,6 23,10 19,13'
convert -size 32x32 "$none" -stroke '#B0B4BA' -strokewidth 2 -fill none \
  -draw 'arc 9,9 23,23 300,240' -draw 'polyline 19,6 23,10 19,13' refresh_disable.png
strip close_normal_webview close_hover_webview -draw 'line 11,11 21,21' -draw 'line 21,11 11,21'
strip maximize_webview maximize_webview_hover -draw 'rectangle 10,10 22,22'
strip windowing_webview windowing_webview_hover -draw 'rectangle 9,13 19,23' \
  -draw 'polyline 13,13 13,9 23,9 23,19 19,19'

# The error panel's picture: a page with a broken corner.
convert -size 122x154 "$none" -fill '#F4F5F7' -stroke '#B0B4BA' -strokewidth 3 \
  -draw 'polygon 12,10 82,10 110,38 110,144 12,144' -fill '#E04848' -stroke none \
  -draw 'circle 61,86 61,62' -fill white -draw 'rectangle 58,70 64,92' \
  -draw 'rectangle 58,98 64,104' hint_error.png
