// An archive (ZIP, LZH, ISO 9660, 7z, CAB, RAR, tar plain or compressed) as a read-only file
// source, through libarchive. Directories in it are directories; a member's data is read in the
// archive's own order, whatever order the run asks for the members in.
#ifndef TALLY_PLATFORM_ARCHIVE_ARCHIVE_SOURCE_H
#define TALLY_PLATFORM_ARCHIVE_ARCHIVE_SOURCE_H

#include <stdint.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/archive/crc_ahead.h"
#include "platform/host/byte_buffer.h"
#include "platform/host/file_source.h"

struct archive;

namespace tally {

struct ArchiveFileReader;

// How many bytes of members passed over on the way to another one may be kept for a later read.
constexpr uint64_t kArchiveKeepBytes = 64ull << 20;
// The largest list file read from an archive (a list is held whole, for reads at offsets).
constexpr uint64_t kArchiveListBytes = 64ull << 20;
// A member up to this size whose CRC the run asks for is read whole and its CRC served; the
// members in the kArchiveAheadMembers places that follow it, of at most this many bytes together,
// are read ahead and their CRCs computed on another thread (within kArchiveKeepBytes).
constexpr uint64_t kArchiveAheadBytes = 4ull << 20;
constexpr size_t kArchiveAheadMembers = 4;

class ArchiveSource final : public FileSource {
 public:
  // The source over the archive at host path `path`. Null with `reason` when libarchive does not
  // take it for an archive of a known kind.
  static std::unique_ptr<ArchiveSource> open(const std::string& path, std::string& reason);
  // The same over `size` bytes at `data`, which the caller keeps while the source is used.
  static std::unique_ptr<ArchiveSource> open_memory(const uint8_t* data, size_t size,
                                                    std::string& reason);
  ~ArchiveSource() override;
  ArchiveSource(const ArchiveSource&) = delete;
  ArchiveSource& operator=(const ArchiveSource&) = delete;

  // `path` is a path inside the archive: "" or "/" is its top, "UTILS/OLD" a directory in it.
  int open_directory(const std::string& path, SourceError& error) override;
  int open_subdirectory(int parent, const std::string& name, SourceError& error) override;
  // Drops the directory's members; its number is not given again.
  void close_directory(int directory) override;
  bool list(int directory, ListingSink& sink, SourceError& error) override;
  bool changed(int) override { return false; }
  bool look(int directory, const std::string& name, bool follow, FileFacts& facts,
            SourceError& error) override;
  bool open_file(int directory, const std::string& name, ReadKind kind, SourceFile& file,
                 FileFacts& facts, SourceError& error) override;
  // Served for a member read whole here or before, which the library checked to its end.
  bool known_crc(SourceFile file, uint16_t& crc) override;
  int64_t read(SourceFile file, uint8_t* into, size_t count, SourceError& error) override;
  int64_t read_at(SourceFile file, FileSize at, uint8_t* into, size_t count,
                  SourceError& error) override;
  bool close_file(SourceFile file, SourceError& error) override;

  // How many times the archive was read from its start for members' data: each time a run asks
  // for a member the reading has passed and could not keep.
  uint64_t restarts() const { return restarts_; }
  // How many bytes of members read whole are held now for later reads.
  uint64_t held_bytes() const { return kept_bytes_; }
  // How many blocks the reading of the archive's file has now: one, and one more for each that
  // members held in place keep.
  size_t file_blocks() const;

 private:
  struct Member {
    std::string name;     // the last component of its path
    ListedKind kind = ListedKind::kOther;
    uint64_t ordinal = 0;  // its place in the archive
    uint64_t size = 0;
  };
  struct Directory {
    std::string path;  // components joined by '/', no '/' at either end; "" is the top
    bool closed = false;
    std::vector<Member> members;
    std::unordered_map<std::string, size_t> by_name;
  };
  // Bytes of a member left where the reading put them: in a block of the archive's file as read,
  // which `owner` keeps for them, or in the archive's bytes in memory (no owner).
  struct Piece {
    std::shared_ptr<const void> owner;
    const uint8_t* data = nullptr;
    size_t count = 0;
  };
  // A member's data read whole: kept on the way to another member, or a list. Its bytes are in
  // `bytes`, or in `pieces` when there are any.
  struct Held {
    bool failed = false;
    std::string reason;
    ByteBuffer bytes;
    std::vector<Piece> pieces;
    uint64_t size() const;
    std::vector<CrcSpan> spans() const;
  };
  enum class Mode : uint8_t { kUnstarted, kStream, kHeld };
  struct OpenMember {
    uint64_t ordinal = 0;
    uint64_t size = 0;
    uint64_t given = 0;  // bytes given by `read`
    Mode mode = Mode::kUnstarted;
    Held held;
  };

