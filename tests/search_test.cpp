// The resumable pattern search on the simulated platform.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "checksum/crc.h"
#include "search/search.h"
#include "sim_platform.h"

namespace tally {
namespace {

class SearchTest : public ::testing::Test {
 protected:
  SimPlatform sim;
  std::unique_ptr<tally::Run> run = std::make_unique<tally::Run>(sim);

  void start(int drive, const std::string& pattern) {
    FileSpec spec;
    spec.drive = static_cast<DriveNumber>(drive);
    // An 11-character pattern is a name field as it stands; anything else a DOS name.
    if (pattern.size() == kNameFieldLength) {
      pattern.copy(spec.name.chars, kNameFieldLength);
    } else {
      spec.name = name_field(pattern);
    }
    run->state.search.current.spec = spec;
    run->state.first_search = true;
  }

  // Every match in turn, reading each found file in between, as a list-making run does.
  std::vector<std::string> all_matches() {
    std::vector<std::string> found;
    while (find_match(*run)) {
      const SearchState& search = run->state.search;
      found.push_back(dos_name(search.current.spec.name));
      EXPECT_TRUE(crc_file(*run, search.current.spec.drive, search.current.spec.name,
                           search.result.size));
    }
    return found;
  }
};

TEST_F(SearchTest, NoMatchLeavesTheSearchFresh) {
  sim.put_file(0, "A.TXT", "a");
  start(0, "*.DOC");
  EXPECT_FALSE(find_match(*run));
  EXPECT_TRUE(run->state.first_search);
}

TEST_F(SearchTest, EveryMatchOnceInDirectoryOrderWhileFilesAreRead) {
  for (const char* name : {"ZED.TXT", "A.DOC", "B.TXT", "C.TXT", "D.TX", "E.TXT"}) {
    sim.put_file(0, name, name);
  }
  start(0, "????????TXT");
  EXPECT_EQ(all_matches(), (std::vector<std::string>{"ZED.TXT", "B.TXT", "C.TXT", "E.TXT"}));
  EXPECT_FALSE(run->state.first_search);
  EXPECT_EQ(sim.open_handles(), 0u);
}

TEST_F(SearchTest, AnExactNameFindsOneThenNone) {
  sim.put_file(0, "A.TXT", "a");
  sim.put_file(0, "AB.TXT", "ab");
  start(0, "A.TXT");
  EXPECT_EQ(all_matches(), std::vector<std::string>{"A.TXT"});
}

TEST_F(SearchTest, ThePatternsDriveStaysWithTheMatch) {
  sim.put_file(0, "A.TXT", "on the current drive");
  sim.put_file(2, "B.TXT", "abc");
  start(2, "????????TXT");
  ASSERT_TRUE(find_match(*run));
  EXPECT_EQ(run->state.search.current.spec.drive, 2);
  EXPECT_EQ(dos_name(run->state.search.result.name), "B.TXT");
  EXPECT_EQ(run->state.search.result.size, 3u);
  EXPECT_FALSE(find_match(*run));
}

// The one rule for the names no list holds, which the list-making run, the list reader and the
// host's report of unlisted files all apply: temporary files ($$$, whatever the top bits of its
// characters) and names starting with '-'.
TEST(NeverInAList, TemporaryNamesAndNamesStartingWithADash) {
  struct Case {
    const char* field;  // the 11 characters of the name field
    bool never;
  };
  const Case cases[] = {
      {"TALYLIST$$$", true},  {"X       $$$", true},   {"X       \xA4$\xA4", true},
      {"-CATALOG1  ", true},  {"-       TXT", true},   {"TALYLISTCRC", false},
      {"X       $$ ", false}, {"X       $$A", false},  {"A-B     TXT", false},
      {"$$$     TXT", false}, {"\xAD       TXT", false},
  };
  for (const Case& c : cases) {
    NameField name;
    std::string(c.field).copy(name.chars, kNameFieldLength);
    EXPECT_EQ(never_in_a_list(name), c.never) << "\"" << c.field << "\"";
  }
}

}  // namespace
}  // namespace tally
