// Start-up, the choice of run, the two endings, the summary and the exit status.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "run/run.h"
#include "sim_platform.h"

namespace tally {
namespace {

// True when `s` ends with `tail`. The size check comes first so that `compare` is never given a
// start past the end of `s`. An empty tail always matches.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Each case's first word chooses the run. No word, a bare drive, or blanks start the check run,
// which searches for the list. A name starts the list-making run, which finds nothing on the empty
// simulated drive. Every case expects status 2.
TEST(StartUp, SignsOnThenChoosesTheRunFromTheFirstWord) {
  struct Case {
    const char* first;
    bool check_run;
  };
  const Case cases[] = {
      {nullptr, true}, {"B:", true}, {"  ", true}, {"*.*", false}, {"B:X", false}, {"A", false},
  };
  for (const Case& c : cases) {
    SimPlatform sim;
    int status = run_sim(sim, c.first);
    // `after_sign_on` cuts at the first blank line after the opening CRLF, so this header is
    // exactly what it strips.
    std::string expected_start = std::string("\r\n") + kTitleLine + "\r\nCTL-S pauses, CTL-C aborts\r\n\r\n";
    EXPECT_EQ(sim.console.substr(0, expected_start.size()), expected_start);
    std::string body = after_sign_on(sim.console);
    if (c.check_run) {
      // `rfind` with start 0 can only match at position 0, so this tests that the body begins with
      // the search message.
      EXPECT_EQ(body.rfind("Searching for \"TALYLIST\" file    ", 0), 0u) << body;
    } else {
      EXPECT_EQ(body, " ++File not found++\r\n\r\n++ABORTED++") << (c.first ? c.first : "");
    }
    EXPECT_EQ(status, 2);
  }
}

// The second word's name field decides whether a list is written. "B:FOO" counts because its drive
// is parsed off first. "F:" is a drive with a blank name, so it does not. Every case still ends
// with status 0 and no temporary list.
TEST(StartUp, SecondWordStartingWithFWritesTheList) {
  struct Case {
    const char* second;
    bool list;
  };
  const Case cases[] = {{"F", true},   {"f", true},    {"B:FOO", true}, {"fast", true},
                        {"F:", false}, {"X", false},   {nullptr, false}, {" ", false}};
  for (const Case& c : cases) {
    SimPlatform sim;
    sim.put_file(0, "A.TXT", "abc");
    EXPECT_EQ(run_sim(sim, "*.TXT", c.second), 0);
    EXPECT_EQ(sim.file(0, "TALYLIST.CRC") != nullptr, c.list) << (c.second ? c.second : "none");
    EXPECT_EQ(sim.file(0, "TALYLIST.$$$"), nullptr);
  }
}

TEST(StartUp, ABreakDuringStartUpEndsThroughTheAbortEnding) {
  // The first break check comes before the handler is installed: the break waits for it.
  for (long check = 1; check <= 6; ++check) {
    SimPlatform sim;
    sim.faults.break_at_check = check;
    sim.put_file(0, "A.TXT", "abc");
    EXPECT_EQ(run_sim(sim, "*.TXT"), 2) << check;
    EXPECT_TRUE(ends_with(sim.console, "\r\n\r\n++ABORTED++")) << check;
  }
}

TEST(Endings, ABreakDuringAnEndingIsIgnored) {
  SimPlatform clean;
  clean.put_file(0, "A.TXT", "abc");
  ASSERT_EQ(run_sim(clean, "*.TXT"), 0);
  // The last service call before terminate shows "\r\nDONE"; a break at its entry must not turn
  // the normal ending into an abort.
  SimPlatform sim;
  sim.put_file(0, "A.TXT", "abc");
  // Both runs make the same service calls up to this point. The clean run's total of break checks
  // therefore places this break just before the last check of the identical run.
  sim.faults.break_at_check = clean.break_checks - 1;
  EXPECT_EQ(run_sim(sim, "*.TXT"), 0);
  EXPECT_EQ(sim.console, clean.console);
}

// `end` returns the status that the ending passes to `terminate`, caught as `SimTerminated`. It
// returns -1 if neither finish call ends the run. `finish_done` is reached after `finish_aborted`
// only if the abort ending does not terminate.
class EndingTest : public ::testing::Test {
 protected:
  SimPlatform sim;
  std::unique_ptr<tally::Run> run = std::make_unique<tally::Run>(sim);

