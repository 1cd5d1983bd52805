// Fault sweeps: the whole list-making run and the whole list check, run once per fault point (a
// break at every break check, a failure of every list write, a failure of every service for every
// name), each outcome held to the same rules: one ending, the exit status that ending calls for,
// and no good list lost or half-written list left where a later check would use it.
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "run/run.h"
#include "sim_platform.h"

namespace tally {
namespace {

const std::string kOldList = "\r\n--> FILE:  OLD     .TXT\t\tCRC = 12 34\r\n\x1A";
const std::string kDone = "\r\nDONE";
const std::string kAborted = "\r\n\r\n++ABORTED++";
const std::string kNotWritten = "\r\nCRC file not written: TALYLIST.CRC left as it was";
const std::string kLeftAside = "\r\nNew list left as TALYLIST.$$$: ";

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

size_t occurrences(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// The data of a file, or "<none>".
std::string contents(const SimPlatform& sim, const std::string& name) {
  const SimFile* f = sim.file(0, name);
  return f == nullptr ? "<none>" : f->data;
}

// A few files (one larger than the file buffer, so its CRC takes several reads), files the run
// passes over, and an old list.
void make_fixture(SimPlatform& sim) {
  sim.put_file(0, "A.TXT", "abc");
  sim.put_file(0, "-SKIP.TXT", "x");
  sim.put_file(0, "BIG.DAT", std::string(60000, 'b'));
  sim.put_file(0, "EMPTY", "");
  sim.put_file(0, "TALYLIST.CRC", kOldList);
  sim.put_file(0, "Z.TXT", std::string(300, 'z'));
}

// A make run with F over the fixture, swept with one fault per run.
class MakeSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    SimPlatform clean;
    make_fixture(clean);
    ASSERT_EQ(run_sim(clean, "*.*", "F"), 0);
    clean_console_ = clean.console;
    new_list_ = contents(clean, "TALYLIST.CRC");
    ASSERT_NE(new_list_, kOldList);
    ASSERT_TRUE(ends_with(new_list_, "\r\n\x1A"));
    clean_close_check_ = clean.write_closed_at_check;
    ASSERT_NE(clean_close_check_, 0);
  }

  // Whether the normal end's close of the temporary list had returned success to the run before
  // the planned break (if any) came.
  static bool past_close(const SimPlatform& sim) {
    long closed = sim.write_closed_at_check;
    long brk = sim.faults.break_at_check;
    return closed != 0 && (brk == 0 || brk > closed);
  }

  // The rules every run of the sweep keeps, whatever its fault.
  void expect_safe(const SimPlatform& sim, int status, const std::string& what) {
    const std::string& console = sim.console;
    bool done = ends_with(console, kDone);
    bool aborted = ends_with(console, kAborted);
    EXPECT_TRUE(done || aborted) << what << ": no ending at the end of " << console;
    EXPECT_EQ(occurrences(console, "++ABORTED++") + occurrences(console, kDone), 1u)
        << what << ": an ending ran more than once";
    // A list that could not be put in place is told, and the run ends with status 1.
    const bool left_aside = console.find(kLeftAside) != std::string::npos;
    EXPECT_EQ(status, aborted ? 2 : left_aside ? 1 : 0) << what;
    EXPECT_FALSE(sim.writing()) << what << ": the temporary list was left open";

    std::string list = contents(sim, "TALYLIST.CRC");
    std::string temp = contents(sim, "TALYLIST.$$$");
    if (!past_close(sim)) {
      EXPECT_EQ(list, kOldList) << what << ": the old list changed before the new one was complete";
      EXPECT_EQ(temp, "<none>") << what << ": an unfinished list was left";
      return;
    }
    // Past the close the list is complete: it replaced the old one in one step, or it was left
    // as TALYLIST.$$$ with the old list kept, and the run said so.
    if (temp == "<none>") {
      // A list that lost a write closes cleanly too, and is then deleted by the abort.
      EXPECT_EQ(list, aborted ? kOldList : new_list_) << what << ": TALYLIST.CRC holds " << list;
    } else {
      EXPECT_EQ(list, kOldList) << what << ": TALYLIST.CRC holds " << list;
      EXPECT_EQ(temp, new_list_) << what << ": TALYLIST.$$$ holds " << temp;
      EXPECT_TRUE(left_aside) << what << ": the new list was left aside without a word";
    }
  }

