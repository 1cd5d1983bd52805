#!/bin/bash
# --json read back by a real JSON parser (jq): every line one valid object, whatever bytes the
# names and list lines hold; every kind of outcome; and, file by file, the same outcomes the
# console text of the same run shows, in a tree and in a single run.
#
#   json_check.sh TALLY
#
# Exit status 77: skipped (jq is not installed).
set -u
tally=$1
if ! command -v jq > /dev/null 2>&1; then
  echo "SKIPPED: jq is not installed (on Debian: apt-get install jq)"
  exit 77
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/tally-json-XXXXXX")
trap 'chmod -R u+rwx "$root" 2>/dev/null; rm -rf "$root"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A tree with every outcome: matches, a mismatch, a missing file, a file that cannot be read, a
# line that is no entry (with bytes that are not UTF-8), the list naming itself, files not in the
# list, a name no list can name, and a directory whose name is not UTF-8.
tree=$root/tree
bad=$(printf 'caf\351')  # Latin-1: not UTF-8
mkdir -p "$tree/sub" "$tree/$bad"
printf 'one' > "$tree/ONE.TXT"
printf 'two' > "$tree/TWO.TXT"
printf 'gone' > "$tree/GONE.TXT"
printf 'secret' > "$tree/SECRET.TXT"
printf 'sub' > "$tree/sub/S.TXT"
printf 'latin' > "$tree/$bad/L.TXT"
(cd "$tree" && "$tally" -r '*.*' F > /dev/null) || { echo "the lists could not be made"; exit 1; }
printf 'TWO!' > "$tree/TWO.TXT"
rm "$tree/GONE.TXT"
printf 'new' > "$tree/sub/NEW.TXT"
printf 'long' > "$tree/sub/a long name.txt"
printf 'junk \377\376 line\r\n--> FILE:  TALYLIST.CRC\t\tCRC = 00 00\r\n\032' >> "$tree/TALYLIST.CRC"
# The list's end byte came before the lines added: the list is made again without it.
tr -d '\032' < "$tree/TALYLIST.CRC" > "$root/list" && printf '\032' >> "$root/list"
cp "$root/list" "$tree/TALYLIST.CRC"
chmod 0 "$tree/SECRET.TXT"
chmod -R a+rwX "$root" 2> /dev/null
chmod 0 "$tree/SECRET.TXT"

# As an unprivileged user where the test runs as root, so that SECRET.TXT cannot be read.
as_user() {
  if [ "$(id -u)" = 0 ] && command -v setpriv > /dev/null 2>&1; then
    setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
  else
    "$@"
  fi
}

(cd "$tree" && as_user "$tally" -r --unlisted --json > "$root/json" 2> "$root/json.err")
json_status=$?
(cd "$tree" && as_user "$tally" -r --unlisted --lf > "$root/console" 2> "$root/console.err")
console_status=$?

# Every line parses, alone.
lines=0
while IFS= read -r line; do
  lines=$((lines + 1))
  printf '%s\n' "$line" | jq -e . > /dev/null 2>&1 || fail "line $lines is not JSON: $line"
done < "$root/json"
[ "$lines" -gt 0 ] || fail "no JSON at all"
[ "$json_status" = "$console_status" ] || fail "status $json_status with --json, $console_status without"
cmp -s "$root/json.err" "$root/console.err" || fail "standard error differs with --json"

# Every status kind is there.
for status in match mismatch missing unreadable not_checked unlisted unseen; do
  jq -s -e --arg s "$status" 'any(.[]; .type == "file" and .status == $s)' "$root/json" > /dev/null ||
    fail "no file with status $status"
done
jq -s -e 'any(.[]; .type == "parse_failure" and (.line | contains("junk")))' "$root/json" > /dev/null ||
  fail "no parse failure with its line"
[ "$(jq -s '[.[] | select(.type == "total")] | length' "$root/json")" = 1 ] || fail "not one total"
jq -s -e 'any(.[]; .type == "directory" and (.path | startswith("caf")))' "$root/json" > /dev/null ||
  fail "no object for the directory whose name is not UTF-8"

# File by file against the console: directory, DOS name and outcome, from each.
jq -r 'select(.type == "file" and .name != null) |
  (.path | split("/") | if length > 1 then .[:-1] | join("/") else "." end) + " " + .name + " " +
  .status' "$root/json" | LC_ALL=C sort > "$root/from_json"
awk '
  /^==> / { dir = substr($0, 5); next }
  length($0) >= 15 && substr($0, 9, 1) == "." && substr($0, 13, 3) == " - " {
    name = substr($0, 1, 8); ext = substr($0, 10, 3)
    sub(/ +$/, "", name); sub(/ +$/, "", ext)
    shown = ext == "" ? name : name "." ext
    rest = substr($0, 16)
    if (rest ~ /\*Match\*/) s = "match"
    else if (rest ~ /is, was/) s = "mismatch"
    else if (rest ~ /File not found/) s = "missing"
    else if (rest ~ /Open failed|Read failed/) s = "unreadable"
    else if (rest ~ /Not checked/) s = "not_checked"
    else if (rest ~ /not in the list/) s = "unlisted"
    else next
    print dir " " shown " " s
  }' "$root/console" | sed 's/^caf\\xe9 /caf\xef\xbf\xbd /' | LC_ALL=C sort > "$root/from_console"
if ! diff "$root/from_console" "$root/from_json" > "$root/diff"; then
  fail "the outcomes differ from the console's:"; cat "$root/diff"
fi
[ "$(wc -l < "$root/from_json")" -ge 8 ] || fail "too few files compared"

# A single run: a make run lists its files, and its total is its directory's.
(cd "$tree/sub" && "$tally" --json '*.*' > "$root/single" 2> /dev/null) || fail "the single make run failed"
[ "$(jq -s '[.[] | select(.status == "listed")] | length' "$root/single")" = 3 ] ||
  fail "a make run did not give one listed object a file"
jq -s -e 'any(.[]; .type == "total" and .directories == 1)' "$root/single" > /dev/null || fail "no total"

echo "JSON check: $lines lines parsed, $(wc -l < "$root/from_json") files compared with the console; $failures failures"
[ "$failures" = 0 ]
