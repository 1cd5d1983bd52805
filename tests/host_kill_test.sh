#!/bin/bash
# Kills make runs with F outright (SIGKILL) at random moments, many times over, in a directory of
# thousands of files, so that many kills land in the slow end of a run where the new list is put
# in place. After every kill TALYLIST.CRC must be there, holding the old list or the complete new
# one, never missing or partial.
#
# What is on disk after a kill tells where in the run it landed: while the new list was written
# (the old list, and no complete TALYLIST.$$$), while it was put in place (the complete new list
# there as TALYLIST.$$$ beside the old list, or already as TALYLIST.CRC with the run not yet
# ended), or after the run ended. Some kills must have landed in each of the first two, or the
# test did not test what it is for.
#
# Then the same for make walks of a tree (-r): after every kill each directory holds its old list or
# its complete new one, no process of the walk is left running, and some kills must have landed
# in the middle of the walk (some directories with their complete new list, in place or still
# waiting beside the old one to be put in place with others, some without).
#
#   host_kill_test.sh TALLY [KILLS]
set -u

tally=$1
kills=${2:-320}
files=6000
root=$(mktemp -d "${TMPDIR:-/tmp}/tally-kill-XXXXXX")
trap 'rm -rf "$root"' EXIT
dir=$root/dir
mkdir "$dir"
for ((i = 0; i < files; ++i)); do
  printf 'file %d\n' "$i" > "$dir/F$i.TXT"
done
printf '\r\n--> FILE:  OLD     .TXT\t\tCRC = 12 34\r\n\032' > "$root/old"
cp "$root/old" "$dir/TALYLIST.CRC"

