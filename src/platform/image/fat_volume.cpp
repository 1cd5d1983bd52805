// Reading a FAT volume: where it is in the image, its layout from the boot sector, its chains of
// clusters (checked for loops, ends and ranges before they are used) and its directories.
#include "platform/image/fat_volume.h"

#include <string.h>

namespace tally {
namespace {

// A directory entry takes 32 bytes.
constexpr size_t kEntryBytes = 32;
// A directory holds at most 65536 entries: a longer chain is a damaged one.
constexpr uint64_t kMostDirectoryEntries = 65536;

// Fields on disk are little-endian.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool power_of_two(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The parameters a boot sector's BIOS parameter block gives, or a fixed early floppy layout.
struct Layout {
  uint32_t sector_bytes = 0;
  uint32_t cluster_sectors = 0;
  uint32_t reserved = 0;
  uint32_t fats = 0;
  uint32_t root_entries = 0;
  uint64_t total_sectors = 0;
  uint32_t fat_sectors = 0;
  uint32_t root_cluster = 0;
  bool fat32_fields = false;  // the FAT32 extension of the parameter block is there
};

bool parse_bpb(const uint8_t* s, Layout& layout) {
  // The first byte must be one of two values, or the sector is not taken as a parameter block.
  if (s[0] != 0xEB && s[0] != 0xE9) return false;
  layout.sector_bytes = u16(s + 11);
  layout.cluster_sectors = s[13];
  layout.reserved = u16(s + 14);
  layout.fats = s[16];
  layout.root_entries = u16(s + 17);
  // A zero 16-bit total sector count defers to the 32-bit one. A zero 16-bit FAT size marks the
  // FAT32 fields and gives their FAT size and root cluster.
  layout.total_sectors = u16(s + 19) != 0 ? u16(s + 19) : u32(s + 32);
  layout.fat_sectors = u16(s + 22);
  if (layout.fat_sectors == 0) {
    layout.fat_sectors = u32(s + 36);
    layout.root_cluster = u32(s + 44);
    layout.fat32_fields = true;
  }
  const uint32_t b = layout.sector_bytes;
  return (b == 512 || b == 1024 || b == 2048 || b == 4096) && power_of_two(layout.cluster_sectors) &&
         layout.reserved >= 1 && layout.fats >= 1 && layout.fats <= 4 && layout.fat_sectors >= 1 &&
         layout.total_sectors > 0 && (s[21] == 0xF0 || s[21] >= 0xF8);  // the media byte
}

// The floppies of the first DOS had no parameter block: their size and the media byte that
// starts their FAT tell their layout.
bool early_floppy(uint64_t size, uint8_t media, Layout& layout) {
  struct Early {
    uint64_t size;
    uint8_t media;
    uint32_t cluster_sectors, fat_sectors, root_entries;
  };
  // Both the image's exact size and the media byte must match a row. The layout then always has
  // 512-byte sectors, one reserved sector and two FATs.
  static const Early kEarly[] = {{163840, 0xFE, 1, 1, 64},
                                 {184320, 0xFC, 1, 2, 64},
                                 {327680, 0xFF, 2, 1, 112},
                                 {368640, 0xFD, 2, 2, 112}};
  for (const Early& e : kEarly) {
    if (e.size != size || e.media != media) continue;
    layout = Layout{512, e.cluster_sectors, 1, 2, e.root_entries, size / 512, e.fat_sectors, 0,
                    false};
    return true;
  }
  return false;
}

bool fat_partition_type(uint8_t type) {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x0B: case 0x0C: case 0x0E:  // FAT12, 16, 32, LBA
    case 0x11: case 0x14: case 0x16: case 0x1B: case 0x1C: case 0x1E:  // the same, hidden
      return true;
    default:
      return false;
  }
}

}  // namespace

// The image is first tried as a bare volume, then through its partition table.
std::unique_ptr<FatVolume> FatVolume::open(ByteReader& bytes, std::string& reason) {
  std::unique_ptr<FatVolume> volume(new FatVolume(bytes));
  uint8_t sector[512];
  if (!bytes.read_at(0, sector, sizeof sector, reason)) {
    // The reader's reason is replaced: a short first sector simply means the image is too short.
    reason = "too short for a disk image";
    return nullptr;
  }
  std::string why;
  if (volume->read_layout(0, why)) return volume;
  // A partition table: the first FAT partition of its four entries.
  if (sector[510] == 0x55 && sector[511] == 0xAA) {
    for (int i = 0; i < 4; ++i) {
      // Only the first FAT-typed entry is tried. If its layout fails, the open fails without
      // trying the entries after it.
      const uint8_t* entry = sector + 446 + 16 * i;
      if (!fat_partition_type(entry[4])) continue;
      // The entry's starting sector, counted in 512-byte sectors.
      const uint64_t start = static_cast<uint64_t>(u32(entry + 8)) * 512;
      if (volume->read_layout(start, why)) return volume;
      reason = "partition " + std::to_string(i + 1) + ": " + why;
      return nullptr;
    }
  }
  reason = why;
  return nullptr;
}

