/*
 * Opens engine databases in temporary folders and checks what opening does to the folder, the lock
 * and the readiness for writes. Switches are passed through a map instead of the real environment,
 * so no case changes the variables of the test process. A Db on a folder starts out not ready and
 * takes puts only after start_cold_scan, while one in memory is ready at once. The lock tests keep
 * a first Db alive and open the same folder again from the same process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/db.h"
#include "engine/history.h"
#include "support/db_internals.h"
#include "support/files.h"
#include "support/tempdir.h"

namespace kelm::db {
namespace {

using test::read_text;
using test::write_text;

namespace fs = std::filesystem;

// The engine options that the variable `name` set to `value` (unset with
// nullopt) gives.
Options options_with(const char* name, std::optional<std::string> value) {
  // With nullopt the name is left out of the map, which is a different case from a variable set to
  // the empty text.
  MapEnvironment env;
  if (value) env.vars[name] = *value;
  return read_options(env);
}

// pid_part brings its own leading space and brackets, or is empty. The whole message is compared,
// so a change of its wording has to be made here too.
std::string refusal(const fs::path& dir, const std::string& pid_part) {
  return "data directory \"" + dir.string() + "\" is locked by another process" + pid_part +
         " — refusing a split-brain open: a second engine on the same files cannot see this "
         "process's writes (invisible sessions, CAS races). Stop the other process, or set "
         "KELM_SHARED_OPEN=1 only if you accept that risk.";
}

// A Db that does open is dropped at once, which releases it again. Exceptions other than Error
// pass through to the test.
std::string open_error(const fs::path& dir, const Options& options = {}) {
  try {
    Db::open(dir, options);
  } catch (const Error& e) {
    return e.what();
  }
  return "(opened)";
}

class DbOpenTest : public ::testing::Test {
 protected:
  test::TempDir tmp_;
};

TEST_F(DbOpenTest, NewFolderGetsItsLayout) {
  // Two levels deep, so open has to create the missing parent as well.
  fs::path dir = tmp_ / "data/db1";
  auto db = Db::open(dir);
  for (const char* sub : {"objects", "indexes", "graveyard/indexes", "graph"})
    EXPECT_TRUE(fs::is_directory(dir / sub)) << sub;
  EXPECT_TRUE(fs::is_regular_file(dir / "LOCK"));
  EXPECT_FALSE(fs::exists(dir / "MANIFEST"));
  EXPECT_EQ(db->dir(), dir);
  EXPECT_TRUE(db::DbInternals::holds_lock(*db));
  EXPECT_FALSE(db->is_ready());
  EXPECT_EQ(db->next_seq(), 0u);
  EXPECT_EQ(db::DbInternals::head(*db), "");
  EXPECT_EQ(db->store().segments(), nullptr);
}

TEST_F(DbOpenTest, LockHoldsExactlyThePid) {
  fs::path dir = tmp_ / "db";
  fs::create_directories(dir);
  // Longer than a pid line, so leftovers would show if the file were overwritten without being cut
  // to length.
  write_text(dir / "LOCK", "a much longer text left by someone else\n");
  auto db = Db::open(dir);
  EXPECT_EQ(read_text(dir / "LOCK"), std::to_string(::getpid()) + "\n");
}

TEST_F(DbOpenTest, SecondOpenIsRefusedWhileLockIsHeld) {
  fs::path dir = tmp_ / "db";
  auto first = Db::open(dir);
  struct Case {
    std::string lock_text, pid_part;
  };
  const Case cases[] = {
      {"4711\n", " (pid 4711)"},
      {"  not a number \n", " (pid not a number)"},
      {"", ""},
      {" \n", ""},
      {"\xff\xfe", ""},  // not text: counts as empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock_text);
    // Only the text changes while first still holds the lock. The refusal therefore comes from the
    // held lock, and the text merely supplies the pid part, trimmed and not checked to be a
    // number.
    write_text(dir / "LOCK", c.lock_text);
    EXPECT_EQ(open_error(dir), refusal(dir, c.pid_part));
  }
  // The release of the first Db gives the lock back.
  first.reset();
  EXPECT_NO_THROW(Db::open(dir));
}

TEST_F(DbOpenTest, SharedOpenSwitch) {
  fs::path dir = tmp_ / "db";
  auto first = Db::open(dir);
  struct Case {
    std::string value;
    bool shared;
  };
  // Only "1", with white space around it ignored, turns sharing on. Words such as "true" do not,
  // unlike for the segment switch below.
  const Case cases[] = {{"1", true},   {" 1\t", true}, {"true", false}, {"yes", false},
                        {"01", false}, {"", false},    {"2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("KELM_SHARED_OPEN=" + c.value);
    const Options options = options_with("KELM_SHARED_OPEN", c.value);
    if (c.shared) {
      auto second = Db::open(dir, options);
      EXPECT_FALSE(db::DbInternals::holds_lock(*second));
    } else {
      // rfind from position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(open_error(dir, options).rfind("data directory", 0), 0u);
    }
  }
}

TEST_F(DbOpenTest, SegmentSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool segments;
  };
  // Accepted words count in any case and with spaces around them; "2", the empty text and an unset
  // variable leave segments off.
  const Case cases[] = {{"TRUE", true}, {" On ", true},     {"yes", true}, {"1", true},
                        {"2", false},   {"enabled", false}, {"", false},   {std::nullopt, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("KELM_DAG_V3=" + c.value.value_or("(unset)"));
    // A folder for each case, db0 to db7, so that a segments folder made by one case is not found
    // by the next.
    fs::path dir = tmp_ / ("db" + std::to_string(n++));
    auto db = Db::open(dir, options_with("KELM_DAG_V3", c.value));
    EXPECT_EQ(db->store().segments() != nullptr, c.segments);
    EXPECT_EQ(fs::exists(dir / "objects" / "segments"), c.segments);
  }
}

TEST_F(DbOpenTest, ObjectsFolderFailureNamesTheStep) {
  fs::path dir = tmp_ / "db";
  fs::create_directories(dir);
  // A plain file in the way makes the creation fail whatever rights the test runs with.
  write_text(dir / "objects", "a file where the folder belongs");
  try {
    Db::open(dir);
    FAIL() << "opened";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "create objects/ dir");
    // The chain must hold the cause beneath the named step, not just the step.
    EXPECT_GE(e.chain().size(), 2u);
  }
}

TEST_F(DbOpenTest, FreshFolderBecomesReadyWhenScanFindsNothing) {
  auto db = Db::open(tmp_ / "db");
  EXPECT_THROW(db->put("c", "a", json::parse("1")), NotReady);
  // The refused put must not use up a number.
  EXPECT_EQ(db->next_seq(), 0u);
  Db::start_cold_scan(db);
  EXPECT_TRUE(db->is_ready());
  // Number 0 goes to the record of the new collection, so the first value gets 1.
  EXPECT_EQ(db->put("c", "a", json::parse("1")).seq, 1u);
}

// Verification also fails the nodes that the id index and the graveyard
// name when no store holds them any more, after the stored objects and in
// the order of their text, names that are no hash (a hand-written leaf)
// among them.
TEST_F(DbOpenTest, VerifyFailsNodesNamedButNotStored) {
  auto db = Db::open(tmp_ / "db");
  Db::start_cold_scan(db);
  const std::string kept = db->put("c", "kept", json::parse("1")).hash;
  const std::string gone = db->put("c", "gone", json::parse("2")).hash;
  // Two lives, each ended by a delete: the graveyard names both tombstones.
  for (int life = 0; life < 2; ++life) {
    db->put("c", "dead", json::parse("3"));
    ASSERT_TRUE(db->del("c", "dead"));
  }
  // Kept in a variable of its own because tombs holds only views, which own no text.
  const std::string graves = *db->graveyard().get("c", "dead");
  const std::vector<std::string_view> tombs = tombstones(graves);
  ASSERT_EQ(tombs.size(), 2u);
  const std::string tomb(tombs[1]);
  // Leaves the hashes in the order verify_all gives them, so the comparison with the sorted list
  // also checks that order.
  auto failed = [&] {
    std::vector<std::string> out;
    for (const auto& [passed, hash] : db->verify_all()) {
      if (!passed) out.push_back(hash);
    }
    return out;
  };
  // Nothing may fail before the files are removed, or the later failures would prove little.
  EXPECT_TRUE(failed().empty());
  fs::remove(db->store().loose_path(gone));
  fs::remove(db->store().loose_path(tomb));
  // Three entries name two texts: "0 not a hash" stands under two ids but is expected only once.
  // '~' sorts after all ASCII letters and digits.
  db->ids().set("c", "odd1", "~not a hash");
  db->ids().set("c", "odd2", "0 not a hash");
  db->ids().set("c", "odd3", "0 not a hash");
  std::vector<std::string> want{gone, tomb, "~not a hash", "0 not a hash"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(failed(), want);
  EXPECT_EQ(db->store().read(kept).id, "kept");
}

TEST_F(DbOpenTest, InMemoryTouchesNoFiles) {
  fs::path cwd = fs::current_path();
  // Makes the empty temporary folder the working directory, so that a file written under a
  // relative path, such as one named ":memory:", would be found there.
  fs::current_path(tmp_.path());
  {
    // The inner block destroys the Db before the folder is checked, so files written on closing
    // would count as well.
    auto db = Db::in_memory();
    EXPECT_TRUE(db->is_ready());
    EXPECT_TRUE(db->is_memory());
    EXPECT_EQ(db->dir(), fs::path(":memory:"));
    EXPECT_FALSE(db::DbInternals::holds_lock(*db));
    store::Node cause = db->put("c", "a", json::parse(R"({"x":1})"));
    db->put("c", "b", json::parse("2"), {cause.hash});
    db->del("c", "a");
    db->try_flush_all();
  }
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

}  // namespace
}  // namespace kelm::db
