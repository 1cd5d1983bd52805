// The platform services on every host: drives are directories of a file source, the DOS files of
// a directory are the entries with valid 8.3 names, console output is buffered standard output.
// What DOS would see is decided here once; the source and the host system below only make their
// system's calls.
#ifndef TALLY_PLATFORM_HOST_DOS_VIEW_H
#define TALLY_PLATFORM_HOST_DOS_VIEW_H

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host/directory_index.h"
#include "platform/host/file_source.h"
#include "platform/host/host_args.h"
#include "platform/host/host_notes.h"
#include "platform/host/host_system.h"
#include "platform/platform.h"

namespace tally {

constexpr size_t kConsoleBufferSize = 8192;
constexpr size_t kWriteBufferSize = 65536;
constexpr size_t kRecordBlockSize = 8192;  // read ahead for record reads: 64 records

// A write failure that is neither a full disk nor an unusable handle: the DOS write fault.
constexpr uint16_t kErrorWriteFault = 29;

class DosView : public Platform {
 public:
  // Opens the drives' directories on `source`. A directory that cannot be opened is an empty
  // drive. `source` and `system` outlive the view.
  DosView(const HostOptions& options, FileSource& source, HostSystem& system);
  // Writes out pending console output and closes what is open.
  ~DosView() override;
  DosView(const DosView&) = delete;
  DosView& operator=(const DosView&) = delete;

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
  bool known_crc(DriveNumber drive, const NameField& name, FileSize size, uint16_t& crc) override;
  bool create(const char* path, Handle& handle) override;
  WriteResult write(Handle handle, uint8_t byte) override;
  bool close(Handle handle) override;
  bool delete_path(const char* path) override;
  ReplaceResult replace_file(const FileSpec& spec, const NameField& new_name) override;
  void set_break_handler(BreakHandler* handler) override;
  void set_break_checking(bool on) override;
  // Ends the run. A single run ends the process; once `hand_back_endings` was called, the run's
  // ending throws RunEnded to whoever started the run, after the run's console text and notes.
  [[noreturn]] void terminate(uint8_t status) override;

  // ---- runs one after another in one process: the walk of a tree ----

  // What terminate throws once runs hand their endings back.
  struct RunEnded {
    uint8_t status;
  };
  void hand_back_endings() { returning_ = true; }
  // From now on the lists of the runs are put in place in groups. A new list is closed without a
  // flush of its own and waits, complete, beside the old one; `place_lists` then puts every
  // waiting list on stable storage in one step, replaces the old lists with them, and flushes the
  // renames in one step again. A directory holds its old list or its complete new one at every
  // instant, and a flush of a thousand directories costs a few flushes, not a thousand. Where the
  // source cannot flush files in groups, each list is flushed and put in place as its run ends,
  // and only the flushes of the directories wait.
  void group_list_flushes(bool on) { group_flushes_ = on; }
  // Puts the waiting lists in place: with `all`, every one; otherwise only once enough of them
  // wait, or the first has waited long. False (after a note on standard error, and the status
  // at least 1) when one could not be put in place or a flush failed.
  bool place_lists(bool all);
  size_t lists_waiting() const { return waiting_.size(); }
  // The directories (as `enter` showed them) where place_lists could not put a new list in place
  // and no list was there before: they hold none. Cleared by the call.
  std::vector<std::string> take_lists_not_placed() { return std::move(not_placed_); }

  // Makes the directory `directory` of the source drive 0 for the run that follows; notes name its
  // files after `shown` (empty: as in a single run). Whatever the last run left open is closed and
  // its break handler forgotten. The caller keeps the directory open.
  void enter(int directory, const std::string& shown);
  DirectoryIndex& current_index() { return *indexes_[0]; }
  FileSource& source() { return source_; }
  HostSystem& system() { return system_; }

  // Shows `text` on the console, as the runs' own text goes there.
  void show(const std::string& text);
  // Writes `text` to standard output as it is: no DOS line ends, no terminal forms.
  void show_raw(const std::string& text);
  // The host name of the file `name` of `drive` as the last look at its directory found it, or the
  // name the program would give such a file.
  std::string host_name_of(DriveNumber drive, const NameField& name);
  // Writes out the console text shown so far.
  void flush() { flush_console(); }
  // From now on the console text is held back; once more than `limit` bytes are held, `prefix`
  // and what is held are shown and the text goes on as usual.
  void hold(const std::string& prefix, size_t limit);
  // Ends the holding: shows the prefix and what is held, or drops both.
  void release(bool shown);
  // True while text is held back.
  bool holding() const { return holding_; }
  // One note (whole lines) on standard error, written once the console stands at a line start.
  void note(const std::string& text);
  // Ends the output of the runs: a last line end where a terminal or --lf wants one, everything
  // written out. Returns `status`, raised to 1 where a host failure was reported.
  uint8_t finish_output(uint8_t status);
  // Ends the output of runs walked inside another view's walk (a disk image or archive met in
  // a tree): the console text and notes written out, no line end added. True when a host failure
  // was reported.
  bool hand_over() {
    flush_console();
    notes_.write_pending();
    return host_failed_;
  }

 private:
  class Service;  // the break check on entry to and return from every service
  struct OpenFile {
    SourceFile file = -1;
    DriveNumber drive = 0;
    bool writing = false;
    std::vector<uint8_t> buffer{};   // bytes written and not yet written out
    FileSize size_at_open = 0;       // a file opened for reading: its size when it was opened,
    FileSize offset = 0;             // how far it has been read,
    bool at_end = false;             // and whether a read has reached that size
    std::vector<uint8_t> records{};  // a record file: the block read ahead, from `records_at` on
    FileSize records_at = 0;
  };

