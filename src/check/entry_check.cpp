// Checking the entries of a list.
//   standard:  "--> FILE:  NAME    .EXT\t\tCRC = HH LL"
//   catalogue: "NN.NN  NAME    .EXT  123K  HH LL" (two or three digits before the dot)
#include "check/entry_check.h"

#include "check/list_reader.h"
#include "checksum/crc.h"
#include "console/console.h"
#include "run/run.h"
#include "search/search.h"

namespace tally {
namespace {

constexpr size_t kNameFieldWidth = 12;  // "NAME    .EXT"

char at(const LineScan& scan) { return scan.line[scan.position]; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_printable(char c) { return c >= 0x21 && c <= 0x7E; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool match_literal(LineScan& scan, const char* text) {
  for (; *text != '\0'; ++text) {
    if (at(scan) != *text) return false;
    ++scan.position;
  }
  return true;
}

bool read_name_field(LineScan& scan) {
  for (size_t i = 0; i < kNameFieldWidth; ++i) {
    char c = at(scan);
    bool allowed;
    if (i == 0) {
      allowed = is_printable(c);
    } else if (i == kNameLength) {
      allowed = c == '.';
    } else {
      allowed = is_printable(c) || c == ' ';
    }
    if (!allowed) return false;
    ++scan.position;
  }
  return true;
}

bool skip_blanks(LineScan& scan) {
  if (!is_blank(at(scan))) return false;
  while (is_blank(at(scan))) ++scan.position;
  return true;
}

bool read_digit(LineScan& scan) {
  if (!is_digit(at(scan))) return false;
  ++scan.position;
  return true;
}

bool read_hex_byte(LineScan& scan, uint8_t& value) {
  int high = hex_value(at(scan));
  if (high < 0) return false;
  ++scan.position;
  int low = hex_value(at(scan));
  if (low < 0) return false;
  ++scan.position;
  value = static_cast<uint8_t>(high << 4 | low);
  return true;
}

bool read_crc_pair(Run& run, LineScan& scan) {
  if (!read_hex_byte(scan, run.state.listed_high)) return false;
  if (at(scan) != ' ') {
    put_text(run, "Not a space between CRC values");
    return false;
  }
  ++scan.position;
  return read_hex_byte(scan, run.state.listed_low);
}

void report_parse_failure(Run& run) {
  put_text(run, run.line);
  ++run.state.tally.parse_failed;
  put_crlf(run);
  notice_entry(run, EntryOutcome::kParseFailed);
}

namespace {

// Finds, computes and compares the file a list line names, and shows the outcome.
EntryOutcome check_named_file(Run& run, size_t position) {
  RunState& state = run.state;
  const char* field = run.line + position;
  SearchRecord& current = state.search.current;
  current.spec.drive = 0;
  for (int i = 0; i < kNameLength; ++i) current.spec.name.chars[i] = field[i];
  for (int i = 0; i < kExtensionLength; ++i) current.spec.name.chars[kNameLength + i] = field[9 + i];

  char display[kNameFieldWidth + 1];
  for (size_t i = 0; i < kNameFieldWidth; ++i) display[i] = field[i];
  display[kNameFieldWidth] = '\0';
  put_text(run, display);

  state.first_search = true;
  put_text(run, " - ");
  if (!find_match(run)) {
    if (state.search.current.failed) {
      // The directory could not be read: the file may well be there, and is unverified.
      put_text(run, " ++Open failed++\r\n");
      state.summary_wanted = true;
      state.unverified = true;
      return EntryOutcome::kUnreadable;
    }
    put_text(run, " File not found\r\n");
    ++state.tally.not_found;
    return EntryOutcome::kMissing;
  }
  // A list can never hold its own CRC: lists made before a list-making run stopped listing the
  // list it replaces name themselves. Such a line is shown as passed over and counted nowhere.
  if (same_name(state.search.result.name, run.list.file.spec.name)) {
    put_text(run, " Not checked: it is the list in use\r\n");
    return EntryOutcome::kNotChecked;
  }
  state.summary_wanted = true;
  if (!crc_file(run, current.spec.drive, current.spec.name, state.search.result.size)) {
    state.unverified = true;  // shown but not counted; the exit status must still tell
    return EntryOutcome::kUnreadable;
  }
  state.no_comparison_yet = false;
  uint8_t high = static_cast<uint8_t>(state.last_crc >> 8);
  uint8_t low = static_cast<uint8_t>(state.last_crc & 0xFF);
  if (high == state.listed_high && low == state.listed_low) {
    put_text(run, " *Match*\r\n");
    ++state.tally.matched;
    return EntryOutcome::kMatch;
  }
  put_text(run, " <-- is, was --> ");
  put_hex_byte(run, state.listed_high);
  put_char(run, ' ');
  put_hex_byte(run, state.listed_low);
  put_crlf(run);
  ++state.tally.mismatched;
  return EntryOutcome::kMismatch;
}

}  // namespace

void check_entry(Run& run, size_t position) {
  notice_entry(run, check_named_file(run, position));
}

[[noreturn]] void standard_loop(Run& run) {
  while (read_list_line(run)) {
    LineScan scan{run.line, 0};
    size_t name_at = 0;
    bool good = match_literal(scan, "--> FILE:  ");
    if (good) {
      name_at = scan.position;
      good = read_name_field(scan) && match_literal(scan, "\t\tCRC = ") && read_crc_pair(run, scan);
    }
    if (good) {
      check_entry(run, name_at);
    } else {
      report_parse_failure(run);
    }
  }
  finish_aborted(run);
}

namespace {

// Number, blanks and name field: "NN.NN  NAME    .EXT" or "NNN.NN  NAME    .EXT".
bool catalogue_first_stage(LineScan& scan, size_t& name_at) {
  if (!read_digit(scan) || !read_digit(scan)) return false;
  if (is_digit(at(scan))) ++scan.position;
  if (!match_literal(scan, ".")) return false;
  if (!read_digit(scan) || !read_digit(scan) || !skip_blanks(scan)) return false;
  name_at = scan.position;
  return read_name_field(scan);
}

// Blanks, size in K, blanks and CRC pair.
bool catalogue_second_stage(Run& run, LineScan& scan) {
  if (!skip_blanks(scan) || !read_digit(scan)) return false;
  while (is_digit(at(scan))) ++scan.position;
  return match_literal(scan, "K") && skip_blanks(scan) && read_crc_pair(run, scan);
}

}  // namespace

[[noreturn]] void catalogue_loop(Run& run) {
  while (read_list_line(run)) {
    LineScan scan{run.line, 0};
    size_t name_at = 0;
    if (!catalogue_first_stage(scan, name_at)) {
      // Catalogue files open with titles and headings: until a listed file was compared, lines
      // that do not start like an entry are passed over without a word.
      if (!run.state.no_comparison_yet) report_parse_failure(run);
      continue;
    }
    if (!catalogue_second_stage(run, scan)) {
      report_parse_failure(run);
      continue;
    }
    check_entry(run, name_at);
  }
  finish_aborted(run);
}

}  // namespace tally