bool FatVolume::read_layout(uint64_t base, std::string& reason) {
  uint8_t s[512];
  if (!bytes_.read_at(base, s, sizeof s, reason)) return false;
  Layout layout;
  if (!parse_bpb(s, layout)) {
    uint8_t media = 0;
    std::string ignored;
    // The early layouts are tried only for a volume at offset 0. Their media byte is read at
    // offset 512, the first byte of the FAT that follows the single reserved sector.
    if (base != 0 || !bytes_.read_at(512, &media, 1, ignored) ||
        !early_floppy(bytes_.size(), media, layout)) {
      reason = "no FAT boot sector or FAT partition";
      return false;
    }
  }
  base_ = base;
  sector_bytes_ = layout.sector_bytes;
  cluster_bytes_ = layout.sector_bytes * layout.cluster_sectors;
  const uint64_t root_sectors =
      (static_cast<uint64_t>(layout.root_entries) * kEntryBytes + sector_bytes_ - 1) / sector_bytes_;
  const uint64_t fat_sectors = static_cast<uint64_t>(layout.fats) * layout.fat_sectors;
  const uint64_t data_sector = layout.reserved + fat_sectors + root_sectors;
  if (layout.total_sectors <= data_sector) {
    reason = "the boot sector's layout leaves no room for data";
    return false;
  }
  const uint64_t clusters = (layout.total_sectors - data_sector) / layout.cluster_sectors;
  if (clusters == 0) {
    reason = "the boot sector's layout leaves no room for data";
    return false;
  }
  // The cluster count alone decides the entry width: below 4085 it is 12 bits, below 65525 it is
  // 16 bits, and 32 bits otherwise.
  fat_bits_ = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
  if (fat_bits_ == 32) {
    if (!layout.fat32_fields || layout.root_entries != 0) {
      reason = "the boot sector's layout is neither FAT16 nor FAT32";
      return false;
    }
  } else if (layout.root_entries == 0) {
    reason = "the boot sector gives no root directory";
    return false;
  }
  fat_start_ = base + static_cast<uint64_t>(layout.reserved) * sector_bytes_;
  fat_bytes_ = static_cast<uint64_t>(layout.fat_sectors) * sector_bytes_;
  root_start_ = fat_start_ + fat_sectors * sector_bytes_;
  root_entries_ = layout.root_entries;
  data_start_ = base + data_sector * sector_bytes_;
  // The highest cluster: as many as the data region holds, and no more than the FAT can name.
  const uint64_t fat_entries = fat_bytes_ * 8 / static_cast<uint64_t>(fat_bits_);
  // Cluster numbers start at 2, so the last one is clusters + 1. In the example above that is
  // 2848. A 9-sector FAT holds 9*512*8/12 = 3072 entries and can name up to 3071, so 2848 stands.
  uint64_t last = clusters + 1;
  if (last > fat_entries - 1) last = fat_entries - 1;
  // Keeps FAT32 cluster numbers below the values next_cluster treats as bad or end marks.
  if (fat_bits_ == 32 && last > 0x0FFFFFF6) last = 0x0FFFFFF6;
  if (last < 2) {
    reason = "the file allocation table is too small for any cluster";
    return false;
  }
  last_cluster_ = static_cast<uint32_t>(last);
  // On FAT12 and FAT16 the root is cluster 0, which read_directory takes to mean the fixed root
  // region.
  root_cluster_ = fat_bits_ == 32 ? layout.root_cluster : 0;
  if (fat_bits_ == 32 && !valid_cluster(root_cluster_)) {
    reason = "the root directory's cluster is not on the volume";
    return false;
  }
  return true;
}

