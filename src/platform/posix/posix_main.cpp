// The host program: host options, then one run of the logic on the host platform, or with -r a
// run in each directory of a tree; with -C into a disk image or archive, the same inside it.
#include "platform/container/container_run.h"
#include "platform/host/host_notes.h"
#include "platform/host/host_walk.h"
#include "platform/posix/host_platform.h"
#include "run/run.h"

int main(int argc, char** argv) {
  tally::HostOptions options;
  int status = 0;
  if (!tally::parse_host_arguments(argc, argv, tally::kTitleLine, options, status)) return status;
  if (!options.container.empty()) {
    // Static, as the view made over it: it outlives the view, which is ended after main.
    static std::unique_ptr<tally::FileSource> source = tally::open_run_container(options, status);
    if (source == nullptr) return status;
    static tally::PosixSystem system(options.console_fd);
    return tally::run_on_source(options, *source, system);
  }
  static tally::HostPlatform platform(options);
  if (options.tree) return tally::run_tree(platform, options);
  tally::set_closing_note(options.closing_hint);
  tally::run_single(platform, options);
}
