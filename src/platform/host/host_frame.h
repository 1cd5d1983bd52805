// A run of the logic with host framing around it: a platform that hands every service to the host
// platform and, on the way, leaves out what the options ask to leave out (the sign-on, the lines of
// files that matched), adds what they ask to add (the files a list does not name), and tells a
// watching process how the run ended.
#ifndef TALLY_PLATFORM_HOST_FRAME_H
#define TALLY_PLATFORM_HOST_FRAME_H

#include <stdint.h>

#include <string>
#include <unordered_set>

#include "platform/platform.h"
#include "run/run_state.h"

namespace tally {

// The sign-on text every run shows first.
std::string sign_on_text();

// How a run ended, as the framing platform writes it to its report descriptor at the end.
struct RunReport {
  Tally tally;
  uint32_t unlisted = 0;      // files the list does not name
  uint8_t status = 0;         // the exit status
  bool list_opened = false;   // a check run found and opened a list
  bool broken = false;        // a break (Ctrl-C, SIGTERM, SIGHUP) reached the run
};

struct FrameOptions {
  bool quiet = false;          // drop the lines of files that matched their list
  bool unlisted = false;       // show the files the list does not name
  bool skip_sign_on = false;   // drop the sign-on text
  int report_fd = -1;          // where the RunReport goes at the end; -1: nowhere
  // Where the console text goes, besides the host platform's console; closed at the end of the
  // run, before the process ends. -1: the host platform's console alone.
  int console_fd = -1;
};

class FramedPlatform final : public Platform, private BreakHandler {
 public:
  FramedPlatform(Platform& inner, const FrameOptions& options);
  // The run whose state the framing reads. Before start_run.
  void attach(const Run& run) { run_ = &run; }

  CommandLine command_line() override { return inner_.command_line(); }
  void display_char(char c) override;
  void display_string(const char* text) override;
  bool find_first(SearchRecord& record, SearchResult& found) override;
  bool find_next(SearchRecord& record, SearchResult& found) override;
  bool open_record_file(RecordFile& file) override;
  RecordRead read_record(RecordFile& file, uint8_t* dest) override {
    return inner_.read_record(file, dest);
  }
  bool open_read(const char* path, Handle& handle) override { return inner_.open_read(path, handle); }
  ReadResult read(Handle handle, uint8_t* buffer, size_t count) override {
    return inner_.read(handle, buffer, count);
  }
  ReadView read_in_place(Handle handle, uint8_t* buffer, size_t count) override {
    return inner_.read_in_place(handle, buffer, count);
  }
  bool known_crc(DriveNumber drive, const NameField& name, FileSize size, uint16_t& crc) override {
    return inner_.known_crc(drive, name, size, crc);
  }
  bool create(const char* path, Handle& handle) override { return inner_.create(path, handle); }
  WriteResult write(Handle handle, uint8_t byte) override { return inner_.write(handle, byte); }
  bool close(Handle handle) override { return inner_.close(handle); }
  bool delete_path(const char* path) override { return inner_.delete_path(path); }
  bool delete_file(const FileSpec& spec) override { return inner_.delete_file(spec); }
  bool rename_file(const FileSpec& spec, const NameField& new_name) override {
    return inner_.rename_file(spec, new_name);
  }
  ReplaceResult replace_file(const FileSpec& spec, const NameField& new_name) override {
    return inner_.replace_file(spec, new_name);
  }
  void set_break_handler(BreakHandler* handler) override;
  void set_break_checking(bool on) override { inner_.set_break_checking(on); }
  [[noreturn]] void terminate(uint8_t status) override;

 private:
  void on_break() override;
  // Shows text on the host console. A break that comes meanwhile waits until all of it is out.
  void emit(const std::string& text);
  void copy_out(char c);
  void write_out();
  // Decides on the line held back: shown, or dropped when it was the line of a match. A line
  // not yet ended is shown only when `force` is set.
  void settle(bool force);
  void note_found(const SearchResult& found);
  // The ending has begun: the files the list does not name, then the ending's own text is held
  // until the end, so that their count can join the summary.
  void begin_ending();
  void show_unlisted();

  Platform& inner_;
  FrameOptions options_;
  const Run* run_ = nullptr;
  BreakHandler* handler_ = nullptr;
  bool holding_break_ = false;  // a break waits until `emit` has shown its text
  bool break_waiting_ = false;
  bool broken_ = false;
  std::string sign_on_;
  size_t sign_on_seen_ = 0;
  std::string line_;            // the line held back while matches are dropped
  uint32_t matched_before_line_ = 0;
  bool at_line_start_ = true;
  bool list_opened_ = false;
  bool in_ending_ = false;
  bool holding_ending_ = false;
  std::string ending_;
  std::unordered_set<std::string> named_;  // the files the list's lines found
  std::string out_;                        // console text not yet written to `console_fd`
  uint32_t unlisted_ = 0;
};

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_FRAME_H
