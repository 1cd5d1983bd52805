// The platform interface: every operating-system service the logic uses, in the shape the DOS
// services have. The logic reaches the machine only through a Platform; the host build, the DOS
// build and the tests' simulated platform each implement it.
#ifndef TALLY_PLATFORM_PLATFORM_H
#define TALLY_PLATFORM_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

namespace tally {

// 0 is the current drive, 1 is A, 2 is B, and so on.
using DriveNumber = uint8_t;

// A file size as the platform reports it. The host reports 64-bit sizes.
using FileSize = uint64_t;

// An open file of the handle services.
using Handle = int;

constexpr int kNameLength = 8;
constexpr int kExtensionLength = 3;
constexpr int kNameFieldLength = kNameLength + kExtensionLength;

// The 11-character form of a file name: 8 name and 3 extension characters, each part left-aligned
// and filled with spaces, no dot, no terminator. In a pattern `?` matches any character.
struct NameField {
  char chars[kNameFieldLength];
};

// A drive and a name: a search pattern, a found file, or a command-line specification.
struct FileSpec {
  DriveNumber drive;
  NameField name;
};

// A directory search record. `spec` is the caller's; `position` and `failed` belong to the
// platform, which keeps in `position` where a find next on this record continues and sets `failed`
// when its last find could not read the directory: then "not found" is no answer at all.
struct SearchRecord {
  FileSpec spec;
  uint32_t position;
  bool failed = false;
};

// What a successful find returns: the drive searched, the file's name and its size.
struct SearchResult {
  DriveNumber drive;
  NameField name;
  FileSize size;
};

// A file read as 128-byte records. The caller fills `spec` with a found name before the open;
// `record` is the number of the next record a sequential read returns; `handle` belongs to the
// platform.
struct RecordFile {
  FileSpec spec;
  uint32_t record;
  Handle handle;
};

constexpr size_t kRecordSize = 128;

// Outcome of a sequential record read.
enum class RecordRead : uint8_t {
  kFull = 0,      // 128 bytes of data
  kNoData = 1,    // the file is at its end; nothing was read
  kWouldWrap = 2, // the transfer area would wrap its segment (DOS only)
  kPartial = 3,   // the file's last bytes, the rest of the 128 set to zero
  kFailed = 0xFF, // the read failed: the file has more bytes, or may have, that could not be read
};

// Outcome of putting a finished file in place under another name.
enum class ReplaceResult : uint8_t {
  kReplaced,  // done: the new name holds the file, the old name is gone
  kReadOnly,  // the file under the new name is read-only and was kept
  kNotAFile,  // the new name is taken by something that is not a file, which was kept
  kFailed,    // the system refused or failed; nothing changed where the system allows that
};

// Error codes of a failed write.
constexpr uint16_t kErrorDiskFull = 5;        // includes a short write
constexpr uint16_t kErrorTransferArea = 6;    // the handle or its buffer is unusable

// Result of a one-byte write: ok, or failed with `error`.
struct WriteResult {
  bool ok;
  uint16_t error;
};

// Result of a handle read: ok with `count` bytes (0 at the end of the file), or failed.
struct ReadResult {
  bool ok;
  size_t count;
};

// Result of an in-place read: as ReadResult, and `data` points at the bytes.
struct ReadView {
  bool ok;
  size_t count;
  const uint8_t* data;
};

// The two command-line specifications the platform parsed before start, in drive + name form:
// upper case, `*` filled out with `?`, a missing word is drive 0 and all spaces.
struct CommandLine {
  FileSpec first;
  FileSpec second;
};

// What a run concluded about one entry.
enum class EntryOutcome : uint8_t {
  kListed,       // a list-making run computed the file's CRC: `crc`
  kMatch,        // a check computed `crc`, and it is the `expected` one the list holds
  kMismatch,     // a check computed `crc`, and the list holds another, `expected`
  kMissing,      // the file the list names is not there
  kUnreadable,   // the file is there and could not be opened or read, or its directory read
  kNotChecked,   // the line names the list in use, which is never checked
  kParseFailed,  // the list line `line` is not an entry
  kEnding,       // not an entry: the run's ending begins, its closing text and summary follow
};

// What the logic tells the platform once an entry's text is shown: the run's own conclusion, for a
// host that reports it in another form (one object per file for scripts, say).
struct EntryNotice {
  EntryOutcome outcome;
  NameField name;        // the entry's name, as listed or found; unset for kParseFailed
  uint16_t crc;          // kListed, kMatch, kMismatch
  uint16_t expected;     // kMatch, kMismatch
  const char* line;      // kParseFailed: the line as read, ended by NUL
};

// Receives Ctrl-C and Ctrl-Break. `on_break` may stop the process and never return; if it returns,
// the break is ignored and the interrupted service goes on as if nothing had happened.
class BreakHandler {
 public:
  virtual void on_break() = 0;