  std::string clean_console_;
  std::string new_list_;
  long clean_close_check_ = 0;
};

// A break at every break check of the run, from the first until one comes after the run's last.
TEST_F(MakeSweep, ABreakAtEveryCheckKeepsTheOldListOrPutsTheNewOneInPlace) {
  long points = 0, aborted = 0;
  for (long n = 1;; ++n) {
    SimPlatform sim;
    make_fixture(sim);
    sim.faults.break_at_check = n;
    int status = run_sim(sim, "*.*", "F");
    if (n > sim.break_checks) break;  // the break never came
    ++points;
    std::string what = "break at check " + std::to_string(n);
    expect_safe(sim, status, what);
    std::string list = contents(sim, "TALYLIST.CRC");
    if (ends_with(sim.console, kDone)) {
      // The break came during the normal ending or while the complete list was put in place.
      EXPECT_EQ(sim.console, clean_console_) << what;
      EXPECT_EQ(list, new_list_) << what;
    } else {
      ++aborted;
      EXPECT_EQ(list, kOldList) << what;
    }
    // A single break never leaves the user without a TALYLIST.CRC, nor with a stray temporary list.
    EXPECT_EQ(contents(sim, "TALYLIST.$$$"), "<none>") << what;
    if (HasFailure()) break;
  }
  std::cout << "make run break sweep: " << points << " fault points (" << aborted
            << " aborted, " << points - aborted << " ignored in an ending), no list lost\n";
}

// A run with F whose pattern matches only names it passes over (its own temporary list among
// them) lists nothing: a break at every check, or any service failing for any name, never puts an
// empty list in place of the old one, and every such run ends aborted with status 2.
TEST(MakeNothingSweep, ARunThatListsNothingKeepsTheOldListWhateverGoesWrong) {
  auto fixture = [](SimPlatform& sim) {
    sim.put_file(0, "-SKIP.TXT", "x");
    sim.put_file(0, "OLD.$$$", "y");
    sim.put_file(0, "TALYLIST.CRC", kOldList);
  };
  // A temporary list the system refuses to delete stays, as after any abort.
  auto expect_kept = [](const SimPlatform& sim, int status, const std::string& what,
                        bool temp_deleted = true) {
    EXPECT_TRUE(ends_with(sim.console, kAborted)) << what << ": " << sim.console;
    EXPECT_EQ(status, 2) << what;
    EXPECT_EQ(contents(sim, "TALYLIST.CRC"), kOldList) << what;
    if (temp_deleted) {
      EXPECT_EQ(contents(sim, "TALYLIST.$$$"), "<none>") << what;
    }
    EXPECT_FALSE(sim.writing()) << what;
  };
  for (long n = 1;; ++n) {
    SimPlatform sim;
    fixture(sim);
    sim.faults.break_at_check = n;
    int status = run_sim(sim, "*.*", "F");
    if (n > sim.break_checks) {
      expect_kept(sim, status, "no break");
      EXPECT_NE(sim.console.find(" ++File not found++"), std::string::npos) << sim.console;
      break;
    }
    expect_kept(sim, status, "break at check " + std::to_string(n));
    if (::testing::Test::HasFailure()) return;
  }
  using Names = std::set<std::string> FaultPlan::*;
  const Names services[] = {&FaultPlan::fail_create, &FaultPlan::fail_open, &FaultPlan::fail_read,
                            &FaultPlan::fail_close,  &FaultPlan::fail_delete, &FaultPlan::fail_rename};
  for (Names service : services) {
    for (const char* name : {"-SKIP.TXT", "OLD.$$$", "TALYLIST.CRC", "TALYLIST.$$$"}) {
      SimPlatform sim;
      fixture(sim);
      (sim.faults.*service).insert(name);
      expect_kept(sim, run_sim(sim, "*.*", "F"), std::string("a service failing for ") + name,
                  service != &FaultPlan::fail_delete || std::string(name) != "TALYLIST.$$$");
    }
  }
}

// Every list write failing in turn, once or from then on, with the two codes that have their own
// message and one that has none.
TEST_F(MakeSweep, AFailedListWriteNeverReplacesTheOldList) {
  struct Code {
    uint16_t code;
    std::string report;  // shown for each failed write
  };
  const Code codes[] = {{kErrorDiskFull, "\r\nDisk full: TALYLIST\t\t\r\n"},
                        {kErrorTransferArea, "\r\nDisk transfer area too small: TALYLIST\t\t\r\n"},
                        {29, "TALYLIST\t\t\r\n"}};
  long points = 0;
  for (const Code& code : codes) {
    for (bool keep_failing : {false, true}) {
      for (long n = 1;; ++n) {
        SimPlatform sim;
        make_fixture(sim);
        sim.faults.fail_write_at = n;
        sim.faults.write_error = code.code;
        sim.faults.writes_keep_failing = keep_failing;
        int status = run_sim(sim, "*.*", "F");
        if (n > sim.write_calls) break;  // the write never came
        ++points;
        std::string what = "write " + std::to_string(n) + " failing with code " +
                           std::to_string(code.code) + (keep_failing ? " from then on" : " once");
        expect_safe(sim, status, what);
        EXPECT_TRUE(ends_with(sim.console, kNotWritten + kAborted)) << what << ": " << sim.console;
        EXPECT_EQ(contents(sim, "TALYLIST.CRC"), kOldList) << what;
        EXPECT_EQ(contents(sim, "TALYLIST.$$$"), "<none>") << what;
        size_t failed = keep_failing ? static_cast<size_t>(sim.write_calls - n + 1) : 1;
        EXPECT_EQ(occurrences(sim.console, code.report), failed) << what;
        if (HasFailure()) return;
      }
    }
  }
  std::cout << "make run write sweep: " << points
            << " fault points (3 codes, once and from then on), old list kept every time\n";
}

// Each service failing for each name the run touches: the files listed, the old list and the
// temporary list.
TEST_F(MakeSweep, EachServiceFailingForEachNameKeepsTheListsSafe) {
  using Names = std::set<std::string> FaultPlan::*;
  struct Service {
    const char* name;
    Names names;
  };
  const Service services[] = {
      {"create", &FaultPlan::fail_create}, {"open", &FaultPlan::fail_open},
      {"read", &FaultPlan::fail_read},     {"close", &FaultPlan::fail_close},
      {"delete", &FaultPlan::fail_delete}, {"rename", &FaultPlan::fail_rename},
  };
  SimPlatform names_of;
  make_fixture(names_of);
  std::vector<std::string> names = names_of.names(0);
  names.push_back("TALYLIST.$$$");

  long points = 0, changed = 0;
  for (const Service& service : services) {
    for (const std::string& name : names) {
      SimPlatform sim;
      make_fixture(sim);
      (sim.faults.*service.names).insert(name);
      int status = run_sim(sim, "*.*", "F");
      ++points;
      std::string what = service.name + std::string(" failing for ") + name;
      expect_safe(sim, status, what);
      if (sim.console != clean_console_ || contents(sim, "TALYLIST.CRC") != new_list_) ++changed;
      if (HasFailure()) return;
    }
  }
  std::cout << "make run service sweep: " << points << " fault points (" << changed
            << " changed the outcome), no list lost\n";
}

// The faults of the service sweep whose outcome the run rules spell out.
TEST_F(MakeSweep, ServiceFailuresAroundTheListEndAsTheRulesSay) {
  struct Case {
    const char* name;
    std::set<std::string> FaultPlan::*service;
    std::string failing;
    std::string tail;  // the end of the console
    std::string list, temp;
  };
  const Case cases[] = {
      {"the temporary list cannot be closed", &FaultPlan::fail_close, "TALYLIST.$$$",
       "\r\nCan't close CRC file\t\t\r\n" + kAborted, kOldList, "<none>"},
      // The old list is never removed before the new one is in its place.
      {"the old list cannot be replaced", &FaultPlan::fail_delete, "TALYLIST.CRC",
       "\r\n" + kLeftAside + "TALYLIST.CRC could not be replaced" + kDone, kOldList, new_list_},
      {"the temporary list cannot be renamed", &FaultPlan::fail_rename, "TALYLIST.$$$",
       "\r\n" + kLeftAside + "TALYLIST.CRC could not be replaced" + kDone, kOldList, new_list_},
  };
  for (const Case& c : cases) {
    SimPlatform sim;
    make_fixture(sim);
    (sim.faults.*c.service).insert(c.failing);
    int status = run_sim(sim, "*.*", "F");
    EXPECT_EQ(status, ends_with(c.tail, kAborted) ? 2 : 1) << c.name;
    EXPECT_TRUE(ends_with(sim.console, c.tail)) << c.name << ": " << sim.console;
    EXPECT_EQ(contents(sim, "TALYLIST.CRC"), c.list) << c.name;
    EXPECT_EQ(contents(sim, "TALYLIST.$$$"), c.temp) << c.name;
  }
}

// Every find of the run failing in turn, once and from then on: a directory that cannot be read
// is never the end of the directory, so the run aborts and the old list stays.
TEST_F(MakeSweep, AFailedDirectoryReadAbortsTheRun) {
  long points = 0;
  for (bool keep_failing : {false, true}) {
    for (long n = 1;; ++n) {
      SimPlatform sim;
      make_fixture(sim);
      sim.faults.fail_find_at = n;
      sim.faults.finds_keep_failing = keep_failing;
      int status = run_sim(sim, "*.*", "F");
      if (n > sim.find_calls) break;
      ++points;
      std::string what = "find " + std::to_string(n) + (keep_failing ? " failing from then on" : " failing once");
      expect_safe(sim, status, what);
      EXPECT_TRUE(ends_with(sim.console, "\r\nCan't read directory" + kAborted)) << what << ": " << sim.console;
      EXPECT_EQ(contents(sim, "TALYLIST.CRC"), kOldList) << what;
      if (HasFailure()) return;
    }
  }
  std::cout << "make run directory read sweep: " << points << " fault points, every one aborted\n";
}

// Once the complete list has closed, putting it in place is part of the normal ending: a break
// at the replacement of the old list is ignored.
TEST_F(MakeSweep, ABreakWhileTheNewListIsPutInPlaceIsIgnored) {
  struct Case {
    const char* name;
    long after_close;  // break checks after the close's return
  };
  const Case cases[] = {
      {"entering the replacement of the old list", 1},
      {"returning from the replacement of the old list", 2},
  };
  for (const Case& c : cases) {
    SimPlatform sim;
    make_fixture(sim);
    sim.faults.break_at_check = clean_close_check_ + c.after_close;
    EXPECT_EQ(run_sim(sim, "*.*", "F"), 0) << c.name;
    EXPECT_EQ(sim.console, clean_console_) << c.name;
    EXPECT_EQ(contents(sim, "TALYLIST.CRC"), new_list_) << c.name;
    EXPECT_EQ(contents(sim, "TALYLIST.$$$"), "<none>") << c.name;
  }
}

// A break as the create of the temporary list returns: the file exists but the run had not yet
// taken it as its own. It used to stay behind, empty and open, where a check run looks first.
TEST_F(MakeSweep, ABreakAsTheTemporaryListIsCreatedLeavesNoFileBehind) {
  // The service calls up to the create: the break handler, break checking, each sign-on character.
  const std::string sign_on = std::string("\r\n") + kTitleLine + "\r\nCTL-S pauses, CTL-C aborts\r\n\r\n";
  const long create_call = 2 + static_cast<long>(sign_on.size()) + 1;
  struct Case {
    const char* name;
    long check;
    bool stale_temp;     // a TALYLIST.$$$ of an earlier run is there
    std::string temp;    // what is left under that name
  };
  const Case cases[] = {
      {"entering the create", 2 * create_call - 1, false, "<none>"},
      {"returning from the create", 2 * create_call, false, "<none>"},
      // Before the create nothing of the run exists; the abort leaves another run's file alone.
      {"entering the create, earlier file there", 2 * create_call - 1, true, "earlier"},
  };
  for (const Case& c : cases) {
    SimPlatform sim;
    make_fixture(sim);
    if (c.stale_temp) sim.put_file(0, "TALYLIST.$$$", "earlier");
    sim.faults.break_at_check = c.check;
    EXPECT_EQ(run_sim(sim, "*.*", "F"), 2) << c.name;
    EXPECT_EQ(after_sign_on(sim.console), "\r\n\r\n++ABORTED++") << c.name;
    EXPECT_EQ(contents(sim, "TALYLIST.$$$"), c.temp) << c.name;
    EXPECT_EQ(contents(sim, "TALYLIST.CRC"), kOldList) << c.name;
    EXPECT_FALSE(sim.writing()) << c.name;
  }
}

// The list check swept with a break at every check. A check run writes nothing; every run ends
// through an ending with the status the rules give for what it showed.
class CheckSweep : public ::testing::TestWithParam<const char*> {};

void check_fixture(SimPlatform& sim, const std::string& list_name) {
  sim.put_file(0, "A.TXT", "abc");
  sim.put_file(0, "CHANGED.TXT", "new");
  sim.put_file(0, "BIG.DAT", std::string(60000, 'b'));
  std::string lines;
  if (list_name == "TALYLIST.CRC") {
    lines = "\r\n--> FILE:  A       .TXT\t\tCRC = 73 8E"
            "\r\n--> FILE:  CHANGED .TXT\t\tCRC = 00 00"
            "\r\n--> FILE:  GONE    .TXT\t\tCRC = 12 34"
            "\r\nnot a list line"
            "\r\n--> FILE:  BIG     .DAT\t\tCRC = " + shown_crc(std::string(60000, 'b')) + "\r\n\x1A";
  } else {
    lines = "a heading, passed over\r\n"
            "01.23  A       .TXT  1K  73 8E\r\n"
            "01.23  CHANGED .TXT  1K  00 00\r\n"
            "01.23  GONE    .TXT  1K  12 34\r\n"
            "01.23  BIG     .DAT  59K  12-34\r\n"
            "01.23  BIG     .DAT  59K  " + shown_crc(std::string(60000, 'b')) + "\r\n";
  }
  sim.put_file(0, list_name, lines);
}

// The status the rules give for a run that showed `console`.
int status_by_rules(const std::string& console) {
  size_t aborted = console.rfind(kAborted);
  size_t done = console.rfind(kDone);
  bool is_aborted = aborted != std::string::npos;
  std::string summary = console.substr(is_aborted ? aborted + kAborted.size() : done + kDone.size());
  if (summary.find("Quantity of file(s) not found - ") != std::string::npos) {
    return static_cast<unsigned char>(summary.back());
  }
  if (is_aborted) return 2;
  bool failures = summary.find("did not match") != std::string::npos ||
                  summary.find("failed parse") != std::string::npos ||
                  console.find("++Open failed++") != std::string::npos;
  return failures ? 1 : 0;
}

TEST_P(CheckSweep, ABreakAtEveryCheckEndsCleanlyAndWritesNothing) {
  const std::string list_name = GetParam();
  SimPlatform clean;
  check_fixture(clean, list_name);
  int clean_status = run_sim(clean);
  ASSERT_EQ(clean_status, '1') << clean.console;  // one file not found
  ASSERT_NE(clean.console.find("*Match*"), std::string::npos);

  long points = 0, aborted = 0;
  for (long n = 1;; ++n) {
    SimPlatform sim;
    check_fixture(sim, list_name);
    auto before = sim.drives;
    sim.faults.break_at_check = n;
    int status = run_sim(sim);
    if (n > sim.break_checks) break;
    ++points;
    std::string what = list_name + ", break at check " + std::to_string(n);
    const std::string& console = sim.console;
    size_t endings = occurrences(console, "++ABORTED++") + occurrences(console, kDone);
    ASSERT_EQ(endings, 1u) << what << ": " << console;
    // Nothing but the summary follows the ending.
    bool is_aborted = console.find(kAborted) != std::string::npos;
    std::string after = console.substr(console.find(is_aborted ? kAborted : kDone) +
                                       (is_aborted ? kAborted : kDone).size());
    EXPECT_TRUE(after.empty() || after.rfind("\r\nQuantity of file CRC that matched - ", 0) == 0)
        << what << ": " << after;
    EXPECT_EQ(status, status_by_rules(console)) << what;
    if (is_aborted) {
      ++aborted;
    } else {
      EXPECT_EQ(console, clean.console) << what;
      EXPECT_EQ(status, clean_status) << what;
    }
    EXPECT_EQ(sim.write_calls, 0) << what;
    EXPECT_FALSE(sim.writing()) << what;
    ASSERT_EQ(sim.drives.size(), before.size()) << what;
    for (const auto& [drive, files] : before) {
      ASSERT_EQ(sim.drives[drive].size(), files.size()) << what;
      for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(sim.drives[drive][i].name, files[i].name) << what;
        EXPECT_EQ(sim.drives[drive][i].data, files[i].data) << what;
      }
    }
    if (HasFailure()) break;
  }
  std::cout << "check run break sweep (" << list_name << "): " << points << " fault points ("
            << aborted << " aborted), nothing written\n";
}

