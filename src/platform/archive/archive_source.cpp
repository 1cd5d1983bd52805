// Archives through libarchive, which reads an archive only as a stream from its start. A
// directory is listed by one pass over the headers alone. Members' data comes from one reading
// that moves forward through the archive: a member asked for further on is reached by passing
// the ones between, and those a run may still ask for are kept on the way while they fit in a
// fixed budget; a member asked for behind the reading, and not kept, starts it again from the top.
#include "platform/archive/archive_source.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/host/host_names.h"

namespace tally {
namespace {

// libarchive is loaded when an archive is first opened, not when the program starts: a run that
// reads no archive neither pays for loading it and the libraries it needs nor depends on them.
#define TALLY_ARCHIVE_FUNCTIONS(X)                                                              \
  X(archive_read_new) X(archive_read_free) X(archive_read_support_filter_gzip)                  \
  X(archive_read_support_filter_bzip2) X(archive_read_support_filter_xz)                        \
  X(archive_read_support_filter_lzma) X(archive_read_support_filter_lzip)                       \
  X(archive_read_support_filter_zstd) X(archive_read_support_filter_lz4)                        \
  X(archive_read_support_filter_compress) X(archive_read_support_format_zip)                    \
  X(archive_read_support_format_lha) X(archive_read_support_format_iso9660)                     \
  X(archive_read_support_format_7zip) X(archive_read_support_format_cab)                        \
  X(archive_read_support_format_rar) X(archive_read_support_format_rar5)                        \
  X(archive_read_support_format_tar) X(archive_read_open_memory) X(archive_read_open1)          \
  X(archive_read_set_callback_data) X(archive_read_set_read_callback)                           \
  X(archive_read_set_seek_callback) X(archive_read_set_skip_callback)                           \
  X(archive_read_set_close_callback) X(archive_set_error)                                       \
  X(archive_read_next_header) X(archive_read_data) X(archive_read_data_block) X(archive_error_string) X(archive_format)     \
  X(archive_entry_pathname) X(archive_entry_pathname_utf8) X(archive_entry_filetype)            \
  X(archive_entry_hardlink) X(archive_entry_size_is_set) X(archive_entry_size)

struct Library {
#define TALLY_POINTER(name) decltype(&::name) name = nullptr;
  TALLY_ARCHIVE_FUNCTIONS(TALLY_POINTER)
#undef TALLY_POINTER
};

Library g_library;

// Loads the library once. False with `reason` when it cannot be loaded.
bool load_library(std::string& reason) {
  static bool tried = false;
  static bool loaded = false;
  static std::string why;
  if (!tried) {
    tried = true;
    // The library turns each member's time into local time as it reads its header, and while TZ
    // is not set the C library looks at /etc/localtime again at each such call: thousands of
    // members cost thousands of system calls. TZ naming that same file makes it read once. The
    // program itself shows no times, and no other thread of it reads the environment.
    if (getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 0);
    void* handle = dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) handle = dlopen("libarchive.so", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* text = dlerror();
      why = std::string("libarchive cannot be loaded: ") + (text != nullptr ? text : "not found");
    } else {
      loaded = true;
#define TALLY_LOAD(name)                                                               \
  g_library.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));          \
  if (g_library.name == nullptr) {                                                     \
    loaded = false;                                                                    \
    why = "libarchive cannot be loaded: it has no " #name;                             \
  }
      TALLY_ARCHIVE_FUNCTIONS(TALLY_LOAD)
#undef TALLY_LOAD
    }
  }
  if (!loaded) reason = why;
  return loaded;
}

const Library& api() { return g_library; }

constexpr size_t kBlockBytes = 65536;
constexpr int kMostRetries = 16;

std::string words_of(archive* a, const char* otherwise) {
  const char* text = api().archive_error_string(a);
  return text != nullptr && *text != '\0' ? text : otherwise;
}

// The components of a member's path. False for a path that names nothing inside the archive:
// empty, or one that climbs out with "..". A leading '/' is taken as the archive's top; '\' is a
// separator too, as DOS archivers wrote it.
bool split_path(const std::string& path, std::vector<std::string>& parts) {
  parts.clear();
  size_t start = 0;
  while (start <= path.size()) {
    size_t stop = path.find_first_of("/\\", start);
    if (stop == std::string::npos) stop = path.size();
    std::string part = path.substr(start, stop - start);
    start = stop + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    parts.push_back(std::move(part));
  }
  return true;
}

