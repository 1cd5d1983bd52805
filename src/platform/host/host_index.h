// The order and the lookup of a directory's DOS view, the same on both hosts: entries sorted by
// NameField, one file per DOS name, and a hash lookup by name. `Entry` is the host's own entry
// type, with a NameField `name` and a `host_name` that sorts in byte order.
#ifndef TALLY_PLATFORM_HOST_INDEX_H
#define TALLY_PLATFORM_HOST_INDEX_H

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace tally {

using NameLookup = std::unordered_map<std::string_view, uint32_t>;

inline int compare_names(const NameField& a, const NameField& b) {
  return memcmp(a.chars, b.chars, kNameFieldLength);
}

inline std::string_view name_key(const NameField& name) {
  return std::string_view(name.chars, kNameFieldLength);
}

// Sorts `entries` by NameField and keeps, of the case variants of one DOS name, the first host
// name in byte order: that one is the file. Fills `by_name` with the position of each name.
// Returns how many case variants were dropped.
// The host names dropped go to `dropped`, when given.
template <typename Entry>
uint32_t settle_entries(std::vector<Entry>& entries, NameLookup& by_name,
                        std::vector<std::string>* dropped = nullptr) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    int order = compare_names(a.name, b.name);
    return order != 0 ? order < 0 : a.host_name < b.host_name;
  });
  const size_t read_count = entries.size();
  if (dropped != nullptr) {
    for (size_t i = 1; i < entries.size(); ++i) {
      if (compare_names(entries[i - 1].name, entries[i].name) == 0) {
        dropped->push_back(entries[i].host_name);
      }
    }
  }
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const Entry& a, const Entry& b) {
                              return compare_names(a.name, b.name) == 0;
                            }),
                entries.end());
  by_name.clear();
  by_name.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    by_name.emplace(name_key(entries[i].name), static_cast<uint32_t>(i));
  }
  return static_cast<uint32_t>(read_count - entries.size());
}

// The position of the entry named exactly `name`, or -1.
inline int64_t find_name(const NameLookup& by_name, const NameField& name) {
  auto it = by_name.find(name_key(name));
  return it == by_name.end() ? -1 : static_cast<int64_t>(it->second);
}

// The position where `name` sorts among the sorted `entries`: the first entry not below it.
template <typename Entry>
size_t name_lower_bound(const std::vector<Entry>& entries, const NameField& name) {
  auto it = std::lower_bound(entries.begin(), entries.end(), name,
                             [](const Entry& entry, const NameField& n) {
                               return compare_names(entry.name, n) < 0;
                             });
  return static_cast<size_t>(it - entries.begin());
}

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_INDEX_H
