// The host program: host options, then one run of the logic on the host platform.
#include "platform/posix/host_platform.h"
#include "run/run.h"

int main(int argc, char** argv) {
  tally::HostOptions options;
  int status = 0;
  if (!tally::parse_host_arguments(argc, argv, tally::kTitleLine, options, status)) return status;
  static tally::HostPlatform platform(options);
  static tally::Run run(platform);
  tally::start_run(run);
}
