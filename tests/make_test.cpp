// The list-making run on the simulated platform: console text, the list file, and what every
// failure leaves of the user's old list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_platform.h"

namespace tally {
namespace {

const std::string kOldList = "\r\n--> FILE:  OLD     .TXT\t\tCRC = 12 34\r\n\x1A";

std::string entry(const std::string& display_name, const std::string& crc) {
  return "\r\n--> FILE:  " + display_name + "\t\tCRC = " + crc;
}

// Three files, an old list, and files the run passes over.
class MakeTest : public ::testing::Test {
 protected:
  SimPlatform sim;
  void SetUp() override { SetUpFiles(sim); }
  static void SetUpFiles(SimPlatform& p) {
    p.put_file(0, "B.TXT", "abc");
    p.put_file(0, "-SKIP.TXT", "x");
    p.put_file(0, "EMPTY", "");
    p.put_file(0, "OLD.$$$", "y");
    p.put_file(0, "C.TXT", std::string(300, 'c'));
    p.put_file(0, "TALYLIST.CRC", kOldList);
  }
  std::string entries() const {
    return entry("B       .TXT", "73 8E") + entry("EMPTY   .   ", "00 00") +
           entry("C       .TXT", shown_crc(std::string(300, 'c')));
  }
  std::string list() const {
    const SimFile* f = sim.file(0, "TALYLIST.CRC");
    return f == nullptr ? "<none>" : f->data;
  }
  bool temp_left() const { return sim.file(0, "TALYLIST.$$$") != nullptr; }
};

TEST_F(MakeTest, WithoutFShowsEveryEntryAndWritesNothing) {
  auto before = sim.drives;
  EXPECT_EQ(run_sim(sim, "*.*"), 0);
  EXPECT_EQ(after_sign_on(sim.console),
            entries() + entry("TALYLIST.CRC", shown_crc(kOldList)) + "\r\nDONE");
  ASSERT_EQ(sim.names(0), std::vector<std::string>({"B.TXT", "-SKIP.TXT", "EMPTY", "OLD.$$$",
                                                     "C.TXT", "TALYLIST.CRC"}));
  for (size_t i = 0; i < before[0].size(); ++i) EXPECT_EQ(sim.drives[0][i].data, before[0][i].data);
}

TEST_F(MakeTest, WithFTheListHoldsExactlyTheEntriesShown) {
  sim.drives[0].pop_back();  // no old list: TALYLIST.CRC is not listed
  EXPECT_EQ(run_sim(sim, "*.*", "F"), 0);
  EXPECT_EQ(after_sign_on(sim.console), entries() + "\r\n\r\nDONE");
  EXPECT_EQ(list(), entries() + "\r\n\x1A");
  EXPECT_FALSE(temp_left());
}

// A list can never hold its own CRC: the run that writes a list passes over the TALYLIST.CRC it
// replaces, so that the list it makes checks clean, run after run. A TALYLIST.CRC on another drive
// is an ordinary file, and so is the list in a run that writes none.
TEST_F(MakeTest, TheListItReplacesIsNeverListed) {
  for (int run = 0; run < 2; ++run) {
    sim.console.clear();
    EXPECT_EQ(run_sim(sim, "*.*", "F"), 0);
    EXPECT_EQ(after_sign_on(sim.console), entries() + "\r\n\r\nDONE") << run;
    EXPECT_EQ(list(), entries() + "\r\n\x1A") << run;
    EXPECT_FALSE(temp_left());
    sim.console.clear();
    EXPECT_EQ(run_sim(sim), 0) << sim.console;
    EXPECT_EQ(sim.console.find("did not match"), std::string::npos) << sim.console;
  }

  sim.put_file(2, "TALYLIST.CRC", kOldList);
  sim.console.clear();
  EXPECT_EQ(run_sim(sim, "B:*.*", "F"), 0);
  EXPECT_EQ(list(), entry("TALYLIST.CRC", shown_crc(kOldList)) + "\r\n\x1A");
}

// With F, a run that lists no file ends as a run that matches nothing: " ++File not found++" and
// the abort ending, status 2, the old list kept byte for byte. The temporary list the search finds
// and passes over is no match, nor are the other names a list-making run passes over.
TEST_F(MakeTest, ARunThatListsNothingNeverReplacesTheList) {
  const std::string kNotFound = " ++File not found++\r\n\r\n++ABORTED++";
  struct Case {
    const char* pattern;
    const char* present;  // what the pattern matches besides the temporary list
  };
  const Case cases[] = {
      {"*.$$$", "another temporary file"},
      {"-SKIP.TXT", "a name starting with '-'"},
      {"TALYLIST.*", "the list being replaced"},
      {"TALYLIST.$$$", "nothing"},
      {"*.DOC", "nothing, not even the temporary list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + ": " + c.present);
    SimPlatform with_f;
    SetUpFiles(with_f);
    EXPECT_EQ(run_sim(with_f, c.pattern, "F"), 2);
    EXPECT_EQ(after_sign_on(with_f.console), kNotFound);
    ASSERT_NE(with_f.file(0, "TALYLIST.CRC"), nullptr);
    EXPECT_EQ(with_f.file(0, "TALYLIST.CRC")->data, kOldList);
    EXPECT_EQ(with_f.file(0, "TALYLIST.$$$"), nullptr);
  }
  // Without F the names passed over still end the run as before: nothing listed, DONE, status 0.
  SimPlatform dash;
  dash.put_file(0, "-A.TXT", "a");
  EXPECT_EQ(run_sim(dash, "-A.TXT"), 0);
  EXPECT_EQ(after_sign_on(dash.console), "\r\nDONE");
}

TEST_F(MakeTest, APatternOnAnotherDriveListsThatDriveIntoTheCurrentOne) {
  sim.put_file(2, "ON_B.DAT", "abc");
  EXPECT_EQ(run_sim(sim, "B:*.*", "F"), 0);
  EXPECT_EQ(list(), entry("ON_B    .DAT", "73 8E") + "\r\n\x1A");
  EXPECT_EQ(sim.names(2), std::vector<std::string>{"ON_B.DAT"});
}

// The run still ends with DONE, but says where the new list is and why, and its status is 1.
TEST_F(MakeTest, AReadOnlyOldListStaysAndTheNewOneKeepsItsTemporaryName) {
  sim.put_file(0, "TALYLIST.CRC", kOldList, true);
  EXPECT_EQ(run_sim(sim, "*.TXT", "F"), 1);
  EXPECT_EQ(list(), kOldList);
  ASSERT_TRUE(temp_left());
  EXPECT_EQ(sim.file(0, "TALYLIST.$$$")->data,
            entry("B       .TXT", "73 8E") + entry("C       .TXT", shown_crc(std::string(300, 'c'))) + "\r\n\x1A");
  EXPECT_TRUE(after_sign_on(sim.console).size() > 6);
  const std::string tail = "\r\n\r\nNew list left as TALYLIST.$$$: TALYLIST.CRC is read-only\r\nDONE";
  EXPECT_EQ(after_sign_on(sim.console).substr(after_sign_on(sim.console).size() - tail.size()), tail);
}

// Every failure of the list-making run leaves the old list as it was and no temporary list.
TEST_F(MakeTest, FailuresKeepTheOldList) {
  struct Case {
    const char* name;
    void (*plan)(SimPlatform&);
    const char* pattern;
    std::string tail;  // what the console ends with
  };
  const Case cases[] = {
      {"disk full", [](SimPlatform& s) { s.faults.fail_write_at = 20; }, "*.TXT",
       "\r\nCRC file not written: TALYLIST.CRC left as it was\r\n\r\n++ABORTED++"},
      {"transfer area", [](SimPlatform& s) { s.faults.fail_write_at = 3; s.faults.write_error = 6; },
       "*.TXT", "\r\nCRC file not written: TALYLIST.CRC left as it was\r\n\r\n++ABORTED++"},
      {"other write error", [](SimPlatform& s) { s.faults.fail_write_at = 1; s.faults.write_error = 29; },
       "*.TXT", "\r\nCRC file not written: TALYLIST.CRC left as it was\r\n\r\n++ABORTED++"},
      {"last byte lost", [](SimPlatform& s) { s.faults.fail_write_at = 2 * 36 + 3; }, "*.TXT",
       "\r\nCRC file not written: TALYLIST.CRC left as it was\r\n\r\n++ABORTED++"},
      {"create", [](SimPlatform& s) { s.faults.fail_create.insert("TALYLIST.$$$"); }, "*.TXT",
       "\r\nCan't make temporary file: TALYLIST\r\n\r\n++ABORTED++"},
      {"close", [](SimPlatform& s) { s.faults.fail_close.insert("TALYLIST.$$$"); }, "*.TXT",
       "\r\nCan't close CRC file\t\t\r\n\r\n\r\n++ABORTED++"},
      {"open of a listed file", [](SimPlatform& s) { s.faults.fail_open.insert("C.TXT"); }, "*.TXT",
       "CRC =  ++Open failed++\r\n\r\n\r\n++ABORTED++"},
      {"read of a listed file", [](SimPlatform& s) { s.faults.fail_read.insert("B.TXT"); }, "*.TXT",
       "CRC =  ++Read failed++\r\n\r\n\r\n++ABORTED++"},
      {"nothing matches", [](SimPlatform&) {}, "*.DOC", " ++File not found++\r\n\r\n++ABORTED++"},
      {"only names passed over", [](SimPlatform&) {}, "*.$$$", " ++File not found++\r\n\r\n++ABORTED++"},
      {"nothing listed, close", [](SimPlatform& s) { s.faults.fail_close.insert("TALYLIST.$$$"); },
       "TALYLIST.*", " ++File not found++\r\nCan't close CRC file\r\n\r\n++ABORTED++"},
  };
  for (const Case& c : cases) {
    SimPlatform s;
    s.drives = sim.drives;
    c.plan(s);
    EXPECT_EQ(run_sim(s, c.pattern, "F"), 2) << c.name;
    const std::string& console = s.console;
    EXPECT_EQ(console.substr(console.size() - std::min(console.size(), c.tail.size())), c.tail)
        << c.name;
    EXPECT_EQ(s.file(0, "TALYLIST.CRC")->data, kOldList) << c.name;
    EXPECT_EQ(s.file(0, "TALYLIST.$$$"), nullptr) << c.name;
    EXPECT_EQ(s.open_handles(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace tally
