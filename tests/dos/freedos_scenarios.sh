#!/usr/bin/env bash
# Runs TALLY.COM under the FreeDOS kernel in QEMU and the host build of tally on copies of the
# same files, then compares, scenario by scenario, the console text, the files left behind and the
# exit status. One boot runs every scenario from one batch file; at the end of the batch, two runs
# are stopped by a Ctrl-C typed through QEMU's monitor, and one is paused by a Ctrl-S.
#
#   freedos_scenarios.sh run HOST_TALLY TALLY_COM WORKDIR   builds the disk, boots, runs both programs
#   freedos_scenarios.sh compare SCENARIO WORKDIR            compares one scenario's results
#   freedos_scenarios.sh break SCENARIO WORKDIR              checks one run stopped by Ctrl-C
#   freedos_scenarios.sh pause WORKDIR                       checks the run paused by Ctrl-S
#   freedos_scenarios.sh image WORKDIR HOST_TALLY            the host build reads the disk image
#
# The boot floppy comes from TALLY_FREEDOS_IMAGE. Exit status 77: skipped (no image, no QEMU or
# no mtools).
set -eu

# name | directory on C: | runs, separated by ";" | host options
# A run is the command-line arguments of TALLY, "@" for none; "=NAME" instead puts C:\SPARE\NAME
# over the scenario's NAME between two runs.
scenarios='make|MAKE|*.*|
make_f|MAKEF|*.* F|
drive|DRIVE|C:*.TXT|--drive C=.
check_clean|CLEAN|@|
mismatch|MISMATCH|@|
missing|MISSING|@|
catalog|CATALOG|@|
no_list|NOLIST|@|
own_list|OWN|*.* F;@|
replaced|REPLACED|*.* F;=BETA.TXT;@|
remade|REMADE|*.* F;@|
large|LARGE|*.* F;@|
long_list|LONG|@|
read_only|RDONLY|*.* F;@|
no_match|NOMATCH|NOSUCH.* F;@|
nothing_f|NOTHING|*.* F|'

# Runs stopped by Ctrl-C: name | directory | arguments | what is seen on the serial line before
# the key is typed. Their console text goes to COM1, where the harness can watch it.
breaks='break_make|BRKMAKE|*.* F|BIG2
break_check|BRKCHECK|@|*Match*'

here=$(cd "$(dirname "$0")" && pwd)
. "$here/scenario_common.sh"

# The hard disk: 60 cylinders of 16 heads and 63 sectors, one FAT16 partition from cylinder 0,
# head 1 to the end. QEMU takes the geometry from where the partition ends; the kernel refuses a
# partition whose CHS values do not fit it.
cylinders=60
partition_start=63
partition_sectors=$((cylinders * 16 * 63 - partition_start))
partition_offset=$((partition_start * 512))

skip() {
  echo "SKIPPED: $1" | tee "$work/skipped"
  exit 77
}

# Four bytes little-endian, as printf escapes.
le32() {
  printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255))
}

# The disk image $1: a master boot record whose partition entry has CHS values of the geometry,
# then the partition made by mkfs.fat.
make_disk() {
  local end=$((partition_start + partition_sectors - 1))
  local c=$((end / (16 * 63))) h=$((end % (16 * 63) / 63)) s=$((end % 63 + 1))
  truncate -s $((partition_sectors * 512)) "$1.part"
  mkfs.fat -F 16 -h $partition_start -g 16/63 -n TALLY "$1.part" > /dev/null
  {
    head -c 446 /dev/zero
    printf "\\000\\001\\001\\000\\004\\$(printf %03o $h)\\$(printf %03o $((s | (c >> 8) << 6)))"
    printf "\\$(printf %03o $((c & 255)))$(le32 $partition_start)$(le32 $partition_sectors)"
    head -c 48 /dev/zero
    printf '\125\252'
    head -c $(((partition_start - 1) * 512)) /dev/zero
    cat "$1.part"
  } > "$1"
  rm "$1.part"
}

