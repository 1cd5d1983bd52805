// The DOS view for runs one after another in one process (the walk of a tree): each run in a
// directory of its own, their console text through the one console path a single run uses.
#include "platform/host/dos_view.h"

#include "platform/host/host_names.h"

namespace tally {

void DosView::enter(int directory, const std::string& shown) {
  drop_found_open();
  for (auto& [handle, file] : files_) {
    if (file.writing) write_out(file);
    SourceError error;
    source_.close_file(file.file, error);
    notes_.closed(handle);
  }
  files_.clear();
  created_ = Created{};
  break_handler_ = nullptr;
  break_checking_ = false;
  run_failed_ = false;
  shown_directory_ = shown;
  indexes_[0] = std::make_unique<DirectoryIndex>(source_, directory);
}

void DosView::show(const std::string& text) {
  for (char c : text) console_put(c);
}

void DosView::show_raw(const std::string& text) {
  for (char c : text) {
    if (console_lost_) return;
    if (console_used_ == console_.size()) flush_console();
    if (console_lost_) return;
    console_[console_used_++] = c;
    last_console_char_ = c;
  }
}

std::string DosView::host_name_of(DriveNumber drive, const NameField& name) {
  const NameField field = upper_case(name);
  if (const DirectoryEntry* entry = lookup(drive, field, false)) return entry->host_name;
  return field_to_host_name(field);
}

void DosView::hold(const std::string& prefix, size_t limit) {
  holding_ = true;
  hold_limit_ = limit;
  held_.clear();
  for (char c : prefix) {
    if (c != '\r' || !lf_line_ends_) held_ += c;
  }
  held_prefix_ = held_.size();
}

void DosView::release(bool shown) {
  if (!holding_) return;
  holding_ = false;
  std::string text;
  text.swap(held_);
  if (shown) show(text);
}

void DosView::note(const std::string& text) {
  notes_.add(text);
  if (last_console_char_ == '\n' || console_lost_) {
    flush_console();
    notes_.write_pending();
  }
}


uint8_t DosView::finish_output(uint8_t status) {
  release(true);
  // The last line has no line end of its own; on a terminal, and with --lf, one is added so that
  // the shell's prompt, or the last line a reader gets, stands on a line of its own.
  if ((lf_line_ends_ || console_is_terminal_) && last_console_char_ != '\n') {
    if (!lf_line_ends_) console_put('\r');
    console_put('\n');
  }
  flush_console();
  notes_.ending();
  if (host_failed_ && status == 0) status = 1;
  return status;
}

}  // namespace tally
