// A run inside a disk image or an archive: refused when it would write; else the logic runs on
// the container's read-only source as on any other, a single run or the walk of -r.
#include "platform/container/container_run.h"

#include <stdio.h>

#include "platform/container/container.h"
#include "platform/host/dos_view.h"
#include "platform/host/host_notes.h"
#include "platform/host/host_walk.h"

namespace tally {
namespace {

constexpr int kRefused = 2;

std::unique_ptr<FileSource> refuse(const std::string& text, int& status) {
  fputs(("tally: " + text + "\n").c_str(), stderr);
  status = kRefused;
  return nullptr;
}

}  // namespace

std::unique_ptr<FileSource> open_run_container(const HostOptions& options, int& status) {
  const std::string& inside = options.current_directory;
  const std::string where = options.container + (inside == "/" ? std::string() : inside);
  const CommandLine& command = options.command_line;
  if (command.first.name.chars[0] != ' ' && command.second.name.chars[0] == 'F') {
    return refuse(where + ": a disk image or archive is only read: a list cannot be made in it "
                  "(list its files without F, or make the list where the files are unpacked)",
                  status);
  }
  int directory = -1;
  std::string reason;
  std::unique_ptr<FileSource> source =
      open_container_source(options.container, options.current_directory, directory, reason);
  if (source == nullptr) return refuse(options.container + ": " + reason, status);
  return source;
}

int run_on_source(const HostOptions& options, FileSource& source, HostSystem& system) {
  static DosView view(options, source, system);
  if (options.tree) return run_tree(view, options);
  set_closing_note(options.closing_hint);
  run_single(view, options);
}

}  // namespace tally
