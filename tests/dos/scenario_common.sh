# shellcheck shell=sh
# The files the DOS scenario scripts start from, shared by the DOSBox and the FreeDOS harness;
# the Windows scenarios take its lists and catalogue and make files of their own.
# Sourced (POSIX sh); `host` must name the host build of tally before make_list is called.

# Sizes around the 128-byte record and both file buffer sizes (49,152 bytes in TALLY.COM, 55,296
# on the host), an empty file, and names the list-making run must skip.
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

# Turns the host's list in $1 into a -CATALOG.TXT: good, bad and odd catalogue lines.
make_catalog() {
  alpha=$(listed_crc "$1" 'ALPHA   \.TXT')
  numbers=$(listed_crc "$1" 'NUMBERS \.DAT' | tr 'A-F' 'a-f')
  rm "$1/TALYLIST.CRC"
  printf '%s\r\n' \
    "01.23  ALPHA   .TXT  1K  $alpha" \
    "123.45	BETA    .TXT	1K	00 00" \
    "4.56  CHUNK   .BIN  54K  12 34" \
    "07.89  GONE    .TXT  3K  AB CD" \
    "10.11  NUMBERS .DAT  107K  $numbers  trailing words" \
    "12.13  R129    .BIN  1  00 00" > "$1/-CATALOG.TXT"
  printf '\032' >> "$1/-CATALOG.TXT"
}

# The check scenarios every harness runs, in $1, whose directories CLEAN, MISMATCH, MISSING, CATALOG
# and NOLIST hold make_files' files: a list that fits, one file changed since its list was made, one
# file gone, a catalogue instead of a list, and a directory with neither files nor list.
prepare_check_scenarios() {
  make_list "$1/CLEAN"
  make_list "$1/MISMATCH"
  seq 101 200 | head -c 128 > "$1/MISMATCH/BETA.TXT"
  make_list "$1/MISSING"
  rm "$1/MISSING/R129.BIN"
  make_list "$1/CATALOG"
  make_catalog "$1/CATALOG"
  rm "$1/NOLIST/"*.*
}

# A directory NOTHING whose files a list-making run passes over (-SKIP.TXT, OLD.$$$ and the old list
# it would replace), with a copy of that old list kept beside it as NOTHING.OLD: with F the run
# lists nothing, so it must end as one that matched nothing and keep the old list.
prepare_nothing_scenario() {
  mkdir -p "$1/NOTHING"
  make_files "$1/NOTHING"
  make_list "$1/NOTHING"
  find "$1/NOTHING" -type f ! -name -SKIP.TXT ! -name 'OLD.$$$' ! -name TALYLIST.CRC -exec rm {} +
  cp "$1/NOTHING/TALYLIST.CRC" "$1/NOTHING.OLD"
}

# The outcome the NOTHING scenario must have on the other system, whatever the host build does:
# status 2 (in file $1), the old list byte for byte and no temporary list in $2/NOTHING (the other
# system's copy, $work/dos by default). `work` names the harness's work directory; a difference
# sets `failed` to 1.
expect_old_list_kept() {
  local status root=${2:-$work/dos}
  status=$(tr -d ' \r\n' < "$1")
  if [ "$status" = 2 ]; then echo "status 2, as a run that matched nothing"; else
    echo "FAIL status $status, not 2"; failed=1; fi
  if cmp "$work/host/NOTHING.OLD" "$root/NOTHING/TALYLIST.CRC"; then
    echo "old TALYLIST.CRC kept byte for byte"; else echo "FAIL old TALYLIST.CRC changed"; failed=1; fi
  if [ -e "$root/NOTHING/TALYLIST.\$\$\$" ]; then
    echo "FAIL TALYLIST.\$\$\$ left behind"; failed=1; fi
}

# STATUS.BAT FILE writes the exit status of the program that ran last into FILE. IF ERRORLEVEL n
# holds for every status of n or more, so each test halves the range of statuses still possible:
# eight tests and one GOTO each lead to the line that writes the status.
write_status_batch() {
  {
    printf '@ECHO OFF\r\n'
    status_range 0 255
    printf ':END\r\n'
  } > "$1/STATUS.BAT"
}

# The batch lines that tell apart the statuses $1 to $2; each split point labels the upper half.
status_range() {
  if [ "$1" -eq "$2" ]; then
    printf 'ECHO %d >%%1\r\nGOTO END\r\n' "$1"
    return
  fi
  printf 'IF ERRORLEVEL %d GOTO S%d\r\n' $((($1 + $2 + 1) / 2)) $((($1 + $2 + 1) / 2))
  status_range "$1" $((($1 + $2 + 1) / 2 - 1))
  printf ':S%d\r\n' $((($1 + $2 + 1) / 2))
  status_range $((($1 + $2 + 1) / 2)) "$2"
}

# The comparison of a scenario's results, host against DOS. `work` names the harness's work
# directory (host/ and dos/ under it); a difference sets `failed` to 1.
show_difference() {
  echo "--- host: $1"; od -c "$1" | head -40
  echo "--- DOS: $2"; od -c "$2" | head -40
}

# Names and bytes of the files in the scenario's directory, host against DOS.
compare_files() {
  local dir=$1 f
  local host_names dos_names
  host_names=$(cd "$work/host/$dir" && ls -A)
  dos_names=$(cd "$work/dos/$dir" && ls -A)
  if [ "$host_names" != "$dos_names" ]; then
    echo "FAIL files left differ: host [$host_names], DOS [$dos_names]"; failed=1
    return
  fi
  for f in $dos_names; do
    if ! cmp "$work/host/$dir/$f" "$work/dos/$dir/$f"; then
      failed=1; show_difference "$work/host/$dir/$f" "$work/dos/$dir/$f"
    fi
  done
  echo "files left: $(echo $dos_names)"
}
