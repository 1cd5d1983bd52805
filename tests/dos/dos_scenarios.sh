#!/bin/sh
# Runs TALLY.COM under DOSBox and the host build of tally on copies of the same files, then
# compares, scenario by scenario, the console text, the files left behind and the exit status.
#
#   dos_scenarios.sh run HOST_TALLY TALLY_COM WORKDIR   builds the scenarios, runs both programs
#   dos_scenarios.sh compare SCENARIO WORKDIR            compares one scenario's results
#
# Exit status 77: skipped (DOSBox is not installed).
set -eu

# name | directory (8.3, also the base of the output names) | arguments | host options
scenarios='make|MAKE|*.*|
make_f|MAKEF|*.* F|
drive|DRIVE|C:*.TXT|--drive C=.
check_clean|CLEAN||
mismatch|MISMATCH||
missing|MISSING||
catalog|CATALOG||
no_list|NOLIST||'

skip_note() {
  echo "SKIPPED: dosbox is not installed, so TALLY.COM is not run (on Debian: apt-get install dosbox)"
}

# The files every scenario starts from: sizes around the 128-byte record and both file buffer
# sizes (49,152 bytes in TALLY.COM, 55,296 on the host), an empty file, and names the list-making
# run must skip. DOSBox lists a directory sorted by "NAME.EXT" text and the host by the 8.3 name
# fields; these names sort the same both ways, so both programs list them in the same order.
make_files() {
  printf 'alpha\r\n' > "$1/ALPHA.TXT"
  seq 1 100 | head -c 128 > "$1/BETA.TXT"
  seq 1 20000 | head -c 49153 > "$1/BUFFER.BIN"
  seq 1 20000 | head -c 55296 > "$1/CHUNK.BIN"
  : > "$1/EMPTY"
  seq 1 20000 > "$1/NUMBERS.DAT"
  seq 7 99 | head -c 129 > "$1/R129.BIN"
  printf 'skipped\r\n' > "$1/-SKIP.TXT"
  printf 'temporary\r\n' > "$1/OLD.\$\$\$"
}

# A list made by the host build, for the check scenarios.
make_list() {
  (cd "$1" && "$host" '*.*' F > /dev/null)
}

# CRC pair of one file, as the host build lists it.
listed_crc() {
  sed -n "s/^--> FILE:  $2.*CRC = \(.. ..\).*/\1/p" "$1/TALYLIST.CRC" | tr -d '\r'
}

build_scenarios() {
  root=$1
  for dir in MAKE MAKEF DRIVE CLEAN MISMATCH MISSING CATALOG NOLIST; do
    mkdir -p "$root/$dir"
    make_files "$root/$dir"
  done
  make_list "$root/CLEAN"
  make_list "$root/MISMATCH"
  seq 101 200 | head -c 128 > "$root/MISMATCH/BETA.TXT"
  make_list "$root/MISSING"
  rm "$root/MISSING/R129.BIN"

  make_list "$root/CATALOG"
  alpha=$(listed_crc "$root/CATALOG" 'ALPHA   \.TXT')
  numbers=$(listed_crc "$root/CATALOG" 'NUMBERS \.DAT' | tr 'A-F' 'a-f')
  rm "$root/CATALOG/TALYLIST.CRC"
  printf '%s\r\n' \
    "01.23  ALPHA   .TXT  1K  $alpha" \
    "123.45	BETA    .TXT	1K	00 00" \
    "4.56  CHUNK   .BIN  54K  12 34" \
    "07.89  GONE    .TXT  3K  AB CD" \
    "10.11  NUMBERS .DAT  107K  $numbers  trailing words" \
    "12.13  R129    .BIN  1  00 00" > "$root/CATALOG/-CATALOG.TXT"
  printf '\032' >> "$root/CATALOG/-CATALOG.TXT"

  rm "$root/NOLIST/"*.*
}

# STATUS.BAT FILE writes the exit status of the program that ran last into FILE: IF ERRORLEVEL n
# holds for every status of n or more, so the first that holds from 255 down is the status.
write_status_batch() {
  {
    printf '@ECHO OFF\r\n'
    n=255
    while [ "$n" -gt 0 ]; do printf 'IF ERRORLEVEL %d GOTO S%d\r\n' "$n" "$n"; n=$((n - 1)); done
    printf 'ECHO 0 >%%1\r\nGOTO END\r\n'
    n=255
    while [ "$n" -gt 0 ]; do printf ':S%d\r\nECHO %d >%%1\r\nGOTO END\r\n' "$n" "$n"; n=$((n - 1)); done
    printf ':END\r\n'
  } > "$1/STATUS.BAT"
}

