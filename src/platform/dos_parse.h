// The DOS parse of one command-line word into drive + 8.3 name form, as the command interpreter
// fills the two file specifications of a program before it starts.
#ifndef TALLY_PLATFORM_DOS_PARSE_H
#define TALLY_PLATFORM_DOS_PARSE_H

#include "platform/platform.h"

namespace tally {

// Parses the NUL-terminated `word` into `spec`: leading separators skipped, an optional drive
// letter with colon, the name and extension upper-cased, `*` filling the rest of its field with `?`,
// over-long parts cut. A null or empty word gives drive 0 and 11 spaces. Returns where it stopped.
const char* parse_file_spec(const char* word, FileSpec& spec);

}  // namespace tally

#endif  // TALLY_PLATFORM_DOS_PARSE_H
