// The host program: host options, then one run of the logic on the host platform, or with -r a
// run in each directory of a tree, or with -C into a disk image or archive one run inside it.
#include "platform/container/container_run.h"
#include "platform/posix/host_tree.h"
#include "platform/posix/posix_system.h"
#include "run/run.h"

int main(int argc, char** argv) {
  tally::HostOptions options;
  int status = 0;
  if (!tally::parse_host_arguments(argc, argv, tally::kTitleLine, options, status)) return status;
  if (!options.container.empty()) {
    std::unique_ptr<tally::FileSource> source = tally::open_run_container(options, status);
    if (source == nullptr) return status;
    static tally::PosixSystem system(options.console_fd);
    tally::run_on_source(options, *source, system);
  }
  if (options.tree) return tally::run_tree(options);
  tally::run_single(options);
}