bool starts_with(const std::vector<std::string>& parts, const std::vector<std::string>& head) {
  if (parts.size() < head.size()) return false;
  for (size_t i = 0; i < head.size(); ++i) {
    if (parts[i] != head[i]) return false;
  }
  return true;
}

SourceError failure(const std::string& reason) { return SourceError{Failure::kOther, reason}; }

// Adds `zeros` zero bytes, then `count` bytes from `data`, at the end of `bytes`: copied whole,
// where an insert through the allocator would go a byte at a time.
void append(ByteBuffer& bytes, const uint8_t* data, size_t count, size_t zeros) {
  const size_t at = bytes.size();
  bytes.resize(at + zeros + count);
  if (zeros > 0) memset(bytes.data() + at, 0, zeros);
  if (count > 0) memcpy(bytes.data() + at + zeros, data, count);
}

}  // namespace

// The archive's file as the library reads it. Reads start small after a jump and grow while the
// reading goes straight on: a format that finds each header by a seek (ZIP, 7z), or skips each
// member's data to the next header (tar), reads little more than the header each time, where a
// block of a data read's size at each would copy the whole archive once more. A seek into the
// bytes of the last read is served from them.
//
// The library hands out a member's stored data where it lies in the block read. A block that a
// member held in place still refers to is not read into again: the next read takes another.
struct ArchiveFileReader {
  static constexpr size_t kLeastRead = 4096;
  int fd = -1;
  int64_t at = 0;      // where the next read starts
  int64_t start = 0;   // the place in the file of the bytes of the last read
  size_t length = 0;   // how many there are
  size_t next = kLeastRead;  // the size of the next read from the file
  std::vector<std::shared_ptr<uint8_t>> blocks;  // every block read into
  size_t current = 0;  // the one of the last read

  ArchiveFileReader() { blocks.push_back(new_block()); }
  static std::shared_ptr<uint8_t> new_block() {
    return std::shared_ptr<uint8_t>(new uint8_t[kBlockBytes], std::default_delete<uint8_t[]>());
  }
  // True when `count` bytes at `data` are bytes of the last read: `owner` then keeps them.
  bool holds(const uint8_t* data, size_t count, std::shared_ptr<const void>& owner) const {
    const uint8_t* block = blocks[current].get();
    if (data < block || count > length || data > block + (length - count)) return false;
    owner = blocks[current];
    return true;
  }
};

namespace {

using FileReader = ArchiveFileReader;

la_ssize_t read_file(archive* a, void* data, const void** bytes) {
  FileReader& reader = *static_cast<FileReader*>(data);
  if (reader.at >= reader.start && reader.at < reader.start + static_cast<int64_t>(reader.length)) {
    const size_t skipped = static_cast<size_t>(reader.at - reader.start);
    *bytes = reader.blocks[reader.current].get() + skipped;
    reader.at += static_cast<int64_t>(reader.length - skipped);
    return static_cast<la_ssize_t>(reader.length - skipped);
  }
  if (reader.blocks[reader.current].use_count() > 1) {
    // A member holds the last block in place: another one, free or new.
    size_t free = 0;
    while (free < reader.blocks.size() && reader.blocks[free].use_count() > 1) ++free;
    if (free == reader.blocks.size()) reader.blocks.push_back(FileReader::new_block());
    reader.current = free;
  }
  uint8_t* block = reader.blocks[reader.current].get();
  ssize_t n;
  do {
    n = pread(reader.fd, block, reader.next, static_cast<off_t>(reader.at));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    reader.length = 0;
    api().archive_set_error(a, errno, "Error reading the archive: %s", strerror(errno));
    return ARCHIVE_FATAL;
  }
  reader.start = reader.at;
  reader.length = static_cast<size_t>(n);
  reader.at += n;
  reader.next = std::min(reader.next * 2, kBlockBytes);
  *bytes = block;
  return n;
}

int64_t move_to(FileReader& reader, int64_t to) {
  // Anywhere but into the bytes of the last read or right after them, reads start small again.
  if (to < reader.start || to > reader.start + static_cast<int64_t>(reader.length)) {
    reader.next = FileReader::kLeastRead;
  }
  reader.at = to;
  return to;
}

la_int64_t seek_file(archive* a, void* data, la_int64_t offset, int whence) {
  FileReader& reader = *static_cast<FileReader*>(data);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = reader.at;
  if (whence == SEEK_END) {
    struct stat st;
    if (fstat(reader.fd, &st) != 0) {
      api().archive_set_error(a, errno, "Error reading the archive: %s", strerror(errno));
      return ARCHIVE_FATAL;
    }
    base = st.st_size;
  }
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
    api().archive_set_error(a, EINVAL, "Seek outside the archive");
    return ARCHIVE_FATAL;
  }
  return move_to(reader, base + offset);
}

