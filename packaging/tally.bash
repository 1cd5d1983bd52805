# bash completion for tally: the host options, the value of --drive (a letter, "=", a directory),
# files and directories for PATTERN, and the mode word F.

# Sets COMPREPLY to those of the words after $1 that start with $1. Readline replaces only the part of
# the word after its last word break (":" and "=" are breaks in bash's default COMP_WORDBREAKS), so
# that part is what each reply holds.
_tally_reply() {
  local cur=$1 breaks= c word
  shift
  for c in = :; do
    if [[ $COMP_WORDBREAKS == *"$c"* ]]; then breaks+=$c; fi
  done
  local prefix=
  if [[ -n $breaks ]]; then prefix=${cur%"${cur##*[$breaks]}"}; fi
  COMPREPLY=()
  for word in "$@"; do
    if [[ $word == "$cur"* && $word != "$prefix" ]]; then COMPREPLY+=("${word#"$prefix"}"); fi
  done
}

# Directories below the start of $1, each with a "/" at its end.
_tally_directories() {
  local dir
  while IFS= read -r dir; do
    printf '%s/\n' "$dir"
  done < <(compgen -d -- "$1")
}

_tally() {
  COMPREPLY=()
  # The words as the program will get them: split at blanks only, so that "--drive=B=dir" and
  # "B:*.TXT" stay whole. A pattern has no blanks, so quotes need no care beyond this.
  local line=${COMP_LINE:0:COMP_POINT}
  local -a words
  read -r -a words <<< "$line"
  if [[ -z $line || $line == *[[:blank:]] ]]; then words+=(""); fi
  local last=$(( ${#words[@]} - 1 ))
  local cur=${words[last]}

  # Host options come first; "--" ends them. `first` is the index of PATTERN.
  local first=1 options_end=0
  while (( first < last )); do
    case ${words[first]} in
      --help | --version) return 0 ;;  # the program ends there; nothing follows
      --) options_end=1; (( first++ )); break ;;
      --drive) (( first += 2 )) ;;
      --*) (( first++ )) ;;
      *) break ;;
    esac
  done

  local -a candidates=()
  local nospace=0
  if (( first > last )); then
    # The value of "--drive X=DIR".
    if [[ $cur == [A-Za-z]=* ]]; then
      mapfile -t candidates < <(_tally_directories "${cur#?=}")
      candidates=("${candidates[@]/#/${cur:0:2}}")
    fi
    nospace=1
  elif (( first == last )) && (( ! options_end )) && [[ $cur == --drive=[A-Za-z]=* ]]; then
    mapfile -t candidates < <(_tally_directories "${cur#--drive=?=}")
    candidates=("${candidates[@]/#/${cur:0:10}}")
    nospace=1
  elif (( first == last )) && (( ! options_end )) && [[ $cur == -* ]]; then
    candidates=(--drive --drive= --help --version --)
  elif (( first == last )); then
    # PATTERN: a file name, or a directory to go on from.
    local name
    mapfile -t candidates < <(_tally_directories "$cur")
    while IFS= read -r name; do
      [[ -d $name ]] || candidates+=("$name")
    done < <(compgen -f -- "$cur")
    local c
    for c in "${candidates[@]}"; do
      if [[ $c == */ ]]; then nospace=1; fi
    done
  elif (( first + 1 == last )); then
    # MODE: F writes the list file.
    if [[ -z $cur || $cur == [fF] ]]; then candidates=(F); fi
    cur=''
  fi

  _tally_reply "$cur" "${candidates[@]}"
  if (( nospace )); then compopt -o nospace 2> /dev/null; fi
  return 0
}

complete -F _tally tally
