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
# RUNS (default 30) and WARMUP (default 3) set the runs per command;
# TIMER=hyperfine times with hyperfine instead of post_timer.
# JAM_SIZES (default "10 10000 1000000") sets the JAM areas; JAM_ONLY=1 times
# the JAM posts alone, PURGE_ONLY=1 the message-limit purge alone;
# QUILLET_BEFORE=PATH adds that quillet's purge post to the purge turns (an
# older build, to compare before and after in one run).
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
MSG_NAMES_REF=$BUILD/bench/msg_post_names_ref
SQUISH_REF=$BUILD/bench/squish_post_ref
JAM_REF=$BUILD/bench/jam_post_ref
MAKE_AREA=$BUILD/bench/bench_make_area
for program in "$QUILLET" "$MSG_REF" "$MSG_NAMES_REF" "$SQUISH_REF" "$JAM_REF" "$MAKE_AREA"; do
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
# reset_squish.sh TEMPLATE AREA [TEMPLATE AREA...]: copies both files of each
# area back from its template and makes them durable.
while [ $# -ge 2 ]; do
  cp "$1.sqd" "$2.sqd"
  cp "$1.sqi" "$2.sqi"
  sync "$2.sqd" "$2.sqi" "$(dirname "$2")"
  shift 2
done
RESET
cat >"$WORK/reset_jam.sh" <<'RESET'
# reset_jam.sh SAVED AREA [SAVED AREA...]: cuts .jdt, .jhr and .jdx of each
# area back to the lengths in SAVED.sizes and puts the area header in
# SAVED.head back (a post only appends to the three and rewrites the
# header's counters), then makes them durable. Copying an area of a million
# messages back before every run would take longer than the post.
while [ $# -ge 2 ]; do
  read -r jdt jhr jdx <"$1.sizes"
  truncate -s "$jdt" "$2.jdt"
  truncate -s "$jhr" "$2.jhr"
  truncate -s "$jdx" "$2.jdx"
  dd if="$1.head" of="$2.jhr" conv=notrunc status=none
  sync "$2.jdt" "$2.jhr" "$2.jdx" "$(dirname "$2")"
  shift 2
done
RESET

# Timing: post_timer (built beside this script's programs) runs the commands
# of one comparison in turns, run by run, so that a change of machine load
# during the benchmark hits all of them alike. TIMER=hyperfine uses hyperfine
# instead (each command's runs in one block).
TIMER=${TIMER:-post_timer}
POST_TIMER=$BUILD/bench/post_timer
if [[ $TIMER == hyperfine ]] && ! command -v hyperfine >/dev/null; then
  echo "post_bench: hyperfine not found, using post_timer" >&2
  TIMER=post_timer
fi
if [[ $TIMER == post_timer && ! -x $POST_TIMER ]]; then
  echo "post_bench: $POST_TIMER is missing; build the project first" >&2
  exit 1
fi

# measure NAME PREPARE LABEL=COMMAND...: prints one line per command,
#   LABEL mean stddev median min cpu   (microseconds; cpu = user + system)
# and keeps the raw figures in $RESULTS/NAME.txt (or .json for hyperfine).
measure() {
  local name=$1 prepare=$2
  shift 2
  if [[ $TIMER == hyperfine ]]; then
    local args=() named
    for named in "$@"; do args+=(-n "${named%%=*}" "${named#*=}"); done
    timeout 900 hyperfine -N --style none --warmup "$WARMUP" --runs "$RUNS" \
      --prepare "$prepare" --export-json "$RESULTS/$name.json" "${args[@]}" >/dev/null
    python3 - "$RESULTS/$name.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print("%s %.0f %.0f %.0f %.0f %.0f" % (r["command"], r["mean"] * 1e6,
          r["stddev"] * 1e6, r["median"] * 1e6, r["min"] * 1e6,
          (r["user"] + r["system"]) * 1e6))
PY
  else
    timeout 900 "$POST_TIMER" "$RUNS" "$WARMUP" "$prepare" "$@" | tee "$RESULTS/$name.txt"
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

# compare LINE_A LINE_B GOAL: one table row for two lines of measure.
HEAD=$(printf '%-8s | %-33s | %-33s | %-17s' size "A: mean±sd median min cpu" "B: mean±sd median min cpu" "A/B mean med cpu")
row() {
  local size=$1 goal=$2 a b
  read -r _ am asd amed amin acpu <<<"$3"
  read -r _ bm bsd bmed bmin bcpu <<<"$4"
  local rm rmed rcpu
  rm=$(ratio "$am" "$bm"); rmed=$(ratio "$amed" "$bmed"); rcpu=$(ratio "$acpu" "$bcpu")
  printf '%-8s | %-33s | %-33s | %-17s | mean %s, median %s\n' "$size" \
    "$am±$asd $amed $amin $acpu" "$bm±$bsd $bmed $bmin $bcpu" \
    "$rm $rmed $rcpu" "$(verdict "$rm" "$goal")" "$(verdict "$rmed" "$goal")"
}

# make_squish AREA TEMPLATE COUNT TEXT_BYTES [LIMIT]: makes the area under the
# very name the posts will use (a base header naming another path would make
# every post's first merge write the new name, a cost no real post pays) and
# keeps a copy as the template the reset restores.
make_squish() {
  local area=$1 template=$2
  shift 2
  "$MAKE_AREA" squish "$area" "$@"
  cp "$area.sqd" "$template.sqd"
  cp "$area.sqi" "$template.sqi"
}

# make_jam AREA SAVED COUNT TEXT_BYTES: makes the area and keeps what the
# reset restores: the three lengths and the area header.
make_jam() {
  local area=$1 saved=$2
  shift 2
  "$MAKE_AREA" jam "$area" "$@"
  echo "$(stat -c %s "$area.jdt") $(stat -c %s "$area.jhr") $(stat -c %s "$area.jdx")" \
    >"$saved.sizes"
  head -c 1024 "$area.jhr" >"$saved.head"
}

# ---- JAM areas ------------------------------------------------------------
# The composer takes a MSGID serial from its serial file (read, write,
# fdatasync under the file's lock) before it opens the area; jam_post_ref
# does the same work given a serial file of its own, and the area's work
# alone without one. Both comparisons are shown, each named.
jam_rows() {
  export QUILLET_SERIAL_FILE=$WORK/quillet-serial
  local sizes=${JAM_SIZES:-10 10000 1000000} count area saved reset lines
  local serial_rows=() plain_rows=()
  for count in $sizes; do
    area=$WORK/areas/jam$count
    saved=$WORK/templates/jam$count
    make_jam "$area" "$saved" "$count" 100
    reset="bash $WORK/reset_jam.sh $saved $area"
    $reset
    check_post "$QUILLET" --jam -C"$CONTENTS" -D"$area"
    $reset
    check_post "$JAM_REF" "$area" "$CONTENTS" "$WORK/ref-serial"
    $reset
    lines=$(measure "jam$count" "$reset" "quillet=$QUILLET --jam -C$CONTENTS -D$area" \
      "serial=$JAM_REF $area $CONTENTS $WORK/ref-serial" "plain=$JAM_REF $area $CONTENTS")
    serial_rows+=("$(row "$count" 1.2 "$(sed -n 1p <<<"$lines")" "$(sed -n 2p <<<"$lines")")")
    plain_rows+=("$(row "$count" 1.2 "$(sed -n 1p <<<"$lines")" "$(sed -n 3p <<<"$lines")")")
  done
  say "JAM post: A = quillet --jam, B = jam_post_ref with a serial file (the same work: goal A/B within 1.2)"
  say "$HEAD"
  for line in "${serial_rows[@]}"; do say "$line"; done
  say "the same posts: A = quillet --jam, B = jam_post_ref without the serial file (the area's work alone)"
  say "$HEAD"
  for line in "${plain_rows[@]}"; do say "$line"; done
  # Flat in the area's size: the sizes timed in turns in one run.
  reset="bash $WORK/reset_jam.sh"
  local named=() first=""
  for count in $sizes; do
    reset+=" $WORK/templates/jam$count $WORK/areas/jam$count"
    named+=("q$count=$QUILLET --jam -C$CONTENTS -D$WORK/areas/jam$count")
  done
  lines=$(measure "jamsizes" "$reset" "${named[@]}")
  say "quillet's JAM post at each size against the smallest (timed in turns):"
  say "$HEAD"
  local n=1
  for count in $sizes; do
    if [[ -z $first ]]; then
      first=$(sed -n 1p <<<"$lines")
    else
      say "$(row "$count" 1.2 "$(sed -n ${n}p <<<"$lines")" "$first")"
    fi
    n=$((n + 1))
  done
  say ""
  unset QUILLET_SERIAL_FILE
}

# ---- message-limit purge --------------------------------------------------
# A post into a full area with message_limit equal to its size purges the
# first message and shifts the whole index down one record; timed in turns
# with a post into the same area without a limit.
purge_goal() { [[ $1 == 10000 ]] && echo 1.3 || echo 1.5; }
purge_rows() {
  local count goal limit_template limit_area plain_template plain_area reset lines
  for count in 10000 100000; do
    goal=$(purge_goal "$count")
    say "Squish post into $count messages: A = with message_limit $count (one purge per post), B = without a limit (goal: A/B within $goal)"
    say "$HEAD"
    limit_template=$WORK/templates/sqlimit$count
    limit_area=$WORK/areas/sqlimit$count
    make_squish "$limit_area" "$limit_template" "$count" 100 "$count"
    plain_template=$WORK/templates/sq$count
    plain_area=$WORK/areas/sq$count
    [[ -f $plain_template.sqd ]] || make_squish "$plain_area" "$plain_template" "$count" 100
    reset="bash $WORK/reset_squish.sh $limit_template $limit_area $plain_template $plain_area"
    $reset
    check_post "$QUILLET" -$ -C"$CONTENTS" -D"$limit_area"
    local before=()
    [[ -n ${QUILLET_BEFORE:-} ]] && before=("before=$QUILLET_BEFORE -$ -C$CONTENTS -D$limit_area")
    lines=$(measure "sqlimit$count" "$reset" "limit=$QUILLET -$ -C$CONTENTS -D$limit_area" \
      "nolimit=$QUILLET -$ -C$CONTENTS -D$plain_area" "${before[@]}")
    say "$(row "$count" "$goal" "$(sed -n 1p <<<"$lines")" "$(sed -n 2p <<<"$lines")")"
    if [[ -n ${QUILLET_BEFORE:-} ]]; then
      say "  the same purge post by QUILLET_BEFORE, timed in the same turns: A = before, B = without a limit; then A = this build, B = before"
      say "$(row "$count" "$goal" "$(sed -n 3p <<<"$lines")" "$(sed -n 2p <<<"$lines")")"
      say "$(row "$count" 1 "$(sed -n 1p <<<"$lines")" "$(sed -n 3p <<<"$lines")")"
    fi
  done
  say ""
}
SUMMARY=$RESULTS/summary.txt
: >"$SUMMARY"
say() { echo "$*" | tee -a "$SUMMARY"; }

say "post_bench $(date -u +%FT%TZ), $TIMER, $RUNS runs + $WARMUP warm-up per command, load: $(cut -d' ' -f1-3 /proc/loadavg)"
say "contents: $(stat -c %s "$CONTENTS") bytes; times in microseconds: mean ± stddev, median, min, cpu (user + system)"
say ""
if [[ ${JAM_ONLY:-0} == 1 ]]; then
  jam_rows
  exit 0
fi
if [[ ${PURGE_ONLY:-0} == 1 ]]; then
  purge_rows
  exit 0
fi

# ---- *.MSG areas ----------------------------------------------------------
# Three posts in turns: quillet, msg_post_ref (which stats every entry, as a
# post that counts the area must) and msg_post_names_ref (the floor: names
# listed once, nothing stat-ed).
say "*.MSG post: A = quillet, B = msg_post_names_ref, the floor (goal: A/B within 1.3 at every size)"
say "$HEAD"
msg_rows=()
for count in 10 1000 10000 30000; do
  area=$WORK/areas/msg$count
  mkdir -p "$area"
  "$MAKE_AREA" msg "$area" "$count" 200
  highest=$(ls "$area" | sed -n 's/^\([0-9]*\)\.msg$/\1/p' | sort -n | tail -1)
  reset="bash $WORK/reset_msg.sh $area $((highest + 1))"
  for program in "$QUILLET -C$CONTENTS -D$area" "$MSG_REF $area $CONTENTS" \
    "$MSG_NAMES_REF $area $CONTENTS"; do
    # shellcheck disable=SC2086
    check_post $program
    $reset
  done
  lines=$(measure "msg$count" "$reset" "quillet=$QUILLET -C$CONTENTS -D$area" \
    "ref=$MSG_REF $area $CONTENTS" "names=$MSG_NAMES_REF $area $CONTENTS")
  say "$(row "$count" 1.3 "$(sed -n 1p <<<"$lines")" "$(sed -n 3p <<<"$lines")")"
  msg_rows+=("$(row "$count" 1.3 "$(sed -n 1p <<<"$lines")" "$(sed -n 2p <<<"$lines")")")
done
say "the same posts: A = quillet, B = msg_post_ref, which stats every entry (goal: A/B within 1.3)"
say "$HEAD"
for line in "${msg_rows[@]}"; do say "$line"; done
say ""

# ---- Squish areas ---------------------------------------------------------
say "Squish post: A = quillet -\$, B = squish_post_ref (goal: A/B within 1.3, same cost at every size);"
say "  each second row: B = squish_post_ref -o with the MSGID serial's file work a post also does (read, write, sync of its record),"
say "  and the index made durable before the header that counts it is written (a crash between the syncs otherwise breaks the area)"
say "$HEAD"
for count in 10 10000 100000; do
  template=$WORK/templates/sq$count
  area=$WORK/areas/sq$count
  make_squish "$area" "$template" "$count" 100
  reset="bash $WORK/reset_squish.sh $template $area"
  $reset
  check_post "$QUILLET" -$ -C"$CONTENTS" -D"$area"
  $reset
  check_post "$SQUISH_REF" "$area" "$CONTENTS"
  lines=$(measure "sq$count" "$reset" "quillet=$QUILLET -$ -C$CONTENTS -D$area" \
    "ref=$SQUISH_REF $area $CONTENTS" "serial=$SQUISH_REF -o $area $CONTENTS $WORK/serial")
  say "$(row "$count" 1.3 "$(sed -n 1p <<<"$lines")" "$(sed -n 2p <<<"$lines")")"
  say "$(row "$count" 1.3 "$(sed -n 1p <<<"$lines")" "$(sed -n 3p <<<"$lines")")"
done
# Same cost at every size: the three sizes timed in turns, in one run, so
# that a change of load between the runs above does not count.
reset="bash $WORK/reset_squish.sh"
for count in 10 10000 100000; do
  reset+=" $WORK/templates/sq$count $WORK/areas/sq$count"
done
lines=$(measure "sqsizes" "$reset" \
  "q10=$QUILLET -$ -C$CONTENTS -D$WORK/areas/sq10" \
  "q10000=$QUILLET -$ -C$CONTENTS -D$WORK/areas/sq10000" \
  "q100000=$QUILLET -$ -C$CONTENTS -D$WORK/areas/sq100000")
say "quillet's Squish post at 10000 and 100000 messages against 10 (timed in turns):"
say "$HEAD"
say "$(row 10000 1.3 "$(sed -n 2p <<<"$lines")" "$(sed -n 1p <<<"$lines")")"
say "$(row 100000 1.3 "$(sed -n 3p <<<"$lines")" "$(sed -n 1p <<<"$lines")")"
say ""

jam_rows

purge_rows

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
