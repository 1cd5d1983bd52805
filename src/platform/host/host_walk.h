// The host program's runs: a single run, framed where an option asks for it, and the walk of a
// directory tree (-r), every directory's run in this one process, on every host.
#ifndef TALLY_PLATFORM_HOST_HOST_WALK_H
#define TALLY_PLATFORM_HOST_HOST_WALK_H

#include <string>

#include "platform/host/dos_view.h"
#include "platform/host/host_args.h"

namespace tally {

// One run in the current directory (or -C DIR). Never returns.
[[noreturn]] void run_single(DosView& view, const HostOptions& options);

// The walk of -r from the view's current directory: returns the exit status.
int run_tree(DosView& view, const HostOptions& options);

// A path as a header shows it: bytes that could forge a line or drive a terminal (control
// characters, a backslash, bytes that are not UTF-8) as escapes: \n, \r, \t, \\, \xHH.
std::string shown_path(const std::string& path);

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_HOST_WALK_H
