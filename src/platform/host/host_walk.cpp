// The walk of a directory tree in one process. Each directory with work gets a run of the logic
// over the DOS view with that directory as its current one; the run's ending hands its status and
// tallies back to the walk. Every run's console text goes through the one console path a single
// run uses, so its care (--lf, the terminal, a failed write, a break) holds in a tree as well.
// Memory holds one directory's view and the names of the subdirectories still to visit along the
// current path. With --archives, a disk image or archive of a directory is walked as a directory
// of its own right after that directory's run, before its subdirectories, through a view of its
// own over the container's read-only source; one container is open at a time.
#include "platform/host/host_walk.h"

#include <stdio.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "platform/container/container.h"
#include "platform/host/host_frame.h"
#include "platform/host/host_names.h"
#include "platform/host/host_text.h"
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
constexpr NameField kAllFiles = {{'?', '?', '?', '?', '?', '?', '?', '?', '?', '?', '?'}};
constexpr NameField kUnfinishedList = {{'T', 'A', 'L', 'Y', 'L', 'I', 'S', 'T', '$', '$', '$'}};
constexpr NameField kFinalList = {{'T', 'A', 'L', 'Y', 'L', 'I', 'S', 'T', 'C', 'R', 'C'}};

bool same(const NameField& a, const NameField& b) {
  return std::equal(a.chars, a.chars + kNameFieldLength, b.chars);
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
  // The walk of a container's tree, its top shown as `top`, for the walk `outer`, whose counts
  // take in what it finds.
  void run_inside(const std::string& top, Walk& outer);
  // One level of the current path: its open directory and the subdirectories still to visit.
  struct Frame {
    int directory;
    bool owned;  // opened by the walk, closed when it is left
    std::string relative;
    std::vector<std::string> subdirectories;
    size_t next = 0;
  };

  void visit(int directory, bool owned, const std::string& relative);
  // Puts the lists that wait in place (see DosView::place_lists); a directory whose new list
  // could not be and that had none before is no longer among those with a list.
  void place_lists(bool all);
  void hint_next_directory(int directory, const std::vector<std::string>& subdirectories);
  // The directories below those visited so far, depth first.
  void descend();
  // --archives: each file of the current directory that is a disk image or an archive, walked as
  // a directory `relative`/NAME; the other files are passed over.
  void walk_containers(const std::string& relative);
  void walk_container(const std::string& host_path, const std::string& shown);
  // Whether a single run in the current directory would have work: a list to check, or a file to
  // list. False with `failed` set when the directory could not be searched.
  bool has_work(bool& failed);
  bool listable(const NameField& name) const;
  // Whether the current directory holds a file a list of every file would name.
  bool holds_files();
  void run_here(const std::string& relative);
  // The record of the directories that have lists: read before a check walk, written after a
  // make walk with F.
  void read_record(int start);
  void write_record(int start);
  // A block of its own: `relative`'s header and one line.
  void show_directory_line(const std::string& shown, const char* line, const char* status);
  // A JSON line of its own, for a directory the walk has something to say of.
  void json_directory(const std::string& shown, const char* status, const std::string& more);
  void show_missing();
  void unreadable(const std::string& relative, const std::string& reason);
  void show_total();
  void separate() {
    if (!first_block_) view_.show("\r\n\r\n");
    first_block_ = false;
  }
  int status() const;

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
  bool has_record_ = false;
  std::vector<std::string> recorded_;      // as the record names them, in its order
  std::set<std::string> recorded_set_;
  std::set<std::string> visited_;          // every directory the walk came to, shown as in headers
  std::vector<std::string> not_read_;      // the directories that could not be read, so shown
  std::set<std::string> with_list_;        // the directories whose list was checked or made
  std::vector<std::string> made_;          // a make walk with F: where lists are in place, in order
  uint32_t missing_ = 0;
  uint32_t new_directories_ = 0;
  uint64_t unnamable_ = 0;      // files shown as no list can name them (--unlisted)
  uint64_t unseen_ = 0;         // files of the directories run that no list can name
};

// The record a make walk with F leaves in its start directory: the directories it made lists in,
// one path a line as the headers show it. Its name starts with '-', so no list-making run lists it
// and no check takes it for a list.
constexpr NameField kRecordName = {{'-', 'T', 'R', 'E', 'E', ' ', ' ', ' ', 'T', 'X', 'T'}};
constexpr char kRecordPath[] = "-TREE.TXT";
constexpr char kRecordTemporary[] = "-TREE.$$$";
constexpr NameField kRecordTemporaryName = {{'-', 'T', 'R', 'E', 'E', ' ', ' ', ' ', '$', '$', '$'}};
constexpr char kRecordHeading[] =
    "# tally: the directories that held lists when they were made, one path a line\n";
