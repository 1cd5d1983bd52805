// Text the host writes about names and lines it does not control: UTF-8 checked, and shown so that
// no byte can forge a line, drive a terminal or break a JSON string.
#ifndef TALLY_PLATFORM_HOST_HOST_TEXT_H
#define TALLY_PLATFORM_HOST_HOST_TEXT_H

#include <stddef.h>

#include <string>

namespace tally {

// The length of the UTF-8 sequence at `at` of `text`, or 0 when the bytes there are not one
// (overlong forms and surrogates are not).
size_t utf8_length(const std::string& text, size_t at);

// A path as a header shows it: control characters, a backslash and bytes that are not UTF-8 as
// escapes: \n, \r, \t, \\, \xHH.
std::string shown_path(const std::string& path);

// `text` as a JSON string, quotes included: valid UTF-8 whatever the bytes, each byte that is not
// part of a UTF-8 sequence replaced by U+FFFD, control characters escaped.
std::string json_string(const std::string& text);

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_HOST_TEXT_H
