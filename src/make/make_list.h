// The list-making run: every ordinary file matching the command-line pattern is shown with its CRC
// and, with the mode character F, written into a new list that replaces TALYLIST.CRC once complete.
#ifndef TALLY_MAKE_MAKE_LIST_H
#define TALLY_MAKE_MAKE_LIST_H

#include "run/run_state.h"

namespace tally {

// Runs the list-making run over the pattern in `search.current`. Never returns.
[[noreturn]] void make_list(Run& run, char mode_character);

// Used by the abort ending: closes the temporary list if it is open (after its end-of-text byte)
// and deletes it unless it is already complete. Leaves the user's TALYLIST.CRC alone.
void discard_temp_list(Run& run);

}  // namespace tally

#endif  // TALLY_MAKE_MAKE_LIST_H
