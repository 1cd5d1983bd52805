// A run of the program inside a disk image or an archive: what is refused there, and the run
// itself on the container's source and the host's system.
#ifndef TALLY_PLATFORM_CONTAINER_CONTAINER_RUN_H
#define TALLY_PLATFORM_CONTAINER_CONTAINER_RUN_H

#include <memory>

#include "platform/host/file_source.h"
#include "platform/host/host_args.h"
#include "platform/host/host_system.h"

namespace tally {

// Checks that the command may run inside the container -C led into, before anything is done
// (a list-making run is refused: nothing is written there), and opens its source. Null: the
// program ends with `status` (2), the reason said on standard error.
std::unique_ptr<FileSource> open_run_container(const HostOptions& options, int& status);

// One run of the logic on `source` under the DOS view (which never returns), or with -r the walk
// of its tree from the current directory: the walk's exit status.
int run_on_source(const HostOptions& options, FileSource& source, HostSystem& system);

}  // namespace tally

#endif  // TALLY_PLATFORM_CONTAINER_CONTAINER_RUN_H
