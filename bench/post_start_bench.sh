#!/usr/bin/env bash
# The fixed cost of one Squish post: `quillet -$` against its fair floor,
# `squish_post_ref -o` with a serial file of its own (the same file work:
# the MSGID serial's record, the ordered syncs), into areas of 10 and
# 1,000,000 messages, on the disk and on tmpfs, timed in turns by
# post_timer. What is left between the two is the program's start and the
# composer's own work.
#
#   bench/post_start_bench.sh BUILD_DIR [DISK_DIR [TMPFS_DIR]]
#
# BUILD_DIR is a Release build (this script builds nothing). The areas go to
# new directories under DISK_DIR (default /tmp) and TMPFS_DIR (default
# /dev/shm) and are removed at the end unless KEEP=1. RUNS (default 60) and
# WARMUP (default 3) set the runs per command; SIZES (default "10 1000000")
# the areas. BEFORE=PROGRAM times another build of quillet (the one before a
# change, say) in the same turns, as a third command C.
#
# Every post adds one message; before each run (not timed) the area is put
# back as it was: both files cut to their old lengths, the base header and
# the old tail's frame header written back (a post changes nothing else),
# and all of it synced. Copying an area of a million messages back would
# take longer than the post.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 3 ]]; then
  echo "usage: $0 BUILD_DIR [DISK_DIR [TMPFS_DIR]]" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
RUNS=${RUNS:-60}
WARMUP=${WARMUP:-3}
SIZES=${SIZES:-10 1000000}
QUILLET=$BUILD/composer/quillet
REF=$BUILD/bench/squish_post_ref
TIMER=$BUILD/bench/post_timer
MAKE_AREA=$BUILD/bench/bench_make_area
for program in "$QUILLET" "$REF" "$TIMER" "$MAKE_AREA"; do
  if [[ ! -x $program ]]; then
    echo "post_start_bench: $program is missing; build the project first" >&2
    exit 1
  fi
done
places=("$(mktemp -d "${2:-/tmp}/quillet-start-XXXXXX")"
        "$(mktemp -d "${3:-/dev/shm}/quillet-start-XXXXXX")")
cleanup() { [[ ${KEEP:-0} == 1 ]] || rm -rf "${places[@]}"; }
trap cleanup EXIT

# The same 1 KiB of contents as post_bench.sh.
CONTENTS=${places[0]}/contents.txt
for ((i = 0; i < 16; ++i)); do
  printf 'Line %02d of the benchmark post, written to fill one kilobyte.\n' "$i"
done >"$CONTENTS"

# save AREA: what the reset puts back.
save() {
  local tail
  tail=$(od -An -tu4 -j108 -N4 "$1.sqd" | tr -d ' ')
  echo "$(stat -c %s "$1.sqd") $(stat -c %s "$1.sqi") $tail" >"$1.sizes"
  head -c 256 "$1.sqd" >"$1.base"
  dd if="$1.sqd" of="$1.tailframe" bs=1 skip="$tail" count=28 status=none
}
RESET=${places[0]}/reset.sh
cat >"$RESET" <<'RESET'
# reset.sh AREA: puts the area back as save() found it, durably.
read -r data index tail <"$1.sizes"
truncate -s "$data" "$1.sqd"
truncate -s "$index" "$1.sqi"
dd if="$1.base" of="$1.sqd" conv=notrunc status=none
dd if="$1.tailframe" of="$1.sqd" bs=1 seek="$tail" conv=notrunc status=none
sync "$1.sqd" "$1.sqi" "$(dirname "$1")"
RESET

ratio() { python3 -c "print('%.3f' % ($1 / $2))"; }

echo "post_start_bench $(date -u +%FT%TZ), $RUNS runs + $WARMUP warm-up per command, load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "A = quillet -\$, B = squish_post_ref -o with a serial file${BEFORE:+, C = $BEFORE -\$}; microseconds: median, mean, cpu (user + system)"
printf '%-28s %-8s | %-20s | %-20s | %s%s\n' place size "A median mean cpu" "B median mean cpu" \
  "A/B median, cpu" "${BEFORE:+ | C median mean cpu | C/B median, cpu}"
for place in "${places[@]}"; do
  export QUILLET_SERIAL_FILE=$place/quillet-serial
  for size in $SIZES; do
    area=$place/sq$size
    "$MAKE_AREA" squish "$area" "$size" 100
    save "$area"
    # Both must succeed before either is timed.
    "$QUILLET" -$ -C"$CONTENTS" -D"$area" >/dev/null 2>&1
    bash "$RESET" "$area"
    "$REF" -o "$area" "$CONTENTS" "$place/ref-serial" >/dev/null
    bash "$RESET" "$area"
    commands=("quillet=$QUILLET -\$ -C$CONTENTS -D$area"
              "ref=$REF -o $area $CONTENTS $place/ref-serial")
    if [[ -n ${BEFORE:-} ]]; then
      "$BEFORE" -$ -C"$CONTENTS" -D"$area" >/dev/null 2>&1
      bash "$RESET" "$area"
      commands+=("before=$BEFORE -\$ -C$CONTENTS -D$area")
    fi
    lines=$("$TIMER" "$RUNS" "$WARMUP" "bash $RESET $area" "${commands[@]}")
    read -r _ am _ amed _ acpu <<<"$(sed -n 1p <<<"$lines")"
    read -r _ bm _ bmed _ bcpu <<<"$(sed -n 2p <<<"$lines")"
    row=$(printf '%-28s %-8s | %-20s | %-20s | %s %s' "$place" "$size" \
      "$amed $am $acpu" "$bmed $bm $bcpu" "$(ratio "$amed" "$bmed")" "$(ratio "$acpu" "$bcpu")")
    if [[ -n ${BEFORE:-} ]]; then
      read -r _ cm _ cmed _ ccpu <<<"$(sed -n 3p <<<"$lines")"
      row+=$(printf ' | %-20s | %s %s' "$cmed $cm $ccpu" "$(ratio "$cmed" "$bmed")" "$(ratio "$ccpu" "$bcpu")")
    fi
    echo "$row"
    rm -f "$area".*
  done
done
