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
no_list|NOLIST||
nothing_f|NOTHING|*.* F|'

skip_note() {
  echo "SKIPPED: dosbox is not installed, so TALLY.COM is not run (on Debian: apt-get install dosbox)"
}

# The scenarios' files come from scenario_common.sh. DOSBox lists a directory sorted by "NAME.EXT"
# text and the host by the 8.3 name fields; these names sort the same both ways, so both programs
# list them in the same order.
. "$(dirname "$0")/scenario_common.sh"

build_scenarios() {
  root=$1
  for dir in MAKE MAKEF DRIVE CLEAN MISMATCH MISSING CATALOG NOLIST; do
    mkdir -p "$root/$dir"
    make_files "$root/$dir"
  done
  prepare_check_scenarios "$root"
  prepare_nothing_scenario "$root"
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
  compare_files "$dir"
  [ "$scenario" != nothing_f ] || expect_old_list_kept "$work/dos/OUT/$dir.ST"
  [ "$failed" = 0 ] && echo "PASS $scenario"
  exit $failed
}

case ${1:-} in
  run) shift; run "$@" ;;
  compare) shift; compare "$@" ;;
  *) echo "usage: $0 run HOST_TALLY TALLY_COM WORKDIR | compare SCENARIO WORKDIR" >&2; exit 2 ;;
esac
