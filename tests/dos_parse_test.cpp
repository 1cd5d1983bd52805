// The DOS parse of one command-line word into drive + NameField.
#include "platform/dos_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace tally {
namespace {

// One row of the parse table: the word given, the drive and 11-character field expected, and the
// text the parse should leave over. Drive 0 is expected where the word names no drive, while "b:"
// gives 2 and "C:" gives 3.
struct ParseCase {
  const char* name;
  const char* word;
  DriveNumber drive;
  const char* field;  // 11 characters
  const char* rest;   // where the parse stopped
};

// A null word must leave the field all blanks and give back a null rest, while an empty word gives
// back an empty string.
const ParseCase kParseCases[] = {
    {"missing word", nullptr, 0, "           ", nullptr},
    {"empty word", "", 0, "           ", ""},
    {"plain name", "readme.txt", 0, "README  TXT", ""},
    {"name without extension", "Makefile", 0, "MAKEFILE   ", ""},
    {"drive and name", "b:data.dat", 2, "DATA    DAT", ""},
    {"upper-case drive", "C:X", 3, "X          ", ""},
    {"lone drive", "B:", 2, "           ", ""},
    {"star fills the name", "*.TXT", 0, "????????TXT", ""},
    {"star fills the extension", "A*.*", 0, "A??????????", ""},
    {"characters after a star are dropped", "AB*CD.E*F", 0, "AB??????E??", ""},
    {"question marks kept", "DATA?.??T", 0, "DATA?   ??T", ""},
    {"name cut at eight", "verylongname.text", 0, "VERYLONGTEX", ""},
    {"leading blanks and one separator", " \t= \tfoo.c", 0, "FOO     C  ", ""},
    {"only one leading separator", "==foo", 0, "           ", "=foo"},
    {"space ends the word", "AB CD", 0, "AB         ", " CD"},
    {"slash ends the name", "AB/CD", 0, "AB         ", "/CD"},
    {"plus ends the extension", "A.B+C", 0, "A       B  ", "+C"},
    {"second dot ends the extension", "A.B.C", 0, "A       B  ", ".C"},
    {"only ASCII letters upper-cased", "\xe9t\xe9.txt", 0, "\xe9T\xe9     TXT", ""},
    {"allowed punctuation kept", "$a-b~1.$$$", 0, "$A-B~1  $$$", ""},
    {"no drive without colon", "B", 0, "B          ", ""},
    {"digit before colon is no drive", "1:X", 0, "1          ", ":X"},
    {"mode word", "f", 0, "F          ", ""},
    {"mode word after drive", "B:FOO", 2, "FOO        ", ""},
};

TEST(DosParse, Table) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    FileSpec spec;
    // parse_file_spec fills spec and returns where it stopped. For "AB CD", the row expects "AB"
    // padded with blanks and " CD" left over.
    const char* rest = parse_file_spec(c.word, spec);
    EXPECT_EQ(spec.drive, c.drive);
    // The name field is fixed-width with no terminator, so exactly kNameFieldLength characters are
    // compared.
    EXPECT_EQ(std::string(spec.name.chars, kNameFieldLength), c.field);
    // A null rest is told apart from an empty one; ASSERT_NE ends the test before EXPECT_STREQ
    // could read through a null pointer.
    if (c.rest == nullptr) {
      EXPECT_EQ(rest, nullptr);
    } else {
      ASSERT_NE(rest, nullptr);
      EXPECT_STREQ(rest, c.rest);
    }
  }
}

}  // namespace
}  // namespace tally
