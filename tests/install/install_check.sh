#!/usr/bin/env bash
# Checks what an installation and the Debian package of tally hold, and that they work.
#
#   install_check.sh tree BUILD_DIR WORK VERSION     cmake --install into WORK, check the files
#   install_check.sh man MAN_PAGE                    the manual page lints clean
#   install_check.sh completion SCRIPT WORK          the bash completion offers the right words
#   install_check.sh package BUILD_DIR WORK VERSION  cpack builds the .deb into WORK, check it
#   install_check.sh lintian WORK                    lintian finds no error in that .deb
#   install_check.sh dpkg WORK ROOT [VERSION]        install, run and remove that .deb in ROOT
#
# Exit status 77: skipped (a tool is missing, or dpkg is not run as root).
set -euo pipefail

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
skip() {
  echo "SKIPPED: $*" >&2
  exit 77
}
need() {
  command -v "$1" > /dev/null || skip "$1 is not installed (on Debian: apt-get install $2)"
}
# An optional check that cannot run here: said, with why, and named again at the end.
not_run_checks=()
not_run() {  # not_run CHECK REASON
  echo "NOT RUN: $1: $2"
  not_run_checks+=("$1")
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  if [ ${#not_run_checks[@]} -ne 0 ]; then
    local list
    printf -v list '%s; ' "${not_run_checks[@]}"
    echo "all checks that ran passed; not run: ${list%; }"
  else
    echo "all checks passed"
  fi
}

# The files every installation holds, relative to the prefix.
installed_files() {
  echo bin/tally
  echo share/man/man1/tally.1.gz
  echo share/doc/tally/README.md
  echo share/doc/tally/copyright
  echo share/doc/tally/changelog.gz
  echo share/doc/tally/docs/CHECK.md
  echo share/doc/tally/docs/DOS.md
  echo share/doc/tally/docs/PERFORMANCE.md
  echo share/doc/tally/docs/RELIABILITY.md
  echo share/doc/tally/docs/WINDOWS.md
  echo share/bash-completion/completions/tally
}

# Checks the installed files under prefix $1, against the build directory $2, for version $3.
check_prefix() {
  local prefix=$1 build=$2 version=$3 f
  for f in $(installed_files); do
    [ -f "$prefix/$f" ] || fail "$f is not installed"
  done
  if [ -f "$build/TALLY.COM" ]; then
    cmp -s "$build/TALLY.COM" "$prefix/share/tally/TALLY.COM" || fail "share/tally/TALLY.COM is not the one built"
  elif [ -e "$prefix/share/tally/TALLY.COM" ]; then
    fail "share/tally/TALLY.COM is installed, but it was not built"
  fi

  local tally=$prefix/bin/tally
  [ -x "$tally" ] || fail "bin/tally is not executable"
  if readelf -S "$tally" | grep -Eq '\.(symtab|debug_[a-z]+|comment)\b'; then
    fail "bin/tally is not stripped: $(readelf -S "$tally" | grep -Eo '\.(symtab|debug_[a-z]+|comment)\b' | tr '\n' ' ')"
  fi
  local title
  title=$("$tally" --version)
  case $title in
    "TALLY version $version, released "*) ;;
    *) fail "tally --version shows '$title', not version $version" ;;
  esac
  grep -q 'man tally' <<< "$("$tally" --help)" || fail "tally --help does not name the manual page"
  check_options_described "$prefix" "$tally"

  local page
  page=$(gzip -dc "$prefix/share/man/man1/tally.1.gz")
  case $page in
    *".TH TALLY 1 "*" \"tally $version\""*) ;;
    *) fail "the manual page's title is not for version $version: $(echo "$page" | grep '^\.TH')" ;;
  esac
  case $page in *@*@*) fail "the manual page holds an unfilled @...@ field" ;; esac
  grep -q "^tally ($version)" <<< "$(gzip -dc "$prefix/share/doc/tally/changelog.gz" | sed -n 1p)" ||
    fail "changelog.gz does not start with the entry for $version"
  bash -n "$prefix/share/bash-completion/completions/tally" || fail "the completion is not valid bash"
}

