# bash completion for quillet-area: its commands, each command's options,
# and area paths (directories, and Squish and JAM areas by the name of their
# .sqd or .jhr file without the suffix).
#
# The commands and options are read from the program's own help screens, so
# that they are always those of the program being completed.

_quillet_area_areas() {
  local cur=$1 file base
  local -a found
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -d -- "$cur")
  mapfile -t found < <(compgen -f -X '!*.[sS][qQ][dD]' -- "$cur"
                        compgen -f -X '!*.[jJ][hH][rR]' -- "$cur")
  for file in "${found[@]}"; do
    [[ -d $file ]] && continue
    base=${file%.*}
    # "area.s" already goes past the area's name: offer the file itself.
    if [[ $base == "$cur"* ]]; then COMPREPLY+=("$base"); else COMPREPLY+=("$file"); fi
  done
}

_quillet_area() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local program=${COMP_WORDS[0]/#\~/$HOME}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    local commands
    commands=$("$program" --help 2>/dev/null |
      sed -n '/^commands:/,/^$/s/^  \([a-z][a-z]*\) .*/\1/p')
    mapfile -t COMPREPLY < <(compgen -W "$commands --help --version" -- "$cur")
    return 0
  fi
  local command=${COMP_WORDS[1]}
  case $prev in
    --zone | --limit | --skip) return 0 ;;  # a number follows
  esac
  if [[ $cur == -* ]]; then
    local options
    options=$("$program" "$command" --help 2>/dev/null |
      sed -n 's/^  \(--[a-z][a-z]*\).*/\1/p')
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return 0
  fi
  # The first operand is the area; message numbers and values follow it.
  local i operands=0
  for ((i = 2; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --zone | --limit | --skip) ((i++)) ;;
      -*) ;;
      *) ((operands++)) ;;
    esac
  done
  ((operands == 0)) && _quillet_area_areas "$cur"
  return 0
}

complete -F _quillet_area quillet-area