# The complete new list, and how long a whole run takes (in microseconds): the quickest of five,
# once the files are a second old (files younger than that are not read ahead, which makes a run
# slower than the runs that are killed).
sleep 1.2
# Times are taken from the shell's own clock (a `date` would add a process of its own to each).
took=0
for ((i = 0; i < 5; ++i)); do
  start=${EPOCHREALTIME//[!0-9]/}
  (cd "$dir" && "$tally" '*.TXT' F > /dev/null) || { echo "the clean run failed"; exit 1; }
  end=${EPOCHREALTIME//[!0-9]/}
  one=$((10#$end - 10#$start))
  if ((took == 0 || one < took)); then took=$one; fi
  cp "$dir/TALYLIST.CRC" "$root/new"
  cp "$root/old" "$dir/TALYLIST.CRC"
done
cmp -s "$root/new" "$root/old" && { echo "the clean run made no new list"; exit 1; }

# How late a kill comes after the delay asked for: the sleep is a process of its own.
lag=0
for ((i = 0; i < 5; ++i)); do
  start=${EPOCHREALTIME//[!0-9]/}
  sleep "$(printf '%d.%06d' 0 0)"
  end=${EPOCHREALTIME//[!0-9]/}
  one=$((10#$end - 10#$start))
  if ((lag == 0 || one < lag)); then lag=$one; fi
done

violations=0
while_writing=0
while_placing=0
finished=0
temp=$dir/TALYLIST.\$\$\$
# Where too few kills landed in a phase, more follow, up to three times as many in all.
enough() { [ "$while_writing" -ge 10 ] && [ "$while_placing" -ge 3 ]; }
for ((k = 1; ; ++k)); do
  if ((k > kills)) && { enough || ((k > 3 * kills)); }; then break; fi
  cp "$root/old" "$dir/TALYLIST.CRC.tmp" && mv "$dir/TALYLIST.CRC.tmp" "$dir/TALYLIST.CRC"
  rm -f "$temp"
  # A third of the kills anywhere in the run, a third in its last third, where the list is
  # settled, and a third close to its end, where the list is put in place: a millisecond or two,
  # which kills spread over the whole run hit only now and then.
  delay=$((RANDOM * 32768 + RANDOM))
  if ((k % 3 == 0)); then
    delay=$((delay % (took * 11 / 10 + 1)))
  elif ((k % 3 == 1)); then
    delay=$((took * 2 / 3 + delay % (took / 2 + 1)))
  else
    delay=$((took * 17 / 20 + delay % (took / 5 + 1) - lag))
    ((delay < 0)) && delay=0
  fi
  (cd "$dir" && exec "$tally" '*.TXT' F > /dev/null) &
  pid=$!
  sleep "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
  kill -KILL "$pid" 2> /dev/null
  # The run's own status, or 137: the kill ended it (a run that had ended is not killed again).
  wait "$pid" 2> /dev/null
  status=$?
  if [ "$status" -ne 137 ]; then
    finished=$((finished + 1))
    if [ "$status" -ne 0 ]; then
      echo "kill $k after ${delay} us: the run had ended with status $status"
      violations=$((violations + 1))
    fi
  fi
  if [ ! -f "$dir/TALYLIST.CRC" ]; then
    echo "kill $k after ${delay} us: no TALYLIST.CRC"
    violations=$((violations + 1))
  elif cmp -s "$dir/TALYLIST.CRC" "$root/old"; then
    if [ -f "$temp" ] && cmp -s "$temp" "$root/new"; then
      while_placing=$((while_placing + 1))
    else
      while_writing=$((while_writing + 1))
    fi
  elif cmp -s "$dir/TALYLIST.CRC" "$root/new"; then
    [ "$status" -eq 137 ] && while_placing=$((while_placing + 1))
  else
    echo "kill $k after ${delay} us: TALYLIST.CRC is neither the old list nor the complete new one"
    violations=$((violations + 1))
  fi
done

echo "SIGKILL test: $((k - 1)) kills over runs of $((took / 1000)) ms ($files files): $while_writing while the" \
  "new list was written (the old list kept), $while_placing while it was put in place, $finished after" \
  "the run ended; $violations violations"
if ! enough; then
  echo "too few kills landed in the phases the test is for (at least 10 while writing, 3 while" \
    "putting the list in place): the runs were too short or too long for the kills' moments"
  exit 1
fi

# ---- make walks of a tree ----
tree=$root/tree
directories=16
mkdir "$tree"
for ((d = 0; d < directories; ++d)); do
  sub=$(printf '%s/D%02d' "$tree" "$d")
  mkdir "$sub"
  for ((i = 0; i < 300; ++i)); do printf 'file %d %d\n' "$d" "$i" > "$sub/F$i.TXT"; done
  cp "$root/old" "$sub/TALYLIST.CRC"
done
sleep 1.2  # files a second old, as above
start=$(date +%s%N)
(cd "$tree" && "$tally" -r '*.TXT' F > /dev/null) || { echo "the clean walk failed"; exit 1; }
took=$((($(date +%s%N) - start) / 1000))
for ((d = 0; d < directories; ++d)); do
  sub=$(printf 'D%02d' "$d")
  cp "$tree/$sub/TALYLIST.CRC" "$root/new.$sub"
done
walk_kills=$((kills / 4))
mid_walk=0
for ((k = 1; ; ++k)); do
  if ((k > walk_kills)) && { [ "$mid_walk" -ge 5 ] || ((k > 3 * walk_kills)); }; then break; fi
  for ((d = 0; d < directories; ++d)); do
    sub=$(printf '%s/D%02d' "$tree" "$d")
    cp "$root/old" "$sub/TALYLIST.CRC"
    rm -f "$sub/TALYLIST.\$\$\$"
  done
  delay=$((RANDOM * 32768 + RANDOM))
  delay=$((delay % (took * 11 / 10 + 1)))
  (cd "$tree" && exec "$tally" -r '*.TXT' F > /dev/null) &
  pid=$!
  sleep "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
  kill -KILL "$pid" 2> /dev/null
  wait "$pid" 2> /dev/null
  old=0
  new=0
  made=0
  for ((d = 0; d < directories; ++d)); do
    sub=$(printf 'D%02d' "$d")
    if cmp -s "$tree/$sub/TALYLIST.CRC" "$root/old"; then
      old=$((old + 1))
      # The walk puts its lists in place in groups: a complete new list may wait beside the old.
      cmp -s "$tree/$sub/TALYLIST.\$\$\$" "$root/new.$sub" && made=$((made + 1))
    elif cmp -s "$tree/$sub/TALYLIST.CRC" "$root/new.$sub"; then
      new=$((new + 1))
    else
      echo "walk kill $k after ${delay} us: $sub/TALYLIST.CRC is neither the old list nor the complete new one"
      violations=$((violations + 1))
    fi
  done
  # In the middle: some directories have their complete new list, in place or waiting, some not.
  made=$((made + new))
  [ "$made" -gt 0 ] && [ "$made" -lt "$directories" ] && mid_walk=$((mid_walk + 1))
  # Nothing of the walk runs on after it was killed: no process is still at work in the tree.
  for p in /proc/[0-9]*; do
    case $(readlink "$p/cwd" 2> /dev/null) in
      "$tree"*) echo "walk kill $k: process ${p#/proc/} still runs in the tree"; violations=$((violations + 1)) ;;
    esac
  done
done
echo "SIGKILL test of make walks: $((k - 1)) kills over walks of $((took / 1000)) ms ($directories" \
  "directories), $mid_walk in the middle of the walk; $violations violations in all"
if [ "$mid_walk" -lt 5 ]; then
  echo "too few kills landed in the middle of a walk (at least 5)"
  exit 1
fi
[ "$violations" -eq 0 ]
