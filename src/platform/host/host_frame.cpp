// The framing of a run on the host. It works on what passes through the platform services and on
// the run's state, which it only reads: the logic runs exactly as it would without it.
#include "platform/host/host_frame.h"

#include "platform/host/host_names.h"
#include "run/run.h"
#include "search/search.h"

namespace tally {
namespace {

constexpr NameField kAllFiles = {{'?', '?', '?', '?', '?', '?', '?', '?', '?', '?', '?'}};
constexpr NameField kListNames[] = {
    {{'T', 'A', 'L', 'Y', 'L', 'I', 'S', 'T', '?', '?', '?'}},
    {{'T', 'A', 'L', 'Y', 'F', 'I', 'L', 'E', '?', '?', '?'}},
};
constexpr uint8_t kStatusFailures = 1;
// A line held back this long is no match's line (a name, a CRC and "*Match*"): it goes out.
constexpr size_t kLongestHeldLine = 1024;

// Files that are not expected in a list: the list files, and the names no list holds, which a
// list-making run passes over (the catalogue, named with a leading '-', among them).
bool never_listed(const NameField& name) {
  for (const NameField& list : kListNames) {
    if (name_matches(list, name)) return true;
  }
  return never_in_a_list(name);
}

std::string text_until_dollar(const char* text) {
  std::string s;
  for (; *text != '$'; ++text) s += *text;
  return s;
}

}  // namespace

std::string sign_on_text() {
  return std::string("\r\n") + kTitleLine + "\r\nCTL-S pauses, CTL-C aborts\r\n\r\n";
}

FramedPlatform::FramedPlatform(Platform& inner, const FrameOptions& options)
    : inner_(inner), options_(options) {
  if (options_.skip_sign_on) sign_on_ = sign_on_text();
}

void FramedPlatform::set_break_handler(BreakHandler* handler) {
  handler_ = handler;
  inner_.set_break_handler(handler == nullptr ? nullptr : this);
}

void FramedPlatform::on_break() {
  if (holding_break_) {
    break_waiting_ = true;
    return;
  }
  if (!run_->state.ending) broken_ = true;
  handler_->on_break();
}

void FramedPlatform::emit(const std::string& text) {
  if (text.empty()) return;
  holding_break_ = true;
  for (char c : text) inner_.display_char(c);
  holding_break_ = false;
  at_line_start_ = text.back() == '\n';
  if (break_waiting_) {
    break_waiting_ = false;
    on_break();
  }
}

void FramedPlatform::settle(bool force) {
  if (line_.empty()) return;
  bool ended = line_.back() == '\n';
  if (!ended && !force) return;
  std::string line;
  line.swap(line_);
  if (ended && run_->state.tally.matched != matched_before_line_) return;  // a match: dropped
  emit(line);
}

void FramedPlatform::display_char(char c) {
  if (sign_on_seen_ < sign_on_.size()) {
    if (c == sign_on_[sign_on_seen_]) {
      ++sign_on_seen_;
      return;
    }
    sign_on_seen_ = sign_on_.size();
  }
  if (holding_ending_) {
    ending_ += c;
    return;
  }
  if (!options_.quiet) {
    emit(std::string(1, c));
    return;
  }
  // The count of matches goes up only after a match's line has ended, before the next line
  // starts: whether a line was a match is known at the first character after it.
  if (streaming_line_) {
    emit(std::string(1, c));
    streaming_line_ = c != '\n';
    return;
  }
  settle(false);
  if (line_.empty()) matched_before_line_ = run_->state.tally.matched;
  line_ += c;
  if (line_.size() >= kLongestHeldLine && c != '\n') {
    std::string line;
    line.swap(line_);
    emit(line);
    streaming_line_ = true;
  }
}

void FramedPlatform::display_string(const char* text) {
  sign_on_seen_ = sign_on_.size();
  if (!in_ending_ && run_->state.ending) begin_ending();
  if (holding_ending_) {
    ending_ += text_until_dollar(text);
    return;
  }
  settle(true);
  std::string shown = text_until_dollar(text);
  holding_break_ = true;
  inner_.display_string(text);
  holding_break_ = false;
  if (!shown.empty()) at_line_start_ = shown.back() == '\n';
  if (break_waiting_) {
    break_waiting_ = false;
    on_break();
  }
}

void FramedPlatform::begin_ending() {
  in_ending_ = true;
  settle(true);
  if (!options_.unlisted || !list_opened_ || broken_) return;
  show_unlisted();
  holding_ending_ = unlisted_ != 0;
}

void FramedPlatform::show_unlisted() {
  SearchRecord record{{0, kAllFiles}, 0};
  SearchResult found{};
  for (bool more = inner_.find_first(record, found); more; more = inner_.find_next(record, found)) {
    if (never_listed(found.name) || named_.count(std::string(found.name.chars, kNameFieldLength))) {
      continue;
    }
    std::string line = at_line_start_ ? "" : "\r\n";
    line.append(found.name.chars, kNameLength);
    line += '.';
    line.append(found.name.chars + kNameLength, kExtensionLength);
    line += " - not in the list\r\n";
    emit(line);
    ++unlisted_;
  }
}

bool FramedPlatform::find_first(SearchRecord& record, SearchResult& found) {
  bool ok = inner_.find_first(record, found);
  if (ok) note_found(found);
  return ok;
}

bool FramedPlatform::find_next(SearchRecord& record, SearchResult& found) {
  bool ok = inner_.find_next(record, found);
  if (ok) note_found(found);
  return ok;
}

void FramedPlatform::note_found(const SearchResult& found) {
  if (options_.unlisted && list_opened_ && found.drive == 0) {
    named_.insert(std::string(found.name.chars, kNameFieldLength));
  }
}

bool FramedPlatform::open_record_file(RecordFile& file) {
  bool ok = inner_.open_record_file(file);
  if (ok) list_opened_ = true;
  return ok;
}

void FramedPlatform::terminate(uint8_t status) {
  if (holding_ending_) {
    holding_ending_ = false;
    std::string count = "\r\nQuantity of file(s) not in the list - " + std::to_string(unlisted_);
    // With files not found, their count stays the last line: the status is its last digit.
    const RunState& state = run_->state;
    size_t at = ending_.size();
    if (state.summary_wanted && state.tally.not_found != 0) {
      at = ending_.rfind("\r\n");
      if (at == std::string::npos) at = ending_.size();
    }
    ending_.insert(at, count);
    emit(ending_);
  } else {
    settle(true);
  }
  if (unlisted_ != 0 && status == 0) status = kStatusFailures;
  report_.tally = run_->state.tally;
  report_.unlisted = unlisted_;
  report_.status = status;
  report_.list_opened = list_opened_;
  report_.broken = broken_;
  inner_.terminate(status);
  __builtin_unreachable();  // terminate never returns; the compiler cannot see that through a virtual call
}

}  // namespace tally
