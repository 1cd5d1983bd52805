// DOS names on a host file system: which host names are DOS names, the names the program builds
// for new files, the paths the logic passes, and pattern matching.
#ifndef TALLY_PLATFORM_HOST_NAMES_H
#define TALLY_PLATFORM_HOST_NAMES_H

#include <string>

#include "platform/platform.h"

namespace tally {

// The NameField of the host name `host`, letters upper-cased, if the name is a valid 8.3 name that
// does not start with a dot: 1 to 8 characters, optionally a dot and 1 to 3 more, each an ASCII
// letter, a digit or one of ! # $ % & ' ( ) - @ ^ _ ` { } ~. False for every other name.
bool host_name_to_field(const char* host, NameField& field);

// The host name the program gives a file it creates or renames: the upper-case 8.3 name, "NAME.EXT",
// without filler spaces, and without the dot when the extension is empty.
std::string field_to_host_name(const NameField& field);

// True when `field` could name one file: a valid name part, a valid or empty extension, no `?`.
bool is_plain_name(const NameField& field);

// True when `pattern` has a `?` anywhere.
bool has_wildcard(const NameField& pattern);

// The pattern with its ASCII letters upper-cased, so that it compares with names read from a
// directory, which are upper case.
NameField upper_case(const NameField& pattern);

// True when `name` matches `pattern`: `?` matches any character, filler spaces included; ASCII
// letters compare without regard to case; every other character compares exactly.
bool name_matches(const NameField& pattern, const NameField& name);

// Parses a path the logic passes: an optional drive ("@:" is drive 0, "A:" drive 1 ...), then
// NAME or NAME.EXT, where trailing spaces of either part are filler and not part of the name.
// False unless the result is one plain DOS name (no directories, no wildcards, nothing else).
bool parse_dos_path(const char* path, DriveNumber& drive, NameField& name);

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_NAMES_H
