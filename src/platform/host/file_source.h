// The narrow interface between the DOS view of the host and a place files come from: a host's
// file system (Linux, Windows), later a disk image or an archive. A source only reports what its
// system says; every decision about what DOS would see is taken once, above it.
#ifndef TALLY_PLATFORM_HOST_FILE_SOURCE_H
#define TALLY_PLATFORM_HOST_FILE_SOURCE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "platform/platform.h"

namespace tally {

class DirectoryIndex;

// Why a call of a source failed, as far as the DOS view needs to tell failures apart, and the
// system's own words for it.
enum class Failure : uint8_t {
  kNone,
  kGone,       // no such name, or a path through something that is not a directory
  kDenied,     // not permitted
  kTooLong,    // the name or path is over the system's limit
  kExists,     // the name is taken
  kDiskFull,   // no room left, or a file size limit
  kBadHandle,  // the file or its handle is unusable
  kOther,      // anything else: an I/O error, among others
};

struct SourceError {
  Failure kind = Failure::kNone;
  std::string reason;  // the system's words: "No such file or directory"
};

// What a listing says of an entry, before anyone looked at it more closely.
enum class ListedKind : uint8_t {
  kFile,     // a regular file
  kLink,     // a link, or an entry whose kind the listing does not say: a look tells
  kDirectory,  // a directory (not a link to one)
  kOther,    // a device, a FIFO, a socket: never a DOS file
  kHidden,   // hidden by its system's own attributes: never a DOS file, and not counted as unseen
};

// What a look at a name, or an open file, says.
struct FileFacts {
  bool regular = false;    // a regular file
  bool directory = false;  // a directory
  bool link = false;       // a link itself (a look that does not follow links)
  bool read_only = false;  // the owner may not write it (the DOS read-only attribute)
  FileSize size = 0;
  // Tells one file from another on the same source (device and file number, or the like).
  uint64_t volume = 0;
  uint64_t file = 0;
};

// An open file of a source: the source's own number for it; -1 is none.
using SourceFile = int64_t;

// How a file is opened for reading.
enum class ReadKind : uint8_t {
  kExamine,  // a find looks at it: its facts now, and perhaps a read from the start later
  kRecords,  // a list read at offsets, some kilobytes a call
};

// Receives the entries of a directory listing, one call each.
class ListingSink {
 public:
  virtual void entry(const char* name, ListedKind kind) = 0;

 protected:
  ~ListingSink() = default;
};

class FileSource {
 public:
  virtual ~FileSource() = default;

  // ---- directories ----

  // Opens the directory `path` for the whole run. The directory's number (0 or more), or -1 with
  // `error` set.
  virtual int open_directory(const std::string& path, SourceError& error) = 0;

  // Opens the directory `name` of the open directory `parent` without following a link: a link,
  // or anything else that is not a directory, is refused. Its number, or -1 with `error` set.
  virtual int open_subdirectory(int parent, const std::string& name, SourceError& error) = 0;

  // Closes a directory: its number may be given to the next directory opened.
  virtual void close_directory(int directory) = 0;

  // Lists the directory's entries into `sink`, in the source's order. False: the listing failed,
  // part way or at the start, and what was given says nothing.
  virtual bool list(int directory, ListingSink& sink, SourceError& error) = 0;

  // False when the directory surely has the same names as at its last listing; true when it may
  // have changed, or there is no way to tell.
  virtual bool changed(int directory) = 0;

  // What `name` of the directory is, following a link or not.
  virtual bool look(int directory, const std::string& name, bool follow, FileFacts& facts,
                    SourceError& error) = 0;

  // True when the source keeps its entries in an order of its own that a DOS search must give
  // (the order of a FAT directory on disk), instead of the order of their NameFields.
  virtual bool own_order() const { return false; }

  // A find has come to entry `at` of `index`, the first time since the directory was listed,
  // searching with `pattern`. A source that reads files ahead learns from it which come next.
  virtual void found(DirectoryIndex& index, size_t at, const NameField& pattern) {
    (void)index;
    (void)at;
    (void)pattern;
  }

