// The framing of a run on the host. It works on what passes through the platform services and on
// the run's notices of what it concluded: the logic runs exactly as it would without it.
#include "platform/host/host_frame.h"

#include <stdio.h>

#include "platform/host/host_names.h"
#include "platform/host/host_text.h"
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

std::string hex_crc(uint16_t crc) {
  char text[8];
  snprintf(text, sizeof text, "\"%04X\"", crc);
  return text;
}

}  // namespace

std::string sign_on_text() {
  return std::string("\r\n") + kTitleLine + "\r\nCTL-S pauses, CTL-C aborts\r\n\r\n";
}

std::string json_counts(const Tally& tally, uint64_t unlisted, uint64_t unnamable) {
  return "\"matched\":" + std::to_string(tally.matched) +
         ",\"mismatched\":" + std::to_string(tally.mismatched) +
         ",\"parse_failed\":" + std::to_string(tally.parse_failed) +
         ",\"not_found\":" + std::to_string(tally.not_found) +
         ",\"unlisted\":" + std::to_string(unlisted) + ",\"unseen\":" + std::to_string(unnamable);
}

FramedPlatform::FramedPlatform(DosView& view, const FrameOptions& options)
    : view_(view), options_(options) {
  if (options_.skip_sign_on || options_.json) sign_on_ = sign_on_text();
  const CommandLine command = view_.command_line();
  making_ = command.first.name.chars[0] != ' ';
  writing_list_ = making_ && command.second.name.chars[0] == 'F';
}

void FramedPlatform::set_break_handler(BreakHandler* handler) {
  handler_ = handler;
  view_.set_break_handler(handler == nullptr ? nullptr : this);
}

void FramedPlatform::on_break() {
  if (holding_break_) {
    break_waiting_ = true;
    return;
  }
  if (!in_ending_) broken_ = true;
  handler_->on_break();
}

void FramedPlatform::emit(const std::string& text) {
  if (text.empty() || options_.json) return;
  holding_break_ = true;
  for (char c : text) view_.display_char(c);
  holding_break_ = false;
  at_line_start_ = text.back() == '\n';
  if (break_waiting_) {
    break_waiting_ = false;
    on_break();
  }
}

void FramedPlatform::settle() {
  std::string line;
  line.swap(line_);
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
  if (options_.json) return;
  if (holding_ending_) {
    ending_ += c;
    return;
  }
  if (!options_.quiet) {
    emit(std::string(1, c));
    return;
  }
  if (streaming_line_) {
    emit(std::string(1, c));
    streaming_line_ = c != '\n';
    return;
  }
  // A line that ended and was no match's (its notice would have dropped it) goes out once the
  // next one starts.
  if (!line_.empty() && line_.back() == '\n') settle();
  line_ += c;
  if (line_.size() >= kLongestHeldLine && c != '\n') {
    settle();
    streaming_line_ = true;
  }
}

void FramedPlatform::display_string(const char* text) {
  sign_on_seen_ = sign_on_.size();
  if (options_.json) return;
  if (holding_ending_) {
    ending_ += text_until_dollar(text);
    return;
  }
  settle();
  std::string shown = text_until_dollar(text);
  holding_break_ = true;
  view_.display_string(text);
  holding_break_ = false;
  if (!shown.empty()) at_line_start_ = shown.back() == '\n';
  if (break_waiting_) {
    break_waiting_ = false;
    on_break();
  }
}

std::string FramedPlatform::path_of(const std::string& host_name) const {
  return options_.directory.empty() ? host_name : options_.directory + "/" + host_name;
}

void FramedPlatform::json_file(const std::string& host_name, const NameField* name,
                               const char* status, const std::string& more) {
  std::string line = "{\"type\":\"file\",\"path\":" + json_string(path_of(host_name));
  if (name != nullptr) line += ",\"name\":" + json_string(field_to_host_name(upper_case(*name)));
  line += ",\"status\":\"" + std::string(status) + "\"" + more + "}\n";
  view_.show_raw(line);
}

void FramedPlatform::notice(const EntryNotice& entry) {
  switch (entry.outcome) {
    case EntryOutcome::kEnding:
      if (!in_ending_) begin_ending();
      return;
    case EntryOutcome::kMatch:
      ++tally_.matched;
      summary_wanted_ = true;
      // The line just shown was a match's: dropped.
      if (options_.quiet && !streaming_line_) line_.clear();
      break;
    case EntryOutcome::kMismatch:
      ++tally_.mismatched;
      summary_wanted_ = true;
      break;
    case EntryOutcome::kUnreadable:
      summary_wanted_ = summary_wanted_ || !making_;
      break;
    case EntryOutcome::kMissing:
      ++tally_.not_found;
      break;
    case EntryOutcome::kParseFailed:
      ++tally_.parse_failed;
      break;
    default:
      break;
  }
  if (!options_.json || (options_.quiet && entry.outcome == EntryOutcome::kMatch)) return;
  const std::string list = list_opened_   ? ",\"list\":" + json_string(list_name_)
                           : writing_list_ ? std::string(",\"list\":\"TALYLIST.CRC\"")
                                           : std::string();
  const std::string crc = ",\"crc\":" + hex_crc(entry.crc);
  const std::string expected = ",\"expected\":" + hex_crc(entry.expected);
  const std::string host_name = view_.host_name_of(0, entry.name);
  switch (entry.outcome) {
    case EntryOutcome::kListed:
      json_file(host_name, &entry.name, "listed", crc + list);
      break;
    case EntryOutcome::kMatch:
      json_file(host_name, &entry.name, "match", crc + expected + list);
      break;
    case EntryOutcome::kMismatch:
      json_file(host_name, &entry.name, "mismatch", crc + expected + list);
      break;
    case EntryOutcome::kMissing:
      json_file(host_name, &entry.name, "missing", expected + list);
      break;
    case EntryOutcome::kUnreadable:
      json_file(host_name, &entry.name, "unreadable", (making_ ? "" : expected) + list);
      break;
    case EntryOutcome::kNotChecked:
      json_file(host_name, &entry.name, "not_checked", list);
      break;
    case EntryOutcome::kParseFailed:
      view_.show_raw("{\"type\":\"parse_failure\",\"path\":" +
                     json_string(options_.directory.empty() ? "." : options_.directory) + list +
                     ",\"line\":" + json_string(entry.line) + "}\n");
      break;
    default:
      break;
  }
}

