// The resumable pattern search: the files matching a pattern, one per call, in directory order.
// Between two calls the caller may open, read and close other files; the search resumes by
// finding the name it returned last again and going on from there.
#ifndef TALLY_SEARCH_SEARCH_H
#define TALLY_SEARCH_SEARCH_H

#include "run/run_state.h"

namespace tally {

// The next file matching the pattern. With `first_search` set, starts afresh from the pattern in
// `search.current`; otherwise continues the enumeration. Found: `search.current` holds the
// pattern's drive and the found name, `search.result` the name and size, `first_search` is
// cleared. No match: false, `first_search` unchanged, and `search.current.failed` set when the
// directory could not be read, so that the caller does not take the failure for the absence of a
// file.
bool find_match(Run& run);

// True for a name no list ever holds, which a list-making run passes over and a check need not
// expect: a temporary file, with the extension $$$ (top bits ignored), such as the list a
// list-making run is still writing or did not finish; and a name starting with '-'.
bool never_in_a_list(const NameField& name);

// True when the two names are the same, character for character.
bool same_name(const NameField& a, const NameField& b);

}  // namespace tally

#endif  // TALLY_SEARCH_SEARCH_H
