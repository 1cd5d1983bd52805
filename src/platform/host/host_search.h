// The search and the record reads of the DOS view, the same on both hosts; each host brings only
// its own system calls.
//
// A search walks a directory's sorted entries. `Directory` is the host's directory index, with
// refresh(), entries(), failed(), find(name) and lower_bound(name); `describe(at, pattern)` fills
// the result from entry `at` and says whether that entry is one to report.
//
// A record file is read from a block read ahead, so that a list is read some kilobytes per call
// and not one record per call. `read_at(offset, into, count)` reads once from the file: the
// bytes it got, 0 at the end of the file, or -1 where the read failed.
#ifndef TALLY_PLATFORM_HOST_SEARCH_H
#define TALLY_PLATFORM_HOST_SEARCH_H

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "platform/host/host_names.h"
#include "platform/platform.h"

namespace tally {

// The next entry from `from` on that matches the record's pattern and can be described.
template <typename Directory, typename Describe>
bool scan_directory(Directory& directory, SearchRecord& record, size_t from, Describe describe) {
  const NameField pattern = upper_case(record.spec.name);
  const auto& entries = directory.entries();
  for (size_t i = from; i < entries.size(); ++i) {
    if (name_matches(pattern, entries[i].name) && describe(i, pattern)) {
      record.position = static_cast<uint32_t>(i + 1);
      return true;
    }
  }
  record.position = static_cast<uint32_t>(entries.size());
  return false;
}

// A find first in `directory` (none where the drive has no directory).
template <typename Directory, typename Describe>
bool find_first_entry(Directory* directory, SearchRecord& record, Describe describe) {
  record.position = 0;
  record.failed = false;
  if (directory == nullptr) return false;
  if (!directory->refresh()) {
    record.failed = true;
    return false;
  }
  const NameField pattern = upper_case(record.spec.name);
  if (has_wildcard(pattern)) return scan_directory(*directory, record, 0, describe);

  int64_t at = directory->find(pattern);
  if (at < 0) {
    // A find next goes on from where the name would have been.
    record.position = static_cast<uint32_t>(directory->lower_bound(pattern));
    return false;
  }
  size_t position = static_cast<size_t>(at);
  record.position = static_cast<uint32_t>(position + 1);
  return describe(position, pattern);
}

// A find next in `directory`, on from the record's position.
template <typename Directory, typename Describe>
bool find_next_entry(Directory* directory, SearchRecord& record, Describe describe) {
  record.failed = false;
  if (directory == nullptr) return false;
  directory->entries();  // read again if something since has made it stale
  if (directory->failed()) {
    record.failed = true;
    return false;
  }
  return scan_directory(*directory, record, record.position, describe);
}

// Reads the record file's next record into `dest` from `block`, the `block_size` bytes read
// ahead from `block_at` on. A record outside the block reads a new block from that record on.
template <typename ReadAt>
RecordRead read_record_block(RecordFile& file, uint8_t* dest, std::vector<uint8_t>& block,
                             FileSize& block_at, size_t block_size, ReadAt read_at) {
  const FileSize offset = FileSize{file.record} * kRecordSize;
  if (offset < block_at || offset >= block_at + block.size()) {
    block.resize(block_size);
    size_t got = 0;
    while (got < block_size) {
      const int64_t n = read_at(offset + got, block.data() + got, block_size - got);
      if (n < 0) {
        block.clear();
        block_at = 0;
        return RecordRead::kFailed;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    block.resize(got);
    block_at = offset;
  }
  const size_t in_block = static_cast<size_t>(offset - block_at);
  const size_t done = std::min(kRecordSize, block.size() - std::min(in_block, block.size()));
  if (done == 0) return RecordRead::kNoData;
  memcpy(dest, block.data() + in_block, done);
  ++file.record;
  if (done == kRecordSize) return RecordRead::kFull;
  memset(dest + done, 0, kRecordSize - done);
  return RecordRead::kPartial;
}

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_SEARCH_H