  explicit ArchiveSource(const std::string& path) : path_(path) {}
  static std::unique_ptr<ArchiveSource> taken(std::unique_ptr<ArchiveSource> source,
                                              std::string& reason);
  // A new reading of the archive from its start; `reader`, when given, is set to how it reads the
  // archive's file (null for an archive in memory).
  archive* start(std::string& reason, ArchiveFileReader** reader = nullptr) const;
  bool scan(Directory& directory, SourceError& error);
  const Member* member_named(int directory, const std::string& name, SourceError& error);
  // Puts the reading at the start of member `ordinal`'s data; with `keep`, keeping what it passes
  // that a run may still ask for.
  bool reach(uint64_t ordinal, bool keep, std::string& reason);
  void spoil();
  // The member open as `id`, or null with `error` set.
  OpenMember* member_of(SourceFile id, SourceError& error);
  bool restart(std::string& reason);
  bool next_header(std::string& reason);
  // Reads the rest of the member at the reading whole into `held`: all of it, checked to its end.
  // With `in_place`, its bytes are left where the reading put them, when it can.
  void read_whole(uint64_t size, Held& held, bool in_place);
  // Room for the bytes of a member of `size` bytes, from the spare rooms when there is one.
  void make_room(uint64_t size, ByteBuffer& bytes);
  // Copies the bytes of `held` left in place into its own room, so that they hold no block.
  void settle(Held& held);
  // Settles the members read ahead in place before member `ordinal`: a member left in place is
  // one of the few after the member last asked for.
  void settle_before(uint64_t ordinal);
  // Keeps the room of a member's bytes that are no longer needed for the next member read whole.
  void recycle(ByteBuffer&& bytes);
  // Reads up to `count` bytes of the member at the reading; at its `size`, checks its end.
  int64_t stream(OpenMember& file, uint8_t* into, size_t count, std::string& reason);
  // Reads the member whole, for reads at offsets (a list).
  bool fetch(OpenMember& file, std::string& reason);
  // Reads the wanted members that follow member `after`, up to kArchiveAheadMembers places after
  // it, whole into `kept_`, and queues their CRCs.
  void read_ahead(uint64_t after);

  std::string path_;
  const uint8_t* data_ = nullptr;  // the archive's bytes in memory, instead of the file at `path_`
  size_t data_size_ = 0;
  std::vector<Directory> directories_;
  std::unordered_map<uint64_t, uint64_t> wanted_;  // the DOS files of listed directories: sizes
  std::unordered_map<uint64_t, Held> kept_;
  uint64_t kept_bytes_ = 0;
  std::vector<ByteBuffer> spare_;  // room for members read whole, each of kArchiveAheadBytes at most
  std::vector<uint64_t> in_place_;  // the members kept with their bytes left in place
  archive* reading_ = nullptr;   // the archive as read for members' data
  ArchiveFileReader* reader_ = nullptr;  // how it reads the file, unless the archive is in memory
  uint64_t reading_at_ = 0;      // the member whose header it read last
  bool reading_used_ = true;     // some of that member's data was taken, or there is none
  SourceFile reading_for_ = -1;  // the file whose data it is giving
  uint64_t restarts_ = 0;
  std::unordered_map<SourceFile, OpenMember> files_;
  SourceFile next_file_ = 0;
  // Last: its thread ends before the members whose bytes it reads are freed.
  CrcAhead crcs_;
};

}  // namespace tally

#endif  // TALLY_PLATFORM_ARCHIVE_ARCHIVE_SOURCE_H