 protected:
  ~BreakHandler() = default;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The two command-line specifications.
  virtual CommandLine command_line() = 0;

  // Shows one 7-bit character. No failure path. Ctrl-S pauses and Ctrl-C breaks here.
  virtual void display_char(char c) = 0;

  // Shows `text` up to its first '$', which is not shown. No failure path.
  virtual void display_string(const char* text) = 0;

  // Looks for the first ordinary file matching `record.spec` (a `?` matches any character).
  // Found: fills `found` and sets the record's position just after the match. Not found: false,
  // `found` untouched. `record.failed` says whether the directory could be read at all.
  virtual bool find_first(SearchRecord& record, SearchResult& found) = 0;

  // Continues the search of `record` after the entry the last find on it returned, with the
  // pattern `record.spec` holds now. Same results as find_first.
  virtual bool find_next(SearchRecord& record, SearchResult& found) = 0;

  // Opens `file.spec` (a found name) for record reads from record 0. False: nothing is open.
  virtual bool open_record_file(RecordFile& file) = 0;

  // Reads record `file.record` into `dest` (128 bytes) and moves on to the next record. kFailed
  // leaves the record number where it was.
  virtual RecordRead read_record(RecordFile& file, uint8_t* dest) = 0;

  // Opens the file named by `path` ("D:NAME    .EXT", filler spaces kept, drive letter @ for the
  // current drive) for reading. False: nothing is open.
  virtual bool open_read(const char* path, Handle& handle) = 0;

  // Reads up to `count` bytes into `buffer`. count 0 in the result means the end of the file.
  virtual ReadResult read(Handle handle, uint8_t* buffer, size_t count) = 0;

  // Reads up to `count` bytes as read does, but may leave them where the platform already holds
  // them instead of copying them into `buffer`: `data` in the result points at them, in `buffer`
  // or not, and stays valid until the next call on the handle. Fewer bytes than `count` do not
  // mean the end of the file; count 0 does.
  virtual ReadView read_in_place(Handle handle, uint8_t* buffer, size_t count) {
    ReadResult r = read(handle, buffer, count);
    return ReadView{r.ok, r.count, buffer};
  }

  // The CRC of the file `name` on `drive`, found by the last search with `size` bytes, if the
  // platform knows it already: the CRC of the bytes a read from the start to the end would give
  // now, completed with zero bytes to a whole record. False: not known, and nothing changed; the
  // caller reads the file.
  virtual bool known_crc(DriveNumber drive, const NameField& name, FileSize size, uint16_t& crc) {
    (void)drive;
    (void)name;
    (void)size;
    (void)crc;
    return false;
  }

  // Creates `path` in the current directory of the current drive with normal attributes; an
  // existing file of that name is emptied. False: nothing was created or changed, `handle` is
  // untouched. On success `handle` is stored before the service returns, so a break handler that
  // runs at the return sees it.
  virtual bool create(const char* path, Handle& handle) = 0;

  // Writes one byte.
  virtual WriteResult write(Handle handle, uint8_t byte) = 0;

  // Closes a handle. A false result still leaves the handle closed.
  virtual bool close(Handle handle) = 0;

  // Deletes the file named by `path`. False: nothing was deleted.
  virtual bool delete_path(const char* path) = 0;

  // Puts the file `spec` in place under `new_name` on the same drive, replacing a file of that
  // name, as one step where the platform can: the name holds either the old file or the new one
  // at every instant. A read-only file, and anything that is not a file, is never replaced.
  virtual ReplaceResult replace_file(const FileSpec& spec, const NameField& new_name) = 0;

  // Hears what the run concluded about an entry, once its text is shown. A platform that reports
  // nothing of it leaves this as it is.
  virtual void notice(const EntryNotice& entry) { (void)entry; }

  // Installs the handler that Ctrl-C and Ctrl-Break reach. Until one is installed a break waits.
  virtual void set_break_handler(BreakHandler* handler) = 0;

  // Switches checking for a break on at every service call, not only at console output.
  virtual void set_break_checking(bool on) = 0;

  // Ends the process with `status`, after all console output has gone out.
  [[noreturn]] virtual void terminate(uint8_t status) = 0;
};

}  // namespace tally

#endif  // TALLY_PLATFORM_PLATFORM_H
