// Which small files the POSIX source reads ahead: the search tells it where it is, and it guesses
// the files that come next in the directory's order.
#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <memory>

#include "platform/host/directory_index.h"
#include "platform/host/host_names.h"
#include "platform/posix/posix_source.h"

namespace tally {

// A find came to entry `at` first since the directory was read: takes it from what was read ahead
// if it is there and unchanged, for the open that follows, and plans what to read next.
void PosixSource::found(DirectoryIndex& index, size_t at, const NameField& pattern) {
  const DirectoryEntry& entry = index.entry(at);
  const int dir_fd = directory_fd(index.directory());
  found_prefetched_.valid = false;
  Prefetch::Taken taken = plan_.active
                              ? prefetch_.take(dir_fd, entry.host_name, found_prefetched_.file)
                              : Prefetch::Taken::kNotQueued;
  if (taken == Prefetch::Taken::kTaken) {
    // The snapshot stands for the file only while the name still leads to it unchanged: a file
    // that vanished, changed or lost its permissions since is opened and read as it is now.
    struct stat now;
    if (fstatat(dir_fd, entry.host_name.c_str(), &now, 0) == 0 &&
        same_file(found_prefetched_.file.status, now)) {
      found_prefetched_.valid = true;
      found_prefetched_.directory = index.directory();
      found_prefetched_.host_name = entry.host_name;
      found_prefetched_.now = now;
    }
  }
  plan_prefetch(index, at, pattern, taken != Prefetch::Taken::kNotQueued);
}

void PosixSource::next_directory(int parent, const std::string& name, const NameField& pattern) {
  drop_next_directory();
  // As the walk will open it: never through a link.
  const int fd = openat(directory_fd(parent), name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  next_.parent = parent;
  next_.name = name;
  next_.directory = keep_directory(fd);
  next_.pattern = pattern;
  if (!has_wildcard(next_.pattern)) memset(next_.pattern.chars, '?', kNameFieldLength);
  next_.index = std::make_unique<DirectoryIndex>(*this, next_.directory);
}

void PosixSource::drop_next_directory() {
  const int directory = next_.directory;
  next_ = NextDirectory{};
  if (directory >= 0) close_directory(directory);
}

size_t PosixSource::queue_next_directory(size_t room) {
  if (next_.directory < 0 || room == 0 ||
      memcmp(next_.pattern.chars, plan_.pattern.chars, kNameFieldLength) != 0) {
    return 0;
  }
  // Read the first time it is needed, on the program's own thread.
  const std::vector<DirectoryEntry>& entries = next_.index->entries();
  std::array<const std::string*, kPrefetchSlots> names;
  std::array<size_t, kPrefetchSlots> positions;
  size_t count = 0;
  for (size_t at = next_.next; at < entries.size() && count < room && count < kPrefetchSlots;
       ++at) {
    if (name_matches(next_.pattern, entries[at].name)) {
      names[count] = &entries[at].host_name;
      positions[count] = at;
      ++count;
    }
  }
  if (count == 0) {
    next_.next = entries.size();
    return 0;
  }
  const size_t added = prefetch_.add(directory_fd(next_.directory), names.data(), count);
  if (added == 0) return 0;
  next_.next = positions[added - 1] + 1;
  next_.added_any = true;
  next_.last_added = entries[positions[added - 1]].name;
  return added;
}

void PosixSource::plan_prefetch(DirectoryIndex& index, size_t at, NameField pattern,
                                bool guessed) {
  const int directory = index.directory();
  // A find of one name (a check's) goes on to whatever file the list names next: every name
  // after it is a guess.
  if (!has_wildcard(pattern)) memset(pattern.chars, '?', kNameFieldLength);
  const uint64_t generation = index.generation();
  if (plan_.active && directory == entered_.directory && directory != plan_.directory &&
      memcmp(plan_.pattern.chars, pattern.chars, kNameFieldLength) != 0) {
    // The run in the next directory looks for something else first (a check, for its list): what
    // was queued there waits for the search of its files.
    return;
  }
  if (plan_.active && guessed && directory == entered_.directory &&
      directory != plan_.directory && entered_.added_any &&
      memcmp(plan_.pattern.chars, pattern.chars, kNameFieldLength) == 0) {
    // The walk's run in the next directory starts where the plan went on: the plan carries on
    // there, after the last file it queued.
    plan_.directory = directory;
    plan_.generation = generation;
    plan_.next = index.lower_bound(entered_.last_added);
    if (plan_.next < index.entries().size() &&
        memcmp(index.entries()[plan_.next].name.chars, entered_.last_added.chars,
               kNameFieldLength) == 0) {
      ++plan_.next;
    }
    plan_.added_any = true;
    plan_.last_added = entered_.last_added;
    plan_.last_found = static_cast<int64_t>(at);
    entered_ = NextDirectory{};  // the walk has it open: it closes it
  }
  const bool follows = plan_.last_found >= 0 && plan_.directory == directory &&
                       plan_.generation == generation &&
                       static_cast<int64_t>(at) > plan_.last_found &&
                       static_cast<int64_t>(at) - plan_.last_found <= 2;
  if (plan_.active && (!guessed || plan_.directory != directory ||
                       memcmp(plan_.pattern.chars, pattern.chars, kNameFieldLength) != 0)) {
    // The run goes another way than guessed: nothing more is read for it until it settles.
    prefetch_.drop_all();
    plan_.active = false;
  }
  if (!plan_.active && follows) {
    plan_.active = true;
    plan_.pattern = pattern;
    plan_.next = at + 1;
    plan_.added_any = false;
    plan_.window = 4;
  } else if (plan_.active) {
    if (plan_.generation != generation) {
      // The directory was read again: the positions are those of the new read.
      plan_.next = plan_.added_any ? index.lower_bound(plan_.last_added) : at + 1;
      if (plan_.added_any && plan_.next < index.entries().size() &&
          memcmp(index.entries()[plan_.next].name.chars, plan_.last_added.chars,
                 kNameFieldLength) == 0) {
        ++plan_.next;
      }
    }
    plan_.window = std::min(kPrefetchSlots, plan_.window * 2);
  }
  plan_.directory = directory;
  plan_.generation = generation;
  plan_.last_found = static_cast<int64_t>(at);
  if (!plan_.active) return;
  if (plan_.next <= at) plan_.next = at + 1;
  // Topped up once half the window is taken, so that the threads are woken once for several
  // files.
  size_t held = prefetch_.held();
  if (held > plan_.window / 2) return;
  const std::vector<DirectoryEntry>& entries = index.entries();
  // The names are queued together, under one lock of the threads' slots.
  std::array<const std::string*, kPrefetchSlots> names;
  std::array<size_t, kPrefetchSlots> positions;
  size_t count = 0;
  for (size_t at_next = plan_.next; at_next < entries.size() && held + count < plan_.window;
       ++at_next) {
    const DirectoryEntry& next = entries[at_next];
    // A file a find has looked at since the directory was read was passed already: a scan that
    // only looks (the files a list does not name) reads none of those again.
    if (next.size < 0 && name_matches(pattern, next.name)) {
      names[count] = &next.host_name;
      positions[count] = at_next;
      ++count;
    }
  }
  size_t added = 0;
  if (count == 0) {
    plan_.next = entries.size();
  } else {
    added = prefetch_.add(directory_fd(directory), names.data(), count);
    if (added == 0) return;
    // Where the slots ran out, the next top-up goes on from the first name not queued.
    const size_t last = positions[added - 1];
    plan_.next = added == count && held + count < plan_.window ? entries.size() : last + 1;
    plan_.added_any = true;
    plan_.last_added = entries[last].name;
  }
  // Every file of this directory is under way: on to the walk's next directory's.
  if (plan_.next >= entries.size()) added += queue_next_directory(plan_.window - held - added);
  if (added > 0) prefetch_.wake();
}

}  // namespace tally
