#!/bin/sh
# Runs tally.exe under Wine and the host build of tally on copies of the same files, then
# compares, scenario by scenario, the console text, the messages, the files left behind and the
# exit status.
#
#   windows_scenarios.sh host SOURCE_DIR BUILD_DIR              builds the host tally to compare with
#   windows_scenarios.sh run WINE TALLY_EXE HOST_TALLY WORKDIR  builds the scenarios, runs both
#   windows_scenarios.sh compare SCENARIO WORKDIR               compares one scenario's results
#
# Exit status 77: skipped (no host compiler for the program to compare with, or Wine missing).
set -eu

# name | directory | arguments | host options | how (break: Ctrl-C while a large file is read;
# full: the directory is a small file system of its own, full before the run; output_full:
# standard output is /dev/full; image: the run is inside a FAT floppy image made by mtools;
# refused_archive: -C into an archive, which the Windows build does not read)
scenarios='make|MAKE|*.*|
make_f|MAKEF|*.* F|
drive|DRIVE|C:*.TXT|--drive C=.
check_clean|CLEAN||
mismatch|MISMATCH||
missing|MISSING||
catalog|CATALOG||
no_list|NOLIST||
empty_drive|EMPTY|B:*.*|
directory|DIR|DATA/*.* F|
utf8_drive|UTF8|C:*.TXT|--drive C=d\0303\0274r
utf8_directory|UTF8DIR|d\0303\0274r/*.* F|
deep|DEEP|C:*.* F|--drive C=directory-01-in-a-deep-tree/directory-02-in-a-deep-tree/directory-03-in-a-deep-tree/directory-04-in-a-deep-tree/directory-05-in-a-deep-tree/directory-06-in-a-deep-tree/directory-07-in-a-deep-tree/directory-08-in-a-deep-tree/directory-09-in-a-deep-tree/directory-10-in-a-deep-tree/directory-11-in-a-deep-tree
unseen|UNSEEN|*.* F|
replace_list|REPLACE|*.* F|
readonly_list|RDONLY|*.* F|
big|BIG|*.* F|
usage|USAGE|A B C|
check_names|NAMES||
break|BREAK|*.* F||break
full_disk|FULL|*.* F||full
check_lf|LF||--lf
make_lf|MAKELF|*.TXT|--lf
quiet|QUIET||-q
unlisted|UNLISTED||--unlisted
quiet_unlisted|QUIETUNL||-q --unlisted
in_directory|CDIR|*.* F|-C INNER
output_full|OUTFULL|*.*||output_full
tree_make|TREE|*.* F|-r
tree_check|TREECHK||-r --unlisted
tree_quiet_lf|TREECHK2||-r -q --lf
tree_json|TREECHK||-r --json --unlisted
check_json|MISMATCH||--json
nothing_f|NOTHING|*.* F|
image_check|IMAGE||-C FD.IMG|image
image_files|IMAGE|*.*|-C FD.IMG/SUB|image
archive|ARCHIVE||-C FILES.TAR|refused_archive'

# make_list, listed_crc and make_catalog are the DOS scenarios' own; the files differ (see below).
. "$(dirname "$0")/../dos/scenario_common.sh"

# The files most scenarios start from: sizes around the 128-byte record and the file buffer, an
# empty file, and names the list-making run must skip.
make_files() {
  printf 'alpha\r\n' > "$1/ALPHA.TXT"
  seq 1 100 | head -c 128 > "$1/BETA.TXT"
  seq 1 20000 | head -c 55296 > "$1/CHUNK.BIN"
  seq 1 20000 | head -c 55297 > "$1/CHUNK1.BIN"
  : > "$1/EMPTY"
  seq 1 20000 > "$1/NUMBERS.DAT"
  seq 7 99 | head -c 129 > "$1/R129.BIN"
  printf 'skipped\r\n' > "$1/-SKIP.TXT"
  printf 'temporary\r\n' > "$1/OLD.\$\$\$"
}

build_scenarios() {
  root=$1
  echo "$scenarios" | while IFS='|' read -r name dir args options how; do
    mkdir -p "$root/$dir"
    make_files "$root/$dir"
  done
  prepare_check_scenarios "$root"
  rm -r "$root/NOTHING"
  prepare_nothing_scenario "$root"

  # Trees: files at the top and two levels down, a directory with nothing to list; in the check
  # trees, lists at the top and one level down, a file changed and one not in its list.
  for d in TREE TREECHK TREECHK2; do
    mkdir -p "$root/$d/sub/deeper" "$root/$d/empty"
    make_files "$root/$d/sub"
    printf 'deep\r\n' > "$root/$d/sub/deeper/DEEP.TXT"
  done
  for d in TREECHK TREECHK2; do
    make_list "$root/$d"
    make_list "$root/$d/sub"
    printf 'changed\r\n' > "$root/$d/sub/ALPHA.TXT"
    printf 'new\r\n' > "$root/$d/NEW.TXT"
  done

  mkdir "$root/DIR/DATA"
  make_files "$root/DIR/DATA"
  printf 'more\r\n' > "$root/DIR/DATA/MORE.TXT"

  # Directories whose names are not ASCII.
  for d in UTF8 UTF8DIR; do
    mkdir "$root/$d/d$(printf '\303\274')r"
    make_files "$root/$d/d$(printf '\303\274')r"
  done

  # A directory whose path is longer than the 260 characters of a plain Windows path.
  deep=$(echo "$scenarios" | sed -n 's/^deep|.*--drive C=//p')
  mkdir -p "$root/DEEP/$deep"
  make_files "$root/DEEP/$deep"

  # Names the program cannot see, beside ones it sees in any case.
  u=$root/UNSEEN
  printf 'lower\r\n' > "$u/readme.txt"
  printf 'first\r\n' > "$u/CASE.TXT"
  printf 'second\r\n' > "$u/case.txt"
  printf 'mixed\r\n' > "$u/Mixed.Dat"
  for name in "long name.txt" LONGNAME9.TXT NAME.TEXT .hidden "a+b.txt" "x;y" "c,d" "e=f" \
    "g[1]" "uml$(printf '\303\274').txt" "x*y.txt" "q?.txt" 'sl\sh.txt' "ends." ".DOT"; do
    printf 'unseen\r\n' > "$u/$name"
  done
  mkdir "$u/SUB.DIR" "$u/SUBDIR"
  printf 'in a directory\r\n' > "$u/SUBDIR/INSIDE.TXT"
  # Links: to a file (seen, as that file) and to a directory (not seen). A link to nothing is
  # left out: Wine lists no such entry at all, so the Windows build could not count it there.
  ln -s ALPHA.TXT "$u/LINK.TXT"
  ln -s SUBDIR "$u/DIRLINK.TXT"

  # A list whose lines name files in another case, names the program cannot see, and paths.
  n=$root/NAMES
  printf 'lower\r\n' > "$n/readme.txt"
  printf 'mixed\r\n' > "$n/Mixed.Dat"
  make_list "$n"
  # The lines go before the list's end-of-text byte.
  head -c -1 "$n/TALYLIST.CRC" > "$n/list" && mv "$n/list" "$n/TALYLIST.CRC"
  for name in "NAME.TEXT" "long name.txt" "LONGNAME9.TXT" "uml$(printf '\303\274').txt"; do
    printf 'unseen\r\n' > "$n/$name"
  done
  mkdir "$n/SUBDIR" "$n/SUBDIR.TXT"
  printf 'in a directory\r\n' > "$n/SUBDIR/INSIDE.TXT"
  for field in 'NAME    .TEX' 'LONGNAME.TXT' 'LONG    .TXT' 'SUBDIR  .   ' 'SUBDIR  .TXT' \
    '..\\ALPHA .TXT' 'SUBDIR\\INSI' 'C:ALPHA .TXT' 'alpha   .txt' 'readme  .txt'; do
    printf '\r\n--> FILE:  %s\t\tCRC = 00 00' "$field" >> "$n/TALYLIST.CRC"
  done
  printf '\r\n\032' >> "$n/TALYLIST.CRC"

  # An old list, in lower case, that a new one replaces.
  make_list "$root/REPLACE"
  mv "$root/REPLACE/TALYLIST.CRC" "$root/REPLACE/talylist.crc"
  printf 'changed\r\n' > "$root/REPLACE/ALPHA.TXT"

  # The old list is read-only: it must stay as it is, and the run must say it could not write.
  make_list "$root/RDONLY"
  chmod a-w "$root/RDONLY/TALYLIST.CRC"

  # Check runs with the host options that change what a check shows: a clean list, a list with
  # a mismatch, a missing file and files it does not name.
  make_list "$root/LF"
  make_list "$root/TREE"
  for d in QUIET UNLISTED QUIETUNL; do
    make_list "$root/$d"
    seq 101 200 | head -c 128 > "$root/$d/BETA.TXT"
    rm "$root/$d/R129.BIN"
    printf 'new\r\n' > "$root/$d/NEWFILE.TXT"
    printf 'new\r\n' > "$root/$d/NOEXT"
  done
  # -C: the run is started in CDIR and works in CDIR/INNER.
  mkdir "$root/CDIR/INNER"
  make_files "$root/CDIR/INNER"

  # A FAT floppy image made by mtools, holding the usual files, their list and a subdirectory.
  if command -v mkfs.fat > /dev/null 2>&1 && command -v mcopy > /dev/null 2>&1; then
    mkdir "$root/IMAGE/STAGE"
    make_files "$root/IMAGE/STAGE"
    make_list "$root/IMAGE/STAGE"
    mkfs.fat -C "$root/IMAGE/FD.IMG" 1440 > /dev/null
    MTOOLS_SKIP_CHECK=1 mcopy -i "$root/IMAGE/FD.IMG" "$root/IMAGE/STAGE"/* ::
    MTOOLS_SKIP_CHECK=1 mmd -i "$root/IMAGE/FD.IMG" ::SUB
    MTOOLS_SKIP_CHECK=1 mcopy -i "$root/IMAGE/FD.IMG" "$root/IMAGE/STAGE/BETA.TXT" ::SUB/
    rm -rf "$root/IMAGE/STAGE"
  else
    echo "SKIPPED: mkfs.fat or mcopy is missing (on Debian: apt-get install dosfstools mtools)" \
      > "$root/../image_skipped"
  fi
  tar -cf "$root/ARCHIVE/FILES.TAR" -C "$root/ARCHIVE" ALPHA.TXT BETA.TXT

  # A file past 4 GiB: its size does not fit 32 bits (holes, so that it takes no disk space).
  truncate -s 4294967296 "$root/BIG/HUGE.BIN"
  printf 'the end of a large file\r\n' >> "$root/BIG/HUGE.BIN"

  # A file that takes long enough to read that a break surely comes while it is read.
  truncate -s 8G "$root/BREAK/HUGE.BIN"
}

build_host() {
  source=$1 build=$2
  if ! command -v c++ > /dev/null 2>&1; then
    echo "SKIPPED: no host C++ compiler to build the tally that tally.exe is compared with"
    exit 77
  fi
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLY_TESTS=OFF > /dev/null
  cmake --build "$build" --target tally
}

# Runs `program` (a command of one or more words) in each scenario's directory of `where`.
run_scenarios() {
  where=$1 program=$2
  echo "$scenarios" | while IFS='|' read -r name dir args options how; do
    # \0ooo in a scenario's words is a byte given in octal: the directory names outside ASCII.
    args=$(printf '%b' "$args") options=$(printf '%b' "$options")
    (cd "$work/$where/$dir" && set +e && set -f &&
      if [ "$how" = break ]; then
        run_with_break "$program $options $args" "../OUT/$name"
      elif [ "$how" = output_full ]; then
        $program $options $args > /dev/full 2> "../OUT/$name.err"
        echo $? > "../OUT/$name.st"
        : > "../OUT/$name.txt"
        exit 0
      else
        $program $options $args > "../OUT/$name.txt" 2> "../OUT/$name.err"
      fi
      echo $? > "../OUT/$name.st")
  done
}

# Runs the command in the background, and once it has HUGE.BIN open, interrupts it as Ctrl-C
# does (SIGINT; Wine turns it into the console's Ctrl-C event). The command's status is the status.
run_with_break() {
  set -f
  $1 > "$2.txt" 2> "$2.err" &
  pid=$!
  tries=0
  until ls -l "/proc/$pid/fd" 2> /dev/null | grep -q 'HUGE\.BIN'; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ]; then echo "HUGE.BIN was never opened" >> "$2.err"; break; fi
    sleep 0.1
  done
  kill -INT "$pid" 2> /dev/null
  wait "$pid"
}

run() {
  wine=$1 exe=$2 host=$3 work=$4
  for left in "$work"/*/FULL; do
    if mountpoint -q "$left" 2> /dev/null; then umount "$left"; fi
  done
  rm -rf "$work"
  mkdir -p "$work"
  if [ -z "$wine" ] || ! command -v "$wine" > /dev/null 2>&1; then
    echo "SKIPPED: Wine is not installed, so tally.exe is not run (on Debian: apt-get install wine wine64)" |
      tee "$work/skipped"
    exit 77
  fi
  mkdir -p "$work/host/OUT" "$work/windows/OUT"
  build_scenarios "$work/host"
  cp -R --sparse=always "$work/host/." "$work/windows/"
  make_full_disk host && make_full_disk windows
  run_scenarios host "$host"
  run_scenarios windows "$wine $exe"
  keep_full_disk host
  keep_full_disk windows
  echo "both programs ran every scenario"
}

