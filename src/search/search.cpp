// The resumable pattern search.
#include "search/search.h"

namespace tally {

bool find_match(Run& run) {
  RunState& state = run.state;
  SearchState& search = state.search;
  Platform& platform = run.platform;
  SearchResult found;
  bool matched = false;
  search.current.failed = false;
  if (state.first_search) {
    search.pattern = search.current.spec;
    search.last_found.drive = search.current.spec.drive;
    matched = platform.find_first(search.current, found);
  } else {
    // Nothing is kept by the platform between calls: find the last name again, which puts the
    // search position on it, then go on with the pattern. If that find could not read the
    // directory, the position is lost and whatever a find next returned would be a guess.
    search.current.spec = search.last_found;
    platform.find_first(search.current, found);
    search.current.spec = search.pattern;
    if (!search.current.failed) matched = platform.find_next(search.current, found);
  }
  if (search.current.failed) return false;
  if (!matched) return false;

  search.result = found;
  search.last_found.name = found.name;
  search.current.spec.name = found.name;
  state.first_search = false;
  return true;
}

bool never_in_a_list(const NameField& name) {
  if (name.chars[0] == '-') return true;
  for (int i = kNameLength; i < kNameFieldLength; ++i) {
    if ((name.chars[i] & 0x7F) != '$') return false;
  }
  return true;
}

bool same_name(const NameField& a, const NameField& b) {
  for (int i = 0; i < kNameFieldLength; ++i) {
    if (a.chars[i] != b.chars[i]) return false;
  }
  return true;
}

}  // namespace tally
