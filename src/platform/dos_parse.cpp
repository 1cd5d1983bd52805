// The DOS parse of one command-line word. Pure code: the host and the simulated platform share it.
#include "platform/dos_parse.h"

namespace tally {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_leading_separator(char c) {
  switch (c) {
    case ':': case '<': case '|': case '>': case '+': case '=': case ';': case ',':
      return true;
    default:
      return false;
  }
}

bool is_terminator(char c) {
  if (static_cast<unsigned char>(c) < 0x20) return true;  // includes the NUL at the end
  switch (c) {
    case ' ': case '.': case '"': case '/': case '\\': case '[': case ']': case ':':
    case '<': case '|': case '>': case '+': case '=': case ';': case ',':
      return true;
    default:
      return false;
  }
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Fills `field` (of `width` characters) from `p` up to the next terminator; returns the terminator.
const char* parse_part(const char* p, char* field, int width) {
  int filled = 0;
  while (!is_terminator(*p)) {
    if (*p == '*') {
      while (filled < width) field[filled++] = '?';
      while (!is_terminator(*p)) ++p;
      break;
    }
    if (filled < width) field[filled++] = upper(*p);
    ++p;
  }
  while (filled < width) field[filled++] = ' ';
  return p;
}

}  // namespace

const char* parse_file_spec(const char* word, FileSpec& spec) {
  spec.drive = 0;
  for (char& c : spec.name.chars) c = ' ';
  if (word == nullptr) return word;

  const char* p = word;
  while (is_blank(*p)) ++p;
  if (is_leading_separator(*p)) ++p;
  while (is_blank(*p)) ++p;

  char letter = upper(p[0]);
  if (letter >= 'A' && letter <= 'Z' && p[1] == ':') {
    spec.drive = static_cast<DriveNumber>(letter - 'A' + 1);
    p += 2;
  }

  p = parse_part(p, spec.name.chars, kNameLength);
  if (*p == '.') p = parse_part(p + 1, spec.name.chars + kNameLength, kExtensionLength);
  return p;
}

}  // namespace tally