# The files of directory $1, in the order of their 8.3 name fields: the order the host build lists
# them in. FreeDOS returns entries in the order they sit on the disk, so they are copied so.
in_host_order() {
  local f base name ext
  for f in "$1"/*; do
    [ -e "$f" ] || continue
    base=${f##*/}
    name=${base%%.*}
    ext=
    [ "$name" != "$base" ] && ext=${base#*.}
    printf '%-8s%-3s %s\n' "$name" "$ext" "$f"
  done | LC_ALL=C sort | cut -c13-
}

# Copies the tree $1 onto the disk image $2, directory by directory, files in host order.
copy_to_disk() {
  local dir
  for dir in "$1"/*/; do
    dir=${dir%/}
    mmd -i "$2@@$partition_offset" "::${dir##*/}"
    mapfile -t files < <(in_host_order "$dir")
    [ ${#files[@]} -eq 0 ] || mcopy -i "$2@@$partition_offset" "${files[@]}" "::${dir##*/}/"
  done
}

build_scenarios() {
  local root=$1 dir i
  for dir in MAKE MAKEF DRIVE CLEAN MISMATCH MISSING CATALOG NOLIST OWN REPLACED REMADE RDONLY \
             NOMATCH; do
    mkdir -p "$root/$dir"
    make_files "$root/$dir"
  done
  prepare_check_scenarios "$root"
  prepare_nothing_scenario "$root"

  mkdir -p "$root/SPARE"
  seq 300 400 | head -c 128 > "$root/SPARE/BETA.TXT"
  # An old list that no longer fits the files, to be made again.
  make_list "$root/REMADE"
  printf 'changed\r\n' > "$root/REMADE/ALPHA.TXT"
  # The same, but the old list is read-only and must stay as it is.
  make_list "$root/RDONLY"
  printf 'changed\r\n' > "$root/RDONLY/ALPHA.TXT"
  make_list "$root/NOMATCH"

  # Sizes around the 49,152-byte file buffer of TALLY.COM, and a file of many buffers.
  mkdir -p "$root/LARGE"
  for i in 49151 49152 49153 98304 98305; do seq 1 40000 | head -c $i > "$root/LARGE/S$i.BIN"; done
  seq 1 60000 | head -c 300000 > "$root/LARGE/WHOLE.DAT"
  printf 'small\r\n' > "$root/LARGE/SMALL.TXT"

  # A list over several 512-byte blocks, one file changed and one gone in its last block.
  mkdir -p "$root/LONG"
  for i in $(seq 10 69); do seq "$i" 99 | head -c $((i * 7)) > "$root/LONG/F$i.TXT"; done
  make_list "$root/LONG"
  printf 'changed\r\n' > "$root/LONG/F68.TXT"
  rm "$root/LONG/F67.TXT"

  # Files that take a while on an emulated CPU, so that Ctrl-C and Ctrl-S come while they are
  # read: the whole of this work takes seconds on a fast machine, so that a key typed a poll late
  # still finds the run going. The check list names each of its files five times over, in turn,
  # so that the screen changes with every line while the run goes on.
  mkdir -p "$root/BRKMAKE" "$root/BRKCHECK"
  for i in $(seq 1 12); do seq "$i" 400000 | head -c 1000000 > "$root/BRKMAKE/BIG$i.DAT"; done
  make_list "$root/BRKMAKE"
  for i in $(seq 1 6); do seq "$i" 400000 | head -c 1000000 > "$root/BRKCHECK/BIG$i.DAT"; done
  make_list "$root/BRKCHECK"
  {
    printf '\r\n'
    for i in 1 2 3 4 5; do grep -a '^-->' "$root/BRKCHECK/TALYLIST.CRC"; done
    printf '\032'
  } > "$root/BRKCHECK/LIST.NEW"
  mv "$root/BRKCHECK/LIST.NEW" "$root/BRKCHECK/TALYLIST.CRC"
}

# Runs the host build on every scenario; the results go to OUT/DIR/N.TXT and N.ST.
run_host() {
  local root=$1 name dir runs options n step
  echo "$scenarios" | while IFS='|' read -r name dir runs options; do
    mkdir -p "$root/OUT/$dir"
    n=0
    IFS=';' read -ra steps <<< "$runs"
    for step in "${steps[@]}"; do
      n=$((n + 1))
      case $step in
        =*) cp "$root/SPARE/${step#=}" "$root/$dir/${step#=}" ;;
        @) (cd "$root/$dir" && set +e && "$host" $options > "../OUT/$dir/$n.TXT"; echo $? > "../OUT/$dir/$n.ST") ;;
        *) (cd "$root/$dir" && set +e -f && "$host" $options $step > "../OUT/$dir/$n.TXT"; echo $? > "../OUT/$dir/$n.ST") ;;
      esac
    done
  done
}