// Every find and every record read of the check failing in turn: a file whose directory could
// not be read is unverified, never "not found"; a list that cannot be read to its end ends the run
// through the abort ending, never as if the list had ended there.
TEST_P(CheckSweep, AFailedReadNeverPassesForAnAnswer) {
  const std::string list_name = GetParam();
  SimPlatform clean;
  check_fixture(clean, list_name);
  run_sim(clean);
  enum Kind { kFindOnce, kFindForGood, kRecord };
  long points = 0, unverified = 0, list_unread = 0;
  for (Kind kind : {kFindOnce, kFindForGood, kRecord}) {
    for (long n = 1;; ++n) {
      SimPlatform sim;
      check_fixture(sim, list_name);
      auto before = sim.drives;
      if (kind == kRecord) {
        sim.faults.fail_record_at = n;
      } else {
        sim.faults.fail_find_at = n;
        sim.faults.finds_keep_failing = kind == kFindForGood;
      }
      int status = run_sim(sim);
      if (n > (kind == kRecord ? sim.record_calls : sim.find_calls)) break;
      ++points;
      std::string what = list_name + (kind == kRecord ? ", record read " : ", find ") +
                         std::to_string(n) + (kind == kFindForGood ? " failing from then on" : " failing");
      const std::string& console = sim.console;
      EXPECT_EQ(occurrences(console, "++ABORTED++") + occurrences(console, kDone), 1u) << what;
      EXPECT_EQ(status, status_by_rules(console)) << what << ": " << console;
      EXPECT_NE(status, 0) << what;
      EXPECT_LE(occurrences(console, "File not found"), occurrences(clean.console, "File not found"))
          << what << ": a failed read was taken for a missing file";
      EXPECT_EQ(sim.write_calls, 0) << what;
      EXPECT_EQ(sim.drives.size(), before.size()) << what;
      if (kind == kRecord) {
        ++list_unread;
        EXPECT_NE(console.find("\r\nCan't read CRC file" + kAborted), std::string::npos) << what << ": " << console;
        EXPECT_EQ(console.find("*No CRC Files found*"), std::string::npos) << what;
      } else if (console.find("++Open failed++") != std::string::npos) {
        ++unverified;
      } else {
        // The failed find was the one for the list itself.
        EXPECT_NE(console.find("\r\nCan't read directory" + kAborted), std::string::npos) << what << ": " << console;
      }
      if (HasFailure()) return;
    }
  }
  std::cout << "check run read sweep (" << list_name << "): " << points << " fault points ("
            << unverified << " with unverified files, " << list_unread << " list reads failing)\n";
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, CheckSweep, ::testing::Values("TALYLIST.CRC", "-CATALOG.TXT"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.index == 0 ? std::string("Standard") : std::string("Catalogue");
                         });

}  // namespace
}  // namespace tally