run() {
  host=$1 com=$2 work=$3
  rm -rf "$work"
  mkdir -p "$work"
  if ! command -v dosbox > /dev/null 2>&1; then
    skip_note | tee "$work/skipped"
    exit 77
  fi
  mkdir -p "$work/host/OUT" "$work/dos/OUT"
  build_scenarios "$work/host"
  cp -R "$work/host/"* "$work/dos/"
  cp "$com" "$work/dos/TALLY.COM"
  write_status_batch "$work/dos"

  batch="$work/dos/ALL.BAT"
  printf '@ECHO OFF\r\n' > "$batch"
  echo "$scenarios" | while IFS='|' read -r name dir args options; do
    (cd "$work/host/$dir" && set +e && set -f &&
      "$host" $options $args > "../OUT/$dir.TXT"; echo $? > "../OUT/$dir.ST")
    printf 'CD \\%s\r\nC:\\TALLY %s >C:\\OUT\\%s.TXT\r\nCALL C:\\STATUS.BAT C:\\OUT\\%s.ST\r\n' \
      "$dir" "$args" "$dir" "$dir" >> "$batch"
  done
  printf 'CD \\\r\n' >> "$batch"

  cat > "$work/dosbox.conf" <<CONF
[sdl]
fullscreen=false
output=surface
[dosbox]
memsize=4
[cpu]
core=normal
cycles=max
[mixer]
nosound=true
[speaker]
pcspeaker=false
[sblaster]
sbtype=none
[gus]
gus=false
[midi]
mpu401=none
[autoexec]
mount c "$work/dos"
c:
call ALL.BAT
exit
CONF
  SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 240 \
    dosbox -conf "$work/dosbox.conf" -exit > "$work/dosbox.log" 2>&1 || {
    echo "DOSBox failed or timed out; its log:"; cat "$work/dosbox.log"; exit 1; }
  rm "$work/dos/TALLY.COM" "$work/dos/STATUS.BAT" "$batch"

  missing=0
  echo "$scenarios" | { while IFS='|' read -r name dir args options; do
    if [ ! -f "$work/dos/OUT/$dir.ST" ]; then echo "no DOS result for $name"; missing=1; fi
  done; exit $missing; }
  echo "DOSBox ran every scenario"
}

show_difference() {
  echo "--- host: $1"; od -c "$1" | head -40
  echo "--- DOS: $2"; od -c "$2" | head -40
}

compare() {
  scenario=$1 work=$2
  if [ -f "$work/skipped" ]; then cat "$work/skipped"; exit 77; fi
  line=$(echo "$scenarios" | grep "^$scenario|") || { echo "unknown scenario $scenario"; exit 2; }
  dir=$(echo "$line" | cut -d'|' -f2)
  failed=0

  host_status=$(tr -d ' \r\n' < "$work/host/OUT/$dir.ST")
  dos_status=$(tr -d ' \r\n' < "$work/dos/OUT/$dir.ST")
  if [ "$host_status" = "$dos_status" ]; then
    echo "exit status: $dos_status on both"
  else
    echo "FAIL exit status: host $host_status, DOS $dos_status"; failed=1
  fi

  if cmp "$work/host/OUT/$dir.TXT" "$work/dos/OUT/$dir.TXT"; then
    echo "console text: identical ($(wc -c < "$work/dos/OUT/$dir.TXT") bytes)"
  else
    echo "FAIL console text differs"; failed=1
    show_difference "$work/host/OUT/$dir.TXT" "$work/dos/OUT/$dir.TXT"
  fi

  # The files afterwards: the same names with the same bytes (a list written, nothing lost).
  host_names=$(cd "$work/host/$dir" && ls -A)
  dos_names=$(cd "$work/dos/$dir" && ls -A)
  if [ "$host_names" != "$dos_names" ]; then
    echo "FAIL files left differ: host [$host_names], DOS [$dos_names]"; failed=1
  else
    for f in $dos_names; do
      if ! cmp "$work/host/$dir/$f" "$work/dos/$dir/$f"; then
        failed=1; show_difference "$work/host/$dir/$f" "$work/dos/$dir/$f"
      fi
    done
    echo "files left: $(echo $dos_names)"
  fi
  [ "$failed" = 0 ] && echo "PASS $scenario"
  exit $failed
}

case ${1:-} in
  run) shift; run "$@" ;;
  compare) shift; compare "$@" ;;
  *) echo "usage: $0 run HOST_TALLY TALLY_COM WORKDIR | compare SCENARIO WORKDIR" >&2; exit 2 ;;
esac
