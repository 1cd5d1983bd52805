// The console writer and the list echo, on the simulated platform.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "console/console.h"
#include "sim_platform.h"

namespace tally {
namespace {

// Each test gets a fresh simulated platform and a run built on it. `run` is initialised from
// `sim`, so `sim` must stay declared above it.
class ConsoleTest : public ::testing::Test {
 protected:
  SimPlatform sim;
  std::unique_ptr<tally::Run> run = std::make_unique<tally::Run>(sim);

  // Opens TALYLIST.$$$ on the simulated drive and turns the echo on.
  void start_echo() {
    // If TALYLIST.$$$ cannot be created, the ASSERT returns from this helper only, and the echo
    // fields are left unset.
    Handle handle;
    ASSERT_TRUE(sim.create("TALYLIST.$$$", handle));
    run->state.echo_mode = 'F';
    run->state.list_handle = handle;
    run->state.list_open = true;
  }
  std::string list() const { return sim.file(0, "TALYLIST.$$$")->data; }
};

TEST_F(ConsoleTest, CountsAndHexBytes) {
  struct Case {
    uint32_t n;
    const char* shown;
  };
  // Covers each change in digit count and the 32-bit maximum, and shows counts with no padding or
  // leading zeros.
  const Case counts[] = {{0, "0"},     {7, "7"},     {10, "10"},       {100, "100"},
                         {205, "205"}, {255, "255"}, {256, "256"},     {1000, "1000"},
                         {65536, "65536"}, {4294967295u, "4294967295"}};
  for (const Case& c : counts) {
    sim.console.clear();
    put_count(*run, c.n);
    EXPECT_EQ(sim.console, c.shown) << c.n;
  }
  // Two upper-case digits with a leading zero: 10 is shown as "0A".
  const Case bytes[] = {{0, "00"}, {10, "0A"}, {0x7F, "7F"}, {0xA0, "A0"}, {255, "FF"}};
  for (const Case& c : bytes) {
    sim.console.clear();
    put_hex_byte(*run, static_cast<uint8_t>(c.n));
    EXPECT_EQ(sim.console, c.shown) << c.n;
  }
}

TEST_F(ConsoleTest, TopBitIsClearedOnScreenAndInTheList) {
  start_echo();
  // Clearing the top bit of 0xC1 leaves 0x41, so 'A' reaches both the screen and the list.
  put_char(*run, static_cast<char>(0xC1));
  put_text(*run, "\t\t\r\n");
  EXPECT_EQ(sim.console, "A\t\t\r\n");
  EXPECT_EQ(list(), "A\t\t\r\n");
}

TEST_F(ConsoleTest, EchoOnlyWhileModeIsF) {
  start_echo();
  put_text(*run, "ab");
  run->state.echo_mode = 'f';  // only an upper-case F turns the echo on
  put_text(*run, "cd");
  run->state.echo_mode = 'F';
  // The mode is back to 'F', so this line end is echoed, giving the list "ab\r\n".
  put_crlf(*run);
  EXPECT_EQ(sim.console, "abcd\r\n");
  EXPECT_EQ(list(), "ab\r\n");
}

TEST_F(ConsoleTest, DirectMessagesNeverReachTheList) {
  start_echo();
  put_text(*run, "x");
  // Output stops at '$', and nothing of it is echoed.
  put_direct(*run, "\r\nDONE$not shown");
  EXPECT_EQ(sim.console, "x\r\nDONE");
  EXPECT_EQ(list(), "x");
}

TEST_F(ConsoleTest, FailedEchoIsReportedAndMarksTheListDamaged) {
  struct Case {
    uint16_t error;
    const char* message;
  };
  const Case cases[] = {
      {kErrorDiskFull, "\r\nDisk full: TALYLIST\t\t\r\n"},
      {kErrorTransferArea, "\r\nDisk transfer area too small: TALYLIST\t\t\r\n"},
      {29, "\r\nWrite error: TALYLIST\t\t\r\n"},
  };
  for (const Case& c : cases) {
    // Rebuilding both clears the faults, the list and `list_damaged` left by the previous case.
    sim = SimPlatform{};
    run = std::make_unique<tally::Run>(sim);
    start_echo();
    // The second byte's write fails, so 'b' is lost from the list but still shown.
    sim.faults.fail_write_at = 2;
    sim.faults.write_error = c.error;
    put_text(*run, "abc");
    // The lost byte is still shown; the message follows the write that failed, and the list
    // holds the other bytes only.
    EXPECT_EQ(sim.console, std::string("a") + c.message + "bc") << c.error;
    EXPECT_EQ(list(), "ac") << c.error;
    EXPECT_TRUE(run->state.list_damaged) << c.error;
  }
}

TEST_F(ConsoleTest, EveryFailingEchoIsReportedAgain) {
  start_echo();
  // Every echo write fails, so each byte is preceded by its own message and the list stays empty.
  sim.faults.fail_write_at = 1;
  sim.faults.writes_keep_failing = true;
  put_text(*run, "ab");
  EXPECT_EQ(sim.console, "\r\nDisk full: TALYLIST\t\t\r\na\r\nDisk full: TALYLIST\t\t\r\nb");
  EXPECT_EQ(list(), "");
}

}  // namespace
}  // namespace tally
