#!/usr/bin/env bash
# Whole-process cost of one `quillet` post, side by side with the minimal C
# programs that do the same file work, plus the peak memory of a post with a
# 1 MiB contents file and the cost of the message-limit purge.
#
#   bench/post_bench.sh BUILD_DIR [WORK_DIR]
#
# BUILD_DIR is a Release build that holds composer/quillet and the bench/
# programs (this script builds nothing). WORK_DIR (default: a new directory
# under /tmp) holds the areas and is removed at the end unless KEEP=1.
# RUNS (default 30) and WARMUP (default 3) set the runs per command.
#
# Every post adds a message, so before each timed run the area is reset
# (hyperfine --prepare, not timed): a *.MSG area loses the file the last post
# created, a Squish area is copied back from its template; both are then
# synced, so that no post pays for the reset's dirty pages.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 BUILD_DIR [WORK_DIR]" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
RUNS=${RUNS:-30}
WARMUP=${WARMUP:-3}
QUILLET=$BUILD/composer/quillet
MSG_REF=$BUILD/bench/msg_post_ref
SQUISH_REF=$BUILD/bench/squish_post_ref
MAKE_AREA=$BUILD/bench/bench_make_area
for program in "$QUILLET" "$MSG_REF" "$SQUISH_REF" "$MAKE_AREA"; do
  if [[ ! -x $program ]]; then
    echo "post_bench: $program is missing; build the project first" >&2
    exit 1
  fi