# Every option that tally --help lists (each spelling) is described in the manual page and
# offered by the completion, so that neither falls behind the program.
check_options_described() {
  local prefix=$1 tally=$2 options option roff page offered
  options=$("$tally" --help | grep -E '^-' | sed -E 's/  .*//' | grep -oE -- '--?[A-Za-z][a-z]*' | sort -u)
  [ -n "$options" ] || fail "tally --help lists no options"
  page=$(gzip -dc "$prefix/share/man/man1/tally.1.gz")
  offered=$(
    # shellcheck disable=SC2317  # called by the completion
    compopt() { :; }
    COMP_WORDBREAKS=$' \t\n"'"'"'@><=;|&(:'
    # shellcheck source=/dev/null
    . "$prefix/share/bash-completion/completions/tally"
    COMP_LINE='tally -'
    COMP_POINT=${#COMP_LINE}
    _tally
    printf '%s\n' "${COMPREPLY[@]}"
  )
  for option in $options; do
    # In roff each dash is \- ; the name must not go on in more letters (-C is not -CATALOG).
    roff=$(printf '%s' "$option" | sed 's/-/\\\\-/g')
    grep -qE -- "^\.(B|BR|BI) .*${roff}([^A-Za-z]|\$)" <<< "$page" ||
      fail "the manual page describes no option $option"
    grep -qxF -- "$option" <<< "$offered" || fail "the completion does not offer $option"
  done
}

tree() {
  local build=$1 work=$2 version=$3
  rm -rf "$work"
  mkdir -p "$work"
  cmake --install "$build" --prefix "$work/prefix" > "$work/install.log" ||
    { cat "$work/install.log"; fail "cmake --install failed"; finish; }
  check_prefix "$work/prefix" "$build" "$version"
  finish
}

man_page() {
  local page=$1 out
  need mandoc mandoc
  out=$(mandoc -T lint "$page" 2>&1) || true
  [ -z "$out" ] || fail "mandoc -T lint: $out"
  if command -v groff > /dev/null; then
    out=$(groff -man -ww -z "$page" 2>&1) || true
    [ -z "$out" ] || fail "groff -man -ww -z: $out"
  else
    not_run "the groff lint" "groff is not installed (on Debian: apt-get install groff)"
  fi
  # Every section a reader looks for is there.
  local section
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS TREES "EXIT STATUS" FILES EXAMPLES "THE DOS PROGRAM"; do
    grep -q "^\.SH \"*$section\"*\$" "$page" || fail "the manual page has no $section section"
  done
  finish
}

# Each case: the command line up to the cursor | the replies, sorted, separated by spaces
# ("-" for none) | whether a space may follow (space/nospace). Run in a directory holding the
# directories archive/ and docs/ and the files a.txt, b.dat and report.doc; archive/ holds old.txt
# and the directory disk1/, which holds x.dat. Beside them, names the program cannot see and so
# are never offered: a.b.c, alongname.txt, 'a file.txt', ax.html, the pipe apipe, the link to
# nothing adead; and alink.txt, a link to a.txt, which it sees as a file.
completion_cases='tally -|-- --archives --directory --directory= --drive --drive= --help --json --lf --quiet --tree --unlisted --version -C -V -h -q -r|space
tally --d|--directory --directory= --drive --drive=|space
tally --u|--unlisted|space
tally -r --q|--quiet|space
tally -C |archive/ docs/|nospace
tally -C ar|archive/|nospace
tally --directory d|docs/|nospace
tally --directory=ar|archive/|nospace
tally -Car|-Carchive/|nospace
tally -C archive |disk1/ old.txt|nospace
tally --directory=archive o|old.txt|space
tally -Carchive -C disk1 |x.dat|space
tally -C archive --drive B=d|disk1/|nospace
tally -C archive --directory=d|disk1/|nospace
tally -C missing |-|space
tally -r -q --unlisted a|a.txt alink.txt archive/|nospace
tally -r --lf a.txt |F|space
tally -- -C |F|space
tally --drive=|-|nospace
tally --drive B=ar|archive/|nospace
tally --drive b=d|docs/|nospace
tally --drive=C=ar|archive/|nospace
tally --drive=C=docs/|-|nospace
tally --drive |-|nospace
tally --drive B=archive a|a.txt alink.txt archive/|nospace
tally a|a.txt alink.txt archive/|nospace
tally archive/|archive/disk1/ archive/old.txt|nospace
tally -qC archive |disk1/ old.txt|nospace
tally -qCarchive o|old.txt|space
tally -qC a|archive/|nospace
tally re|report.doc|space
tally ar|archive/|nospace
tally x|-|space
tally -- -|-|space
tally -- -- a|-|space
tally a.txt |F|space
tally a.txt f|F|space
tally a.txt fo|-|space
tally --drive B=docs '"'"'B:*.*'"'"' |F|space
tally a.txt F |-|space
tally a.txt F x|-|space
tally --help |-|space
tally --version a|-|space
tally -h |-|space
tally -q -h -|-|space
tally -C archive -V o|-|space
tally --lf --version --|-|space'

completion() {
  local script work=$2
  script=$(realpath "$1")
  rm -rf "$work"
  mkdir -p "$work/archive/disk1" "$work/docs"
  : > "$work/archive/old.txt"
  : > "$work/archive/disk1/x.dat"
  : > "$work/a.txt"
  : > "$work/b.dat"
  : > "$work/report.doc"
  : > "$work/a.b.c"
  : > "$work/alongname.txt"
  : > "$work/a file.txt"
  : > "$work/ax.html"
  : > "$work/archive/long-name.txt"
  mkfifo "$work/apipe"
  ln -s nothing "$work/adead"
  ln -s a.txt "$work/alink.txt"
  cd "$work"
  # compopt works only while bash completes a real line; here it records the option asked for.
  asked_nospace=0
  compopt() { if [ "$*" = "-o nospace" ]; then asked_nospace=1; fi; }
  COMP_WORDBREAKS=$' \t\n"'"'"'@><=;|&(:'
  # shellcheck source=/dev/null
  . "$script"
  grep -q -- '-F _tally tally' <<< "$(complete -p tally)" || fail "the script does not register _tally for tally"
  local line expected spacing got
  while IFS='|' read -r line expected spacing; do
    asked_nospace=0
    COMP_LINE=$line
    COMP_POINT=${#line}
    _tally || fail "'$line': _tally returned $?"
    got=$(printf '%s\n' ${COMPREPLY[@]+"${COMPREPLY[@]}"} | LC_ALL=C sort | tr '\n' ' ')
    got=${got% }
    [ -n "$got" ] || got=-
    [ "$got" = "$expected" ] || fail "'$line': offered '$got', wanted '$expected'"
    if [ "$got" != - ]; then
      case $spacing in
        nospace) [ "$asked_nospace" = 1 ] || fail "'$line': a space would follow the reply" ;;
        space) [ "$asked_nospace" = 0 ] || fail "'$line': no space would follow the reply" ;;
      esac
    fi
  done <<< "$completion_cases"
  finish
}

