// Hints where a user trips, found by reading the run's directory as the program sees it.
#include "platform/host/host_hints.h"

#include <string.h>

#include <filesystem>
#include <vector>

#include "platform/host/host_names.h"

namespace tally {
namespace {

#ifdef _WIN32
constexpr char kQuote = '"';
#else
constexpr char kQuote = '\'';
#endif

std::string quoted(const std::string& word) { return kQuote + word + kQuote; }

// The names of the regular files (links to them included) of `directory` that the program sees:
// valid 8.3 names. Empty when the directory cannot be read.
std::vector<NameField> seen_files(const std::string& directory) {
  std::vector<NameField> names;
  std::error_code error;
  std::filesystem::directory_iterator it(std::filesystem::u8path(directory), error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    NameField field;
#ifdef _WIN32
    const std::string name = it->path().filename().u8string();
#else
    const std::string name = it->path().filename().string();
#endif
    std::error_code type_error;
    if (host_name_to_field(name.c_str(), field) && it->is_regular_file(type_error)) {
      names.push_back(field);
    }
  }
  return names;
}

NameField field_of(const char* text) {
  NameField field;
  memcpy(field.chars, text, kNameFieldLength);
  return field;
}

// A name a list-making run lists: not a temporary file, not starting with '-', and not the list
// a run with F replaces.
bool listable(const NameField& name, bool writes_list) {
  if (name.chars[0] == '-') return false;
  if (memcmp(name.chars + kNameLength, "$$$", kExtensionLength) == 0) return false;
  return !(writes_list && memcmp(name.chars, "TALYLISTCRC", kNameFieldLength) == 0);
}

std::string pattern_hint(const HostOptions& options, const char* pattern) {
  const FileSpec& first = options.command_line.first;
  // Only a pattern whose name part has a `*` and that has no extension part at all.
  const char* name_part = pattern;
  for (const char* p = pattern; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\' || *p == ':') name_part = p + 1;
  }
  if (strchr(name_part, '*') == nullptr || strchr(name_part, '.') != nullptr) return "";
  const std::string directory = first.drive == 0 ? options.current_directory
                                : first.drive <= kDriveLetters
                                    ? options.drive_directories[first.drive - 1]
                                    : std::string();
  if (directory.empty()) return "";
  const bool writes_list = options.command_line.second.name.chars[0] == 'F';
  const NameField as_given = upper_case(first.name);
  NameField any_extension = as_given;
  for (int i = kNameLength; i < kNameFieldLength; ++i) any_extension.chars[i] = '?';
  bool with_extension = false;
  for (const NameField& name : seen_files(directory)) {
    if (!listable(name, writes_list)) continue;
    if (name_matches(as_given, name)) return "";
    with_extension = with_extension || name_matches(any_extension, name);
  }
  if (!with_extension) return "";
  const std::string with_dot = std::string(pattern) + ".*";
  return "tally: " + quoted(pattern) +
         " matches only names without an extension, as a DOS pattern does; " +
         quoted(with_dot) + (strcmp(name_part, "*") == 0 ? " lists every file" : " lists them with one too") +
         "\n";
}

std::string check_hint(const HostOptions& options) {
  const NameField lists[] = {field_of("TALYLIST???"), field_of("TALYFILE???"),
                             field_of("-CATALOG???")};
  for (const NameField& name : seen_files(options.current_directory)) {
    for (const NameField& list : lists) {
      if (name_matches(list, name)) return "";
    }
  }
  std::string where = options.current_directory == "." ? "here" : "in " + options.current_directory;
  return "tally: no list (TALYLIST.*, TALYFILE.* or -CATALOG.*) " + where +
         " to check with; tally " + quoted("*.*") + " F makes one of the files " + where + "\n";
}

}  // namespace

std::string run_hint(const HostOptions& options, const char* pattern) {
  // The hints look at the host's directories: inside a disk image or archive they would look at
  // a host directory of the same name instead.
  if (options.tree || !options.container.empty()) return "";
  if (options.command_line.first.name.chars[0] == ' ') return check_hint(options);
  return pattern != nullptr ? pattern_hint(options, pattern) : "";
}

}  // namespace tally