# The FULL scenario's directory becomes a small file system of its own, with the usual files and
# a filler that leaves no room for a list. Where no file system can be mounted (not root, or not
# allowed here), the scenario is skipped with the reason.
make_full_disk() {
  dir=$work/$1/FULL
  rm -rf "$dir"
  mkdir "$dir"
  if [ "$(id -u)" != 0 ]; then
    echo "SKIPPED: mounting a small file system needs root" > "$work/full_skipped"
    return 0
  fi
  if ! mount -t tmpfs -o size=1m,mode=0755 tmpfs "$dir" 2> "$work/full_mount.err"; then
    echo "SKIPPED: mount of a tmpfs failed here: $(cat "$work/full_mount.err")" > "$work/full_skipped"
    return 0
  fi
  make_files "$dir"
  dd if=/dev/zero of="$dir/FILLER.BIN" bs=4096 2> /dev/null || true
}

# Copies what the run left on the small file system into a plain directory, and unmounts it.
keep_full_disk() {
  dir=$work/$1/FULL
  if mountpoint -q "$dir"; then
    cp -R "$dir" "$dir.left"
    umount "$dir"
    rmdir "$dir"
    mv "$dir.left" "$dir"
  fi
}

show_difference() {
  echo "--- host: $1"; od -c "$1" | head -40
  echo "--- Windows: $2"; od -c "$2" | head -40
}