the_deb() {
  local debs=("$1"/tally_*.deb)
  [ -f "${debs[0]}" ] || skip "no package in $1 (package_build did not make one)"
  echo "${debs[0]}"
}

package() {
  local build=$1 work=$2 version=$3
  need dpkg-deb dpkg
  need dpkg-shlibdeps dpkg-dev
  rm -rf "$work"
  mkdir -p "$work"
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; finish; }
  local arch deb
  arch=$(dpkg --print-architecture)
  deb=$work/tally_${version}_$arch.deb
  [ -f "$deb" ] || { ls "$work"; fail "cpack did not make tally_${version}_$arch.deb"; finish; }

  local field
  [ "$(dpkg-deb -f "$deb" Package)" = tally ] || fail "Package is not tally"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is not $version"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture is not $arch"
  field=$(dpkg-deb -f "$deb" Depends)
  case $field in *libc6*libstdc++6* | *libstdc++6*libc6*) ;; *) fail "Depends lacks libc6 or libstdc++6: '$field'" ;; esac
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer"
  [ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 2 ] || fail "no long description"

  # The contents: the installed files under /usr, owned by root, and nothing else.
  local listing f
  listing=$(dpkg-deb -c "$deb")
  for f in $(installed_files); do
    grep -q " \./usr/$f\$" <<< "$listing" || fail "the package lacks /usr/$f"
  done
  if [ -f "$build/TALLY.COM" ]; then
    grep -q ' \./usr/share/tally/TALLY.COM$' <<< "$listing" || fail "the package lacks /usr/share/tally/TALLY.COM"
  fi
  echo "$listing" | awk '$2 != "root/root" { bad = 1; print "not owned by root: " $0 } END { exit bad }' >&2 ||
    fail "files in the package are not owned by root"
  echo "$listing" | awk '$6 !~ /^\.\/usr(\/|$)/ { bad = 1; print "outside /usr: " $0 } END { exit bad }' >&2 ||
    fail "files in the package lie outside /usr"

  # The packaged files are the installed ones, so they pass the same checks.
  dpkg-deb -x "$deb" "$work/contents"
  check_prefix "$work/contents/usr" "$build" "$version"
  finish
}

