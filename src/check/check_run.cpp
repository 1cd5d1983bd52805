// The list check: which list file is used, and with which layout.
#include "check/check_run.h"

#include "check/entry_check.h"
#include "check/list_reader.h"
#include "console/console.h"
#include "run/run.h"

namespace tally {
namespace {
// Eleven-character name fields: eight name characters, then three '?' in the extension places, so
// a list with any extension matches.
constexpr NameField kStandardList = {{'T', 'A', 'L', 'Y', 'L', 'I', 'S', 'T', '?', '?', '?'}};
constexpr NameField kOtherList = {{'T', 'A', 'L', 'Y', 'F', 'I', 'L', 'E', '?', '?', '?'}};
constexpr NameField kCatalogue = {{'-', 'C', 'A', 'T', 'A', 'L', 'O', 'G', '?', '?', '?'}};
}  // namespace

[[noreturn]] void check_run(Run& run) {
  put_text(run, "Searching for \"TALYLIST\" file    ");
  // standard_loop and catalogue_loop never return, so a later pattern is tried only when
  // open_list_file found or opened no earlier list.
  if (open_list_file(run, kStandardList)) standard_loop(run);
  put_text(run, "Now searching for \"TALYFILE\" file");
  if (open_list_file(run, kOtherList)) standard_loop(run);
  put_text(run, "Now searching for \"-CATALOG\" file");
  if (open_list_file(run, kCatalogue)) catalogue_loop(run);
  // Reached only when none of the three lists could be opened.
  finish_aborted(run);
}

}  // namespace tally
