// Fuzz target: whole list files through the list check on the simulated platform. The first byte
// of an input chooses the name the list is found under (and so its layout), the rest is the file.
// Any crash, sanitizer report, write, changed file, or ending against the run rules stops the
// fuzzer.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "sim_platform.h"

namespace {

const char* const kListNames[] = {"TALYLIST.CRC", "TALYFILE.TXT", "-CATALOG.TXT", "TALYLIST"};

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tally;
  if (size == 0) return 0;
  const std::string list_name = kListNames[data[0] % 4];
  const std::string list(reinterpret_cast<const char*>(data + 1), size - 1);

  SimPlatform sim;
  sim.put_file(0, "A.TXT", "abc");
  sim.put_file(0, "EMPTY", "");
  sim.put_file(0, "BIG.DAT", std::string(60000, 'b'));
  sim.put_file(0, list_name, list);
  const auto before = sim.drives;

  int status = run_sim(sim);

  // A check run writes nothing and changes no file.
  require(sim.write_calls == 0);
  require(sim.drives[0].size() == before.at(0).size());
  for (size_t i = 0; i < before.at(0).size(); ++i) {
    require(sim.drives[0][i].name == before.at(0)[i].name);
    require(sim.drives[0][i].data == before.at(0)[i].data);
  }
  // Every run ends through an ending, with a status the rules allow for it.
  const std::string& console = sim.console;
  size_t done = console.rfind("\r\nDONE");
  size_t aborted = console.rfind("\r\n\r\n++ABORTED++");
  require(done != std::string::npos || aborted != std::string::npos);
  if (status >= '0' && status <= '9') {
    require(ends_with(console, std::string(1, static_cast<char>(status))));
    require(console.rfind("Quantity of file(s) not found - ") != std::string::npos);
  } else {
    require(status == 0 || status == 1 || status == 2);
    bool ended_aborted = aborted != std::string::npos && (done == std::string::npos || aborted > done);
    // The list's own lines are shown as text, so "DONE" can appear before the ending; the
    // ending's text is the last of the two.
    require((status == 2) == ended_aborted);
  }
  return 0;
}
