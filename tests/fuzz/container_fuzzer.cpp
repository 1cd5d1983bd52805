// Fuzz target: disk images and archives through their read-only sources. The first byte of an
// input chooses the reader (even: the FAT reader, odd: libarchive), the rest is the container.
// Every directory is listed (a few levels down) and every file read to its end and at offsets.
// Any crash, sanitizer report, hang or memory past the fuzzer's limit stops it; a file read must
// never give more bytes than its size says.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "checksum/crc.h"
#ifdef TALLY_HAVE_LIBARCHIVE
#include "platform/archive/archive_source.h"
#endif
#include "platform/image/fat_source.h"

namespace {

using namespace tally;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

class Names final : public ListingSink {
 public:
  void entry(const char* name, ListedKind kind) override { entries.push_back({name, kind}); }
  std::vector<std::pair<std::string, ListedKind>> entries;
};

void read_file(FileSource& source, int directory, const std::string& name) {
  SourceFile file = -1;
  FileFacts facts;
  SourceError error;
  if (!source.open_file(directory, name, ReadKind::kExamine, file, facts, error)) return;
  // A CRC the source serves before the first read must be that of the bytes a read gives: the
  // file is opened again and read whole to see it.
  uint16_t served = 0;
  const bool known = source.known_crc(file, served);
  if (known) {
    source.close_file(file, error);
    if (!source.open_file(directory, name, ReadKind::kExamine, file, facts, error)) return;
  }
  static uint8_t block[65536];
  uint64_t total = 0;
  FileCrc crc = 0;
  int64_t n;
  while ((n = source.read(file, block, sizeof block, error)) > 0) {
    total += static_cast<uint64_t>(n);
    require(total <= facts.size);
    crc = crc_update(crc, block, static_cast<size_t>(n));
    if (total > (64u << 20)) break;  // a bomb is read far enough to show memory stays bounded
  }
  if (known && n == 0 && total == facts.size) {
    require(crc_complete_record(crc, static_cast<size_t>(total % kRecordSize)) == served);
  }
  source.read_at(file, facts.size / 2, block, 100, error);
  source.read_at(file, 0, block, 100, error);
  source.close_file(file, error);
}

void walk(FileSource& source, int directory, int depth) {
  SourceError error;
  Names names;
  if (source.list(directory, names, error)) {
    int files = 0;
    for (const auto& [name, kind] : names.entries) {
      if (kind == ListedKind::kFile && ++files <= 32) read_file(source, directory, name);
      if (kind == ListedKind::kDirectory && depth < 3 && name != "." && name != "..") {
        const int below = source.open_subdirectory(directory, name, error);
        if (below >= 0) walk(source, below, depth + 1);
      }
    }
  }
  source.close_directory(directory);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string reason;
  std::unique_ptr<FileSource> source;
  if ((data[0] & 1) == 0) {
    source = FatSource::open(std::make_unique<MemoryBytes>(data + 1, size - 1), reason);
  } else {
#ifdef TALLY_HAVE_LIBARCHIVE
    source = ArchiveSource::open_memory(data + 1, size - 1, reason);
#endif
  }
  if (source == nullptr) return 0;
  SourceError error;
  const int top = source->open_directory("/", error);
  if (top >= 0) walk(*source, top, 0);
  return 0;
}
