// Reads a directory of a file source into its DOS view: which entries are DOS files, case
// variants settled, in directory order, with a hash lookup by name.
#include "platform/host/directory_index.h"

#include <string.h>

#include "platform/host/host_index.h"
#include "platform/host/host_names.h"

namespace tally {
namespace {

// Failures of a look at a name that say it is not a file: gone, a loop or a too long path of
// links, or a link into a place that may not be looked at. Any other failure is a failed read.
bool not_a_file(Failure kind) {
  return kind == Failure::kGone || kind == Failure::kDenied || kind == Failure::kTooLong;
}

}  // namespace

// Takes the entries of a listing into the index, looking closer only at what the listing could
// not say: where a link leads, and what an entry of unknown kind is.
class DirectoryIndex::Reader final : public ListingSink {
 public:
  explicit Reader(DirectoryIndex& index) : index_(index) {}

  void entry(const char* name, ListedKind kind) override {
    if (failed) return;
    if (kind == ListedKind::kDirectory && name[0] != '.') index_.subdirectories_.emplace_back(name);
    if (kind == ListedKind::kDirectory || kind == ListedKind::kOther ||
        kind == ListedKind::kHidden) {
      return;
    }
    DirectoryEntry entry;
    if (!host_name_to_field(name, entry.name)) {
      note_unseen(name, kind, false);
      return;
    }
    // A regular file needs no look: each find looks at its entry again anyway.
    if (kind == ListedKind::kLink) {
      FileFacts facts;
      if (!index_.source_.look(index_.directory_, name, true, facts, failure)) {
        if (not_a_file(failure.kind)) {
          note_unseen(name, kind, true);
          return;
        }
        failed = true;
        return;
      }
      if (!facts.regular) return;
    }
    entry.host_name = name;
    index_.entries_.push_back(std::move(entry));
  }

  bool failed = false;
  SourceError failure;

 private:
  // Counts the entry `name`, which is not seen: `valid_name` tells whether its name is a valid
  // 8.3 name (then it is not seen because of what it is).
  void note_unseen(const char* name, ListedKind kind, bool valid_name) {
    if (name[0] == '.') return;  // hidden, as its owner meant it to be
    bool regular = kind == ListedKind::kFile;
    if (!regular) {
      FileFacts facts;
      SourceError error;
      if (index_.source_.look(index_.directory_, name, true, facts, error)) {
        regular = facts.regular;
      } else if (index_.source_.look(index_.directory_, name, false, facts, error) && facts.link) {
        ++index_.unseen_.dangling_links;
        return;
      }
    }
    if (regular && !valid_name) ++index_.unseen_.long_names;
  }

  DirectoryIndex& index_;
};

bool DirectoryIndex::refresh() {
  if (unopened_) return false;
  if (!loaded_ || failed_ || source_.changed(directory_)) read();
  return !failed_;
}

const std::vector<DirectoryEntry>& DirectoryIndex::entries() {
  if (!loaded_) read();
  return entries_;
}

int64_t DirectoryIndex::find(const NameField& name) {
  if (!loaded_) read();
  // Runs look names up in the index's order: the make run's search finds again the name it
  // returned last, and a list made by the program names the files in turn. The entry found last
  // and the one after it are tried before the table.
  for (size_t at = last_found_; at < last_found_ + 2 && at < entries_.size(); ++at) {
    if (memcmp(entries_[at].name.chars, name.chars, kNameFieldLength) == 0) {
      last_found_ = at;
      return static_cast<int64_t>(at);
    }
  }
  const int64_t at = find_name(by_name_, name);
  if (at >= 0) last_found_ = static_cast<size_t>(at);
  return at;
}

size_t DirectoryIndex::lower_bound(const NameField& name) {
  if (!loaded_) read();
  if (source_.own_order()) return entries_.size();
  return name_lower_bound(entries_, name);
}

void DirectoryIndex::read() {
  if (unopened_) return;
  loaded_ = true;
  ++generation_;
  entries_.clear();
  subdirectories_.clear();
  by_name_.clear();
  unseen_ = UnseenFiles{};
  failed_ = false;
  failure_ = SourceError{};
  last_found_ = 0;
  if (directory_ < 0) return;
  Reader reader(*this);
  SourceError error;
  // A read that fails part-way must not look like a shorter directory: then there is no answer.
  if (!source_.list(directory_, reader, error) || reader.failed) {
    failed_ = true;
    failure_ = reader.failed ? reader.failure : error;
    entries_.clear();
    subdirectories_.clear();
    return;
  }
  if (source_.own_order()) {
    // The source's order stands; of two entries with one DOS name the first is the file.
    std::vector<DirectoryEntry> kept;
    kept.reserve(entries_.size());
    for (DirectoryEntry& entry : entries_) {
      if (by_name_.count(name_key(entry.name)) != 0) {
        ++unseen_.case_variants;
        continue;
      }
      kept.push_back(std::move(entry));
      by_name_.emplace(name_key(kept.back().name), static_cast<uint32_t>(kept.size() - 1));
    }
    entries_ = std::move(kept);
    by_name_.clear();
    for (size_t i = 0; i < entries_.size(); ++i) {
      by_name_.emplace(name_key(entries_[i].name), static_cast<uint32_t>(i));
    }
    return;
  }
  // Of the case variants of one DOS name the first host name in byte order is the file.
  unseen_.case_variants = settle_entries(entries_, by_name_);
}

}  // namespace tally
