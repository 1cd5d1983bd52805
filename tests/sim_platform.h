// A simulated platform for tests: in-memory drives, captured console bytes, and a plan of faults
// (a break at a given point, failing writes, creates, opens, reads, closes, deletes and renames).
// Its terminate throws SimTerminated, which run_sim catches to hand the status back to the test.
#ifndef TALLY_TESTS_SIM_PLATFORM_H
#define TALLY_TESTS_SIM_PLATFORM_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tally {

struct SimFile {
  std::string name;  // the DOS name, "NAME.EXT" or "NAME"
  std::string data;
  bool read_only = false;
};

struct SimTerminated {
  int status;
};

struct FaultPlan {
  // A break arrives at this break check: each service call N has two, 2N-1 on entry and 2N on
  // return. 0: no break.
  long break_at_check = 0;
  // The Nth write call fails with `write_error` (0: none); with `writes_keep_failing`, every write
  // from then on fails too.
  long fail_write_at = 0;
  bool writes_keep_failing = false;
  uint16_t write_error = kErrorDiskFull;
  // The Nth find call (first or next) cannot read the directory (0: none); with
  // `finds_keep_failing`, every find from then on fails too.
  long fail_find_at = 0;
  bool finds_keep_failing = false;
  // The Nth record read fails (0: none).
  long fail_record_at = 0;
  // Services that fail for these DOS names ("TALYLIST.$$$"). A replace fails when its file is in
  // fail_rename or the file it would replace is in fail_delete; reads include record reads.
  std::set<std::string> fail_create, fail_open, fail_read, fail_close, fail_delete, fail_rename;
};

class SimPlatform final : public Platform {
 public:
  // Drive 0 is the current drive. Files are in directory order as stored.
  std::map<int, std::vector<SimFile>> drives;
  std::string console;
  CommandLine command{};
  FaultPlan faults;
  long service_calls = 0;
  long write_calls = 0;
  long find_calls = 0;
  long record_calls = 0;
  long break_checks = 0;
  bool break_checking = false;
  // The break check on return of the last successful close of a file open for writing (the
  // temporary list), 0 if there was none. A break at a later check came after the list was closed.
  long write_closed_at_check = 0;
  // When not 0, read_in_place hands out at most this many bytes a call, where the file holds them,
  // and leaves the buffer it was given alone. 0: it reads into the buffer as read does.
  size_t in_place_piece = 0;

  // Adds or replaces a file on a drive.
  void put_file(int drive, const std::string& name, const std::string& data, bool read_only = false);
  // The file's bytes, or null when it does not exist.
  const SimFile* file(int drive, const std::string& name) const;
  // Names of the files on a drive, in directory order.
  std::vector<std::string> names(int drive) const;
  // Handles still open.
  size_t open_handles() const { return handles_.size(); }
  // Whether a file is still open for writing.
  bool writing() const;

  CommandLine command_line() override;
  void display_char(char c) override;
  void display_string(const char* text) override;
  bool find_first(SearchRecord& record, SearchResult& found) override;
  bool find_next(SearchRecord& record, SearchResult& found) override;
  bool open_record_file(RecordFile& file) override;
  RecordRead read_record(RecordFile& file, uint8_t* dest) override;
  bool open_read(const char* path, Handle& handle) override;
  ReadResult read(Handle handle, uint8_t* buffer, size_t count) override;
  ReadView read_in_place(Handle handle, uint8_t* buffer, size_t count) override;
  bool create(const char* path, Handle& handle) override;
  WriteResult write(Handle handle, uint8_t byte) override;
  bool close(Handle handle) override;
  bool delete_path(const char* path) override;
  ReplaceResult replace_file(const FileSpec& spec, const NameField& new_name) override;
  void set_break_handler(BreakHandler* handler) override;
  void set_break_checking(bool on) override;
  [[noreturn]] void terminate(uint8_t status) override;

 private:
  struct OpenFile {
    int drive;
    std::string name;
    size_t position;
    bool writable;
  };
  void check_break();
  void enter() { ++service_calls; check_break(); }
  SimFile* find(int drive, const std::string& name);
  // The next bytes of an open file, up to `count`, where the drive holds them (null when none);
  // the file's position moves past them. Not ok: no such handle, or reads of the file fail.
  ReadView take(Handle handle, size_t count);
  bool search(SearchRecord& record, size_t from, SearchResult& found);
  // Whether this find call is one the plan makes fail.
  bool find_fails();

  std::map<Handle, OpenFile> handles_;
  Handle next_handle_ = 5;
  BreakHandler* handler_ = nullptr;
  bool break_pending_ = false;
};

// The DOS name of a name field: "NAME.EXT", or "NAME" without an extension.
std::string dos_name(const NameField& name);
// The name field of a DOS name.
NameField name_field(const std::string& name);

// Runs the program on `sim` with the given command-line words (null for none) and returns its exit
// status.
int run_sim(SimPlatform& sim, const char* first = nullptr, const char* second = nullptr);

// The CRC of `bytes` by a plain one-pass reference (the bytes, then zero bytes up to a whole
// 128-byte record), and as shown: "HH LL".
uint16_t reference_crc(const std::string& bytes);
std::string shown_crc(const std::string& bytes);

// The console text after the sign-on lines (which end with the first blank line).
std::string after_sign_on(const std::string& console);

}  // namespace tally

#endif  // TALLY_TESTS_SIM_PLATFORM_H
