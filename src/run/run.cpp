// Run control: start-up, the choice of run, the two endings, the summary and the exit status.
#include "run/run.h"

#include "check/check_run.h"
#include "console/console.h"
#include "make/make_list.h"
#include "run/version.h"

namespace tally {

const char kTitleLine[] =
    "TALLY version " TALLY_VERSION ", released " TALLY_RELEASE_DATE ", by the tally developers";

namespace {

// Status of an ending through "++ABORTED++", and of a normal ending that found mismatches,
// unreadable lines or files it could not verify.
constexpr uint8_t kStatusAborted = 2;
constexpr uint8_t kStatusFailures = 1;

[[noreturn]] void finish_with_summary(Run& run) {
  RunState& state = run.state;
  if (state.summary_wanted) {
    state.echo_mode = 0;  // nothing of the summary reaches a list file
    print_summary(run);
  }
  run.platform.terminate(exit_status(state));
  __builtin_unreachable();  // terminate never returns; the compiler cannot see that through a virtual call
}
}  // namespace

void Run::on_break() {
  if (state.ending) return;  // an ending runs once; a break during it is ignored
  finish_aborted(*this);
}

[[noreturn]] void start_run(Run& run) {
  Platform& platform = run.platform;
  CommandLine command = platform.command_line();
  run.state.search.current.spec = command.first;
  char mode = command.second.name.chars[0];

  platform.set_break_handler(&run);
  platform.set_break_checking(true);

  put_crlf(run);
  put_text(run, kTitleLine);
  put_text(run, "\r\nCTL-S pauses, CTL-C aborts\r\n\r\n");

  if (command.first.name.chars[0] == ' ') check_run(run);
  make_list(run, mode);
}

[[noreturn]] void finish_done(Run& run) {
  run.state.ending = true;
  put_direct(run, "\r\nDONE$");
  finish_with_summary(run);
}

[[noreturn]] void finish_aborted(Run& run) {
  RunState& state = run.state;
  state.ending = true;
  state.aborted = true;
  discard_temp_list(run);
  put_direct(run, "\r\n\r\n++ABORTED++$");
  finish_with_summary(run);
}

void notice_entry(Run& run, EntryOutcome outcome) {
  const RunState& state = run.state;
  EntryNotice entry;
  entry.outcome = outcome;
  entry.name = state.search.current.spec.name;
  entry.crc = state.last_crc;
  entry.expected = static_cast<uint16_t>(state.listed_high << 8 | state.listed_low);
  entry.line = run.line;
  run.platform.notice(entry);
}

void print_summary(Run& run) {
  const Tally& tally = run.state.tally;
  put_crlf(run);
  put_text(run, "Quantity of file CRC that matched - ");
  put_count(run, tally.matched);
  struct Line {
    const char* label;
    uint32_t count;
  };
  const Line lines[] = {
      {"Quantity of file CRC that did not match - ", tally.mismatched},
      {"Quantity of lines failed parse test - ", tally.parse_failed},
      {"Quantity of file(s) not found - ", tally.not_found},
  };
  for (const Line& line : lines) {
    if (line.count == 0) continue;
    put_crlf(run);
    put_text(run, line.label);
    put_count(run, line.count);
  }
}

uint8_t exit_status(const RunState& state) {
  // With files not found, the summary ends with their count and the status is the code of its
  // last digit ('0' to '9'), as batch files that test it expect.
  if (state.summary_wanted && state.tally.not_found != 0) {
    return static_cast<uint8_t>('0' + state.tally.not_found % 10);
  }
  if (state.aborted) return kStatusAborted;
  if (state.tally.mismatched != 0 || state.tally.parse_failed != 0 || state.unverified ||
      state.list_left_aside) {
    return kStatusFailures;
  }
  return 0;
}

}  // namespace tally