bool FatVolume::read_fat_bytes(uint64_t offset, uint8_t* into, size_t count, std::string& reason) {
  while (count > 0) {
    // FAT bytes are served through a small block cache. A miss takes the next slot in turn,
    // cycling through slots 0 to 3, and fills it from the first FAT copy only.
    const uint64_t index = offset / kFatBlockBytes;
    FatBlock* block = nullptr;
    for (FatBlock& b : fat_blocks_) {
      if (b.index == index) block = &b;
    }
    if (block == nullptr) {
      block = &fat_blocks_[next_victim_];
      next_victim_ = (next_victim_ + 1) % 4;
      const uint64_t start = index * kFatBlockBytes;
      const uint64_t length = fat_bytes_ - start < kFatBlockBytes ? fat_bytes_ - start : kFatBlockBytes;
      // The slot is marked empty while it is refilled. A failed read then leaves no stale bytes
      // under the new index.
      block->index = UINT64_MAX;
      block->bytes.resize(static_cast<size_t>(length));
      if (!bytes_.read_at(fat_start_ + start, block->bytes.data(), block->bytes.size(), reason)) {
        reason = "the file allocation table cannot be read: " + reason;
        return false;
      }
      block->index = index;
    }
    const size_t at = static_cast<size_t>(offset % kFatBlockBytes);
    // The last block may be shorter than kFatBlockBytes. An offset past its bytes lies beyond the
    // FAT.
    if (at >= block->bytes.size()) {
      reason = "a cluster chain runs past the file allocation table";
      return false;
    }
    const size_t n = block->bytes.size() - at < count ? block->bytes.size() - at : count;
    memcpy(into, block->bytes.data() + at, n);
    into += n;
    offset += n;
    count -= n;
  }
  return true;
}

bool FatVolume::next_cluster(uint32_t cluster, uint32_t& next, bool& end, std::string& reason) {
  end = false;
  uint8_t b[4] = {0, 0, 0, 0};
  uint32_t value = 0;
  uint32_t end_mark = 0;
  uint32_t bad_mark = 0;
  if (fat_bits_ == 12) {
    // A FAT12 entry takes a byte and a half. For cluster 5, the offset is 5 + 2 = 7, and because
    // the cluster is odd, the entry is the upper 12 bits of the 16-bit value there.
    if (!read_fat_bytes(cluster + cluster / 2, b, 2, reason)) return false;
    value = u16(b);
    value = (cluster & 1) != 0 ? value >> 4 : value & 0xFFF;
    end_mark = 0xFF8;
    bad_mark = 0xFF7;
  } else if (fat_bits_ == 16) {
    if (!read_fat_bytes(static_cast<uint64_t>(cluster) * 2, b, 2, reason)) return false;
    value = u16(b);
    end_mark = 0xFFF8;
    bad_mark = 0xFFF7;
  } else {
    if (!read_fat_bytes(static_cast<uint64_t>(cluster) * 4, b, 4, reason)) return false;
    // The top four bits of a FAT32 entry are masked off.
    value = u32(b) & 0x0FFFFFFF;
    end_mark = 0x0FFFFFF8;
    bad_mark = 0x0FFFFFF7;
  }
  // Every value from end_mark upward ends the chain.
  if (value >= end_mark) {
    end = true;
    return true;
  }
  if (value == bad_mark) {
    reason = "a cluster chain reaches a cluster marked bad";
    return false;
  }
  if (value == 0) {
    reason = "a cluster chain reaches a free cluster";
    return false;
  }
  if (!valid_cluster(value)) {
    reason = "a cluster chain runs off the disk";
    return false;
  }
  next = value;
  return true;
}

namespace {

// Tells a chain that comes back to a cluster it passed (Brent's method: one cluster kept, the
// stretch between checks doubling), within a few times the chain's own length.
class LoopWatch {
 public:
  // For example, take the chain 2→3→4→3. step(3) saves 3 and doubles the stretch to 2. step(4) is
  // the first step of the new stretch. step(3) then meets the saved cluster and reports the loop.
  explicit LoopWatch(uint32_t first) : saved_(first) {}
  // False when `cluster`, the next of the chain, closes a loop.
  bool step(uint32_t cluster) {
    if (cluster == saved_) return false;
    if (++steps_ == stretch_) {
      saved_ = cluster;
      stretch_ *= 2;
      steps_ = 0;
    }
    return true;
  }

 private:
  uint32_t saved_;
  uint64_t stretch_ = 1;
  uint64_t steps_ = 0;
};

const char kLoop[] = "a cluster chain loops";

}  // namespace

bool FatVolume::check_file_chain(uint32_t first, uint32_t size, std::string& reason) {
  // An empty file passes whatever its first cluster says.
  if (size == 0) return true;
  if (!valid_cluster(first)) {
    reason = first == 0 ? "a file with data has no clusters" : "a cluster chain runs off the disk";
    return false;
  }
  // Rounds up: a 5000-byte file with 4096-byte clusters needs 2 clusters.
  const uint64_t needed = (static_cast<uint64_t>(size) + cluster_bytes_ - 1) / cluster_bytes_;
  // The whole chain is walked to its end: one that loops after the file's last cluster is damaged
  // too. No chain is longer than the volume has clusters.
  uint64_t length = 1;
  uint32_t cluster = first;
  LoopWatch watch(first);
  for (;;) {
    uint32_t next = 0;
    bool end = false;
    if (!next_cluster(cluster, next, end, reason)) return false;
    if (end) break;
    // The length cap ends any walk that LoopWatch has not yet caught, since no chain can hold more
    // clusters than the volume numbers.
    if (!watch.step(next) || ++length > last_cluster_) {
      reason = kLoop;
      return false;
    }
    cluster = next;
  }
  if (length < needed) {
    reason = "the file's size runs past the end of its cluster chain";
    return false;
  }
  return true;
}

