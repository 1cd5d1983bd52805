# bash completion for tally: the host options, the values of --drive (a letter, "=", a directory)
# and of -C/--directory (a directory), for PATTERN the files the program can see (8.3 names of
# regular files) and directories, taken from where -C leads, and the mode word F. Nothing is
# offered after -h, --help, -V or --version.

# Sets COMPREPLY to those of the words after $1 that start with $1. Readline replaces only the part of
# the word after its last word break (":" and "=" are breaks in bash's default COMP_WORDBREAKS), so
# that part is what each reply holds.
_tally_reply() {
  local cur=$1 breaks='' c word
  shift
  for c in = :; do
    if [[ $COMP_WORDBREAKS == *"$c"* ]]; then breaks+=$c; fi
  done
  local prefix=
  if [[ -n $breaks ]]; then prefix=${cur%"${cur##*["$breaks"]}"}; fi
  COMPREPLY=()
  for word in "$@"; do
    if [[ $word == "$cur"* && $word != "$prefix" ]]; then COMPREPLY+=("${word#"$prefix"}"); fi
  done
}

# Directories below the start of $1, each with a "/" at its end, as seen from directory $2 (the one
# the program will take paths from).
_tally_directories() {
  local dir
  while IFS= read -r dir; do
    printf '%s/\n' "$dir"
  done < <(cd -- "$2" 2> /dev/null && compgen -d -- "$1")
}

# Whether the last part of path $1 is a name the program sees: 1 to 8 characters, optionally a
# dot and 1 to 3 more, each a letter, a digit or one of ! # $ % & ' ( ) - @ ^ _ ` { } ~.
_tally_dos_name() {
  local c="[0-9A-Za-z!#\$%&'()@^_\`{}~-]"
  [[ ${1##*/} =~ ^$c{1,8}(\.$c{1,3})?$ ]]
}

# The directory $2 leads to from directory $1, as the program's -C takes it.
_tally_lead() {
  local to=$2
  # The word as typed: a leading ~ is the home directory, as the shell will expand it.
  # shellcheck disable=SC2088
  if [[ $to == "~" || $to == "~/"* ]]; then to=$HOME${to:1}; fi
  if [[ $to == /* || $1 == . ]]; then printf '%s\n' "$to"; else printf '%s/%s\n' "$1" "$to"; fi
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

  # Host options come first; "--" ends them. `first` is the index of PATTERN. `base` is the
  # directory the program takes paths from: the working directory, or where -C leads.
  local first=1 options_end=0 base=.
  while (( first < last )); do
    case ${words[first]} in
      -h | --help | -V | --version) return 0 ;;  # the program ends there; nothing follows
      --) options_end=1; (( first++ )); break ;;
      --drive) (( first += 2 )) ;;
      -C | --directory)
        if (( first + 1 < last )); then base=$(_tally_lead "$base" "${words[first + 1]}"); fi
        (( first += 2 )) ;;
      --directory=*) base=$(_tally_lead "$base" "${words[first]#--directory=}"); (( first++ )) ;;
      -C*) base=$(_tally_lead "$base" "${words[first]#-C}"); (( first++ )) ;;
      # One-letter options run together, as the program takes them: -qC DIR, -qCDIR.
      -[!-]*C)
        if (( first + 1 < last )); then base=$(_tally_lead "$base" "${words[first + 1]}"); fi
        (( first += 2 )) ;;
      -[!-]*C*) base=$(_tally_lead "$base" "${words[first]#*C}"); (( first++ )) ;;
      -*) (( first++ )) ;;
      *) break ;;
    esac
  done

  local -a candidates=()
  local nospace=0
  if (( first > last )); then
    # The value of the option before it.
    case ${words[last - 1]} in
      --drive)
        if [[ $cur == [A-Za-z]=* ]]; then
          mapfile -t candidates < <(_tally_directories "${cur#?=}" "$base")
          candidates=("${candidates[@]/#/${cur:0:2}}")
        fi ;;
      -C | --directory | -[!-]*C) mapfile -t candidates < <(_tally_directories "$cur" "$base") ;;
    esac
    nospace=1
  elif (( first == last )) && (( ! options_end )) && [[ $cur == --drive=[A-Za-z]=* ]]; then
    mapfile -t candidates < <(_tally_directories "${cur#--drive=?=}" "$base")
    candidates=("${candidates[@]/#/${cur:0:10}}")
    nospace=1
  elif (( first == last )) && (( ! options_end )) && [[ $cur == --directory=* ]]; then
    mapfile -t candidates < <(_tally_directories "${cur#--directory=}" "$base")
    candidates=("${candidates[@]/#/--directory=}")
    nospace=1
  elif (( first == last )) && (( ! options_end )) && [[ $cur == -C?* ]]; then
    mapfile -t candidates < <(_tally_directories "${cur#-C}" "$base")
    candidates=("${candidates[@]/#/-C}")
    nospace=1
  elif (( first == last )) && (( ! options_end )) && [[ $cur == -* ]]; then
    candidates=(-C -h -q -r -V --directory --directory= --drive --drive= --help --lf --quiet --tree
                --archives --json --unlisted --version --)
  elif (( first == last )); then
    # PATTERN: a file the program can see, or a directory to go on from.
    local name
    mapfile -t candidates < <(_tally_directories "$cur" "$base")
    while IFS= read -r name; do
      if [[ ! -d $base/$name && -f $base/$name ]] && _tally_dos_name "$name"; then
        candidates+=("$name")
      fi
    done < <(cd -- "$base" 2> /dev/null && compgen -f -- "$cur")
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
