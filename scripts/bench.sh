#!/usr/bin/env bash
# Installs what is missing, builds the suite with its benchmarks (optimised,
# without tests) and runs each benchmark; they print their figures.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${MORVANE_BENCH_BUILD:-$top/build-bench}"

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMORVANE_BENCH=ON -DMORVANE_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)"

"$build/bench/desktop_open_bench"
"$build/bench/plumet_decode_bench"
"$build/bench/plumet_update_bench"
"$build/bench/conf_load_bench"
"$build/bench/vistrel_encode_bench"

# Records of libvorn beside OpenSSL's figure for the same cipher and size.
echo "== libvorn records of 65488 bytes (MB/s, and the ratio to openssl speed)"
"$build/bench/vorn_record_bench" 2 | while read -r cipher _ write _ read; do
  ref_k="$(openssl speed -seconds 2 -evp "$cipher" -bytes 65488 2>/dev/null | tail -n 1 | awk '{print $NF}')"
  awk -v c="$cipher" -v w="$write" -v r="$read" -v k="$ref_k" 'BEGIN {
    sub(/k$/, "", k); ref = k / 1000;
    printf "%-12s write %8.1f  read %8.1f  openssl %8.1f  ratio write %.2f read %.2f\n",
           c, w, r, ref, w / ref, r / ref }'
done

# libqiro's software decoding of 1080p clips (300 frames, a keyframe every
# 30), made once with ffmpeg and libx264, beside ffmpeg decoding the same clip
# with two threads.
clips="$build/qiro-clips"
mkdir -p "$clips"
for layout in 420 444; do
  clip="$clips/clip$layout.h264"
  if [ ! -s "$clip" ]; then
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
      -i testsrc2=size=1920x1080:rate=30 -frames:v 300 -c:v libx264 \
      -pix_fmt "yuv${layout}p" -g 30 -keyint_min 30 -bf 0 -f h264 "$clip"
  fi
done
echo "== libqiro software decode of 1080p clips (frames per second, and the ratio to ffmpeg -threads 2)"
for layout in 420 444; do
  clip="$clips/clip$layout.h264"
  format=1; [ "$layout" = 444 ] && format=2
  read -r frames fps p50 p99 < <("$build/bench/qiro_decode_bench" "$clip" "$format")
  rtime="$(ffmpeg -nostdin -hide_banner -benchmark -threads 2 -i "$clip" -f null - 2>&1 |
    sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' | tail -n 1)"
  awk -v l="$layout" -v n="$frames" -v f="$fps" -v a="$p50" -v b="$p99" -v r="$rtime" 'BEGIN {
    ref = 300 / r;
    printf "4:%s:%s  %d frames  libqiro %6.1f fps (p50 %.2f ms, p99 %.2f ms)  ffmpeg %6.1f fps  ratio %.2f\n",
           substr(l, 2, 1), substr(l, 3, 1), n, f, a, b, ref, f / ref }'
done

# lomacy's paint time per update and frame rate beside xfreerdp, both served
# by the benchmark's loopback RDP server on one private X display.
paint="$build/lomacy-paint"
mkdir -p "$paint/home"
if [ ! -s "$paint/key.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$paint/key.pem" -out "$paint/cert.pem" \
    -days 3650 -subj /CN=localhost >/dev/null 2>&1
fi
# Both clients log to the console; only their errors are kept, in log.txt.
HOME="$paint/home" WLOG_LEVEL=ERROR xvfb-run -a -s "-screen 0 1024x768x24" \
  "$build/bench/lomacy_paint_bench" "$paint/cert.pem" "$paint/key.pem" "$(command -v xfreerdp)" \
  2>"$paint/log.txt"
