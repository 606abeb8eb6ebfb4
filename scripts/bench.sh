#!/usr/bin/env bash
# Installs what is missing, builds the suite with its benchmarks (optimised,
# without tests) and runs each benchmark; they print their figures, each beside
# a reference measured in the same run. The script ends with one table, a row
# per goal, and fails when a row fails: a goal missed, a reference that could
# not be measured, or a benchmark that did not finish.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${MORVANE_BENCH_BUILD:-$top/build-bench}"

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMORVANE_BENCH=ON -DMORVANE_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)"

# The rows of the closing table: lines "@summary|benchmark|ours|reference|
# unit|goal" that the benchmarks print (see bench/BenchSupport.h) and that
# this script adds for the references it measures itself.
rows="$build/bench-summary.txt"
: >"$rows"
row() {
  printf '@summary|%s|%s|%s|%s|%s\n' "$@" >>"$rows"
}

# Runs one benchmark: its figures to the terminal, its rows to the table; a
# benchmark that fails gets a failing row of its own.
run() {
  local name
  name="$(basename "$1")"
  if ! "$@" | tee -a "$rows" | awk '!/^@summary\|/'; then
    row "$name did not finish" 0 0 - "ratio>=1"
  fi
}

run "$build/bench/desktop_open_bench"
run "$build/bench/plumet_decode_bench"
run "$build/bench/plumet_update_bench"
run "$build/bench/conf_load_bench"
run "$build/bench/vistrel_encode_bench"
run "$build/bench/kimbal_cmdline_window_bench"

# Each pair below runs five times, taking turns, and each side keeps its best
# figure: one round swings by a fifth with whatever else the machine's host
# does, and taking turns lets a change of load weigh on both sides alike.
# Both sides of a round of the record and decode pairs run on the same
# processors, another of them each round: a virtual machine's processors need
# not run at one speed (see PinRound in bench/BenchSupport.h, which the
# benchmarks' own pairs use). The paint pair's three programs (server, X
# server, client) are left to the scheduler.
rounds=5
read -ra given_cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) printf "%d ", i; else printf "%d ", $1 }
    END { print "" }')
round_cpus() {  # round count
  local i list=""
  for ((i = 0; i < $2; i++)); do
    list+="${list:+,}${given_cpus[$((($1 * $2 + i) % ${#given_cpus[@]}))]}"
  done
  echo "$list"
}

# Records of libvorn beside OpenSSL's figure for the same cipher, size and
# direction: writes against encryption, reads against decryption.
openssl_mbs() {  # processors cipher [-decrypt]
  taskset -c "$1" openssl speed -seconds 1 -evp "$2" ${3:+"$3"} -bytes 65488 \
    2>/dev/null </dev/null |
    tail -n 1 | awk '{ k = $NF; if (sub(/k$/, "", k) && k + 0 > 0) print k / 1000; else print 0 }'
}
best() {
  awk -v a="${1:-0}" -v b="${2:-0}" 'BEGIN { print (a + 0 > b + 0 ? a : b) }'
}
echo "== libvorn records of 65488 bytes (MB/s, and the ratio to openssl speed)"
for method in 1 2 3 4 5; do
  cipher="" write=0 read=0 enc=0 dec=0
  for ((round = 0; round < rounds; round++)); do
    cpus="$(round_cpus "$round" 1)"
    if ! line="$(taskset -c "$cpus" "$build/bench/vorn_record_bench" 1 "$method")"; then
      row "vorn_record_bench $method did not finish" 0 0 - "ratio>=1"
      break
    fi
    read -r cipher _ w _ r <<<"$line"
    write="$(best "$write" "$w")"
    read="$(best "$read" "$r")"
    enc="$(best "$enc" "$(openssl_mbs "$cpus" "$cipher")")"
    dec="$(best "$dec" "$(openssl_mbs "$cpus" "$cipher" -decrypt)")"
  done
  [ -n "$cipher" ] || continue
  awk -v c="$cipher" -v w="$write" -v r="$read" -v e="$enc" -v d="$dec" 'BEGIN {
    printf "%-12s write %8.1f  openssl encrypt %8.1f  ratio %.2f | read %8.1f  openssl decrypt %8.1f  ratio %.2f\n",
           c, w, e, (e > 0 ? w / e : 0), r, d, (d > 0 ? r / d : 0) }'
  row "record $cipher write vs openssl encrypt" "$write" "$enc" MB/s "ratio>=0.8"
  row "record $cipher read vs openssl decrypt" "$read" "$dec" MB/s "ratio>=0.8"
done

