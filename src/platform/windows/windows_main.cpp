// The Windows program: the command line as Windows gives it, the host options, then one run of
// the logic on the Windows platform, or with -r a run in each directory of a tree; with -C into a
// disk image, the same inside it (archives are not read by this build: it says so).
#include <windows.h>
#include <shellapi.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "platform/container/container_run.h"
#include "platform/host/host_walk.h"
#include "platform/windows/windows_system.h"
#include "platform/host/host_notes.h"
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
    // Static, as the view made over it: it outlives the view, which is ended after main.
    static std::unique_ptr<tally::FileSource> source = tally::open_run_container(options, status);
    if (source == nullptr) return status;
    static tally::WindowsSystem system;
    return tally::run_on_source(options, *source, system);
  }
  static tally::WindowsPlatform platform(options);
  if (options.tree) return tally::run_tree(platform, options);
  tally::set_closing_note(options.closing_hint);
  tally::run_single(platform, options);
}