  int end(bool aborted) {
    try {
      if (aborted) finish_aborted(*run);
      finish_done(*run);
    } catch (const SimTerminated& ended) {
      return ended.status;
    }
    return -1;
  }
};

// Only non-zero counts get a summary line, so three matches give exactly one line.
TEST_F(EndingTest, DoneWithThreeMatchesShowsOneSummaryLine) {
  run->state.summary_wanted = true;
  run->state.tally.matched = 3;
  EXPECT_EQ(end(false), 0);
  EXPECT_EQ(sim.console, "\r\nDONE\r\nQuantity of file CRC that matched - 3");
}

// The counts are, in order: matched, did not match, failed parse, not found. A non-zero not-found
// count sets the status. In this file's cases the status is the character code of that count's
// last decimal digit: 12 gives '2' (50), 10 gives '0' (48), 256 gives '6' (54).
TEST_F(EndingTest, SummaryShowsNonZeroCountsInOrderWithoutWrapping) {
  run->state.summary_wanted = true;
  run->state.tally = Tally{256, 2, 3, 12};
  EXPECT_EQ(end(false), '2');
  EXPECT_EQ(sim.console,
            "\r\nDONE"
            "\r\nQuantity of file CRC that matched - 256"
            "\r\nQuantity of file CRC that did not match - 2"
            "\r\nQuantity of lines failed parse test - 3"
            "\r\nQuantity of file(s) not found - 12");
}

// Without `summary_wanted`, the not-found count neither prints nor changes the status, so the
// abort's 2 stands.
TEST_F(EndingTest, AbortWithoutSummary) {
  run->state.tally.not_found = 4;  // counted, but no listed file was found: no summary
  EXPECT_EQ(end(true), 2);
  EXPECT_EQ(sim.console, "\r\n\r\n++ABORTED++");
}

// The table gives this order. First, a non-zero not-found count wins, but only when a summary is
// wanted. Next, an abort gives 2. Then a mismatch, a parse failure or an unverified file gives 1.
// Otherwise the status is 0. The 256-mismatch case checks that the count does not wrap to 0.
TEST(ExitStatus, Rules) {
  struct Case {
    const char* name;
    bool summary;
    bool aborted;
    Tally tally;
    bool unverified;
    int status;
  };
  const Case cases[] = {
      {"clean", true, false, {3, 0, 0, 0}, false, 0},
      {"no summary, files not found", false, false, {0, 0, 0, 5}, false, 0},
      {"12 not found", true, false, {1, 0, 0, 12}, false, 50},
      {"10 not found", true, false, {1, 0, 0, 10}, false, 48},
      {"256 not found", true, false, {1, 0, 0, 256}, false, 54},
      {"not found wins over mismatch", true, false, {1, 1, 0, 3}, false, 51},
      {"not found wins over abort", true, true, {0, 0, 0, 7}, false, 55},
      {"mismatch", true, false, {1, 1, 0, 0}, false, 1},
      {"256 mismatches", true, false, {0, 256, 0, 0}, false, 1},
      {"parse failure", true, false, {1, 0, 1, 0}, false, 1},
      {"unverified file", true, false, {1, 0, 0, 0}, true, 1},
      {"aborted", false, true, {0, 0, 0, 0}, false, 2},
      {"aborted with mismatches", true, true, {0, 3, 0, 0}, false, 2},
  };
  for (const Case& c : cases) {
    RunState state;
    state.summary_wanted = c.summary;
    state.aborted = c.aborted;
    state.tally = c.tally;
    state.unverified = c.unverified;
    EXPECT_EQ(exit_status(state), c.status) << c.name;
  }
}

}  // namespace
}  // namespace tally
