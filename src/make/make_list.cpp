// The list-making run and the list file it writes: CR LF, then one line per file
// "--> FILE:  NAME    .EXT\t\tCRC = HH LL" each preceded by CR LF, then CR LF and 0x1A.
#include "make/make_list.h"

#include "checksum/crc.h"
#include "console/console.h"
#include "run/run.h"
#include "search/search.h"

namespace tally {
namespace {

constexpr char kTempListPath[] = "TALYLIST.$$$";
constexpr uint8_t kEndOfText = 0x1A;

constexpr FileSpec kTempList = {0, {{'T', 'A', 'L', 'Y', 'L', 'I', 'S', 'T', '$', '$', '$'}}};
constexpr FileSpec kFinalList = {0, {{'T', 'A', 'L', 'Y', 'L', 'I', 'S', 'T', 'C', 'R', 'C'}}};

// Files the run never lists: the names no list holds, its own temporary list among them, and,
// while it writes a list, the TALYLIST.CRC that list replaces. The old list's CRC would go into
// the new list, which can never hold its own CRC: every later check would report a mismatch.
bool passed_over(const RunState& state, DriveNumber drive, const NameField& name) {
  if (never_in_a_list(name)) return true;
  return state.echo_mode == 'F' && drive == 0 && same_name(name, kFinalList.name);
}

void put_entry_header(Run& run, const NameField& name) {
  char header[] = "\r\n--> FILE:  XXXXXXXX.XXX\t\tCRC = ";
  constexpr int kNameAt = 13;
  for (int i = 0; i < kNameLength; ++i) header[kNameAt + i] = name.chars[i];
  for (int i = 0; i < kExtensionLength; ++i) header[kNameAt + 9 + i] = name.chars[kNameLength + i];
  put_text(run, header);
}

// Closes the temporary list. Its open flag is cleared first, so a break during the close never
// writes to it again.
bool close_temp_list(Run& run) {
  RunState& state = run.state;
  state.list_open = false;
  state.list_closing = true;
  bool closed = run.platform.close(state.list_handle);
  state.list_closing = false;
  return closed;
}

// The normal end with F: the closing line and end-of-text byte, then the new list replaces the old
// one, but only when every byte of it was written and it closed cleanly.
void settle_list(Run& run) {
  RunState& state = run.state;
  put_crlf(run);
  echo_to_list(run, kEndOfText);
  if (!close_temp_list(run)) {
    put_direct(run, "\r\nCan't close CRC file$");
    put_direct(run, "\t\t\r\n$");
    finish_aborted(run);
  }
  if (state.list_damaged) {
    put_direct(run, "\r\nCRC file not written: TALYLIST.CRC left as it was$");
    finish_aborted(run);
  }
  // The list is complete: putting it in place is the start of the normal ending, which a break
  // no longer stops. The platform replaces the old list in one step where it can, so that a
  // TALYLIST.CRC is there at every instant.
  state.list_unsettled = false;
  state.ending = true;
  const char* why = nullptr;
  switch (run.platform.replace_file(kTempList, kFinalList.name)) {
    case ReplaceResult::kReplaced: return;
    case ReplaceResult::kReadOnly: why = "TALYLIST.CRC is read-only"; break;
    case ReplaceResult::kNotAFile: why = "TALYLIST.CRC is not a file"; break;
    case ReplaceResult::kFailed: why = "TALYLIST.CRC could not be replaced"; break;
  }
  // The run still ends with DONE: the list is made, only not where it belongs. The line goes
  // through the console writer, as "$" ends a direct message; the echo is off once the list closed.
  state.list_left_aside = true;
  put_text(run, "\r\nNew list left as TALYLIST.$$$: ");
  put_text(run, why);
}

}  // namespace

[[noreturn]] void make_list(Run& run, char mode_character) {
  RunState& state = run.state;
  Platform& platform = run.platform;
  state.echo_mode = mode_character;
  if (state.echo_mode == 'F') {
    // The handle goes straight into the run state: a break as the create returns finds it there
    // and removes the file, which would otherwise stay behind empty where a check run looks.
    state.list_creating = true;
    bool created = platform.create(kTempListPath, state.list_handle);
    state.list_creating = false;
    if (!created) {
      put_direct(run, "\r\nCan't make temporary file: TALYLIST$");
      finish_aborted(run);
    }
    state.list_unsettled = true;
    state.list_open = true;
  }

  // With F, a run that lists no file ends as one that matched nothing: its own temporary list,
  // which the search finds and passes over, is no match, and an empty list never replaces a list.
  // Without F, a run whose matches were all passed over ends normally.
  bool listed = state.echo_mode != 'F';
  for (;;) {
    state.summary_wanted = false;
    if (!find_match(run)) {
      if (state.search.current.failed) {
        // Not the end of the directory: the files not yet read would be missing from the list.
        put_direct(run, "\r\nCan't read directory$");
        finish_aborted(run);
      }
      if (!listed || state.first_search) {
        put_direct(run, " ++File not found++$");
        finish_aborted(run);
      }
      if (state.echo_mode == 'F') settle_list(run);
      finish_done(run);
    }
    const SearchResult& found = state.search.result;
    const SearchRecord& current = state.search.current;
    if (passed_over(state, current.spec.drive, found.name)) continue;
    listed = true;
    put_entry_header(run, found.name);
    if (!crc_file(run, current.spec.drive, current.spec.name, found.size)) {
      notice_entry(run, EntryOutcome::kUnreadable);
      finish_aborted(run);
    }
    notice_entry(run, EntryOutcome::kListed);
  }
}

void discard_temp_list(Run& run) {
  RunState& state = run.state;
  if (state.echo_mode != 'F') return;
  Platform& platform = run.platform;
  if (state.list_open) {
    echo_to_list(run, kEndOfText);
    if (!close_temp_list(run)) put_direct(run, "\r\nCan't close CRC file$");
  } else if (state.list_closing) {
    // A break came during the close: finish it; its result no longer matters.
    state.list_closing = false;
    platform.close(state.list_handle);
  } else if (state.list_creating && state.list_handle != -1) {
    // A break came as the create returned: the file exists and holds nothing of the run.
    state.list_creating = false;
    platform.close(state.list_handle);
    state.list_unsettled = true;
  }
  if (state.list_unsettled) {
    state.list_unsettled = false;
    platform.delete_path(kTempListPath);
  }
}

}  // namespace tally
