// The walk of a directory tree in one process. Each directory with work gets a run of the logic
// over the DOS view with that directory as its current one; the run's ending hands its status and
// tallies back to the walk. Every run's console text goes through the one console path a single
// run uses, so its care (--lf, the terminal, a failed write, a break) holds in a tree as well.
// Memory holds one directory's view and the names of the subdirectories still to visit along the
// current path.
#include "platform/host/host_walk.h"

#include <stdio.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/host/host_frame.h"
#include "platform/host/host_names.h"
#include "run/run.h"

namespace tally {
namespace {

constexpr int kStatusFailures = 1;
constexpr int kStatusAborted = 2;
// With -q a directory's text is held back until its status tells whether to show it, up to this
// much; past it, the directory is shown as it goes.
constexpr size_t kQuietHold = 64 * 1024;

constexpr NameField kListNames[] = {
    {{'T', 'A', 'L', 'Y', 'L', 'I', 'S', 'T', '?', '?', '?'}},
    {{'T', 'A', 'L', 'Y', 'F', 'I', 'L', 'E', '?', '?', '?'}},
    {{'-', 'C', 'A', 'T', 'A', 'L', 'O', 'G', '?', '?', '?'}},
};
constexpr NameField kUnfinishedList = {{'T', 'A', 'L', 'Y', 'L', 'I', 'S', 'T', '$', '$', '$'}};
constexpr NameField kFinalList = {{'T', 'A', 'L', 'Y', 'L', 'I', 'S', 'T', 'C', 'R', 'C'}};

bool same(const NameField& a, const NameField& b) {
  return std::equal(a.chars, a.chars + kNameFieldLength, b.chars);
}

// The length of the UTF-8 sequence at `at`, or 0 when the bytes there are not one.
size_t utf8_length(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms and surrogates are not UTF-8 either.
  if (lead == 0xE0 && byte(at + 1) < 0xA0) return 0;
  if (lead == 0xED && byte(at + 1) >= 0xA0) return 0;
  if (lead == 0xF0 && byte(at + 1) < 0x90) return 0;
  if (lead == 0xF4 && byte(at + 1) >= 0x90) return 0;
  return length;
}

class Walk {
 public:
  Walk(DosView& view, const HostOptions& options)
      : view_(view),
        source_(view.source()),
        options_(options),
        checking_(options.command_line.first.name.chars[0] == ' '),
        writing_(!checking_ && options.command_line.second.name.chars[0] == 'F'),
        pattern_(upper_case(options.command_line.first.name)) {}

  int run();

 private:
  // One level of the current path: its open directory and the subdirectories still to visit.
  struct Frame {
    int directory;
    bool owned;  // opened by the walk, closed when it is left
    std::string relative;
    std::vector<std::string> subdirectories;
    size_t next = 0;
  };

  void visit(int directory, bool owned, const std::string& relative);
  // Whether a single run in the current directory would have work: a list to check, or a file to
  // list. False with `failed` set when the directory could not be searched.
  bool has_work(bool& failed);
  bool listable(const NameField& name) const;
  void run_here(const std::string& relative);
  void unreadable(const std::string& relative, const std::string& reason);
  void show_total();
  void separate() {
    if (!first_block_) view_.show("\r\n\r\n");
    first_block_ = false;
  }

