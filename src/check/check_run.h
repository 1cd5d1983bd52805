// The list check: finds the list file and checks every file it names.
#ifndef TALLY_CHECK_CHECK_RUN_H
#define TALLY_CHECK_CHECK_RUN_H

#include "run/run_state.h"

namespace tally {

// Tries TALYLIST.*, TALYFILE.* and -CATALOG.* in the current directory and checks the first one
// found. Never returns.
[[noreturn]] void check_run(Run& run);

}  // namespace tally

#endif  // TALLY_CHECK_CHECK_RUN_H
