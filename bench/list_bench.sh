#!/usr/bin/env bash
# Whole-process cost of reading a whole area with `quillet-area list` and
# `quillet-area check`, side by side with `cat` of the same files: the least
# a program that looks at every message can do.
#
#   bench/list_bench.sh BUILD_DIR [AREA...]
#
# BUILD_DIR is a Release build that holds tools/quillet-area, bench/post_timer
# and bench/bench_make_area (this script builds nothing). Each AREA is a
# *.MSG directory or a Squish or JAM area's path without extension (AREA.sqd
# and AREA.sqi, or AREA.jhr, .jdt, .jdx and .jlr); `cat` reads every *.msg
# file of the directory, or all the area's files. Without AREA the script
# makes *.MSG areas of 10,000 and 30,000 messages, Squish areas of
# SQUISH_SIZES messages (default "100000"; "100000 1000000" adds one of a
# million, about 500 MB) and JAM areas of JAM_SIZES messages (default
# "100000 1000000"; the million is about 400 MB) under WORK_DIR
# (default: a new directory under /tmp, removed at the end unless KEEP=1).
# For each area the peak memory (max RSS) of one check is printed too. A
# Squish or JAM area is also listed by bench/squish_list_ref or
# jam_list_ref, the least program that writes the same lines (its ratio to
# list is printed beside).
# RUNS (default 15) and WARMUP (default 2) set the runs per command; the
# three commands of an area take turns run by run (post_timer), so that a
# change of machine load hits them alike. Goal: list and check within 2x of
# cat (medians).
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 BUILD_DIR [AREA...]" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
shift
RUNS=${RUNS:-15}
WARMUP=${WARMUP:-2}
AREA_TOOL=$BUILD/tools/quillet-area
POST_TIMER=$BUILD/bench/post_timer
MAKE_AREA=$BUILD/bench/bench_make_area
SQUISH_LIST_REF=$BUILD/bench/squish_list_ref
JAM_LIST_REF=$BUILD/bench/jam_list_ref
for program in "$AREA_TOOL" "$POST_TIMER" "$MAKE_AREA" "$SQUISH_LIST_REF" \
               "$JAM_LIST_REF"; do
  if [[ ! -x $program ]]; then
    echo "list_bench: $program is missing; build the project first" >&2
    exit 1
  fi
done
WORK=${WORK_DIR:-$(mktemp -d /tmp/quillet-list-bench-XXXXXX)}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
cleanup() { [[ ${KEEP:-0} == 1 || -n ${WORK_DIR:-} ]] || rm -rf "$WORK"; }
trap cleanup EXIT

areas=("$@")
if [[ ${#areas[@]} -eq 0 ]]; then
  for count in 10000 30000; do
    mkdir -p "$WORK/msg$count"
    "$MAKE_AREA" msg "$WORK/msg$count" "$count" 200
    areas+=("$WORK/msg$count")
  done
  for count in ${SQUISH_SIZES:-100000}; do
    "$MAKE_AREA" squish "$WORK/sq$count" "$count" 200
    areas+=("$WORK/sq$count")
  done
  for count in ${JAM_SIZES-100000 1000000}; do
    "$MAKE_AREA" jam "$WORK/jam$count" "$count" 200
    areas+=("$WORK/jam$count")
  done
fi

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
verdict() { python3 -c "print('met' if $1 <= $2 else 'MISSED')"; }

echo "list_bench $(date -u +%FT%TZ), $RUNS runs + $WARMUP warm-up per command, load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "times in milliseconds: median (mean ± stddev, min); cpu = user + system of the process"
for area in "${areas[@]}"; do
  # The files cat reads, one a line, handed to one cat through xargs.
  files=$WORK/files-$(basename "$area").txt
  if [[ -d $area ]]; then
    find "$area" -maxdepth 1 -type f -iname '*.msg' >"$files"
    kind="*.MSG, $(wc -l <"$files") files"
  elif [[ -f $area.sqd && -f $area.sqi ]]; then
    printf '%s\n' "$area.sqd" "$area.sqi" >"$files"
    kind="Squish, $(($(stat -c %s "$area.sqi") / 12)) index records"
  elif [[ -f $area.jhr ]]; then
    for suffix in jhr jdt jdx jlr; do
      [[ -f $area.$suffix ]] && echo "$area.$suffix"
    done >"$files"
    kind="JAM, $(($(stat -c %s "$area.jdx") / 8)) index records"
  else
    echo "list_bench: $area is neither a *.MSG directory nor a Squish or JAM area" >&2
    exit 1
  fi
  bytes=$(xargs -a "$files" -d '\n' cat | wc -c)
  # Each command once, so that a failing one is never timed as a fast one.
  for command in list check; do
    if ! "$AREA_TOOL" "$command" "$area" >/dev/null; then
      echo "list_bench: quillet-area $command $area failed" >&2
      exit 1
    fi
  done
  # A Squish or JAM area is also listed by the least program that makes
  # the same lines (bench/squish_list_ref.c, jam_list_ref.c), as long as
  # its lines are the tool's.
  extra=()
  ref=""
  [[ $kind == Squish* ]] && ref=$SQUISH_LIST_REF
  [[ $kind == JAM* ]] && ref=$JAM_LIST_REF
  if [[ -n $ref ]]; then
    if cmp -s <("$AREA_TOOL" list "$area") <("$ref" "$area" 2>/dev/null); then
      extra=("ref=$ref $area")
    else
      echo "list_bench: $(basename "$ref") lists $area otherwise than the tool; not timed" >&2
    fi
  fi
  lines=$(timeout 1800 "$POST_TIMER" "$RUNS" "$WARMUP" true \
    "list=$AREA_TOOL list $area" "check=$AREA_TOOL check $area" \
    "cat=/usr/bin/xargs -a $files -d \n -s 2000000 cat" "${extra[@]}")
  echo ""
  echo "$area ($kind, $bytes bytes)"
  read -r _ cm csd cmed cmin ccpu <<<"$(sed -n 3p <<<"$lines")"
  rmed=""
  if [[ ${#extra[@]} -gt 0 ]]; then
    read -r _ _ _ rmed _ _ <<<"$(sed -n 4p <<<"$lines")"
  fi
  for n in $(seq 1 $((3 + ${#extra[@]}))); do
    read -r name m sd med min cpu <<<"$(sed -n ${n}p <<<"$lines")"
    line=$(printf '  %-6s %8.1f (%.1f ± %.1f, %.1f) cpu %.1f' "$name" \
      "$(ratio "$med" 1000)" "$(ratio "$m" 1000)" "$(ratio "$sd" 1000)" \
      "$(ratio "$min" 1000)" "$(ratio "$cpu" 1000)")
    if [[ $name != cat ]]; then
      r=$(ratio "$med" "$cmed")
      line+=$(printf '   %s/cat median %s, cpu %s' "$name" "$r" \
        "$(ratio "$cpu" "$ccpu")")
      [[ $name != ref ]] && line+=": $(verdict "$r" 2)"
      if [[ $name == list && -n $rmed ]]; then
        line+=$(printf ', list/ref median %s' "$(ratio "$med" "$rmed")")
      fi
    fi
    echo "$line"
  done
  rss=$(python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$AREA_TOOL" check "$area")
  echo "  check max RSS $((rss / 1024)) MiB"
done
