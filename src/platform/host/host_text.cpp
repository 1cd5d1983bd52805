// Text the host writes about names and lines it does not control.
#include "platform/host/host_text.h"

#include <stdio.h>

namespace tally {

// Reads the byte at `at`, so `at` must be below text.size(). The lead byte sets the length: C2 to
// DF gives two, E0 to EF three, F0 to F4 four. C0, C1, F5 and above, and continuation bytes as
// leads give 0.
size_t utf8_length(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  if (lead >= 0xC2 && lead < 0xE0) {
    length = 2;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  }
  if (length == 0 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  // Second-byte bounds reject overlong three- and four-byte forms (E0, F0), surrogates (ED A0 and
  // up) and code points past U+10FFFF (F4 90 and up).
  if (lead == 0xE0 && byte(at + 1) < 0xA0) return 0;
  if (lead == 0xED && byte(at + 1) >= 0xA0) return 0;
  if (lead == 0xF0 && byte(at + 1) < 0x90) return 0;
  if (lead == 0xF4 && byte(at + 1) >= 0x90) return 0;
  return length;
}

std::string shown_path(const std::string& path) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  for (size_t at = 0; at < path.size();) {
    const unsigned char c = static_cast<unsigned char>(path[at]);
    if (c >= 0x80) {
      const size_t length = utf8_length(path, at);
      // A valid sequence is copied whole. A byte that starts none falls through and is escaped
      // alone: a lone FF shows as \xff.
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

std::string json_string(const std::string& text) {
  std::string json = "\"";
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      const size_t length = utf8_length(text, at);
      // One U+FFFD for each such byte. For example, E2 82 followed by 'A' gives two replacements
      // and then 'A', since the truncated sequence fails at E2 and then at 82.
      if (length == 0) {
        json += "\xEF\xBF\xBD";  // U+FFFD, the replacement character
        ++at;
      } else {
        json.append(text, at, length);
        at += length;
      }
      continue;
    }
    ++at;
    switch (c) {
      case '"':
        json += "\\\"";
        break;
      case '\\':
        json += "\\\\";
        break;
      case '\n':
        json += "\\n";
        break;
      case '\r':
        json += "\\r";
        break;
      case '\t':
        json += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escape[8];
          snprintf(escape, sizeof escape, "\\u%04x", c);
          json += escape;
        } else {
          json += static_cast<char>(c);
        }
    }
  }
  return json + "\"";
}

}  // namespace tally
