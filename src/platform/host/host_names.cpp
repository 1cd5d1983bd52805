// DOS names on a host file system: the rules that decide what the program sees and opens.
#include "platform/host/host_names.h"

#include <string.h>

namespace tally {
namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A character allowed in a DOS file name, after upper-casing.
bool is_name_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

// Copies `length` characters of `text` into `field` (of `width`), upper-cased, and fills the rest
// with spaces. False when a part is too long or has a character a DOS name cannot have.
bool fill_part(const char* text, size_t length, char* field, size_t width) {
  if (length > width) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = upper(text[i]);
    if (!is_name_char(c)) return false;
    field[i] = c;
  }
  for (size_t i = length; i < width; ++i) field[i] = ' ';
  return true;
}

// The length of a field part without its trailing filler spaces.
size_t trimmed_length(const char* part, size_t width) {
  while (width > 0 && part[width - 1] == ' ') --width;
  return width;
}

}  // namespace

bool host_name_to_field(const char* host, NameField& field) {
  const char* dot = strchr(host, '.');
  size_t name_length = dot ? static_cast<size_t>(dot - host) : strlen(host);
  if (name_length == 0) return false;  // also every dot file
  if (!fill_part(host, name_length, field.chars, kNameLength)) return false;
  if (dot == nullptr) return fill_part("", 0, field.chars + kNameLength, kExtensionLength);
  size_t extension_length = strlen(dot + 1);
  if (extension_length == 0) return false;
  return fill_part(dot + 1, extension_length, field.chars + kNameLength, kExtensionLength);
}

std::string field_to_host_name(const NameField& field) {
  std::string name(field.chars, trimmed_length(field.chars, kNameLength));
  size_t extension_length = trimmed_length(field.chars + kNameLength, kExtensionLength);
  if (extension_length > 0) {
    name += '.';
    name.append(field.chars + kNameLength, extension_length);
  }
  return name;
}

bool is_plain_name(const NameField& field) {
  NameField check;
  return host_name_to_field(field_to_host_name(field).c_str(), check) &&
         memcmp(check.chars, field.chars, kNameFieldLength) == 0;
}

bool has_wildcard(const NameField& pattern) {
  return memchr(pattern.chars, '?', kNameFieldLength) != nullptr;
}

NameField upper_case(const NameField& pattern) {
  NameField result;
  for (int i = 0; i < kNameFieldLength; ++i) result.chars[i] = upper(pattern.chars[i]);
  return result;
}

bool name_matches(const NameField& pattern, const NameField& name) {
  for (int i = 0; i < kNameFieldLength; ++i) {
    char p = pattern.chars[i];
    if (p != '?' && upper(p) != upper(name.chars[i])) return false;
  }
  return true;
}

bool parse_dos_path(const char* path, DriveNumber& drive, NameField& name) {
  if (path == nullptr) return false;
  drive = 0;
  if (path[0] != '\0' && path[1] == ':') {
    char letter = upper(path[0]);
    if (letter < '@' || letter > 'Z') return false;
    drive = static_cast<DriveNumber>(letter - '@');
    path += 2;
  }
  const char* dot = strchr(path, '.');
  size_t name_length = dot ? static_cast<size_t>(dot - path) : strlen(path);
  name_length = trimmed_length(path, name_length);
  if (name_length == 0) return false;
  if (!fill_part(path, name_length, name.chars, kNameLength)) return false;
  size_t extension_length = 0;
  const char* extension = "";
  if (dot != nullptr) {
    extension = dot + 1;
    extension_length = trimmed_length(extension, strlen(extension));
  }
  return fill_part(extension, extension_length, name.chars + kNameLength, kExtensionLength);
}

}  // namespace tally