constexpr size_t kLongestRecord = 64 << 20;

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

bool Walk::holds_files() {
  SearchRecord record{{0, kAllFiles}, 0};
  SearchResult found{};
  for (bool more = view_.find_first(record, found); more; more = view_.find_next(record, found)) {
    const char* ext = found.name.chars + kNameLength;
    if (found.name.chars[0] == '-' || (ext[0] == '$' && ext[1] == '$' && ext[2] == '$')) continue;
    return true;
  }
  return false;
}

void Walk::read_record(int start) {
  view_.enter(start, "");
  DirectoryIndex& index = view_.current_index();
  const int64_t at = index.find(kRecordName);
  if (at < 0) return;
  const std::string host_name = index.entries()[static_cast<size_t>(at)].host_name;
  SourceFile file = -1;
  FileFacts facts;
  SourceError error;
  if (!source_.open_file(start, host_name, ReadKind::kRecords, file, facts, error)) {
    view_.note("tally: " + host_name + ": " + error.reason + "\n");
    failures_ = true;
    return;
  }
  std::string text;
  char buffer[65536];
  int64_t n;
  while (text.size() < kLongestRecord &&
         (n = source_.read(file, reinterpret_cast<uint8_t*>(buffer), sizeof buffer, error)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  source_.close_file(file, error);
  has_record_ = true;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    from = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (recorded_set_.insert(line).second) recorded_.push_back(line);
  }
}

void Walk::write_record(int start) {
  view_.enter(start, "");
  std::string text = kRecordHeading;
  for (const std::string& path : made_) text += path + "\n";
  // Built aside and put in place in one step, as a list is: never half-written, and the old
  // record stands until the new one is complete.
  Handle handle = -1;
  bool ok = view_.create(kRecordTemporary, handle);
  for (size_t i = 0; ok && i < text.size(); ++i) {
    ok = view_.write(handle, static_cast<uint8_t>(text[i])).ok;
  }
  if (handle >= 0 && !view_.close(handle)) ok = false;
  if (ok) {
    ok = view_.replace_file(FileSpec{0, kRecordTemporaryName}, kRecordName) ==
         ReplaceResult::kReplaced;
  }
  if (!ok) {
    if (handle >= 0) view_.delete_path(kRecordTemporary);
    view_.note(std::string("tally: ") + kRecordPath + ": the record of the tree was not written\n");
    failures_ = true;
  }
}

void Walk::json_directory(const std::string& shown, const char* status, const std::string& more) {
  view_.show_raw("{\"type\":\"directory\",\"path\":" + json_string(shown) + ",\"status\":\"" +
                 status + "\"" + more + "}\n");
}

void Walk::show_directory_line(const std::string& shown, const char* line, const char* status) {
  if (options_.json) return json_directory(shown, status, "");
  separate();
  view_.show("==> " + shown + "\r\n" + line);
}

void Walk::show_missing() {
  // What is in or below a directory that could not be read is not known to be gone: that directory
  // is reported already.
  const auto not_known = [this](const std::string& path) {
    for (const std::string& unread : not_read_) {
      if (path == unread || (unread == "." ? true : path.compare(0, unread.size() + 1, unread + "/") == 0)) {
        return true;
      }
    }
    return false;
  };
  for (const std::string& path : recorded_) {
    if (with_list_.count(path) != 0 || not_known(path)) continue;
    ++missing_;
    if (visited_.count(path) != 0) {
      show_directory_line(path, "List not found: this directory held one when the lists were made",
                          "no_list");
    } else {
      show_directory_line(path, "Directory not found: it held a list when the lists were made",
                          "gone");
    }
  }
}

void Walk::unreadable(const std::string& relative, const std::string& reason) {
  view_.note("tally: " + shown_path(relative) + ": cannot read the directory: " + reason + "\n");
  not_read_.push_back(shown_path(relative));
  ++unreadable_;
  if (options_.json) json_directory(relative, "unreadable", ",\"reason\":" + json_string(reason));
}

void Walk::visit(int directory, bool owned, const std::string& relative) {
  view_.enter(directory, relative == "." ? "" : relative);
  DirectoryIndex& index = view_.current_index();
  const std::string shown = shown_path(relative);
  visited_.insert(shown);
  bool failed = !index.refresh();
  bool list_waits = false;  // the run's new list waits to be put in place with others
  if (!failed && has_work(failed)) {
    hint_next_directory(directory, index.subdirectories());
    const size_t waiting = view_.lists_waiting();
    run_here(relative);
    list_waits = view_.lists_waiting() > waiting;
  } else if (!failed) {
    ++passed_over_;
    // A directory of files that no list covers, and that held none when the lists were made.
    if (checking_ && options_.unlisted && recorded_set_.count(shown) == 0 && holds_files()) {
      ++new_directories_;
      show_directory_line(shown, "New directory: its files are in no list", "new");
    }
  }
  if (!failed && options_.archives && options_.container.empty() && !broken_) {
    walk_containers(relative);
  }
  // The run may have changed the directory: its list and subdirectories as they are now, from one
  // reading of it.
  if (failed || !index.refresh()) {
    unreadable(relative, index.failure().reason);
    if (owned) source_.close_directory(directory);
    return;
  }
  if (writing_ && (list_waits || index.find(kFinalList) >= 0)) made_.push_back(shown);
  place_lists(false);
  std::vector<std::string> subdirectories = index.subdirectories();
  std::sort(subdirectories.begin(), subdirectories.end());
  path_.push_back(Frame{directory, owned, relative, std::move(subdirectories), 0});
}

// Tells the source where the walk goes after this directory, as its listing before the run
// says: its first subdirectory, or else the next one still to visit up the path. The source may
// read that directory's files ahead while this one's run ends.
void Walk::hint_next_directory(int directory, const std::vector<std::string>& subdirectories) {
  if (!subdirectories.empty()) {
    source_.next_directory(
        directory, *std::min_element(subdirectories.begin(), subdirectories.end()), pattern_);
    return;
  }
  for (auto frame = path_.rbegin(); frame != path_.rend(); ++frame) {
    if (frame->next < frame->subdirectories.size()) {
      source_.next_directory(frame->directory, frame->subdirectories[frame->next], pattern_);
      return;
    }
  }
}

void Walk::run_here(const std::string& relative) {
  ++done_;
  const std::string separator = first_block_ ? "" : "\r\n\r\n";
  const std::string header = "==> " + shown_path(relative) + "\r\n";
  if (options_.json) {
    // No header: every line names its path.
  } else if (options_.quiet) {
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
  frame.json = options_.json;
  frame.directory = relative == "." ? "" : relative;
  FramedPlatform framed(view_, frame);
  auto run = std::make_unique<Run>(framed);
  uint8_t status = kStatusAborted;
  try {
    start_run(*run);
  } catch (const DosView::RunEnded& ended) {
    status = ended.status;
  }
  const RunReport& report = framed.report();
  unseen_ += view_.current_index().unseen().total();
  unnamable_ += report.unnamable;
  if (options_.quiet && !options_.json) {
    // A clean directory shows nothing, not even its header.
    const bool shown = status != 0 || !view_.holding();
    view_.release(status != 0);
    if (shown) first_block_ = false;
  }
  if (status != 0) failures_ = true;
  if (report.list_opened) with_list_.insert(shown_path(relative));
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

int Walk::status() const {
  if (broken_ || done_ == 0) return kStatusAborted;
  if (failures_ || unreadable_ != 0 || missing_ != 0 || new_directories_ != 0) {
    return kStatusFailures;
  }
  return 0;
}

void Walk::show_total() {
  if (options_.json) {
    view_.show_raw("{\"type\":\"total\",\"directories\":" + std::to_string(done_) + "," +
                   json_counts(total_, unlisted_, unnamable_) +
                   ",\"unreadable\":" + std::to_string(unreadable_) +
                   ",\"passed_over\":" + std::to_string(passed_over_) +
                   ",\"gone_or_without_list\":" + std::to_string(missing_) +
                   ",\"new\":" + std::to_string(new_directories_) +
                   ",\"broken\":" + (broken_ ? "true" : "false") +
                   ",\"status\":" + std::to_string(status()) + "}\n");
    return;
  }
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
  if (unnamable_ != 0) line("Quantity of file(s) no list can name - ", unnamable_);
  line("Quantity of file(s) not found - ", total_.not_found);
  if (unseen_ != 0) line("Files no list can name (not 8.3 names, case variants, links to nothing) - ", unseen_);
  if (unreadable_ != 0) line("Directories that could not be read - ", unreadable_);
  if (missing_ != 0) line("Directories gone or without their list - ", missing_);
  if (new_directories_ != 0) line("Directories new since the lists were made - ", new_directories_);
  line(checking_ ? "Directories passed over without a list - "
                 : "Directories passed over without a file to list - ",
       passed_over_);
  view_.show(text);
}

void Walk::descend() {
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
}

void Walk::walk_containers(const std::string& relative) {
  DirectoryIndex& index = view_.current_index();
  // The DOS files and those with other names: a container's own name needs not be 8.3.
  std::vector<std::string> names;
  for (const DirectoryEntry& entry : index.entries()) names.push_back(entry.host_name);
  for (const std::string& name : index.long_names()) names.push_back(name);
  std::sort(names.begin(), names.end());
  const std::string host_directory =
      relative == "." ? options_.current_directory : options_.current_directory + "/" + relative;
  for (const std::string& name : names) {
    if (broken_ || view_.system().take_break()) {
      broken_ = true;
      return;
    }
    walk_container(host_directory + "/" + name, relative == "." ? name : relative + "/" + name);
  }
}

void Walk::walk_container(const std::string& host_path, const std::string& shown) {
  int top = -1;
  std::string reason;
  // The kind is told from the first bytes: a file that is neither is a plain file, as without
  // --archives.
  std::unique_ptr<FileSource> source = open_container_source(host_path, "/", top, reason);
  if (source == nullptr) return;
  source->close_directory(top);
  HostOptions inner = options_;
  inner.container = host_path;
  inner.current_directory = "/";
  for (std::string& directory : inner.drive_directories) directory.clear();
  view_.flush();
  DosView view(inner, *source, view_.system());
  Walk walk(view, inner);
  walk.first_block_ = first_block_;
  walk.recorded_set_ = recorded_set_;
  walk.run_inside(shown, *this);
}

void Walk::run_inside(const std::string& top, Walk& outer) {
  view_.hand_back_endings();
  const int start = view_.current_index().directory();
  if (start < 0) {
    not_read_.push_back(top);
    ++unreadable_;
  } else {
    visit(start, false, top);
  }
  descend();
  if (view_.hand_over()) outer.failures_ = true;
  outer.first_block_ = first_block_;
  outer.broken_ = outer.broken_ || broken_;
  outer.break_shown_ = outer.break_shown_ || break_shown_;
  outer.failures_ = outer.failures_ || failures_;
  outer.done_ += done_;
  outer.passed_over_ += passed_over_;
  outer.unreadable_ += unreadable_;
  outer.new_directories_ += new_directories_;
  outer.total_.matched += total_.matched;
  outer.total_.mismatched += total_.mismatched;
  outer.total_.parse_failed += total_.parse_failed;
  outer.total_.not_found += total_.not_found;
  outer.unlisted_ += unlisted_;
  outer.unnamable_ += unnamable_;
  outer.unseen_ += unseen_;
  outer.visited_.insert(visited_.begin(), visited_.end());
  outer.with_list_.insert(with_list_.begin(), with_list_.end());
  outer.not_read_.insert(outer.not_read_.end(), not_read_.begin(), not_read_.end());
}

void Walk::place_lists(bool all) {
  if (!writing_) return;
  if (!view_.place_lists(all)) failures_ = true;
  for (const std::string& directory : view_.take_lists_not_placed()) {
    const std::string shown = shown_path(directory.empty() ? "." : directory);
    made_.erase(std::remove(made_.begin(), made_.end(), shown), made_.end());
  }
}

int Walk::run() {
  view_.hand_back_endings();
  if (writing_) view_.group_list_flushes(true);
  if (!options_.json) view_.show(sign_on_text());
  const int start = view_.current_index().directory();
  if (start < 0) {
    // The view has said why on standard error.
    not_read_.push_back(".");
    ++unreadable_;
  } else {
    if (checking_) read_record(start);
    visit(start, false, ".");
  }
  descend();
  if (view_.system().take_break()) broken_ = true;
  if (!broken_ && has_record_) show_missing();
  // Every list in place before the record names its directory.
  place_lists(true);
  if (writing_) view_.group_list_flushes(false);
  if (!broken_ && writing_ && start >= 0 && !made_.empty()) {
    // A directory that could not be read may hold a list all the same: a record without it would
    // say it has none. The old record stays.
    if (unreadable_ == 0) {
      write_record(start);
    } else {
      view_.note(std::string("tally: ") + kRecordPath +
                 ": kept as it was, since some directories could not be read\n");
    }
  }

  show_total();
  return view_.finish_output(static_cast<uint8_t>(status()));
}

}  // namespace

[[noreturn]] void run_single(DosView& view, const HostOptions& options) {
  if (!options.quiet && !options.unlisted && !options.json) {
    static Run run(view);
    start_run(run);
  }
  FrameOptions frame;
  frame.quiet = options.quiet;
  frame.unlisted = options.unlisted;
  frame.json = options.json;
  frame.json_total = options.json;
  static FramedPlatform framed(view, frame);
  static Run run(framed);
  start_run(run);
}

int run_tree(DosView& view, const HostOptions& options) {
  Walk walk(view, options);
  return walk.run();
}

}  // namespace tally
