// A FAT volume of a disk image as a read-only file source: its directories in their order on
// disk, their stored 8.3 names, hidden and system files hidden, and files read along their
// checked cluster chains.
#ifndef TALLY_PLATFORM_IMAGE_FAT_SOURCE_H
#define TALLY_PLATFORM_IMAGE_FAT_SOURCE_H

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host/file_source.h"
#include "platform/image/byte_reader.h"
#include "platform/image/fat_volume.h"

namespace tally {

class FatSource final : public FileSource {
 public:
  // The source over the FAT volume of `bytes`. Null with `reason` when there is none.
  static std::unique_ptr<FatSource> open(std::unique_ptr<ByteReader> bytes, std::string& reason);

  // `path` is a path inside the volume: "" or "/" is the root, "UTILS/OLD" a directory in it,
  // its names compared without regard to case.
  int open_directory(const std::string& path, SourceError& error) override;
  int open_subdirectory(int parent, const std::string& name, SourceError& error) override;
  // Drops the directory's entries; its number is not given again.
  void close_directory(int directory) override;
  bool list(int directory, ListingSink& sink, SourceError& error) override;
  bool changed(int) override { return false; }  // nothing changes a volume that is only read
  bool look(int directory, const std::string& name, bool follow, FileFacts& facts,
            SourceError& error) override;
  bool own_order() const override { return true; }
  bool open_file(int directory, const std::string& name, ReadKind kind, SourceFile& file,
                 FileFacts& facts, SourceError& error) override;
  int64_t read(SourceFile file, uint8_t* into, size_t count, SourceError& error) override;
  int64_t read_at(SourceFile file, FileSize at, uint8_t* into, size_t count,
                  SourceError& error) override;
  bool close_file(SourceFile file, SourceError& error) override;

 private:
  struct Directory {
    std::string path;
    uint32_t cluster = 0;
    bool loaded = false;
    bool closed = false;
    std::vector<FatEntry> entries;
  };
  struct OpenFat {
    uint32_t first_cluster = 0;
    uint32_t size = 0;
    bool checked = false;   // the chain was checked at the first read
    uint64_t position = 0;  // the next byte `read` gives
    // Where the last read left the chain: the cluster that holds byte `cluster_start`.
    uint32_t cluster = 0;
    uint64_t cluster_start = 0;
  };

  FatSource(std::unique_ptr<ByteReader> bytes, std::unique_ptr<FatVolume> volume)
      : bytes_(std::move(bytes)), volume_(std::move(volume)) {}
  bool load(Directory& directory, SourceError& error);
  const FatEntry* entry_named(int directory, const std::string& name, SourceError& error);
  int64_t read_from(OpenFat& file, uint64_t at, uint8_t* into, size_t count, SourceError& error);

  std::unique_ptr<ByteReader> bytes_;
  std::unique_ptr<FatVolume> volume_;
  std::vector<Directory> directories_;
  std::unordered_map<SourceFile, OpenFat> files_;
  SourceFile next_file_ = 0;
};

}  // namespace tally

#endif  // TALLY_PLATFORM_IMAGE_FAT_SOURCE_H