  // The file this run created last, by the name it was created under, so that its delete and its
  // replace need no read of the directory, which may fail, and touch exactly that file.
  struct Created {
    bool valid = false;
    DriveNumber drive = 0;
    NameField name{};
    std::string host_name;
    uint64_t volume = 0;
    uint64_t file = 0;
  };

  // A file a find opened to learn its size, kept for the open that follows.
  struct FoundOpen {
    SourceFile file = -1;
    DriveNumber drive = 0;
    std::string host_name;
    FileSize size = 0;
  };

  DirectoryIndex* drive_index(DriveNumber drive);
  bool describe(DirectoryIndex& index, size_t at, DriveNumber drive, const NameField& pattern,
                SearchResult& found);
  void drop_found_open();
  // The DOS file `name` (upper case, no wildcards) on `drive`, or null. With `refresh`, the
  // directory is read again first if it has changed since it was read. `failed`, when given, is
  // set when the directory could not be read: then null says nothing about the name.
  const DirectoryEntry* lookup(DriveNumber drive, const NameField& name, bool refresh = true,
                               bool* failed = nullptr);
  // Opens a found file. With `stream`, it is to be read from start to end.
  bool open_for_reading(DriveNumber drive, const NameField& name, bool stream, Handle& handle);
  Handle add_file(OpenFile file);
  // The host name of the file this run created, if it is `name` on `drive` and still that file.
  const std::string* created_file(DriveNumber drive, const NameField& name);
  bool remove(DriveNumber drive, const NameField& name);
  uint16_t write_out(OpenFile& file);
  void console_put(char c);
  // How notes name a file: its host name, after its directory unless it is on drive 0.
  std::string note_name(DriveNumber drive, const std::string& host_name) const;
  // Writes the console buffer out. Nothing is dropped while the output can take it: an
  // interrupted or would-block write is tried again. A write that fails for good drops the console
  // output from then on; unless the reader went away, the run's status then tells.
  void flush_console();
  // A host failure that the console text cannot show: one line on standard error, and the run's
  // status becomes at least 1.
  void report_host_failure(const std::string& what, const std::string& reason);
  // A list waiting to be put in place.
  struct WaitingList {
    int directory = -1;  // held open for it
    std::string from;    // its host name as written
    std::string to;      // the host name it replaces or takes
    bool replacing = false;
    std::string shown_from;  // both as notes name them
    std::string shown_to;
    std::string directory_shown;  // the directory, as `enter` showed it
  };
  std::optional<ReplaceResult> wait_in_group(DriveNumber drive, int directory,
                                             const std::string& from, const std::string& to,
                                             bool replacing);
  bool put_in_place(const WaitingList& list);
  // A failure of the groups' work, between the runs: a note, and the status at least 1.
  void group_failure(const std::string& what, const std::string& reason);

  FileSource& source_;
  HostSystem& system_;
  CommandLine command_line_;
  std::vector<std::unique_ptr<DirectoryIndex>> indexes_;  // drive 0 first, then A to Z
  std::unordered_map<Handle, OpenFile> files_;
  Handle next_handle_ = 5;  // after the five handles DOS opens for a program
  bool console_is_terminal_;
  bool lf_line_ends_;              // --lf: CR is dropped from console output
  char last_console_char_ = '\n';  // the last character shown
  std::vector<std::string> directories_;  // of drive 0, then A to Z; empty: not mapped
  HostNotes notes_;
  std::array<char, kConsoleBufferSize> console_{};
  size_t console_used_ = 0;
  bool console_lost_ = false;  // a console write failed for good: output is dropped from then on
  bool host_failed_ = false;   // a host failure was reported on standard error
  Created created_;
  FoundOpen found_open_;
  BreakHandler* break_handler_ = nullptr;
  bool break_checking_ = false;
  bool returning_ = false;       // terminate throws RunEnded instead of ending the process
  bool group_flushes_ = false;   // lists and directories are flushed in groups at place_lists
  std::vector<WaitingList> waiting_;  // lists closed and not yet put in place, in order
  int64_t first_waiting_ = 0;    // when the first of them began to wait (monotonic milliseconds)
  std::vector<std::string> not_placed_;  // see take_lists_not_placed
  bool run_failed_ = false;      // a host failure was reported during the run under way
  std::string shown_directory_;  // how notes name drive 0; empty: not at all
  bool holding_ = false;
  size_t hold_limit_ = 0;
  std::string held_;             // the prefix, then the text held back
  size_t held_prefix_ = 0;
};

// Checks for a break when a service starts and when it returns. Outside the display services
// only once break checking is on, as under DOS.
class DosView::Service {
 public:
  Service(DosView& view, bool display) : view_(view), display_(display) { check(); }
  // A break handler may end the run here, and a run whose ending is handed back ends by an
  // exception; while one passes through, no break is taken.
  ~Service() noexcept(false) {
    if (std::uncaught_exceptions() == 0) check();
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

 private:
  void check() {
    if (!display_ && !view_.break_checking_) return;
    // Without a handler the break waits for one.
    if (view_.break_handler_ == nullptr || !view_.system_.take_break()) return;
    view_.break_handler_->on_break();
  }

  DosView& view_;
  bool display_;
};

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_DOS_VIEW_H
