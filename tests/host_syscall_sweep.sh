#!/bin/sh
# Fails every system call of a make run with F (with an old list, and without one), of a check
# run, and of a make walk and a check walk of a small tree (-r) of the built program, each
# occurrence in turn, once and from then on, with the errors such a call can meet, and checks
# after every run:
#   - a TALYLIST.CRC that existed is still there, holding the old bytes or the complete new ones;
#   - a TALYLIST.$$$ is left only when the run said the new list was left there, and then it is
#     the complete new list;
#   - status 0 only for a run that did all it was asked: the run's console and files are exactly
#     those of the run without the fault;
#   - no crash (death by a signal) and no hang, the interrupted calls' runs included;
#   - a check run changes no file;
#   - in a tree, each of these for every directory, and the record of the tree (-TREE.TXT) is
#     absent or complete, never half-written.
# And that the sweep tested something: strace must have injected the fault (its trace marks the
# call INJECTED) in at least half the runs of each scenario, and some must have ended non-zero.
# Calls of the C library's memory and thread housekeeping (mmap, brk, futex, ...) are left alone.
#
#   host_syscall_sweep.sh TALLY      (SWEEP_SHOW=N in the environment shows up to N violations, 20 by default)
#
# Exit status 77: skipped (no strace, or tracing is not permitted here).
set -u

tally=$1
if ! command -v strace > /dev/null 2>&1; then
  echo "SKIPPED: strace is not installed (on Debian: apt-get install strace)"
  exit 77
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/tally-sweep-XXXXXX")
trap 'chmod -R u+w "$root" 2>/dev/null; rm -rf "$root"' EXIT
if ! strace -f -qq -o /dev/null true > /dev/null 2>&1; then
  echo "SKIPPED: strace cannot trace here (ptrace not permitted)"
  exit 77
fi

# The errors a call is failed with. EINTR only once: a call failing with it for good would be a
# signal storm no program gets through.
errors_for() {
  case $1 in
    openat) echo "EIO EACCES EMFILE" ;;
    read|pread64) echo "EIO" ;;
    getdents64) echo "EIO" ;;
    write) echo "EIO ENOSPC EDQUOT" ;;
    fsync) echo "EIO ENOSPC EDQUOT" ;;
    newfstatat|fstat|statx|lseek|ioctl|fcntl|getpid|access) echo "EIO" ;;
    close|unlinkat) echo "EIO" ;;
    renameat|renameat2|linkat) echo "EXDEV EPERM ENOSYS EIO" ;;
    inotify_init1|inotify_add_watch) echo "EMFILE ENOSYS" ;;
    clone|clone3) echo "EAGAIN ENOMEM" ;;
    *) echo "EIO" ;;
  esac
}
interruptible() {
  case $1 in
    openat|read|pread64|write|close|fsync) return 0 ;;
    *) return 1 ;;
  esac
}
in_scope() {
  case $1 in
    mmap|munmap|mprotect|madvise|brk|futex|rseq|set_robust_list|set_tid_address|rt_sigprocmask|\
    rt_sigaction|rt_sigreturn|arch_prctl|prlimit64|getrandom|execve|exit|exit_group) return 1 ;;
    *) return 0 ;;
  esac
}

# The files: two small ones, one of 1.5 MiB (read ahead on a thread), and, for the make run, an
# old list.
make_files() {
  mkdir -p "$1"
  printf 'abc' > "$1/A.TXT"
  seq 1 100 > "$1/B.TXT"
  seq 1 300000 | head -c 1572864 > "$1/BIG.DAT"
}
make_files "$root/make"
printf '\r\n--> FILE:  OLD     .TXT\t\tCRC = 12 34\r\n\032' > "$root/make/TALYLIST.CRC"
make_files "$root/fresh"
make_files "$root/check"
(cd "$root/check" && "$tally" '*.*' F > /dev/null) || { echo "the check fixture's list failed"; exit 1; }
# Trees: the files above at the top and two levels down, an old list at the top and at the bottom;
# for the check walk, a list in every directory.
for tree in tmake tcheck; do
  make_files "$root/$tree"
  mkdir -p "$root/$tree/s/t"
  printf 'sss' > "$root/$tree/s/S.TXT"
  seq 1 50 > "$root/$tree/s/t/T.TXT"
done
printf '\r\n--> FILE:  OLD     .TXT\t\tCRC = 12 34\r\n\032' > "$root/tmake/TALYLIST.CRC"
printf '\r\n--> FILE:  OLD     .TXT\t\tCRC = 56 78\r\n\032' > "$root/tmake/s/t/TALYLIST.CRC"
(cd "$root/tcheck" && "$tally" -r '*.*' F > /dev/null) || { echo "the tree fixture's lists failed"; exit 1; }