# libqiro's software decoding of 1080p clips (300 frames, a keyframe every
# 30), made once with ffmpeg and libx264, beside ffmpeg decoding the same clip
# with two threads. The stream server's pictures are all references (no
# B-pictures); a 4:4:4 clip with B-pictures that are none shows what use_pbo
# writes in place.
clips="$build/qiro-clips"
mkdir -p "$clips"
for clip in 420 444 444b; do
  bframes=(-bf 0)
  [ "$clip" = 444b ] && bframes=(-bf 2 -x264-params b-pyramid=none:b-adapt=0)
  if [ ! -s "$clips/clip$clip.h264" ]; then
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
      -i testsrc2=size=1920x1080:rate=30 -frames:v 300 -c:v libx264 \
      -pix_fmt "yuv${clip:0:3}p" -g 30 -keyint_min 30 "${bframes[@]}" -f h264 \
      "$clips/clip$clip.h264"
  fi
done
# Nine rounds, not five: a pair's best round is then most likely one the
# host left alone.
decodeRounds=9
echo "== libqiro software decode of 1080p clips (frames per second of CPU time, all threads, user"
echo "   and system, and of the clock while a pair shares two processors; beside ffmpeg -threads 2);"
echo "   each side decodes the clip $decodeRounds times, at once with the other, and keeps its best; use_pbo"
echo "   decodes 4:4:4 into a ring of plain memory standing in for the renderer's pixel buffers)"
# Each clip with the decoders that take it: plain, or with use_pbo. In each
# round each decoder of the clip runs at once with an ffmpeg of its own on
# the same two processors, each counting the CPU time of its own threads
# (user and system), and the rows judge the frames per second of CPU time.
# On a busy virtual machine the clock's figure of a 1.5 s run is the share
# of two processors the scheduler gave it, and even a second of CPU time does
# more or less work with what the host runs beside it: one run to the next of
# the same side swings by a fifth and more, apart or in turns. Run at once,
# the two sides of a pair meet the same load at the same moments. The frames
# per second of the clock, while the pair shares the processors, are shown
# beside.
declare -A fps cpufps p50 p99 frames placed ref refcpu
decoded="$(mktemp)"
for group in 420:plain 444:plain,pbo 444b:pbo; do
  clipName="${group%%:*}"
  clip="$clips/clip$clipName.h264"
  format=1; [ "${clipName:0:3}" = 444 ] && format=2
  IFS=, read -ra kinds <<<"${group#*:}"
  for kind in "${kinds[@]}"; do
    fps[$kind]=0 cpufps[$kind]=0 p50[$kind]=0 p99[$kind]=0 frames[$kind]=0 placed[$kind]=0
    ref[$kind]=0 refcpu[$kind]=0
  done
  for ((round = 0; round < decodeRounds; round++)); do
    cpus="$(round_cpus "$round" 2)"
    for kind in "${kinds[@]}"; do
      pbo=(); [ "$kind" = pbo ] && pbo=(pbo)
      : >"$decoded"
      taskset -c "$cpus" "$build/bench/qiro_decode_bench" "$clip" "$format" "${pbo[@]}" \
        >"$decoded" 2>/dev/null &
      # ffmpeg's figure: the frames it decoded (its last progress report)
      # over the CPU time of its process (user and system) and over the
      # real time of its decoding (-benchmark's rtime, without its start).
      report="$(taskset -c "$cpus" ffmpeg -nostdin -hide_banner -benchmark -threads 2 -i "$clip" \
        -f null - 2>&1 |
        tr '\r' '\n' || true)"
      wait
      f=0 n=0 a=0 b=0 k=0 c=0
      read -r n f a b k c <"$decoded" || true
      if awk -v f="${f:-0}" -v best="${fps[$kind]}" 'BEGIN { exit !(f + 0 > best + 0) }'; then
        frames[$kind]="$n" fps[$kind]="$f" p50[$kind]="$a" p99[$kind]="$b" placed[$kind]="$k"
      fi
      cpufps[$kind]="$(best "${cpufps[$kind]}" "$(awk -v n="${n:-0}" -v c="${c:-0}" \
        'BEGIN { print (c > 0 ? n / c : 0) }')")"
      rtime="$(sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' <<<"$report" | tail -n 1)"
      count="$(sed -n 's/^frame= *\([0-9]*\) .*/\1/p' <<<"$report" | tail -n 1)"
      ref[$kind]="$(best "${ref[$kind]}" "$(awk -v r="${rtime:-0}" -v n="${count:-0}" \
        'BEGIN { print (r > 0 ? n / r : 0) }')")"
      cpu="$(sed -n 's/.*utime=\([0-9.]*\)s stime=\([0-9.]*\)s.*/\1 \2/p' <<<"$report" | tail -n 1)"
      refcpu[$kind]="$(best "${refcpu[$kind]}" "$(awk -v n="${count:-0}" -v c="${cpu:-0 0}" \
        'BEGIN { split(c, t, " "); s = t[1] + t[2]; print (s > 0 ? n / s : 0) }')")"
    done
  done
  for kind in "${kinds[@]}"; do
    name="4:${clipName:1:1}:${clipName:2:1}"
    [ "$clipName" = 444b ] && name+=" B-pictures"
    [ "$kind" = pbo ] && name+=" use_pbo"
    awk -v l="$name" -v n="${frames[$kind]}" -v f="${fps[$kind]}" -v a="${p50[$kind]}" \
        -v b="${p99[$kind]}" -v ref="${ref[$kind]}" -v c="${cpufps[$kind]}" -v rc="${refcpu[$kind]}" \
        -v k="$([ "$kind" = pbo ] && echo " (${placed[$kind]} in place)")" 'BEGIN {
      printf "%s  %d frames%s\n  clock, shared: libqiro %6.1f fps (p50 %.2f ms, p99 %.2f ms)  ffmpeg %6.1f fps  ratio %.2f\n",
             l, n, k, f, a, b, ref, (ref > 0 ? f / ref : 0)
      printf "  CPU time:      libqiro %6.1f fps  ffmpeg %6.1f fps  ratio %.2f\n", c, rc, (rc > 0 ? c / rc : 0) }'
    row "decode $name 1080p vs ffmpeg, CPU time" "${cpufps[$kind]}" "${refcpu[$kind]}" fps "ratio>=0.95"
  done