lint() {
  local deb out
  need lintian lintian
  deb=$(the_deb "$1")
  out=$(lintian --no-cfg "$deb" 2>&1) || true
  echo "$out"
  if grep -q '^E: ' <<< "$out"; then
    fail "lintian reports errors"
  fi
  finish
}

dpkg_root() {
  local deb root version
  root=$(realpath -m "$2")
  need dpkg dpkg
  [ "$(id -u)" = 0 ] || skip "installing a package with dpkg --root needs root"
  deb=$(the_deb "$1")
  version=${3:-$(dpkg-deb -f "$deb" Version)}
  rm -rf "$root"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  : > "$root/var/lib/dpkg/status"
  : > "$root/var/lib/dpkg/available"
  # The temporary root has no libc6 package recorded; the program runs on the host's libraries.
  # Some images tell dpkg to leave out manual pages and documents; this root gets every file.
  local dpkg_in_root=(dpkg --root="$root" --log=/dev/null --force-depends --force-not-root
                      --path-include='/*')
  "${dpkg_in_root[@]}" -i "$deb" > "$root/var/dpkg_run.log" 2>&1 || { cat "$root/var/dpkg_run.log"; fail "dpkg -i failed"; finish; }
  [ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' tally)" = \
    "install ok installed $version" ] || fail "dpkg does not list tally $version as installed"

  # tally from PATH, as a user would run it after installing.
  local title
  title=$(PATH="$root/usr/bin:$PATH" tally --version) || fail "tally --version failed"
  case $title in "TALLY version $version, "*) ;; *) fail "tally --version shows '$title'" ;; esac
  local tmp
  tmp=$(mktemp -d)
  printf 'hello\r\n' > "$tmp/HELLO.TXT"
  (cd "$tmp" && PATH="$root/usr/bin:$PATH" tally '*.TXT' F > /dev/null && PATH="$root/usr/bin:$PATH" tally > "$tmp/out") ||
    fail "the installed tally did not make and check a list"
  grep -q 'HELLO   .TXT - .. .. \*Match\*' "$tmp/out" || fail "the installed tally did not match HELLO.TXT"
  rm -rf "$tmp"
  if command -v man > /dev/null; then
    grep -q 'make and check lists of 16-bit file CRCs' <<< "$(MANPATH=$root/usr/share/man man tally 2> /dev/null)" ||
      fail "man tally does not show the page"
  else
    not_run "man showing the installed page" "man is not installed (on Debian: apt-get install man-db)"
  fi

  "${dpkg_in_root[@]}" -r tally > "$root/var/dpkg_run.log" 2>&1 || { cat "$root/var/dpkg_run.log"; fail "dpkg -r failed"; }
  local left
  left=$(cd "$root" && find . -path ./var -prune -o ! -name . -print)
  [ -z "$left" ] || fail "dpkg -r left files behind: $left"
  local status
  status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' tally 2> /dev/null) || true
  case $status in
    "" | *not-installed | *config-files) ;;
    *) fail "dpkg still lists tally as '$status'" ;;
  esac
  finish
}

command=$1
shift
case $command in
  tree) tree "$@" ;;
  man) man_page "$@" ;;
  completion) completion "$@" ;;
  package) package "$@" ;;
  lintian) lint "$@" ;;
  dpkg) dpkg_root "$@" ;;
  *) echo "unknown command $command" >&2; exit 2 ;;
esac