la_int64_t skip_file(archive*, void* data, la_int64_t request) {
  FileReader& reader = *static_cast<FileReader*>(data);
  if (request <= 0 || reader.at > INT64_MAX - request) return 0;
  move_to(reader, reader.at + request);
  return request;
}

int close_reader(archive*, void* data) {
  FileReader* reader = static_cast<FileReader*>(data);
  ::close(reader->fd);
  delete reader;
  return ARCHIVE_OK;
}

}  // namespace

archive* ArchiveSource::start(std::string& reason, ArchiveFileReader** reader_out) const {
  if (reader_out != nullptr) *reader_out = nullptr;
  if (!load_library(reason)) return nullptr;
  archive* a = api().archive_read_new();
  if (a == nullptr) {
    reason = "out of memory";
    return nullptr;
  }
  // Only the decompressors built into the library: none that runs another program.
  api().archive_read_support_filter_gzip(a);
  api().archive_read_support_filter_bzip2(a);
  api().archive_read_support_filter_xz(a);
  api().archive_read_support_filter_lzma(a);
  api().archive_read_support_filter_lzip(a);
  api().archive_read_support_filter_zstd(a);
  api().archive_read_support_filter_lz4(a);
  api().archive_read_support_filter_compress(a);
  api().archive_read_support_format_zip(a);
  api().archive_read_support_format_lha(a);
  api().archive_read_support_format_iso9660(a);
  api().archive_read_support_format_7zip(a);
  api().archive_read_support_format_cab(a);
  api().archive_read_support_format_rar(a);
  api().archive_read_support_format_rar5(a);
  api().archive_read_support_format_tar(a);
  int opened;
  if (data_ != nullptr) {
    opened = api().archive_read_open_memory(a, data_, data_size_);
  } else {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      reason = strerror(errno);
      api().archive_read_free(a);
      return nullptr;
    }
    // From here the library owns the reader: it closes it when the reading is freed, whether it
    // opened or not.
    FileReader* reader = new FileReader;
    reader->fd = fd;
    api().archive_read_set_callback_data(a, reader);
    api().archive_read_set_read_callback(a, read_file);
    api().archive_read_set_seek_callback(a, seek_file);
    api().archive_read_set_skip_callback(a, skip_file);
    api().archive_read_set_close_callback(a, close_reader);
    opened = api().archive_read_open1(a);
    if (opened == ARCHIVE_OK && reader_out != nullptr) *reader_out = reader;
  }
  if (opened != ARCHIVE_OK) {
    if (reader_out != nullptr) *reader_out = nullptr;
    reason = words_of(a, "not an archive of a known kind");
    api().archive_read_free(a);
    return nullptr;
  }
  return a;
}

std::unique_ptr<ArchiveSource> ArchiveSource::open(const std::string& path, std::string& reason) {
  return taken(std::unique_ptr<ArchiveSource>(new ArchiveSource(path)), reason);
}

std::unique_ptr<ArchiveSource> ArchiveSource::open_memory(const uint8_t* data, size_t size,
                                                          std::string& reason) {
  std::unique_ptr<ArchiveSource> source(new ArchiveSource(std::string()));
  source->data_ = data;
  source->data_size_ = size;
  return taken(std::move(source), reason);
}

std::unique_ptr<ArchiveSource> ArchiveSource::taken(std::unique_ptr<ArchiveSource> source,
                                                    std::string& reason) {
  archive* a = source->start(reason);
  if (a == nullptr) return nullptr;
  archive_entry* entry = nullptr;
  int r = api().archive_read_next_header(a, &entry);
  for (int retries = 0; r == ARCHIVE_RETRY && retries < kMostRetries; ++retries) {
    r = api().archive_read_next_header(a, &entry);
  }
  // An archive with no members is still an archive of its kind.
  const bool taken = r == ARCHIVE_OK || r == ARCHIVE_WARN || (r == ARCHIVE_EOF && api().archive_format(a) != 0);
  if (!taken) reason = words_of(a, "not an archive of a known kind");
  api().archive_read_free(a);
  if (!taken) return nullptr;
  return source;
}

size_t ArchiveSource::file_blocks() const { return reader_ != nullptr ? reader_->blocks.size() : 0; }

ArchiveSource::~ArchiveSource() {
  if (reading_ != nullptr) api().archive_read_free(reading_);
}