# The batch file that runs every scenario on C:, then the runs stopped by Ctrl-C, then ends QEMU.
write_batch() {
  local name dir runs options n step args watch
  printf '@ECHO OFF\r\n'
  echo "$scenarios" | while IFS='|' read -r name dir runs options; do
    printf 'ECHO ==%s== >COM1\r\nMD C:\\OUT\\%s\r\nCD \\%s\r\n' "$dir" "$dir" "$dir"
    n=0
    IFS=';' read -ra steps <<< "$runs"
    for step in "${steps[@]}"; do
      n=$((n + 1))
      case $step in
        =*) printf 'COPY C:\\SPARE\\%s %s >NUL\r\n' "${step#=}" "${step#=}"; continue ;;
        @) args= ;;
        *) args=" $step" ;;
      esac
      printf 'C:\\TALLY%s >C:\\OUT\\%s\\%d.TXT\r\nCALL C:\\STATUS.BAT C:\\OUT\\%s\\%d.ST\r\n' \
        "$args" "$dir" "$n" "$dir" "$n"
    done
  done
  echo "$breaks" | while IFS='|' read -r name dir args watch; do
    [ "$args" = @ ] && args= || args=" $args"
    printf 'MD C:\\OUT\\%s\r\nCD \\%s\r\nECHO ==%s== >COM1\r\n' "$dir" "$dir" "$dir"
    printf 'C:\\TALLY%s >COM1\r\nCALL C:\\STATUS.BAT C:\\OUT\\%s\\1.ST\r\n' "$args" "$dir"
  done
  # Last, a check run on the screen, to be paused with Ctrl-S: functions 02h and 09h pause there.
  printf 'MD C:\\OUT\\PAUSE\r\nCD \\BRKCHECK\r\nECHO ==PAUSE== >COM1\r\nC:\\TALLY\r\n'
  printf 'CALL C:\\STATUS.BAT C:\\OUT\\PAUSE\\1.ST\r\n'
  printf 'ECHO ==END== >COM1\r\nC:\\QUIT\r\n'
}

# Whether the boot still gets time: QEMU runs, the serial line has grown within the last minute
# (the batch marks each scenario there), and the whole boot has taken less than 4 minutes.
boot_alive() {
  local size
  size=$(wc -c < "$work/serial.log" 2> /dev/null || echo 0)
  if [ "$size" != "$serial_size" ]; then serial_size=$size; last_progress=$SECONDS; fi
  kill -0 "$qemu_pid" 2> /dev/null && [ $((SECONDS - last_progress)) -lt 60 ] &&
    [ "$SECONDS" -lt "$deadline" ]
}

# Waits until the serial log shows text $2 after the marker line of directory $1; false once $3
# seconds have passed (if given) or the boot is stuck or over.
wait_serial() {
  local until=$deadline
  [ -z "${3:-}" ] || until=$((SECONDS + $3))
  while :; do
    # The log first: QEMU may have ended just after writing what is waited for.
    if sed -n "/==$1==/,\$p" "$work/serial.log" 2> /dev/null | grep -qF -- "$2"; then return 0; fi
    [ "$SECONDS" -lt "$until" ] && boot_alive || return 1
    sleep 0.2
  done
}

# Types key $1 through QEMU's monitor, as long as QEMU runs.
send_key() {
  kill -0 "$qemu_pid" 2> /dev/null && printf 'sendkey %s\n' "$1" >&3 2> /dev/null || true
}