# The names of the files in a directory tree, each with its size and its owner's read and write
# permission, sorted.
files_of() {
  (cd "$1" && find . -mindepth 1 -exec stat -c '%n %s %A' {} + | LC_ALL=C sort |
    sed 's/ \(.\).\(.\)[^ ]*$/ \1\2/')
}

compare() {
  scenario=$1 work=$2
  if [ -f "$work/skipped" ]; then cat "$work/skipped"; exit 77; fi
  if [ "$scenario" = full_disk ] && [ -f "$work/full_skipped" ]; then cat "$work/full_skipped"; exit 77; fi
  line=$(echo "$scenarios" | grep "^$scenario|") || { echo "unknown scenario $scenario"; exit 2; }
  dir=$(echo "$line" | cut -d'|' -f2)
  how=$(echo "$line" | cut -d'|' -f5)
  h=$work/host w=$work/windows
  failed=0

  if [ "$how" = image ] && [ -f "$work/image_skipped" ]; then cat "$work/image_skipped"; exit 77; fi
  if [ "$how" = refused_archive ]; then
    # Archives are not read by the Windows build: it must refuse, change nothing, and say why.
    [ "$(cat "$w/OUT/$scenario.st")" = 2 ] || { echo "FAIL status $(cat "$w/OUT/$scenario.st"), not 2"; failed=1; }
    [ ! -s "$w/OUT/$scenario.txt" ] || { echo "FAIL console text where none was due"; failed=1; }
    grep -q 'archives are not read by this build' "$w/OUT/$scenario.err" ||
      { echo "FAIL no reason given:"; cat "$w/OUT/$scenario.err"; failed=1; }
    [ "$(files_of "$w/$dir")" = "$(files_of "$h/$dir")" ] || { echo "FAIL files changed"; failed=1; }
    [ "$failed" = 0 ] && echo "PASS $scenario (refused, as documented)"
    exit $failed
  fi

  host_status=$(cat "$h/OUT/$scenario.st")
  windows_status=$(cat "$w/OUT/$scenario.st")
  if [ "$host_status" = "$windows_status" ]; then
    echo "exit status: $windows_status on both"
  else
    echo "FAIL exit status: host $host_status, Windows $windows_status"; failed=1
  fi

  if cmp "$h/OUT/$scenario.txt" "$w/OUT/$scenario.txt"; then
    echo "console text: identical ($(wc -c < "$w/OUT/$scenario.txt") bytes)"
  else
    echo "FAIL console text differs"; failed=1
    show_difference "$h/OUT/$scenario.txt" "$w/OUT/$scenario.txt"
  fi

  # Messages on standard error: the same text, except that the hints quote a pattern (each quoted
  # word with a * or ?, such as '*.TXT' or '*.*') in double quotes on Windows, where cmd takes
  # single quotes as part of the word.
  tr -d '\r' < "$w/OUT/$scenario.err" > "$w/OUT/$scenario.err.lf"
  sed "s/'\([^' ]*[*?][^' ]*\)'/\"\1\"/g" "$h/OUT/$scenario.err" > "$h/OUT/$scenario.err.windows"
  if cmp -s "$h/OUT/$scenario.err.windows" "$w/OUT/$scenario.err.lf"; then
    echo "messages: identical ($(wc -c < "$h/OUT/$scenario.err") bytes)"
  else
    echo "FAIL messages differ"; failed=1
    show_difference "$h/OUT/$scenario.err.windows" "$w/OUT/$scenario.err.lf"
  fi

  # The files afterwards: the same names, sizes and write permission, and the same bytes (files
  # of a gigabyte and more, which the programs only read, are compared by size).
  host_files=$(files_of "$h/$dir")
  windows_files=$(files_of "$w/$dir")
  if [ "$host_files" != "$windows_files" ]; then
    echo "FAIL files left differ"; failed=1
    echo "host:"; echo "$host_files"; echo "Windows:"; echo "$windows_files"
  else
    (cd "$h/$dir" && find . -type f -size -1048576k) | while read -r f; do
      if ! cmp -s "$h/$dir/$f" "$w/$dir/$f"; then
        echo "FAIL $f differs"; show_difference "$h/$dir/$f" "$w/$dir/$f"; exit 1
      fi
    done || failed=1
    echo "files left: $(echo "$windows_files" | wc -l), the same on both"
  fi
  [ "$scenario" != nothing_f ] || expect_old_list_kept "$w/OUT/$scenario.st" "$w"
  [ "$failed" = 0 ] && echo "PASS $scenario"
  exit $failed
}

case ${1:-} in
  host) shift; build_host "$@" ;;
  run) shift; run "$@" ;;
  compare) shift; compare "$@" ;;
  *) echo "usage: $0 host SOURCE BUILD | run WINE TALLY_EXE HOST_TALLY WORKDIR | compare SCENARIO WORKDIR" >&2
     exit 2 ;;
esac