void FramedPlatform::begin_ending() {
  in_ending_ = true;
  settle();
  if (!options_.unlisted || !list_opened_ || broken_) return;
  show_unlisted();
  holding_ending_ = unlisted_ + unnamable_ != 0;
}

void FramedPlatform::show_unlisted() {
  SearchRecord record{{0, kAllFiles}, 0};
  SearchResult found{};
  for (bool more = view_.find_first(record, found); more; more = view_.find_next(record, found)) {
    if (never_listed(found.name) || named_.count(std::string(found.name.chars, kNameFieldLength))) {
      continue;
    }
    ++unlisted_;
    if (options_.json) {
      json_file(view_.host_name_of(0, found.name), &found.name, "unlisted", "");
      continue;
    }
    std::string line = at_line_start_ ? "" : "\r\n";
    line.append(found.name.chars, kNameLength);
    line += '.';
    line.append(found.name.chars + kNameLength, kExtensionLength);
    line += " - not in the list\r\n";
    emit(line);
  }
  // Files that are there and that no list can name: by their own names, and why.
  DirectoryIndex& index = view_.current_index();
  struct Kind {
    const std::vector<std::string>& names;
    const char* why;
    const char* reason;
  };
  const Kind kinds[] = {
      {index.long_names(), " - not an 8.3 name, cannot be listed\r\n", "not an 8.3 name"},
      {index.case_variants(), " - the DOS name of another file, cannot be listed\r\n",
       "the DOS name of another file"},
  };
  for (const Kind& kind : kinds) {
    for (const std::string& name : kind.names) {
      ++unnamable_;
      if (options_.json) {
        json_file(name, nullptr, "unseen", ",\"reason\":" + json_string(kind.reason));
      } else {
        emit((at_line_start_ ? "" : "\r\n") + name + kind.why);
      }
    }
  }
}

bool FramedPlatform::find_first(SearchRecord& record, SearchResult& found) {
  bool ok = view_.find_first(record, found);
  if (ok) note_found(found);
  return ok;
}

bool FramedPlatform::find_next(SearchRecord& record, SearchResult& found) {
  bool ok = view_.find_next(record, found);
  if (ok) note_found(found);
  return ok;
}

void FramedPlatform::note_found(const SearchResult& found) {
  if (options_.unlisted && list_opened_ && found.drive == 0) {
    named_.insert(std::string(found.name.chars, kNameFieldLength));
  }
}

bool FramedPlatform::open_record_file(RecordFile& file) {
  bool ok = view_.open_record_file(file);
  if (ok) {
    list_opened_ = true;
    list_name_ = view_.host_name_of(file.spec.drive, file.spec.name);
  }
  return ok;
}

void FramedPlatform::terminate(uint8_t status) {
  if (holding_ending_) {
    holding_ending_ = false;
    std::string counts;
    if (unlisted_ != 0) {
      counts += "\r\nQuantity of file(s) not in the list - " + std::to_string(unlisted_);
    }
    if (unnamable_ != 0) {
      counts += "\r\nQuantity of file(s) no list can name - " + std::to_string(unnamable_);
    }
    // With files not found, their count stays the last line: the status is its last digit.
    size_t at = ending_.size();
    if (summary_wanted_ && tally_.not_found != 0) {
      at = ending_.rfind("\r\n");
      if (at == std::string::npos) at = ending_.size();
    }
    ending_.insert(at, counts);
    emit(ending_);
  } else {
    settle();
  }
  if (unlisted_ + unnamable_ != 0 && status == 0) status = kStatusFailures;
  report_.tally = tally_;
  report_.unlisted = unlisted_;
  report_.unnamable = unnamable_;
  report_.status = status;
  report_.list_opened = list_opened_;
  report_.broken = broken_;
  if (options_.json) {
    const std::string counts = json_counts(tally_, unlisted_, unnamable_);
    const std::string path = json_string(options_.directory.empty() ? "." : options_.directory);
    std::string line = "{\"type\":\"directory\",\"path\":" + path;
    if (list_opened_) line += ",\"list\":" + json_string(list_name_);
    line += "," + counts + ",\"status\":" + std::to_string(status) + "}\n";
    if (options_.json_total) {
      line += "{\"type\":\"total\",\"directories\":1," + counts +
              ",\"status\":" + std::to_string(status) + "}\n";
    }
    view_.show_raw(line);
  }
  view_.terminate(status);
  __builtin_unreachable();  // terminate never returns; the compiler cannot see that through a virtual call
}

}  // namespace tally