  // A walk says where its next run will be once the one under way is done: in the directory
  // `name` of the open directory `parent`, searching with `pattern`. A source that reads files
  // ahead may open that directory now and start on its files once those of the run under way are
  // all under way; the walk's open_subdirectory of that very name then gives the directory it
  // opened (as it was at this call, never through a link).
  virtual void next_directory(int parent, const std::string& name, const NameField& pattern) {
    (void)parent;
    (void)name;
    (void)pattern;
  }

  // ---- reading ----

  // Opens `name` (following a link) for reading: `facts` says what it is; a file that is not
  // regular is opened all the same, for the caller to refuse. False: nothing is open.
  virtual bool open_file(int directory, const std::string& name, ReadKind kind, SourceFile& file,
                         FileFacts& facts, SourceError& error) = 0;

  // The file is to be read from the start to its end, `size` bytes as opened: a source may start
  // reading it ahead now.
  virtual void will_read(SourceFile file, FileSize size) {
    (void)file;
    (void)size;
  }

  // The CRC of the file's bytes, completed with zero bytes to a whole record, when the source
  // computed it already from the bytes it would hand out; only before the first read.
  virtual bool known_crc(SourceFile file, uint16_t& crc) {
    (void)file;
    (void)crc;
    return false;
  }

  // Reads the next bytes, up to `count`: how many (0 at the end of the file), or -1.
  virtual int64_t read(SourceFile file, uint8_t* into, size_t count, SourceError& error) = 0;

  // As read, but the bytes may be left where the source holds them: `data` points at them, in
  // `into` or not, until the next call on the file. Fewer than `count` does not mean the end.
  virtual int64_t view(SourceFile file, uint8_t* into, size_t count, const uint8_t*& data,
                       SourceError& error) {
    data = into;
    return read(file, into, count, error);
  }

  // Reads up to `count` bytes from offset `at`: how many (0 at the end of the file), or -1.
  virtual int64_t read_at(SourceFile file, FileSize at, uint8_t* into, size_t count,
                          SourceError& error) = 0;

  // Closes the file. False: the close failed (the file is closed all the same).
  virtual bool close_file(SourceFile file, SourceError& error) = 0;

  // ---- writing: a read-only source refuses each of these with kDenied ----

  // True when nothing can be written to this source.
  virtual bool read_only() const { return true; }

  // Makes `name` a new empty file; never follows a link and never touches anything that has the
  // name. With `truncate`, opens the existing regular file of that name instead and empties it,
  // again not through a link. `facts` says what was opened.
  virtual bool create(int directory, const std::string& name, bool truncate, SourceFile& file,
                      FileFacts& facts, SourceError& error);

  // Writes `count` bytes: how many were written (fewer only when the system took fewer), or -1.
  virtual int64_t write(SourceFile file, const uint8_t* bytes, size_t count, SourceError& error);

  // Puts what was written to the file on stable storage.
  virtual bool sync(SourceFile file, SourceError& error);

  // Renames `from` to `to` in the directory, never replacing anything named `to`.
  virtual bool rename_new(int directory, const std::string& from, const std::string& to,
                          SourceError& error);

  // Renames `from` to `to`, replacing the file `to` in the same step.
  virtual bool replace(int directory, const std::string& from, const std::string& to,
                       SourceError& error);

  // Deletes `name` itself (a link, not what it leads to).
  virtual bool remove(int directory, const std::string& name, SourceError& error);

  // Puts the directory's names on stable storage. A source with nothing to flush says true.
  virtual bool sync_directory(int directory, SourceError& error);

  // As sync_directory, but the flush may wait for sync_deferred, which flushes every directory
  // given here since in fewer steps. A source that cannot group flushes flushes now.
  virtual bool defer_sync(int directory, SourceError& error) {
    return sync_directory(directory, error);
  }
  virtual bool sync_deferred(SourceError& error) {
    (void)error;
    return true;
  }

  // True when sync_deferred also puts on stable storage every file written since (it flushes a
  // whole file system), so that the flush of a new file may wait for it as well.
  virtual bool groups_file_flushes() const { return false; }

  // Keeps the open directory `directory` open under a number of its own, until that number is
  // closed: for work in it after the one who opened it has closed it. -1 with `error` where the
  // source cannot.
  virtual int hold_directory(int directory, SourceError& error);
};

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_FILE_SOURCE_H
