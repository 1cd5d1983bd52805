// Hints on standard error where a user trips: a pattern `*` that DOS reads as "no extension", and
// a check in a directory that holds no list.
#ifndef TALLY_PLATFORM_HOST_HINTS_H
#define TALLY_PLATFORM_HOST_HINTS_H

#include <string>

#include "platform/host/host_args.h"

namespace tally {

// The hint for the run `options` describes, found by reading its directory before the run, or
// empty. `pattern` is the PATTERN word as given (null: none). A pattern such as `*` or `DATA*`
// has no extension part, so it matches only names without one: when it matches no file the run
// could list but the same name with `.*` would, the hint names that pattern. A check where no
// TALYLIST.*, TALYFILE.* or -CATALOG.* is seen names the command that makes a list. None in a
// tree, whose total says which directories were passed over.
std::string run_hint(const HostOptions& options, const char* pattern);

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_HINTS_H
