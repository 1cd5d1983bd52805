// The host program around the logic: a single run, framed where an option asks for it, or a walk
// of a directory tree with a run of its own in each directory that has work for one.
#ifndef TALLY_PLATFORM_HOST_TREE_H
#define TALLY_PLATFORM_HOST_TREE_H

#include "platform/host/host_args.h"

namespace tally {

// One run in the current directory (or -C DIR). Never returns.
[[noreturn]] void run_single(const HostOptions& options);

// The walk of -r: returns the exit status. Each directory's run is a child process whose console
// output comes through a pipe; the walk shows it under a header and adds up the tallies.
int run_tree(const HostOptions& options);

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_TREE_H