done
rm -f "$decoded"

# lomacy's paint time per update and frame rate beside xfreerdp, both served
# by the benchmark's loopback RDP server on one private X display.
paint="$build/lomacy-paint"
mkdir -p "$paint/home"
if [ ! -s "$paint/key.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$paint/key.pem" -out "$paint/cert.pem" \
    -days 3650 -subj /CN=localhost >/dev/null 2>&1
fi
# Both clients log to the console; only their errors are kept, in log.txt.
# Each side keeps its best figure per row over the rounds.
: >"$paint/log.txt"
: >"$paint/rows.txt"
for _ in $(seq "$rounds"); do
  if ! env HOME="$paint/home" WLOG_LEVEL=ERROR xvfb-run -a -s "-screen 0 1024x768x24" \
      "$build/bench/lomacy_paint_bench" "$paint/cert.pem" "$paint/key.pem" \
      "$(command -v xfreerdp)" 2>>"$paint/log.txt" |
      tee -a "$paint/rows.txt" | awk '!/^@summary\|/'; then
    row "lomacy_paint_bench did not finish" 0 0 - "ratio>=1"
  fi
done
awk -F'|' '/^@summary\|/ {
    if (!($2 in ours)) { names[n++] = $2; ours[$2] = $3; ref[$2] = $4 }
    if ($3 + 0 > ours[$2] + 0) ours[$2] = $3
    if ($4 + 0 > ref[$2] + 0) ref[$2] = $4
    unit[$2] = $5; goal[$2] = $6
  }
  END { for (i = 0; i < n; i++) printf "@summary|%s|%s|%s|%s|%s\n", names[i], ours[names[i]], ref[names[i]], unit[names[i]], goal[names[i]] }' \
  "$paint/rows.txt" >>"$rows"

# The one table: a row per goal, judged here.
echo
echo "== Summary: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)," \
  "on processors $(taskset -pc $$ | sed 's/.*: //') of $(getconf _NPROCESSORS_ONLN)," \
  "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
grep -a '^@summary|' "$rows" | awk -F'|' '
  BEGIN {
    printf "%-48s %14s %12s %8s %-10s %s\n", "benchmark", "ours", "reference", "ratio", "goal", "result"
    failed = 0
  }
  {
    name = $2; ours = $3 + 0; ref = $4 + 0; unit = $5; goal = $6
    limit = goal; sub(/^[a-z]*[<>=]*/, "", limit); limit += 0
    if (goal ~ /^value</) {
      # A reference beside a plain limit is shown for comparison only.
      ok = ours < limit; shown = "-"; refText = ref > 0 ? sprintf("%.2f", ref) : "-"
    } else if (goal ~ /^excess</) {
      # What ours spends beyond the reference, under the limit.
      refText = sprintf("%.2f", ref)
      if (ref > 0) {
        ok = ours - ref < limit; shown = sprintf("%+.2f", ours - ref)
      } else {
        ok = 0; shown = "n/a"; refText = "not measured"
      }
    } else {
      refText = sprintf("%.2f", ref)
      if (ref > 0) {
        ratio = ours / ref; shown = sprintf("%.2f", ratio)
        ok = goal ~ /^ratio>=/ ? ratio >= limit : ratio <= limit
      } else {
        ok = 0; shown = "n/a"; refText = "not measured"
      }
    }
    printf "%-48s %9.2f %-4s %12s %8s %-10s %s\n", name, ours, unit, refText, shown, goal,
           ok ? "pass" : "FAIL"
    if (!ok) failed++
  }
  END {
    if (NR == 0) { print "no rows"; exit 1 }
    printf "%d of %d rows pass\n", NR - failed, NR
    exit failed > 0
  }'