# The text screen now, read through the monitor: the dump asked for from here on, once its last
# line (at B8F98h) has come, or whatever came of it within 5 seconds.
screen_now() {
  local start tries=0
  start=$(($(wc -c < "$work/monitor.log") + 1))
  kill -0 "$qemu_pid" 2> /dev/null && printf 'xp /4000xb 0xb8000\n' >&3 2> /dev/null || return 0
  until tail -c +"$start" "$work/monitor.log" | grep -aq '^0*b8f98: '; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || break
    sleep 0.05
  done
  tail -c +"$start" "$work/monitor.log" | grep -a '^[0-9a-f]*: ' | show_screen
}

# The check run on the screen: once it has shown its first match, Ctrl-S; then whether the screen
# stands still for 3 seconds without the run ending, and whether a space lets it go on to its
# end. What was seen goes to paused.txt.
pause_run() {
  wait_serial PAUSE ==PAUSE== || return 0
  until screen_now | grep -q 'BIG1    \.DAT.*Match'; do
    boot_alive || return 0
  done
  send_key ctrl-s
  sleep 2
  local first second
  first=$(screen_now)
  sleep 3
  second=$(screen_now)
  {
    if [ -n "$first" ] && [ "$first" = "$second" ] && ! grep -qF '==END==' "$work/serial.log"; then
      echo "the screen stood still before the run had ended"
    else
      echo "the run went on after Ctrl-S"
    fi
    echo "$second"
  } > "$work/paused.txt"
  echo "pause: Ctrl-S typed after BIG1's match was shown"
  # DOS goes on at the next key; a space typed too early can be lost, so one each second.
  until wait_serial END ==END== 1; do
    boot_alive || return 0
    send_key spc
  done
}

