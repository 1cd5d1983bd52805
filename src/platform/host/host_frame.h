// A run of the logic with host framing around it: a platform that hands every service to the DOS
// view and, on the way, leaves out what the options ask to leave out (the sign-on, the lines of
// files that matched), adds what they ask to add (the files a list does not name, those no list
// can name), writes JSON lines instead of the console text where asked, and keeps how the run
// ended for the walk of a tree. It learns what the run concluded from the run's notices alone.
#ifndef TALLY_PLATFORM_HOST_FRAME_H
#define TALLY_PLATFORM_HOST_FRAME_H

#include <stdint.h>

#include <string>
#include <unordered_set>

#include "platform/host/dos_view.h"
#include "platform/platform.h"
#include "run/run_state.h"

namespace tally {

// The sign-on text every run shows first.
std::string sign_on_text();

// How a run ended, as the framing platform keeps it at the end.
struct RunReport {
  Tally tally;
  uint32_t unlisted = 0;      // files the list does not name
  uint32_t unnamable = 0;     // files no list can name, shown with --unlisted
  uint8_t status = 0;         // the exit status
  bool list_opened = false;   // a check run found and opened a list
  bool broken = false;        // a break (Ctrl-C, SIGTERM, SIGHUP) reached the run
};

struct FrameOptions {
  bool quiet = false;          // drop the lines of files that matched their list
  bool unlisted = false;       // show the files the list does not name, and those no list can
  bool skip_sign_on = false;   // drop the sign-on text
  bool json = false;           // one JSON object a line instead of the console text
  bool json_total = false;     // with json: a total object after the directory's (a single run)
  std::string directory;       // how paths name the run's directory; empty: the start itself
};

// A JSON object of counts, as the directory and total lines give them.
std::string json_counts(const Tally& tally, uint64_t unlisted, uint64_t unnamable);

class FramedPlatform final : public Platform, private BreakHandler {
 public:
  FramedPlatform(DosView& view, const FrameOptions& options);
  // How the run ended, once it has.
  const RunReport& report() const { return report_; }

  CommandLine command_line() override { return view_.command_line(); }
  void display_char(char c) override;
  void display_string(const char* text) override;
  bool find_first(SearchRecord& record, SearchResult& found) override;
  bool find_next(SearchRecord& record, SearchResult& found) override;
  bool open_record_file(RecordFile& file) override;
  RecordRead read_record(RecordFile& file, uint8_t* dest) override {
    return view_.read_record(file, dest);
  }
  bool open_read(const char* path, Handle& handle) override { return view_.open_read(path, handle); }
  ReadResult read(Handle handle, uint8_t* buffer, size_t count) override {
    return view_.read(handle, buffer, count);
  }
  ReadView read_in_place(Handle handle, uint8_t* buffer, size_t count) override {
    return view_.read_in_place(handle, buffer, count);
  }
  bool known_crc(DriveNumber drive, const NameField& name, FileSize size, uint16_t& crc) override {
    return view_.known_crc(drive, name, size, crc);
  }
  bool create(const char* path, Handle& handle) override { return view_.create(path, handle); }
  WriteResult write(Handle handle, uint8_t byte) override { return view_.write(handle, byte); }
  bool close(Handle handle) override { return view_.close(handle); }
  bool delete_path(const char* path) override { return view_.delete_path(path); }
  ReplaceResult replace_file(const FileSpec& spec, const NameField& new_name) override {
    return view_.replace_file(spec, new_name);
  }
  void notice(const EntryNotice& entry) override;
  void set_break_handler(BreakHandler* handler) override;
  void set_break_checking(bool on) override { view_.set_break_checking(on); }
  [[noreturn]] void terminate(uint8_t status) override;

 private:
  void on_break() override;
  // Shows text on the host console. A break that comes meanwhile waits until all of it is out.
  void emit(const std::string& text);
  // Shows the line held back, ended or not.
  void settle();
  void note_found(const SearchResult& found);
  // The ending has begun: the files the list does not name, then the ending's own text is held
  // until the end, so that their count can join the summary.
  void begin_ending();
  void show_unlisted();
  // One file's JSON line: its path, 8.3 name and status, and what else is given.
  void json_file(const std::string& host_name, const NameField* name, const char* status,
                 const std::string& more);
  std::string path_of(const std::string& host_name) const;

  DosView& view_;
  FrameOptions options_;
  BreakHandler* handler_ = nullptr;
  bool holding_break_ = false;  // a break waits until `emit` has shown its text
  bool break_waiting_ = false;
  bool broken_ = false;
  std::string sign_on_;
  size_t sign_on_seen_ = 0;
  std::string line_;            // the line held back while matches are dropped
  bool streaming_line_ = false; // a line too long to be a match's goes out as it comes
  bool at_line_start_ = true;
  bool list_opened_ = false;
  std::string list_name_;       // the list's host name, once opened
  bool making_ = false;         // a list-making run
  bool writing_list_ = false;   // with F
  bool in_ending_ = false;
  bool holding_ending_ = false;
  bool summary_wanted_ = false; // the run shows its summary: a listed file was found
  std::string ending_;
  std::unordered_set<std::string> named_;  // the files the list's lines found
  uint32_t unlisted_ = 0;
  uint32_t unnamable_ = 0;
  Tally tally_;
  RunReport report_;
};

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_FRAME_H