bool ArchiveSource::scan(Directory& directory, SourceError& error) {
  std::string reason;
  archive* a = start(reason);
  if (a == nullptr) {
    error = failure(reason);
    return false;
  }
  std::vector<std::string> head;
  split_path(directory.path, head);
  bool exists = head.empty();
  std::vector<std::string> parts;
  uint64_t ordinal = 0;
  int retries = 0;
  auto add = [&](Member member) {
    auto it = directory.by_name.find(member.name);
    if (it != directory.by_name.end()) {
      // A name given twice: the later member is the one unpacking would leave.
      wanted_.erase(directory.members[it->second].ordinal);
      directory.members[it->second] = std::move(member);
      return &directory.members[it->second];
    }
    directory.by_name.emplace(member.name, directory.members.size());
    directory.members.push_back(std::move(member));
    return &directory.members.back();
  };
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = api().archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r == ARCHIVE_RETRY && ++retries < kMostRetries) continue;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      error = failure(words_of(a, "the archive's headers cannot be read"));
      api().archive_read_free(a);
      return false;
    }
    const uint64_t at = ordinal++;
    const char* name = api().archive_entry_pathname(entry);
    if (name == nullptr) name = api().archive_entry_pathname_utf8(entry);
    if (name == nullptr || !split_path(name, parts) || !starts_with(parts, head)) continue;
    const bool is_directory = api().archive_entry_filetype(entry) == AE_IFDIR;
    if (parts.size() == head.size()) {
      if (is_directory) exists = true;
      continue;
    }
    exists = true;
    Member member;
    member.name = parts[head.size()];
    member.ordinal = at;
    if (parts.size() > head.size() + 1 || is_directory) {
      // A directory, named by an entry of its own or only by the paths of its members.
      member.kind = ListedKind::kDirectory;
      if (directory.by_name.count(member.name) == 0) add(std::move(member));
      continue;
    }
    const bool regular = api().archive_entry_filetype(entry) == AE_IFREG &&
                         api().archive_entry_hardlink(entry) == nullptr;
    member.kind = regular ? ListedKind::kFile : ListedKind::kOther;
    if (regular && api().archive_entry_size_is_set(entry) != 0) {
      member.size = static_cast<uint64_t>(api().archive_entry_size(entry));
    } else if (regular) {
      // The header does not say the size: it is counted from the data, once.
      uint8_t block[kBlockBytes];
      la_ssize_t n = 0;
      while ((n = api().archive_read_data(a, block, sizeof block)) > 0) member.size += static_cast<uint64_t>(n);
      // The library takes no call after a failure but its end: the listing ends here.
      if (n < 0) {
        error = failure(words_of(a, "the archive's data cannot be read"));
        api().archive_read_free(a);
        return false;
      }
    }
    NameField field;
    const Member* added = add(std::move(member));
    if (regular && host_name_to_field(added->name.c_str(), field)) wanted_[at] = added->size;
  }
  api().archive_read_free(a);
  if (!exists) {
    directory.members.clear();
    directory.by_name.clear();
    error = SourceError{Failure::kGone, "no such directory in the archive"};
    return false;
  }
  return true;
}

int ArchiveSource::open_directory(const std::string& path, SourceError& error) {
  std::vector<std::string> parts;
  if (!split_path(path, parts)) {
    error = SourceError{Failure::kGone, "no such directory in the archive"};
    return -1;
  }
  std::string normal;
  for (const std::string& part : parts) normal += (normal.empty() ? "" : "/") + part;
  for (size_t i = 0; i < directories_.size(); ++i) {
    if (!directories_[i].closed && directories_[i].path == normal) return static_cast<int>(i);
  }
  Directory directory;
  directory.path = normal;
  if (!scan(directory, error)) return -1;
  directories_.push_back(std::move(directory));
  return static_cast<int>(directories_.size() - 1);
}

int ArchiveSource::open_subdirectory(int parent, const std::string& name, SourceError& error) {
  const std::string& path = directories_.at(static_cast<size_t>(parent)).path;
  return open_directory(path.empty() ? name : path + "/" + name, error);
}

void ArchiveSource::close_directory(int directory) {
  Directory& d = directories_.at(static_cast<size_t>(directory));
  for (const Member& member : d.members) wanted_.erase(member.ordinal);
  d.closed = true;
  std::vector<Member>().swap(d.members);
  d.by_name.clear();
}