# One run of a scenario in a fresh copy of its files: console in $root/out, status in $status.
run() {  # scenario inject-spec
  rm -rf "$root/work"
  cp -a "$root/$1" "$root/work"
  case $1 in
    check) set -- "$1" "$2" ;;
    tcheck) set -- "$1" "$2" -r ;;
    tmake) set -- "$1" "$2" -r '*.*' F ;;
    *) set -- "$1" "$2" '*.*' F ;;
  esac
  scenario=$1 spec=$2
  shift 2
  if [ -n "$spec" ]; then
    (cd "$root/work" && timeout -k 5 20 strace -f -qq -o "$root/trace" -e "inject=$spec" \
      "$tally" "$@" > "$root/out" 2> "$root/err")
  else
    (cd "$root/work" && timeout -k 5 20 "$tally" "$@" > "$root/out" 2> "$root/err")
  fi
  status=$?
  : "$scenario"
}

# The run without a fault: its console and files are what a run with status 0 must give.
for scenario in make fresh check tmake tcheck; do
  run "$scenario" ""
  [ "$status" -eq 0 ] || { echo "$scenario: the clean run ended with $status"; exit 1; }
  cp "$root/out" "$root/$scenario.console"
  rm -rf "$root/$scenario.after"
  cp -a "$root/work" "$root/$scenario.after"
done

# The calls each scenario makes, with how often each is made.
counts() {
  rm -rf "$root/work"
  cp -a "$root/$1" "$root/work"
  case $1 in
    check) set -- ;;
    tcheck) set -- -r ;;
    tmake) set -- -r '*.*' F ;;
    *) set -- '*.*' F ;;
  esac
  (cd "$root/work" && strace -f -qq -o "$root/trace" "$tally" "$@" > /dev/null 2>&1)
  # A call another thread interrupted shows again as "<... NAME resumed>": counted once.
  sed -n 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' "$root/trace" | sort | uniq -c
}

violations=0
points=0
nonzero=0
injected=0
violation() {
  violations=$((violations + 1))
  [ "$violations" -le "${SWEEP_SHOW:-20}" ] && echo "VIOLATION ($what): $1"
}

# What every run with a fault is held to, whatever its scenario: counted, and whether strace
# really failed a call in it; no death by a signal, and no hang (timeout's 124, or 137 when it had
# to kill); no sanitizer report.
judge_run() {
  points=$((points + 1))
  scenario_points=$((scenario_points + 1))
  [ "$status" -ne 0 ] && nonzero=$((nonzero + 1)) && scenario_nonzero=$((scenario_nonzero + 1))
  if grep -q '(INJECTED)$' "$root/trace"; then
    injected=$((injected + 1))
    scenario_injected=$((scenario_injected + 1))
  fi
  if [ "$status" -ge 128 ] || [ "$status" -eq 124 ]; then
    violation "crashed or hung: status $status"
  fi
  # A program built with sanitizers reports memory and undefined-behaviour faults here.
  grep -q 'ERROR: AddressSanitizer\|runtime error:\|WARNING: ThreadSanitizer' "$root/err" &&
    violation "a sanitizer report: $(grep -m1 'ERROR\|runtime error\|WARNING' "$root/err")"
  "check_$scenario"
}

# The lists of one directory (`.`, or a path below the scenario's top) after a make run.
check_lists() {
  new_list="$root/$scenario.after/$1/TALYLIST.CRC"
  old_list="$root/$scenario/$1/TALYLIST.CRC"
  if [ ! -e "$old_list" ]; then
    if [ -e "$root/work/$1/TALYLIST.CRC" ] && ! cmp -s "$root/work/$1/TALYLIST.CRC" "$new_list"; then
      violation "$1/TALYLIST.CRC is not the complete new list"
    fi
  elif [ ! -f "$root/work/$1/TALYLIST.CRC" ]; then
    violation "no $1/TALYLIST.CRC"
  elif ! cmp -s "$root/work/$1/TALYLIST.CRC" "$old_list" &&
       ! cmp -s "$root/work/$1/TALYLIST.CRC" "$new_list"; then
    violation "$1/TALYLIST.CRC is neither the old list nor the complete new one"
  fi
  if [ -e "$root/work/$1/TALYLIST.\$\$\$" ]; then
    # A walk puts its lists in place after their runs: a list it could not put in place is told
    # on standard error, by its path.
    local shown='TALYLIST.$$$'
    [ "$1" = . ] || shown="$1/$shown"
    if ! grep -q 'New list left as TALYLIST' "$root/out" &&
       ! grep -qF "tally: $shown not renamed to TALYLIST.CRC: " "$root/err"; then
      violation "$1/TALYLIST.\$\$\$ left without a word"
    elif ! cmp -s "$root/work/$1/TALYLIST.\$\$\$" "$new_list"; then
      violation "$1/TALYLIST.\$\$\$ left is not the complete new list"
    fi
  fi
  if [ "$status" -eq 0 ]; then
    cmp -s "$root/work/$1/TALYLIST.CRC" "$new_list" || violation "status 0 without $1's new list"
  fi
}