# The text screen, from the monitor's dump of video memory (character and colour bytes from
# B8000h), as 25 lines of 80 columns without trailing spaces.
show_screen() {
  perl -ne 'push @b, map { hex } /0x([0-9a-f]{2})/g if /^[0-9a-f]+: /;
    END { for my $row (0 .. 24) { my $line = join "", map { my $c = $b[2 * ($row * 80 + $_)] // 32;
            $c >= 32 && $c < 127 ? chr $c : " " } 0 .. 79; $line =~ s/ +$//; print "$line\n"; } }'
}

run() {
  host=$1 com=$2 work=$3
  rm -rf "$work"
  mkdir -p "$work"
  local image=${TALLY_FREEDOS_IMAGE:-}
  [ -n "$image" ] || skip "TALLY_FREEDOS_IMAGE does not name a FreeDOS boot floppy (see docs/DOS.md)"
  [ -f "$image" ] || skip "no FreeDOS boot floppy at $image (see docs/DOS.md)"
  local tool
  for tool in qemu-system-i386:qemu-system-x86 mcopy:mtools mkfs.fat:dosfstools perl:perl; do
    command -v "${tool%%:*}" > /dev/null 2>&1 ||
      skip "${tool%%:*} is not installed (on Debian: apt-get install ${tool#*:})"
  done

  mkdir -p "$work/host"
  build_scenarios "$work/host"
  chmod a-w "$work/host/RDONLY/TALYLIST.CRC"
  mkdir -p "$work/stage"
  cp -R "$work/host/"* "$work/stage/"
  run_host "$work/host"

  # The DOS side: TALLY.COM, the status batch, a three-instruction program that flushes DOS's
  # buffers (INT 21h function 0Dh) and ends QEMU through the debug exit port, and the batch.
  mkdir -p "$work/stage/OUT"
  local disk="$work/disk.img"
  make_disk "$disk"
  copy_to_disk "$work/stage" "$disk"
  mattrib -i "$disk@@$partition_offset" +r ::RDONLY/TALYLIST.CRC
  write_status_batch "$work"
  printf '\264\015\315\041\260\000\346\364\315\040' > "$work/QUIT.COM"
  write_batch > "$work/ALL.BAT"
  mcopy -i "$disk@@$partition_offset" "$com" "$work/STATUS.BAT" "$work/QUIT.COM" "$work/ALL.BAT" ::

  # The boot floppy, with an AUTOEXEC.BAT that runs the batch.
  cp "$image" "$work/boot.img"
  chmod u+w "$work/boot.img"
  printf '@ECHO OFF\r\nC:\r\nCALL C:\\ALL.BAT\r\n' > "$work/AUTOEXEC.BAT"
  mcopy -o -i "$work/boot.img" "$work/AUTOEXEC.BAT" ::AUTOEXEC.BAT

  # A key typed as QEMU ends finds no reader: the write fails instead of ending this script.
  trap '' PIPE
  mkfifo "$work/monitor.in" "$work/monitor.out"
  timeout 270 qemu-system-i386 -display none -net none -m 16 -boot a,menu=off \
    -drive file="$work/boot.img",if=floppy,format=raw \
    -drive file="$disk",if=ide,format=raw \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -serial file:"$work/serial.log" \
    -chardev pipe,id=monitor,path="$work/monitor" -mon chardev=monitor,mode=readline \
    > "$work/qemu.log" 2>&1 &
  qemu_pid=$!
  # The whole batch takes about 20 seconds on an idle machine, and minutes on a crowded one.
  deadline=$((SECONDS + 240)) last_progress=$SECONDS serial_size=0
  cat "$work/monitor.out" > "$work/monitor.log" &
  exec 3> "$work/monitor.in"

  local name dir args watch
  while IFS='|' read -r name dir args watch; do
    if wait_serial "$dir" "$watch"; then
      send_key ctrl-c
      echo "$name: Ctrl-C typed after \"$watch\" was shown"
    else
      echo "$name: \"$watch\" never shown; no Ctrl-C typed"
    fi
  done <<< "$breaks"
  pause_run

  # A batch that stopped (a prompt, a hung program) shows what the screen shows, then QEMU ends.
  if ! wait_serial END ==END==; then
    echo "the batch did not end; the screen:"
    screen_now
    kill -0 "$qemu_pid" 2> /dev/null && printf 'quit\n' >&3 2> /dev/null
  fi
  local status=0
  wait "$qemu_pid" || status=$?
  exec 3>&-
  rm -f "$work/boot.img"  # the floppy stays where it came from
  # QUIT.COM writes 0 to the exit port: QEMU ends with status 1.
  if [ "$status" != 1 ]; then
    echo "QEMU did not end through the batch (status $status); serial line:"
    cat "$work/serial.log"
    echo "QEMU's log:"
    cat "$work/qemu.log"
    exit 1
  fi

  mkdir -p "$work/dos"
  MTOOLS_LOWER_CASE=0 mcopy -s -n -i "$disk@@$partition_offset" '::*' "$work/dos/"
  mattrib -i "$disk@@$partition_offset" ::RDONLY/TALYLIST.CRC > "$work/dos/rdonly.attr"
  # Each stopped run's console text: what the serial line got after its marker, up to the next.
  while IFS='|' read -r name dir args watch; do
    perl -0777 -ne "print \$1 if /==$dir== \r\n(.*?)==[A-Z]+== \r\n/s" "$work/serial.log" \
      > "$work/dos/OUT/$dir/1.TXT"
  done <<< "$breaks"
  echo "FreeDOS ran every scenario"
}

# The host's console text with each TAB expanded to spaces up to the next multiple of 8 of the
# column, as DOS shows text written with functions 02h and 09h (CR goes back to column 0).
expand_tabs() {
  perl -e 'local $/; my $in = <STDIN>; my ($col, $out) = (0, "");
    for my $c (split //, $in) {
      if ($c eq "\t") { my $n = 8 - $col % 8; $out .= " " x $n; $col += $n; }
      elsif ($c eq "\r") { $out .= $c; $col = 0; }
      elsif ($c eq "\b") { $out .= $c; $col-- if $col > 0; }
      else { $out .= $c; $col++ if ord($c) >= 32; }
    }
    print $out;' < "$1"
}

compare() {
  local scenario=$1 line dir runs n step host_status dos_status
  work=$2
  if [ -f "$work/skipped" ]; then cat "$work/skipped"; exit 77; fi
  line=$(echo "$scenarios" | grep "^$scenario|") || { echo "unknown scenario $scenario"; exit 2; }
  dir=$(echo "$line" | cut -d'|' -f2)
  runs=$(echo "$line" | cut -d'|' -f3)
  failed=0

  n=0
  IFS=';' read -ra steps <<< "$runs"
  for step in "${steps[@]}"; do
    n=$((n + 1))
    case $step in =*) continue ;; esac
    [ -f "$work/dos/OUT/$dir/$n.ST" ] || { echo "FAIL no DOS result for run $n ($step)"; failed=1; continue; }
    host_status=$(tr -d ' \r\n' < "$work/host/OUT/$dir/$n.ST")
    dos_status=$(tr -d ' \r\n' < "$work/dos/OUT/$dir/$n.ST")
    if [ "$host_status" = "$dos_status" ]; then
      echo "run $n ($step): exit status $dos_status on both"
    else
      echo "FAIL run $n ($step): exit status: host $host_status, DOS $dos_status"; failed=1
    fi
    expand_tabs "$work/host/OUT/$dir/$n.TXT" > "$work/host/OUT/$dir/$n.EXP"
    if cmp "$work/host/OUT/$dir/$n.EXP" "$work/dos/OUT/$dir/$n.TXT"; then
      echo "run $n ($step): console text identical, TABs expanded ($(wc -c < "$work/dos/OUT/$dir/$n.TXT") bytes)"
    else
      echo "FAIL run $n ($step): console text differs"; failed=1
      show_difference "$work/host/OUT/$dir/$n.EXP" "$work/dos/OUT/$dir/$n.TXT"
    fi
  done

  compare_files "$dir"
  if [ "$dir" = RDONLY ]; then
    if grep -q '^ *A* *R' "$work/dos/rdonly.attr"; then
      echo "the old list is still read-only"
    else
      echo "FAIL the old list lost its read-only attribute: $(cat "$work/dos/rdonly.attr")"; failed=1
    fi
  fi
  [ "$scenario" != nothing_f ] || expect_old_list_kept "$work/dos/OUT/$dir/1.ST"
  [ "$failed" = 0 ] && echo "PASS $scenario"
  exit $failed
}

# A run stopped by Ctrl-C: "++ABORTED++" and status 2, the files as they were before the run (the
# old list intact, no TALYLIST.$$$), and for a check run the summary of what was checked.
check_break() {
  local scenario=$1 line dir args text status
  work=$2
  if [ -f "$work/skipped" ]; then cat "$work/skipped"; exit 77; fi
  line=$(echo "$breaks" | grep "^$scenario|") || { echo "unknown scenario $scenario"; exit 2; }
  dir=$(echo "$line" | cut -d'|' -f2)
  args=$(echo "$line" | cut -d'|' -f3)
  text="$work/dos/OUT/$dir/1.TXT"
  failed=0
  echo "console text:"; cat "$text"; echo

  status=$(tr -d ' \r\n' < "$work/dos/OUT/$dir/1.ST" 2> /dev/null || echo none)
  if [ "$status" = 2 ]; then echo "exit status 2"; else echo "FAIL exit status $status, not 2"; failed=1; fi
  if grep -qF '++ABORTED++' "$text"; then
    echo "\"++ABORTED++\" shown"
  else
    echo "FAIL no \"++ABORTED++\" (was the run over before Ctrl-C came?)"; failed=1
  fi
  if [ "$args" = @ ]; then
    if grep -q '^Quantity of file CRC that matched - [1-9]' "$text"; then
      echo "summary shown"
    else
      echo "FAIL no summary with the matches counted so far"; failed=1
    fi
  fi
  # The host tree holds the files as they were before the run.
  compare_files "$dir"
  [ "$failed" = 0 ] && echo "PASS $scenario"
  exit $failed
}

# The run paused by Ctrl-S: the screen stood still before the run had ended, and a key let it go
# on to its end with status 0.
check_pause() {
  work=$1
  if [ -f "$work/skipped" ]; then cat "$work/skipped"; exit 77; fi
  local status
  failed=0
  [ -f "$work/paused.txt" ] || { echo "FAIL the run was never seen on the screen; no Ctrl-S typed"; exit 1; }
  cat "$work/paused.txt"
  grep -q '^the screen stood still' "$work/paused.txt" || { echo "FAIL Ctrl-S did not pause the run"; failed=1; }
  status=$(tr -d ' \r\n' < "$work/dos/OUT/PAUSE/1.ST" 2> /dev/null || echo none)
  if [ "$status" = 0 ]; then
    echo "went on after a key and ended with status 0"
  else
    echo "FAIL exit status $status, not 0"; failed=1
  fi
  [ "$failed" = 0 ] && echo "PASS pause"
  exit $failed
}

# The host build on the disk image the boot left, read straight from it: the list TALLY.COM made
# in OWN checks clean, and with the same console text as TALLY.COM's own check of it; the files of
# MAKE show as TALLY.COM showed them; and one byte of a file changed through mtools is a mismatch.
check_image() {
  work=$1
  local host=$2 disk="$work/disk.img" copy="$work/changed.img" out
  if [ -f "$work/skipped" ]; then cat "$work/skipped"; exit 77; fi
  [ -f "$disk" ] || { echo "FAIL no disk image left by the boot"; exit 1; }
  failed=0
  out="$work/image"
  rm -rf "$out"
  mkdir -p "$out"
  image_run() { # NAME ARGS...: the host build's console text and status, TABs expanded
    local name=$1 status=0
    shift
    "$host" "$@" > "$out/$name.raw" 2> "$out/$name.err" || status=$?
    expand_tabs "$out/$name.raw" > "$out/$name.TXT"
    echo "$status" > "$out/$name.ST"
  }
  same_as_dos() { # NAME DOS_TEXT
    if cmp "$out/$1.TXT" "$2"; then
      echo "$1: console text identical to TALLY.COM's, TABs expanded"
    else
      echo "FAIL $1: console text differs from TALLY.COM's"; failed=1
      show_difference "$out/$1.TXT" "$2"
    fi
  }
  image_run view -C "$disk/MAKE" '*.*'
  same_as_dos view "$work/dos/OUT/MAKE/1.TXT"
  image_run own -C "$disk/OWN"
  same_as_dos own "$work/dos/OUT/OWN/2.TXT"
  if [ "$(cat "$out/own.ST")" = 0 ]; then
    echo "the list TALLY.COM made checks clean from the image"
  else
    echo "FAIL the check from the image ended with status $(cat "$out/own.ST")"; cat "$out/own.err"; failed=1
  fi
  # One byte of NUMBERS.DAT changed, in a copy of the image.
  cp "$disk" "$copy"
  mcopy -n -i "$copy@@$partition_offset" ::OWN/NUMBERS.DAT "$out/NUMBERS.DAT"
  perl -pi -e 's/^5000$/5001/' "$out/NUMBERS.DAT"
  mcopy -o -i "$copy@@$partition_offset" "$out/NUMBERS.DAT" ::OWN/NUMBERS.DAT
  image_run changed -C "$copy/OWN"
  rm -f "$copy"
  if [ "$(cat "$out/changed.ST")" = 1 ] && grep -q '^NUMBERS .DAT - .. .. <-- is, was --> .. ..' "$out/changed.TXT"; then
    echo "a byte changed through mtools is a mismatch, status 1"
  else
    echo "FAIL a byte changed through mtools: status $(cat "$out/changed.ST")"; cat "$out/changed.TXT"; failed=1
  fi
  [ "$failed" = 0 ] && echo "PASS image"
  exit $failed
}

case ${1:-} in
  run) shift; run "$@" ;;
  image) shift; check_image "$@" ;;
  compare) shift; compare "$@" ;;
  break) shift; check_break "$@" ;;
  pause) shift; check_pause "$@" ;;
  *) echo "usage: $0 run HOST_TALLY TALLY_COM WORKDIR | compare SCENARIO WORKDIR | break SCENARIO WORKDIR | pause WORKDIR | image WORKDIR HOST_TALLY" >&2
     exit 2 ;;
esac