bool FatVolume::read_cluster_bytes(uint32_t cluster, uint32_t offset, uint8_t* into, size_t count,
                                   std::string& reason) {
  // Cluster 2 is the first in the data region. The caller must pass a cluster from 2 upward.
  const uint64_t at = data_start_ + static_cast<uint64_t>(cluster - 2) * cluster_bytes_ + offset;
  return bytes_.read_at(at, into, count, reason);
}

namespace {

// Takes the used entries of `raw` into `entries`; true when the directory's end mark was met.
bool take_entries(const uint8_t* raw, size_t count, int fat_bits, std::vector<FatEntry>& entries) {
  // A space-padded name such as "README  TXT" becomes "README.TXT". A blank extension gives no
  // dot.
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = raw + i * kEntryBytes;
    if (e[0] == 0x00) return true;  // never used, and neither is any entry after it
    if (e[0] == 0xE5) continue;     // deleted
    const uint8_t attributes = e[11];
    if ((attributes & 0x3F) == 0x0F) continue;            // a piece of a long name
    if ((attributes & kFatVolumeLabel) != 0) continue;    // the volume's label
    FatEntry entry;
    char name[13];
    size_t n = 0;
    for (int k = 0; k < 8; ++k) name[n++] = static_cast<char>(e[k]);
    if (static_cast<uint8_t>(name[0]) == 0x05) name[0] = static_cast<char>(0xE5);  // a name starting with E5h
    while (n > 0 && name[n - 1] == ' ') --n;
    size_t ext_end = 3;
    while (ext_end > 0 && e[8 + ext_end - 1] == ' ') --ext_end;
    if (ext_end > 0) {
      name[n++] = '.';
      for (size_t k = 0; k < ext_end; ++k) name[n++] = static_cast<char>(e[8 + k]);
    }
    entry.name.assign(name, n);
    entry.attributes = attributes;
    entry.first_cluster = u16(e + 26);
    // Only FAT32 keeps the high half of the first cluster at offset 20.
    if (fat_bits == 32) entry.first_cluster |= static_cast<uint32_t>(u16(e + 20)) << 16;
    entry.size = u32(e + 28);
    entries.push_back(std::move(entry));
  }
  return false;
}

}  // namespace

bool FatVolume::read_directory(uint32_t cluster, std::vector<FatEntry>& entries,
                               std::string& reason) {
  entries.clear();
  std::vector<uint8_t> raw;
  if (cluster == 0) {
    if (fat_bits_ == 32) {
      reason = "a directory's cluster is not on the volume";
      return false;
    }
    // The fixed root region is read whole. Whether it held an end mark does not matter.
    raw.resize(static_cast<size_t>(root_entries_) * kEntryBytes);
    if (!bytes_.read_at(root_start_, raw.data(), raw.size(), reason)) return false;
    take_entries(raw.data(), root_entries_, fat_bits_, entries);
    return true;
  }
  if (!valid_cluster(cluster)) {
    reason = "a directory's cluster is not on the volume";
    return false;
  }
  raw.resize(cluster_bytes_);
  // With 4096-byte clusters that is 128 entries per cluster, so the 65536-entry limit stops a
  // chain after 512 clusters.
  const size_t per_cluster = cluster_bytes_ / kEntryBytes;
  uint64_t read_entries = 0;
  LoopWatch watch(cluster);
  for (;;) {
    if (!read_cluster_bytes(cluster, 0, raw.data(), raw.size(), reason)) return false;
    // The first unused entry ends the directory, even when its chain goes on.
    if (take_entries(raw.data(), per_cluster, fat_bits_, entries)) return true;
    read_entries += per_cluster;
    uint32_t next = 0;
    bool end = false;
    if (!next_cluster(cluster, next, end, reason)) return false;
    if (end) return true;
    if (!watch.step(next) || read_entries >= kMostDirectoryEntries) {
      reason = read_entries >= kMostDirectoryEntries ? "a directory is longer than FAT allows"
                                                     : kLoop;
      return false;
    }
    cluster = next;
  }
}

}  // namespace tally
