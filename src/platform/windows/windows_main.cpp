// The Windows program: the command line as Windows gives it, the host options, then one run of
// the logic on the Windows platform, framed where -q or --unlisted ask for it, or inside a disk
// image that -C leads into.
#include <windows.h>
#include <shellapi.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "platform/container/container_run.h"
#include "platform/host/host_frame.h"
#include "platform/windows/windows_system.h"
#include "platform/windows/windows_platform.h"
#include "run/run.h"

// No shell expands patterns on Windows, and the runtime must not either: the words stay as typed.
extern "C" {
int _dowildcard = 0;
}

int main() {
  // The words from the command line itself, split by the system's rules for quoting, as UTF-8.
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> words;
  for (int i = 0; i < count; ++i) words.push_back(tally::narrow(wide[i]));
  if (wide != nullptr) LocalFree(wide);
  if (words.empty()) words.push_back("tally");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  tally::HostOptions options;
  int status = 0;
  if (!tally::parse_host_arguments(static_cast<int>(words.size()), argv.data(), tally::kTitleLine,
                                   options, status)) {
    return status;
  }
  if (!options.container.empty()) {
    // A disk image (archives are not read by this build: it says so).
    std::unique_ptr<tally::FileSource> source = tally::open_run_container(options, status);
    if (source == nullptr) return status;
    static tally::WindowsSystem system;
    tally::run_on_source(options, *source, system);
  }
  if (options.tree) {
    // The walk of a tree runs each directory's run as a process of its own, a POSIX design that
    // this build does not carry; it says so instead of running something else.
    fputs("tally: -r (--tree) is not available in the Windows build; run tally in each "
          "directory, or use the Linux build\n",
          stderr);
    return 2;
  }
  static tally::WindowsPlatform platform(options);
  if (!options.quiet && !options.unlisted) {
    static tally::Run run(platform);
    tally::start_run(run);
  }
  tally::FrameOptions frame;
  frame.quiet = options.quiet;
  frame.unlisted = options.unlisted;
  static tally::FramedPlatform framed(platform, frame);
  static tally::Run run(framed);
  framed.attach(run);
  tally::start_run(run);
}
