// Finding the list file and cutting it into lines: 512 bytes at a time as four 128-byte records,
// lines ended by CR or LF, empty lines skipped, over-long lines cut at 80 characters.
#include "check/list_reader.h"

#include "console/console.h"
#include "run/run.h"
#include "search/search.h"

namespace tally {
namespace {

// The temporary name of a list-making run: a list it did not finish or could not put in place.
bool is_unfinished_list(const NameField& name) {
  static const char kBase[] = "TALYLIST";
  for (int i = 0; i < kNameLength; ++i) {
    if ((name.chars[i] & 0x7F) != kBase[i]) return false;
  }
  return never_in_a_list(name);
}

}  // namespace

bool open_list_file(Run& run, const NameField& pattern) {
  RunState& state = run.state;
  ListReader& list = run.list;
  list.position = kListBufferSize;
  list.end_mark = kListBufferSize;
  list.file.record = 0;

  state.search.current.spec.drive = 0;
  state.search.current.spec.name = pattern;
  state.first_search = true;
  bool opened = false;
  // A TALYLIST.$$$ is a list that a list-making run did not finish or could not put in place:
  // never the list to check against. Other names with the extension $$$ are lists like any.
  bool found = find_match(run);
  while (found && is_unfinished_list(state.search.result.name)) found = find_match(run);
  if (!found && state.search.current.failed) {
    put_direct(run, "\r\nCan't read directory$");
    finish_aborted(run);
  }
  if (found) {
    list.file.spec.drive = state.search.result.drive;
    list.file.spec.name = state.search.result.name;
    opened = run.platform.open_record_file(list.file);
  }
  if (!opened) {
    put_direct(run, "\tNot found$");
    put_text(run, "\t\t\r\n");
    return false;
  }

  put_text(run, "\tChecking with file: ");
  const NameField& name = list.file.spec.name;
  char display[13];
  for (int i = 0; i < kNameLength; ++i) display[i] = name.chars[i];
  display[8] = '.';
  for (int i = 0; i < kExtensionLength; ++i) display[9 + i] = name.chars[kNameLength + i];
  display[12] = '\0';
  put_text(run, display);
  put_crlf(run);
  put_crlf(run);
  state.tally = Tally{};
  return true;
}

uint8_t next_list_byte(Run& run) {
  ListReader& list = run.list;
  if (list.position == kListBufferSize) {
    list.position = 0;
    for (size_t slot = 0; slot < kListBufferSize; slot += kRecordSize) {
      RecordRead got = run.platform.read_record(list.file, list.buffer + slot);
      if (got == RecordRead::kFailed) {
        // Not the end of the list: the entries after it would go unchecked and unreported.
        put_direct(run, "\r\nCan't read CRC file$");
        finish_aborted(run);
      }
      if (got == RecordRead::kNoData || got == RecordRead::kWouldWrap) {
        list.end_mark = slot;
        break;
      }
      if (got == RecordRead::kPartial) {
        // The file's last record: the zero bytes that fill it out after the file's last byte
        // are not part of the list, so a list that lost its end-of-text byte ends where the
        // file ends and reads like one that has it.
        size_t end = slot + kRecordSize;
        while (end > slot && list.buffer[end - 1] == 0) --end;
        list.end_mark = end;
        break;
      }
    }
  }
  if (list.position == list.end_mark) return kEndOfList;
  return list.buffer[list.position++];
}

bool read_list_line(Run& run) {
  char* line = run.line;
  size_t length = 0;
  for (;;) {
    uint8_t b = next_list_byte(run);
    if (b == kEndOfList) {  // before masking: 0x9A is an ordinary character
      if (length != 0) break;
      if (!run.state.no_comparison_yet) finish_done(run);
      put_text(run, "*No CRC Files found*");
      return false;
    }
    char c = static_cast<char>(b & 0x7F);
    if (c == '\r' || c == '\n') {
      if (length != 0) break;
      continue;
    }
    line[length++] = c;
    if (length == kLineLength) break;
  }
  line[length] = '\0';
  return true;
}

}  // namespace tally
