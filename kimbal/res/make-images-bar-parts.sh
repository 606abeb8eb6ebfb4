#!/usr/bin/env bash
# Draws the artwork of the bar's menu, switch window, network levels and
# device table (ImageMagick) into png/nvabarres/; kept in the tree like the
# pictures of make-images.sh.
set -euo pipefail
cd "$(dirname "$0")/png/nvabarres"
none='xc:none'
line='#FFFFFF'

convert -size 14x10 "$none" -fill '#C8C8C8' -draw 'polygon 2,8 12,8 7,2' triangle_unfold.png
convert -size 14x10 "$none" -fill "$line" -draw 'polygon 2,8 12,8 7,2' triangle_unfold_hover.png

# The signal on the bar: as many lit bars as the level allows, in its colour.
colours=('#FF2323' '#FF2323' '#FF2323' '#FFCD00' '#26C320' '#26C320')
lit=(0 1 1 2 3 4)
for level in 0 1 2 3 5; do
  args=()
  for i in 0 1 2 3; do
    x=$((i * 4)); top=$((7 - i * 2 - (i == 3 ? 1 : 0)))
    fill='#5A5A5A'; [ "$i" -lt "${lit[$level]}" ] && fill="${colours[$level]}"
    args+=(-fill "$fill" -draw "rectangle $x,$top $((x + 1)),9")
  done
  convert -size 14x10 "$none" "${args[@]}" "network_signal_$level.png"
done

# The level pictures of the status dialog.
names=(disconnected very_poor poor fair good excellent)
for level in 0 1 2 3 4 5; do
  convert -size 12x20 "$none" -fill "${colours[$level]}" -draw "circle 6,10 6,5" "${names[$level]}.png"
done

# The tiles of the switch window: the current desktop and the others.
tile() {  # name fill
  convert -size 100x56 "$none" -fill "$2" -draw 'roundrectangle 1,1 98,54 6,6' \
    -stroke "$line" -strokewidth 2 -fill none -draw 'rectangle 36,14 64,34' -draw 'line 44,42 56,42' "$1.png"
}
tile resource_link '#2F6FDE'
tile resource_link_hover '#4A86F0'
tile resource_nolink '#44474F'
tile resource_nolink_hover '#5A5E68'

# The check boxes of the device table.
convert -size 14x14 "$none" -fill '#2F6FDE' -draw 'roundrectangle 0,0 13,13 2,2' \
  -stroke "$line" -strokewidth 2 -fill none -draw 'polyline 3,7 6,10 11,4' check.png
convert -size 14x14 "$none" -fill '#FFFFFF' -stroke '#A0A0A0' -draw 'roundrectangle 0,0 13,13 2,2' uncheck.png

# The warning mark beside the snapshot list's notice.
convert -size 16x16 "$none" -fill '#F5A623' -draw 'polygon 8,1 15,14 1,14' \
  -fill '#FFFFFF' -draw 'rectangle 7,5 8,10' -draw 'rectangle 7,12 8,13' popsnapalart.png