done
if [[ $# -eq 2 ]]; then
  WORK=$2
  mkdir -p "$WORK"
else
  WORK=$(mktemp -d /tmp/quillet-post-bench-XXXXXX)
fi
WORK=$(cd "$WORK" && pwd)
cleanup() { [[ ${KEEP:-0} == 1 ]] || rm -rf "$WORK"; }
trap cleanup EXIT
RESULTS=$WORK/results
mkdir -p "$RESULTS" "$WORK/areas" "$WORK/templates"

# The contents of a post: about 1 KiB of text in lines of 64 bytes.
CONTENTS=$WORK/contents.txt
for ((i = 0; i < 16; ++i)); do
  printf 'Line %02d of the benchmark post, written to fill one kilobyte.\n' "$i"
done >"$CONTENTS"
# 1 MiB of contents for the memory measurement.
BIG=$WORK/contents-1mib.txt
line=$(printf '%063d' 0 | tr 0 x)
for ((i = 0; i < 16384; ++i)); do echo "$line"; done >"$BIG"

# The reset run before every timed post (not timed itself).
cat >"$WORK/reset_msg.sh" <<'RESET'
# reset_msg.sh DIR NEXT: removes the file the last post created.
rm -f "$1/$2.msg"
sync "$1"
RESET
cat >"$WORK/reset_squish.sh" <<'RESET'
# reset_squish.sh TEMPLATE AREA: copies both files back and makes them durable.
cp "$1.sqd" "$2.sqd"
cp "$1.sqi" "$2.sqi"
sync "$2.sqd" "$2.sqi" "$(dirname "$2")"
RESET

if command -v hyperfine >/dev/null; then
  HAVE_HYPERFINE=1
else
  HAVE_HYPERFINE=0
  echo "post_bench: hyperfine not found, timing with a loop of $RUNS runs" >&2
fi

# measure NAME PREPARE COMMAND...: prints the mean time per run in
# microseconds and stores the figures in $RESULTS/NAME.json (hyperfine).
measure() {
  local name=$1 prepare=$2
  shift 2
  if ((HAVE_HYPERFINE)); then
    timeout 600 hyperfine -N --style none --warmup "$WARMUP" --runs "$RUNS" \
      --prepare "$prepare" --export-json "$RESULTS/$name.json" \
      -n "$name" "$*" >/dev/null
    python3 - "$RESULTS/$name.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print("%.0f %.0f %.0f" % (r["mean"] * 1e6, r["stddev"] * 1e6, r["median"] * 1e6))
PY
  else
    local total=0 i t0 t1
    for ((i = 0; i < WARMUP + RUNS; ++i)); do
      $prepare
      t0=$(date +%s%N)
      "$@" >/dev/null 2>&1
      t1=$(date +%s%N)
      ((i >= WARMUP)) && total=$((total + t1 - t0))
    done
    echo "$((total / RUNS / 1000)) 0 $((total / RUNS / 1000))"
  fi
}

# Runs the command once and checks that it succeeded (and printed the
# success line), so that a failing post is never timed as a fast one.
check_post() {
  local output
  if ! output=$("$@" 2>/dev/null) || [[ $output != *" => "* ]]; then
    echo "post_bench: this post failed: $*" >&2
    echo "$output" >&2
    exit 1
  fi
}

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
verdict() { python3 -c "print('met' if $1 <= $2 else 'MISSED')"; }

SUMMARY=$RESULTS/summary.txt
: >"$SUMMARY"
say() { echo "$*" | tee -a "$SUMMARY"; }

say "post_bench $(date -u +%FT%TZ), $RUNS runs + $WARMUP warm-up per command"
say "contents: $(stat -c %s "$CONTENTS") bytes; times are means in microseconds (± stddev, median)"
say ""

# ---- *.MSG areas ----------------------------------------------------------
say "*.MSG post (goal: quillet within 1.3x of msg_post_ref at every size)"
say "$(printf '%-9s %-26s %-26s %-6s %s' messages quillet msg_post_ref ratio goal)"
for count in 10 1000 10000; do
  area=$WORK/areas/msg$count
  mkdir -p "$area"
  "$MAKE_AREA" msg "$area" "$count" 200
  highest=$(ls "$area" | sed -n 's/^\([0-9]*\)\.msg$/\1/p' | sort -n | tail -1)
  next=$((highest + 1))
  reset="bash $WORK/reset_msg.sh $area $next"
  check_post "$QUILLET" -C"$CONTENTS" -D"$area"
  $reset
  check_post "$MSG_REF" "$area" "$CONTENTS"
  $reset
  read -r q qsd qmed < <(measure "msg$count-quillet" "$reset" "$QUILLET" -C"$CONTENTS" -D"$area")
  read -r r rsd rmed < <(measure "msg$count-ref" "$reset" "$MSG_REF" "$area" "$CONTENTS")
  x=$(ratio "$q" "$r")
  say "$(printf '%-9s %-26s %-26s %-6s %s' "$count" "$q ± $qsd ($qmed)" "$r ± $rsd ($rmed)" "$x" "$(verdict "$x" 1.3)")"
done
say ""

# ---- Squish areas ---------------------------------------------------------
say "Squish post (goal: quillet within 1.3x of squish_post_ref, same cost at every size)"
say "$(printf '%-9s %-26s %-26s %-6s %s' messages quillet squish_post_ref ratio goal)"
for count in 10 10000 100000; do
  template=$WORK/templates/sq$count
  area=$WORK/areas/sq$count
  "$MAKE_AREA" squish "$template" "$count" 100
  reset="bash $WORK/reset_squish.sh $template $area"
  $reset
  check_post "$QUILLET" -$ -C"$CONTENTS" -D"$area"
  $reset
  check_post "$SQUISH_REF" "$area" "$CONTENTS"
  read -r q qsd qmed < <(measure "sq$count-quillet" "$reset" "$QUILLET" -$ -C"$CONTENTS" -D"$area")
  read -r r rsd rmed < <(measure "sq$count-ref" "$reset" "$SQUISH_REF" "$area" "$CONTENTS")
  x=$(ratio "$q" "$r")
  say "$(printf '%-9s %-26s %-26s %-6s %s' "$count" "$q ± $qsd ($qmed)" "$r ± $rsd ($rmed)" "$x" "$(verdict "$x" 1.3)")"
  eval "squish_mean_$count=$q"
done
say "spread of quillet's Squish post over the sizes: 10 -> 100000 is $(ratio "$squish_mean_100000" "$squish_mean_10")x"
say ""

# ---- message-limit purge --------------------------------------------------
say "Squish post into 10000 messages with message_limit 10000 (one purge per post)"
say "(goal: within 1.5x of the same post without a limit)"
template=$WORK/templates/sqlimit
area=$WORK/areas/sqlimit
"$MAKE_AREA" squish "$template" 10000 100 10000
reset="bash $WORK/reset_squish.sh $template $area"
$reset
check_post "$QUILLET" -$ -C"$CONTENTS" -D"$area"
read -r l lsd lmed < <(measure "sqlimit-quillet" "$reset" "$QUILLET" -$ -C"$CONTENTS" -D"$area")
x=$(ratio "$l" "$squish_mean_10000")
say "with limit: $l ± $lsd ($lmed); without: $squish_mean_10000; ratio $x: $(verdict "$x" 1.5)"
say ""

# ---- peak memory ----------------------------------------------------------
say "Peak memory of a post (goal: under 3 MiB above the contents' size)"
peak_kib() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'
}
big_kib=$(($(stat -c %s "$BIG") / 1024))
area=$WORK/areas/msgmem
mkdir -p "$area"
"$MAKE_AREA" msg "$area" 10 200
check_post "$QUILLET" -C"$BIG" -D"$area"
small=$(peak_kib "$QUILLET" -C"$CONTENTS" -D"$area")
large=$(peak_kib "$QUILLET" -C"$BIG" -D"$area")
ref_large=$(peak_kib "$MSG_REF" "$area" "$BIG")
say "*.MSG: max RSS ${large} KiB with ${big_kib} KiB contents, ${small} KiB with 1 KiB contents, msg_post_ref ${ref_large} KiB"
say "  above the contents: $((large - big_kib)) KiB (goal < 3072): $(verdict $((large - big_kib)) 3071); growth over the small post: $((large - small)) KiB"
template=$WORK/templates/sqmem
"$MAKE_AREA" squish "$template" 10 100
check_post "$QUILLET" -$ -C"$BIG" -D"$template"
small=$(peak_kib "$QUILLET" -$ -C"$CONTENTS" -D"$template")
large=$(peak_kib "$QUILLET" -$ -C"$BIG" -D"$template")
ref_large=$(peak_kib "$SQUISH_REF" "$template" "$BIG")
say "Squish: max RSS ${large} KiB with ${big_kib} KiB contents, ${small} KiB with 1 KiB contents, squish_post_ref ${ref_large} KiB"
say "  above the contents: $((large - big_kib)) KiB (goal < 3072): $(verdict $((large - big_kib)) 3071); growth over the small post: $((large - small)) KiB"
say ""
if [[ ${KEEP:-0} == 1 ]]; then say "figures and hyperfine JSON in $RESULTS"; fi