# A make run; `fresh` is one that starts without a list.
check_make() {
  check_lists .
  # Every file of the pattern is there: a failure must never pass for a missing file.
  grep -q 'File not found' "$root/out" && violation "a failure was shown as a missing file"
  if [ "$status" -eq 0 ]; then
    cmp -s "$root/out" "$root/$scenario.console" || violation "status 0 with another console"
  fi
}

# A make walk: each directory as a make run, and the record of the tree complete or not there.
check_tmake() {
  for d in . s s/t; do check_lists "$d"; done
  grep -q 'File not found' "$root/out" && violation "a failure was shown as a missing file"
  # The record, where there is one, names exactly the directories that hold a list now.
  if [ -e "$root/work/-TREE.TXT" ]; then
    head -n 1 "$root/tmake.after/-TREE.TXT" > "$root/record"
    for d in . s s/t; do [ -f "$root/work/$d/TALYLIST.CRC" ] && echo "$d" >> "$root/record"; done
    cmp -s "$root/work/-TREE.TXT" "$root/record" || violation "-TREE.TXT is not a complete record"
  fi
  if [ -e "$root/work/-TREE.\$\$\$" ] && ! grep -q 'record of the tree was not written' "$root/err"; then
    violation "-TREE.\$\$\$ left without a word"
  fi
  if [ "$status" -eq 0 ]; then
    cmp -s "$root/out" "$root/tmake.console" || violation "status 0 with another console"
    cmp -s "$root/work/-TREE.TXT" "$root/tmake.after/-TREE.TXT" || violation "status 0 without the record"
  fi
}

# A check run or walk (`$1` names it): nothing changed on disk, no failure shown as a missing
# file, and status 0 only with the clean console text.
check_reading() {
  if ! diff -r "$root/work" "$root/$scenario.after" > /dev/null 2>&1; then
    violation "$1 changed a file"
  fi
  grep -q 'File not found' "$root/out" && violation "a failure was shown as a missing file"
  if [ "$status" -eq 0 ] && ! cmp -s "$root/out" "$root/$scenario.console"; then
    violation "status 0 with another console"
  fi
}

check_check() { check_reading "the check run"; }

check_fresh() { check_make; }

check_tcheck() { check_reading "the check walk"; }

for scenario in make fresh check tmake tcheck; do
  counts "$scenario" > "$root/counts"
  scenario_points=0
  scenario_injected=0
  scenario_nonzero=0
  while read -r count call; do
    in_scope "$call" || continue
    for error in $(errors_for "$call"); do
      n=1
      while [ "$n" -le "$count" ]; do
        for when in "$n" "$n+"; do
          what="$scenario, $call failing with $error at call $when"
          run "$scenario" "$call:error=$error:when=$when"
          judge_run
        done
        if interruptible "$call" && [ "$error" = EIO ]; then
          what="$scenario, $call interrupted (EINTR) at call $n"
          run "$scenario" "$call:error=EINTR:when=$n"
          judge_run
        fi
        n=$((n + 1))
      done
    done
  done < "$root/counts"
  echo "$scenario run: $scenario_points fault points, $scenario_injected with a fault injected," \
    "$scenario_nonzero ended with a status other than 0"
  # A call that the clean run made may be made fewer times in a run that took another path, or
  # by the read-ahead thread at another moment; at least half the faults must land all the same.
  # A sweep where they did not (strace ignoring the injection, or counting other calls) tested
  # nothing.
  what="$scenario run"
  [ "$scenario_points" -ge 20 ] || violation "only $scenario_points fault points"
  [ $((scenario_injected * 2)) -ge "$scenario_points" ] ||
    violation "a fault was injected in only $scenario_injected of $scenario_points runs"
  [ "$scenario_nonzero" -ge 10 ] ||
    violation "only $scenario_nonzero runs with a fault ended with a status other than 0"
done

echo "system call sweep: $points fault points, $injected with a fault injected," \
  "$nonzero ended with a status other than 0, $violations violations"
[ "$violations" -eq 0 ]