  DosView& view_;
  FileSource& source_;
  const HostOptions& options_;
  bool checking_;
  bool writing_;
  NameField pattern_;
  std::vector<Frame> path_;
  bool first_block_ = true;
  bool broken_ = false;       // a break ended the walk
  bool break_shown_ = false;  // and the run it reached showed "++ABORTED++"
  bool failures_ = false;
  uint32_t done_ = 0;
  uint32_t passed_over_ = 0;
  uint32_t unreadable_ = 0;
  Tally total_;
  uint64_t unlisted_ = 0;
};

bool Walk::listable(const NameField& name) const {
  if (checking_) return !same(name, kUnfinishedList);
  const char* ext = name.chars + kNameLength;
  if (name.chars[0] == '-' || (ext[0] == '$' && ext[1] == '$' && ext[2] == '$')) return false;
  // A run with F never lists the list it replaces.
  return !writing_ || !same(name, kFinalList);
}

bool Walk::has_work(bool& failed) {
  failed = false;
  const NameField* patterns = checking_ ? kListNames : &pattern_;
  const size_t count = checking_ ? sizeof kListNames / sizeof kListNames[0] : 1;
  for (size_t i = 0; i < count; ++i) {
    SearchRecord record{{0, patterns[i]}, 0};
    SearchResult found{};
    bool more = view_.find_first(record, found);
    for (; more; more = view_.find_next(record, found)) {
      if (listable(found.name)) return true;
    }
    if (record.failed) {
      failed = true;
      return false;
    }
  }
  return false;
}

void Walk::unreadable(const std::string& relative, const std::string& reason) {
  view_.note("tally: " + shown_path(relative) + ": cannot read the directory: " + reason + "\n");
  ++unreadable_;
}

void Walk::visit(int directory, bool owned, const std::string& relative) {
  view_.enter(directory, relative == "." ? "" : relative);
  DirectoryIndex& index = view_.current_index();
  bool failed = !index.refresh();
  if (!failed && has_work(failed)) {
    run_here(relative);
  } else if (!failed) {
    ++passed_over_;
  }
  // The run may have changed the directory: its subdirectories as they are now.
  if (failed || !index.refresh()) {
    unreadable(relative, index.failure().reason);
    if (owned) source_.close_directory(directory);
    return;
  }
  std::vector<std::string> subdirectories = index.subdirectories();
  std::sort(subdirectories.begin(), subdirectories.end());
  path_.push_back(Frame{directory, owned, relative, std::move(subdirectories), 0});
}

void Walk::run_here(const std::string& relative) {
  ++done_;
  const std::string separator = first_block_ ? "" : "\r\n\r\n";
  const std::string header = "==> " + shown_path(relative) + "\r\n";
  if (options_.quiet) {
    view_.hold(separator + header, kQuietHold);
  } else {
    view_.show(separator + header);
    // A reader learns at once which directory is under way, however long its first file takes.
    view_.flush();
    first_block_ = false;
  }
  FrameOptions frame;
  frame.quiet = options_.quiet;
  frame.unlisted = options_.unlisted;
  frame.skip_sign_on = true;
  FramedPlatform framed(view_, frame);
  auto run = std::make_unique<Run>(framed);
  framed.attach(*run);
  uint8_t status = kStatusAborted;
  try {
    start_run(*run);
  } catch (const DosView::RunEnded& ended) {
    status = ended.status;
  }
  const RunReport& report = framed.report();
  if (options_.quiet) {
    // A clean directory shows nothing, not even its header.
    const bool shown = status != 0 || !view_.holding();
    view_.release(status != 0);
    if (shown) first_block_ = false;
  }
  if (status != 0) failures_ = true;
  total_.matched += report.tally.matched;
  total_.mismatched += report.tally.mismatched;
  total_.parse_failed += report.tally.parse_failed;
  total_.not_found += report.tally.not_found;
  unlisted_ += report.unlisted;
  if (report.broken) {
    broken_ = true;
    break_shown_ = true;
  }
}

void Walk::show_total() {
  if (broken_ && !break_shown_) {
    separate();
    view_.show("++ABORTED++");
  }
  separate();
  std::string text = "TOTAL: " + std::to_string(done_) + " directories";
  auto line = [&text](const char* label, uint64_t count) {
    text += "\r\n";
    text += label;
    text += std::to_string(count);
  };
  line("Quantity of file CRC that matched - ", total_.matched);
  line("Quantity of file CRC that did not match - ", total_.mismatched);
  line("Quantity of lines failed parse test - ", total_.parse_failed);
  if (options_.unlisted && checking_) line("Quantity of file(s) not in the list - ", unlisted_);
  line("Quantity of file(s) not found - ", total_.not_found);
  if (unreadable_ != 0) line("Directories that could not be read - ", unreadable_);
  line(checking_ ? "Directories passed over without a list - "
                 : "Directories passed over without a file to list - ",
       passed_over_);
  view_.show(text);
}

int Walk::run() {
  view_.hand_back_endings();
  view_.show(sign_on_text());
  const int start = view_.current_index().directory();
  if (start < 0) {
    unreadable(".", "not a directory that can be opened");
  } else {
    visit(start, false, ".");
  }
  while (!path_.empty()) {
    if (view_.system().take_break()) broken_ = true;
    if (broken_) break;
    Frame& frame = path_.back();
    if (frame.next == frame.subdirectories.size()) {
      if (frame.owned) source_.close_directory(frame.directory);
      path_.pop_back();
      continue;
    }
    // Depth first: a directory, then each of its subdirectories with everything below it.
    const std::string& name = frame.subdirectories[frame.next++];
    const std::string relative = frame.relative == "." ? name : frame.relative + "/" + name;
    SourceError error;
    const int directory = source_.open_subdirectory(frame.directory, name, error);
    if (directory < 0) {
      unreadable(relative, error.reason);
      continue;
    }
    visit(directory, true, relative);
  }
  for (Frame& frame : path_) {
    if (frame.owned) source_.close_directory(frame.directory);
  }
  path_.clear();
  if (view_.system().take_break()) broken_ = true;

  show_total();
  int status = 0;
  if (broken_ || done_ == 0) {
    status = kStatusAborted;
  } else if (failures_ || unreadable_ != 0) {
    status = kStatusFailures;
  }
  return view_.finish_output(static_cast<uint8_t>(status));
}

}  // namespace

std::string shown_path(const std::string& path) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  for (size_t at = 0; at < path.size();) {
    const unsigned char c = static_cast<unsigned char>(path[at]);
    if (c >= 0x80) {
      const size_t length = utf8_length(path, at);
      if (length != 0) {
        shown.append(path, at, length);
        at += length;
        continue;
      }
    }
    ++at;
    if (c == '\\') {
      shown += "\\\\";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c < 0x20 || c >= 0x7F) {
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 15];
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

[[noreturn]] void run_single(DosView& view, const HostOptions& options) {
  if (!options.quiet && !options.unlisted) {
    static Run run(view);
    start_run(run);
  }
  FrameOptions frame;
  frame.quiet = options.quiet;
  frame.unlisted = options.unlisted;
  static FramedPlatform framed(view, frame);
  static Run run(framed);
  framed.attach(run);
  start_run(run);
}

int run_tree(DosView& view, const HostOptions& options) {
  Walk walk(view, options);
  return walk.run();
}

}  // namespace tally
