#!/bin/bash
# Kills make runs with F outright (SIGKILL) at random moments, many times over, in a directory of
# thousands of files, so that many kills land in the slow end of a run where the new list is put
# in place. After every kill TALYLIST.CRC must be there, holding the old list or the complete new
# one, never missing or partial.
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

# The complete new list, and how long a whole run takes (in microseconds).
start=$(date +%s%N)
(cd "$dir" && "$tally" '*.TXT' F > /dev/null) || { echo "the clean run failed"; exit 1; }
took=$((($(date +%s%N) - start) / 1000))
cp "$dir/TALYLIST.CRC" "$root/new"
cmp -s "$root/new" "$root/old" && { echo "the clean run made no new list"; exit 1; }

violations=0
old_kept=0
new_in_place=0
finished=0
for ((k = 1; k <= kills; ++k)); do
  cp "$root/old" "$dir/TALYLIST.CRC.tmp" && mv "$dir/TALYLIST.CRC.tmp" "$dir/TALYLIST.CRC"
  # Half of the kills anywhere in the run, half in its last third, where the list is settled.
  if ((k % 2 == 0)); then
    delay=$((RANDOM * 32768 + RANDOM))
    delay=$((delay % (took * 11 / 10 + 1)))
  else
    delay=$((RANDOM * 32768 + RANDOM))
    delay=$((took * 2 / 3 + delay % (took / 2 + 1)))
  fi
  (cd "$dir" && exec "$tally" '*.TXT' F > /dev/null) &
  pid=$!
  sleep "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
  kill -KILL "$pid" 2> /dev/null || finished=$((finished + 1))
  wait "$pid" 2> /dev/null
  if [ ! -f "$dir/TALYLIST.CRC" ]; then
    echo "kill $k after ${delay} us: no TALYLIST.CRC"
    violations=$((violations + 1))
  elif cmp -s "$dir/TALYLIST.CRC" "$root/old"; then
    old_kept=$((old_kept + 1))
  elif cmp -s "$dir/TALYLIST.CRC" "$root/new"; then
    new_in_place=$((new_in_place + 1))
  else
    echo "kill $k after ${delay} us: TALYLIST.CRC is neither the old list nor the complete new one"
    violations=$((violations + 1))
  fi
done

echo "SIGKILL test: $kills kills over runs of $((took / 1000)) ms ($files files): $old_kept left the old list," \
  "$new_in_place the complete new one ($finished runs had ended before their kill), $violations violations"
[ "$violations" -eq 0 ]