bool ArchiveSource::list(int directory, ListingSink& sink, SourceError&) {
  for (const Member& member : directories_.at(static_cast<size_t>(directory)).members) {
    sink.entry(member.name.c_str(), member.kind);
  }
  return true;
}

const ArchiveSource::Member* ArchiveSource::member_named(int directory, const std::string& name,
                                                         SourceError& error) {
  const Directory& d = directories_.at(static_cast<size_t>(directory));
  auto it = d.by_name.find(name);
  if (it == d.by_name.end()) {
    error = SourceError{Failure::kGone, "No such file or directory"};
    return nullptr;
  }
  return &d.members[it->second];
}

bool ArchiveSource::look(int directory, const std::string& name, bool, FileFacts& facts,
                         SourceError& error) {
  const Member* member = member_named(directory, name, error);
  if (member == nullptr) return false;
  facts = FileFacts{};
  facts.regular = member->kind == ListedKind::kFile;
  facts.directory = member->kind == ListedKind::kDirectory;
  facts.read_only = true;
  facts.size = member->size;
  facts.file = member->ordinal;
  return true;
}

bool ArchiveSource::open_file(int directory, const std::string& name, ReadKind kind,
                              SourceFile& file, FileFacts& facts, SourceError& error) {
  if (!look(directory, name, true, facts, error)) return false;
  if (kind == ReadKind::kRecords && facts.size > kArchiveListBytes) {
    error = failure("too large to be read as a list from an archive");
    return false;
  }
  OpenMember open;
  open.ordinal = facts.file;
  open.size = facts.size;
  file = next_file_++;
  files_.emplace(file, std::move(open));
  return true;
}

bool ArchiveSource::next_header(std::string& reason) {
  if (reading_ == nullptr) {
    reason = "the archive cannot be read on from here";
    return false;
  }
  archive_entry* entry = nullptr;
  int r = api().archive_read_next_header(reading_, &entry);
  for (int retries = 0; r == ARCHIVE_RETRY && retries < kMostRetries; ++retries) {
    r = api().archive_read_next_header(reading_, &entry);
  }
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
    reason = r == ARCHIVE_EOF ? "the archive changed while it was read"
                              : words_of(reading_, "the archive's headers cannot be read");
    if (r == ARCHIVE_FATAL) spoil();
    return false;
  }
  ++reading_at_;
  reading_used_ = false;
  return true;
}

// A call that failed for good (ARCHIVE_FATAL) leaves the reading to be freed and nothing else: the
// library may not be called on it again (a read after a fatal error crashes it). The next use
// starts it anew.
void ArchiveSource::spoil() {
  if (reading_ == nullptr) return;
  api().archive_read_free(reading_);
  reading_ = nullptr;
  reader_ = nullptr;
  reading_for_ = -1;
}

bool ArchiveSource::restart(std::string& reason) {
  if (reading_ != nullptr) {
    api().archive_read_free(reading_);
    ++restarts_;
  }
  reading_for_ = -1;
  reading_ = start(reason, &reader_);
  if (reading_ == nullptr) return false;
  reading_at_ = UINT64_MAX;  // the first header read makes it 0
  if (next_header(reason)) return true;
  api().archive_read_free(reading_);
  reading_ = nullptr;
  reader_ = nullptr;
  return false;
}

uint64_t ArchiveSource::Held::size() const {
  if (pieces.empty()) return bytes.size();
  uint64_t total = 0;
  for (const Piece& piece : pieces) total += piece.count;
  return total;
}

std::vector<CrcSpan> ArchiveSource::Held::spans() const {
  std::vector<CrcSpan> spans;
  if (pieces.empty()) {
    spans.push_back(CrcSpan{bytes.data(), bytes.size()});
  } else {
    for (const Piece& piece : pieces) spans.push_back(CrcSpan{piece.data, piece.count});
  }
  return spans;
}

