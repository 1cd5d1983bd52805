// A FAT12, FAT16 or FAT32 volume in a raw disk image, read as DOS reads it: its boot sector's
// parameters, its file allocation table, and its directories in their order on disk with their
// stored 8.3 names. Read only; every chain is checked before it is trusted.
#ifndef TALLY_PLATFORM_IMAGE_FAT_VOLUME_H
#define TALLY_PLATFORM_IMAGE_FAT_VOLUME_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/image/byte_reader.h"

namespace tally {

// Directory entry attributes.
constexpr uint8_t kFatReadOnly = 0x01;
constexpr uint8_t kFatHidden = 0x02;
constexpr uint8_t kFatSystem = 0x04;
constexpr uint8_t kFatVolumeLabel = 0x08;
constexpr uint8_t kFatDirectory = 0x10;

// One entry of a directory that is in use and is not a long-name piece or a volume label.
struct FatEntry {
  std::string name;  // the stored 8.3 name: "NAME.EXT", "NAME" when the extension is blank
  uint8_t attributes = 0;
  uint32_t first_cluster = 0;
  uint32_t size = 0;
};

class FatVolume {
 public:
  // Finds the volume of `bytes`: a volume boot sector at the start (a floppy, or a disk image of a
  // single volume), else the first FAT partition of an MBR partition table; an early floppy whose
  // size and media byte say its layout stands without a boot sector. Null with `reason` when the
  // bytes hold no FAT volume. `bytes` outlives the volume.
  static std::unique_ptr<FatVolume> open(ByteReader& bytes, std::string& reason);

  int fat_bits() const { return fat_bits_; }
  // The cluster of the root directory: 0 on FAT12 and FAT16, where it has a region of its own.
  uint32_t root_cluster() const { return root_cluster_; }
  uint32_t cluster_bytes() const { return cluster_bytes_; }

  // Reads the directory that starts at `cluster` (the root: `root_cluster()`), its entries in
  // order on disk, up to the first entry never used. False with `reason` on a damaged chain or a
  // failed read: then `entries` says nothing.
  bool read_directory(uint32_t cluster, std::vector<FatEntry>& entries, std::string& reason);

  // Checks the chain of a file of `size` bytes from `first`: it must neither loop, nor leave the
  // volume, nor end before the size. False with `reason` otherwise.
  bool check_file_chain(uint32_t first, uint32_t size, std::string& reason);

  // The cluster after `cluster` in its chain. False with `reason` on a free, reserved, bad or
  // out-of-range entry; `end` is set at the chain's end.
  bool next_cluster(uint32_t cluster, uint32_t& next, bool& end, std::string& reason);

  // Reads `count` bytes at `offset` within data cluster `cluster`, and on through the clusters
  // that follow it on disk.
  bool read_cluster_bytes(uint32_t cluster, uint32_t offset, uint8_t* into, size_t count,
                          std::string& reason);

  bool valid_cluster(uint32_t cluster) const { return cluster >= 2 && cluster <= last_cluster_; }

 private:
  explicit FatVolume(ByteReader& bytes) : bytes_(bytes) {}
  bool read_layout(uint64_t base, std::string& reason);
  bool read_fat_bytes(uint64_t offset, uint8_t* into, size_t count, std::string& reason);

  ByteReader& bytes_;
  uint64_t base_ = 0;             // where the volume starts in the image
  uint32_t sector_bytes_ = 512;
  uint32_t cluster_bytes_ = 512;
  uint64_t fat_start_ = 0;        // byte offsets from the start of the image
  uint64_t fat_bytes_ = 0;
  uint64_t root_start_ = 0;       // FAT12 and FAT16: the root directory's region
  uint32_t root_entries_ = 0;
  uint64_t data_start_ = 0;
  uint32_t root_cluster_ = 0;
  uint32_t last_cluster_ = 0;     // the highest cluster number the volume has
  int fat_bits_ = 0;

  // A few blocks of the file allocation table, kept for the walks along chains.
  struct FatBlock {
    uint64_t index = UINT64_MAX;
    std::vector<uint8_t> bytes;
  };
  static constexpr size_t kFatBlockBytes = 32768;
  FatBlock fat_blocks_[4];
  size_t next_victim_ = 0;
};

}  // namespace tally

#endif  // TALLY_PLATFORM_IMAGE_FAT_VOLUME_H
