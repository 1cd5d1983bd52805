// Run control: start-up, the choice between making and checking a list, and the two endings.
#ifndef TALLY_RUN_RUN_H
#define TALLY_RUN_RUN_H

#include "run/run_state.h"

namespace tally {

// The sign-on title line, without its line end.
extern const char kTitleLine[];

// The program: reads the command line, signs on and runs the list-making run or the list check.
// Never returns; the platform's terminate ends it.
[[noreturn]] void start_run(Run& run);

// The normal ending: "DONE", the summary where one is wanted, the exit status.
[[noreturn]] void finish_done(Run& run);

// The abort ending: drops an unfinished temporary list, "++ABORTED++", the summary where one is
// wanted, the exit status.
[[noreturn]] void finish_aborted(Run& run);

// Tells the platform what the run concluded about the entry under way (the name in the search
// record, the CRC computed last, the CRC the list line holds, the line read).
void notice_entry(Run& run, EntryOutcome outcome);

// Shows the tallies.
void print_summary(Run& run);

// The exit status of a run ending now.
uint8_t exit_status(const RunState& state);

}  // namespace tally

#endif  // TALLY_RUN_RUN_H