void ArchiveSource::make_room(uint64_t size, ByteBuffer& bytes) {
  if (bytes.capacity() == 0 && size <= kArchiveAheadBytes && !spare_.empty()) {
    bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  bytes.clear();
  // The size comes from the archive's header, which may lie: room beyond a small member's grows
  // with what really comes.
  bytes.reserve(static_cast<size_t>(std::min<uint64_t>(size, kArchiveAheadBytes)));
}

void ArchiveSource::settle(Held& held) {
  if (held.pieces.empty()) return;
  make_room(held.size(), held.bytes);
  for (const Piece& piece : held.pieces) append(held.bytes, piece.data, piece.count, 0);
  std::vector<Piece>().swap(held.pieces);
}

void ArchiveSource::settle_before(uint64_t ordinal) {
  for (size_t i = 0; i < in_place_.size();) {
    if (in_place_[i] >= ordinal) {
      ++i;
      continue;
    }
    auto kept = kept_.find(in_place_[i]);
    if (kept != kept_.end()) {
      crcs_.drop(in_place_[i]);
      settle(kept->second);
    }
    in_place_[i] = in_place_.back();
    in_place_.pop_back();
  }
}

void ArchiveSource::read_whole(uint64_t size, Held& held, bool in_place) {
  reading_used_ = true;
  bool copying = !in_place;
  if (copying) make_room(size, held.bytes);
  uint64_t have = 0;
  auto fail = [&](std::string reason) {
    held.failed = true;
    held.reason = std::move(reason);
  };
  for (;;) {
    const void* block = nullptr;
    size_t length = 0;
    la_int64_t offset = 0;
    const int r = api().archive_read_data_block(reading_, &block, &length, &offset);
    // At the end, the offset is the member's size: past the last block, a sparse member's last hole.
    const bool end = r == ARCHIVE_EOF;
    if (end) {
      length = 0;
      if (offset < 0 || static_cast<uint64_t>(offset) <= have) break;
    } else if (r != ARCHIVE_OK) {
      // A warning too: the library tells a stored CRC that does not hold by one, at the end.
      fail(words_of(reading_, "the member cannot be read"));
      if (r == ARCHIVE_FATAL) spoil();
      break;
    }
    if (offset < 0 || static_cast<uint64_t>(offset) < have) {
      fail("the member's data is out of order");
      break;
    }
    // A gap before the block is a hole of a sparse member: zero bytes.
    const uint64_t gap = static_cast<uint64_t>(offset) - have;
    if (gap > size - have || length > size - have - gap) {
      fail("the member holds more than its recorded size");
      break;
    }
    const uint8_t* data = static_cast<const uint8_t*>(block);
    std::shared_ptr<const void> owner;
    const bool in_reading =
        length == 0 || (reader_ != nullptr ? reader_->holds(data, length, owner)
                                           : data >= data_ && length <= data_size_ &&
                                                 data <= data_ + (data_size_ - length));
    if (!copying && (gap > 0 || !in_reading)) {
      // Bytes the library made itself (decompressed, or zeros): copied, with all before them.
      copying = true;
      make_room(size, held.bytes);
      for (const Piece& piece : held.pieces) append(held.bytes, piece.data, piece.count, 0);
      std::vector<Piece>().swap(held.pieces);
    }
    if (copying) {
      append(held.bytes, data, length, static_cast<size_t>(gap));
    } else if (length > 0) {
      held.pieces.push_back(Piece{std::move(owner), data, length});
    }
    have += gap + length;
    if (end) break;
  }
  if (!held.failed && have != size) fail("the member ends before its recorded size");
  if (held.failed) {
    recycle(std::move(held.bytes));
    std::vector<Piece>().swap(held.pieces);
  }
}

void ArchiveSource::recycle(ByteBuffer&& bytes) {
  if (bytes.capacity() > kArchiveAheadBytes + 1 || spare_.size() > kArchiveAheadMembers) {
    ByteBuffer().swap(bytes);
    return;
  }
  if (bytes.capacity() != 0) spare_.push_back(std::move(bytes));
  bytes = ByteBuffer();
}

bool ArchiveSource::reach(uint64_t ordinal, bool keep, std::string& reason) {
  if (reading_ == nullptr || reading_at_ > ordinal || (reading_at_ == ordinal && reading_used_)) {
    if (!restart(reason)) return false;
  }
  while (reading_at_ < ordinal) {
    auto wanted = wanted_.find(reading_at_);
    if (keep && !reading_used_ && wanted != wanted_.end() && kept_.count(reading_at_) == 0 &&
        wanted->second <= kArchiveKeepBytes - kept_bytes_) {
      Held held;
      read_whole(wanted->second, held, false);
      kept_bytes_ += held.bytes.size();
      kept_.emplace(reading_at_, std::move(held));
      // A fatal failure ended the reading: it starts again, and passes over what is kept.
      if (reading_ == nullptr) {
        if (!restart(reason)) return false;
        continue;
      }
    }
    if (!next_header(reason)) return false;
  }
  reading_for_ = -1;
  return true;
}

bool ArchiveSource::fetch(OpenMember& file, std::string& reason) {
  // Held whole only up to the size of a list, however the member was opened (a find's open taken
  // over for record reads among them).
  if (file.size > kArchiveListBytes) {
    file.held = Held{};
    file.held.failed = true;
    file.held.reason = "the member is too large to be read as a list";
    file.mode = Mode::kHeld;
    return true;
  }
  auto kept = kept_.find(file.ordinal);
  if (kept != kept_.end()) {
    crcs_.drop(file.ordinal);
    settle(kept->second);
    in_place_.erase(std::remove(in_place_.begin(), in_place_.end(), file.ordinal), in_place_.end());
    kept_bytes_ -= kept->second.bytes.size();
    file.held = std::move(kept->second);
    kept_.erase(kept);
  } else {
    // A list is read before the files it names: the members passed on the way to it are not
    // kept, since the check that follows asks for them from the start anyway.
    if (!reach(file.ordinal, false, reason)) return false;
    read_whole(file.size, file.held, false);
  }
  wanted_.erase(file.ordinal);
  file.mode = Mode::kHeld;
  return true;
}

void ArchiveSource::read_ahead(uint64_t after) {
  // Not while a file streams from the reading: moving it on would send that file back to the
  // start. Only the members right after `after` are read, while they are wanted and small: the
  // data of one not wanted is never passed over here, since a run may never go there.
  if (reading_ == nullptr || reading_for_ != -1 || reading_at_ < after) return;
  uint64_t bytes = 0;  // of the members read ahead after it and not taken yet
  for (uint64_t at = after + 1; at <= reading_at_; ++at) {
    auto kept = kept_.find(at);
    if (kept != kept_.end()) bytes += kept->second.size();
  }
  std::string reason;
  for (;;) {
    if ((reading_used_ ? reading_at_ + 1 : reading_at_) > after + kArchiveAheadMembers) return;
    if (reading_used_) {
      if (!next_header(reason)) return;
      continue;
    }
    auto wanted = wanted_.find(reading_at_);
    if (wanted == wanted_.end() || kept_.count(reading_at_) != 0) return;
    const uint64_t size = wanted->second;
    if (size > kArchiveAheadBytes - bytes || size > kArchiveKeepBytes - kept_bytes_) return;
    Held held;
    read_whole(size, held, true);
    bytes += held.size();
    kept_bytes_ += held.size();
    if (!held.pieces.empty()) in_place_.push_back(reading_at_);
    const Held& ahead = kept_.emplace(reading_at_, std::move(held)).first->second;
    if (!ahead.failed) crcs_.add(reading_at_, ahead.spans());
    // A fatal failure ended the reading: the next member asked for starts it again.
    if (reading_ == nullptr) return;
  }
}

bool ArchiveSource::known_crc(SourceFile id, uint16_t& crc) {
  auto it = files_.find(id);
  if (it == files_.end() || it->second.mode != Mode::kUnstarted) return false;
  const OpenMember& file = it->second;
  const uint64_t ordinal = file.ordinal;
  Held here;  // the member read now, when it was not kept
  Held* held = nullptr;
  auto kept = kept_.find(ordinal);
  if (kept != kept_.end()) {
    held = &kept->second;
    // Its thread starts on it while this one reads on.
    if (!held->failed) crcs_.add(ordinal, held->spans());
  } else {
    // A larger member is left to its reads, which stream it.
    if (file.size > kArchiveAheadBytes) return false;
    std::string reason;
    if (reach(ordinal, true, reason)) {
      read_whole(file.size, here, true);
    } else {
      here.failed = true;
      here.reason = reason;
    }
    held = &here;
  }
  if (held->failed) {
    // The read that follows gives the failure, with the library's words, from what is kept: the
    // member is not read again.
    if (held == &here) kept_.emplace(ordinal, std::move(here));
    return false;
  }
  // The members after it are read while the other thread computes their CRCs, or this one's.
  // Those read ahead before it and not asked for give up the blocks they hold. Another kept
  // member may be added meanwhile: `held` stays where it is.
  settle_before(ordinal);
  read_ahead(ordinal);
  crc = crcs_.take(ordinal, held->spans());
  if (held != &here) {
    kept_bytes_ -= held->size();
    in_place_.erase(std::remove(in_place_.begin(), in_place_.end(), ordinal), in_place_.end());
  }
  recycle(std::move(held->bytes));
  if (held != &here) kept_.erase(ordinal);
  wanted_.erase(ordinal);
  return true;
}

int64_t ArchiveSource::stream(OpenMember& file, uint8_t* into, size_t count, std::string& reason) {
  const uint64_t left = file.size - file.given;
  if (left == 0) return 0;
  if (count > left) count = static_cast<size_t>(left);
  if (reading_ == nullptr) {
    reason = "the archive cannot be read on from here";
    return -1;
  }
  const la_ssize_t n = api().archive_read_data(reading_, into, count);
  reading_used_ = true;
  if (n < 0) {
    reason = words_of(reading_, "the member cannot be read");
    if (n == ARCHIVE_FATAL) spoil();
    return -1;
  }
  if (n == 0) {
    reason = "the member ends before its recorded size";
    return -1;
  }
  file.given += static_cast<uint64_t>(n);
  if (file.given == file.size) {
    // The last bytes count only once the library has checked the member to its end (a stored
    // CRC among others).
    uint8_t probe[1];
    const la_ssize_t more = api().archive_read_data(reading_, probe, 1);
    if (more != 0) {
      reason = more > 0 ? "the member holds more than its recorded size"
                        : words_of(reading_, "the member cannot be read");
      if (more == ARCHIVE_FATAL) spoil();
      return -1;
    }
    wanted_.erase(file.ordinal);
  }
  return n;
}

ArchiveSource::OpenMember* ArchiveSource::member_of(SourceFile id, SourceError& error) {
  auto it = files_.find(id);
  if (it != files_.end()) return &it->second;
  error = SourceError{Failure::kBadHandle, "Bad file descriptor"};
  return nullptr;
}

int64_t ArchiveSource::read(SourceFile id, uint8_t* into, size_t count, SourceError& error) {
  OpenMember* member = member_of(id, error);
  if (member == nullptr) return -1;
  OpenMember& file = *member;
  std::string reason;
  if (file.mode == Mode::kUnstarted) {
    if (kept_.count(file.ordinal) != 0) {
      fetch(file, reason);
    } else {
      if (!reach(file.ordinal, true, reason)) {
        error = failure(reason);
        return -1;
      }
      reading_for_ = id;
      file.mode = Mode::kStream;
    }
  }
  if (file.mode == Mode::kHeld) {
    if (file.held.failed) {
      error = failure(file.held.reason);
      return -1;
    }
    const uint64_t left = file.held.bytes.size() - file.given;
    const size_t n = count < left ? count : static_cast<size_t>(left);
    if (n > 0) memcpy(into, file.held.bytes.data() + file.given, n);
    file.given += n;
    return static_cast<int64_t>(n);
  }
  if (reading_for_ != id) {
    // Another member took the reading meanwhile: this one is reached again and what it gave
    // already is passed over.
    if (!reach(file.ordinal, true, reason)) {
      error = failure(reason);
      return -1;
    }
    reading_for_ = id;
    uint8_t block[kBlockBytes];
    for (uint64_t passed = 0; passed < file.given;) {
      const uint64_t left = file.given - passed;
      const la_ssize_t n =
          api().archive_read_data(reading_, block, left < sizeof block ? static_cast<size_t>(left) : sizeof block);
      reading_used_ = true;
      if (n <= 0) {
        error = failure(n < 0 ? words_of(reading_, "the member cannot be read")
                              : "the member ends before its recorded size");
        if (n == ARCHIVE_FATAL) spoil();
        return -1;
      }
      passed += static_cast<uint64_t>(n);
    }
  }
  const int64_t n = stream(file, into, count, reason);
  if (n < 0) error = failure(reason);
  return n;
}

int64_t ArchiveSource::read_at(SourceFile id, FileSize at, uint8_t* into, size_t count,
                               SourceError& error) {
  OpenMember* member = member_of(id, error);
  if (member == nullptr) return -1;
  OpenMember& file = *member;
  std::string reason;
  if (file.mode != Mode::kHeld) {
    // Reads at offsets come from the member held whole; a list is small.
    if (reading_for_ == id) reading_for_ = -1;
    file.given = 0;
    file.held = Held{};
    if (!fetch(file, reason)) {
      error = failure(reason);
      return -1;
    }
  }
  if (file.held.failed) {
    error = failure(file.held.reason);
    return -1;
  }
  if (at >= file.held.bytes.size()) return 0;
  const uint64_t left = file.held.bytes.size() - at;
  const size_t n = count < left ? count : static_cast<size_t>(left);
  memcpy(into, file.held.bytes.data() + at, n);
  return static_cast<int64_t>(n);
}

bool ArchiveSource::close_file(SourceFile id, SourceError&) {
  if (reading_for_ == id) reading_for_ = -1;
  files_.erase(id);
  return true;
}

}  // namespace tally
