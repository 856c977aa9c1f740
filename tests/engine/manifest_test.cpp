/*
 * Pins down the manifest text and the part it plays when a folder database opens, flushes and
 * closes. The format tests work on encode and parse alone. The others run a Db in a temporary
 * folder, let it write or plant files by hand, and compare the files, the lines on standard error
 * and the counters read through DbInternals. Tests that begin with a new folder call
 * start_cold_scan before the first put, while a warm start is ready as soon as it opens.
 */
#include "engine/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/error.h"
#include "engine/db.h"
#include "engine/seqmap.h"
#include "support/db_internals.h"
#include "support/files.h"
#include "support/tempdir.h"

namespace kelm::manifest {
namespace {

using test::read_text;
using test::write_text;

namespace fs = std::filesystem;
using db::Db;

const std::string kH1(64, 'a');
const std::string kH2(64, 'b');
const std::string kHead = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kColdLine =
    "  [kelmd] cold start — background scan will start after heap allocation\n";

// Returns 0 when the file is missing. Comparing two results tells whether MANIFEST was replaced: a
// rename puts another inode under the name even when the text is the same, which comparing
// contents would not show.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Opens `dir` and returns what the opening printed on standard error.
std::shared_ptr<Db> open_capturing(const fs::path& dir, std::string& err) {
  ::testing::internal::CaptureStderr();
  std::shared_ptr<Db> db;
  try {
    db = Db::open(dir);
  } catch (...) {
    // The capture has to end on this path as well, because googletest allows one stderr capture at
    // a time and the next CaptureStderr would abort. The text is stored before rethrowing so the
    // caller can still read it.
    err = ::testing::internal::GetCapturedStderr();
    throw;
  }
  err = ::testing::internal::GetCapturedStderr();
  return db;
}

// Polls pred about every 10 ms until it holds or limit has passed. The steady clock keeps the wait
// unaffected by changes to the system time.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

TEST(ManifestFormat, EncodesCompactWithKeysInOrder) {
  Manifest m{42, kHead, kH1, {{"users", kH2}, {"orders", kH1}}};
  EXPECT_EQ(encode(m), "{\"seq\":42,\"head\":\"" + kHead + "\",\"tip_hash\":\"" + kH1 +
                           "\",\"coll_tips\":{\"orders\":\"" + kH1 + "\",\"users\":\"" + kH2 +
                           "\"}}");
  EXPECT_EQ(encode(Manifest{}), R"({"seq":0,"head":"","tip_hash":"","coll_tips":{}})");
  // Collection names are escaped like any JSON string.
  EXPECT_EQ(encode(Manifest{1, "h", "", {{"a\"b\n", "x"}}}),
            R"({"seq":1,"head":"h","tip_hash":"","coll_tips":{"a\"b\n":"x"}})");
}

TEST(ManifestFormat, ReadsBothFormsAndRoundTrips) {
  // The largest 64-bit value, 2^64 - 1. A reader that went through a double would round it and
  // fail the comparison below.
  Manifest m{18446744073709551615ull, kHead, kH1, {{"c", kH2}}};
  Manifest back = parse(encode(m));
  EXPECT_EQ(back.seq, m.seq);
  EXPECT_EQ(back.head, m.head);
  EXPECT_EQ(back.tip_hash, m.tip_hash);
  EXPECT_EQ(back.coll_tips, m.coll_tips);

  struct Case {
    std::string text;
    uint64_t seq;
    std::string tip;
    size_t tips;
  };
  // The object form takes its keys in any order and passes over unknown ones. The array form goes
  // by position: seq, head, tip_hash, coll_tips, where the last two may be left out and then come
  // back empty.
  const Case cases[] = {
      {R"( { "head" : "h", "seq" : 7 , "other": [1,2] } )", 7, "", 0},
      {R"({"seq":7,"head":"h","coll_tips":{"a":"x","b":"y"}})", 7, "", 2},
      {R"([7,"h"])", 7, "", 0},
      {R"([7,"h","t"])", 7, "t", 0},
      {R"([7,"h","t",{"a":"x"}])", 7, "t", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Manifest got = parse(c.text);
    EXPECT_EQ(got.seq, c.seq);
    EXPECT_EQ(got.head, "h");
    EXPECT_EQ(got.tip_hash, c.tip);
    EXPECT_EQ(got.coll_tips.size(), c.tips);
  }
}

TEST(ManifestFormat, RefusesWhatIsNotAManifest) {
  // Both seq and head are required, seq may not be repeated, and it must be a plain non-negative
  // integer: 1.0, "1" and 18446744073709551616, one past the 64-bit range, are refused. Optional
  // fields may be absent but not of the wrong type, so a null tip_hash fails. So do text after the
  // value and an array of one or five elements.
  const char* bad[] = {
      "{}",
      R"({"seq":1})",
      R"({"head":"h"})",
      R"({"seq":1,"seq":2,"head":"h"})",
      R"({"seq":-1,"head":"h"})",
      R"({"seq":1.0,"head":"h"})",
      R"({"seq":18446744073709551616,"head":"h"})",
      R"({"seq":"1","head":"h"})",
      R"({"seq":1,"head":5})",
      R"({"seq":1,"head":"h","tip_hash":null})",
      R"({"seq":1,"head":"h","coll_tips":{"a":1}})",
      R"({"seq":1,"head":"h","coll_tips":[]})",
      R"({"seq":1,"head":"h"} x)",
      R"([1])",
      R"([1,"h","t",{},5])",
      R"("manifest")",
      "",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse(text), Error);
  }
}

TEST(WarmStart, ReopenRestoresCountersFromTheManifest) {
  test::TempDir tmp;
  fs::path dir = tmp / "db";
  std::string head, tip_hash, coll_tip;
  uint64_t seq = 0;
  {
    auto db = Db::open(dir);
    Db::start_cold_scan(db);
    ASSERT_TRUE(db->is_ready());
    db->put("c", "a", json::parse(R"({"n":1})"));
    auto node = db->put("c", "b", json::parse(R"({"n":2})"));
    seq = db->next_seq();
    head = db::DbInternals::head(*db);
    tip_hash = db::DbInternals::tip_entry(*db).hash;
    coll_tip = node.hash;
    ASSERT_EQ(tip_hash, node.hash);
  }  // released: flushed
  EXPECT_FALSE(fs::exists(dir / "MANIFEST.tmp"));
  EXPECT_FALSE(fs::exists(dir / kRunningMarker));
  // Asking rfind to search from position 0 makes this a prefix test. The comma belongs to the
  // prefix so that 3 does not match a longer number such as 30.
  EXPECT_EQ(read_text(dir / "MANIFEST").rfind("{\"seq\":" + std::to_string(seq) + ",", 0), 0u);

  std::string err;
  auto db = open_capturing(dir, err);
  EXPECT_EQ(err, "  [kelmd] warm start — seq=" + std::to_string(seq) +
                     " head=" + head.substr(0, 8) + "... tip=" + tip_hash.substr(0, 8) + "...\n");
  EXPECT_TRUE(db->is_ready());
  EXPECT_EQ(db->next_seq(), seq);
  EXPECT_EQ(db::DbInternals::head(*db), head);
  EXPECT_EQ(db::DbInternals::tip_entry(*db).seq, seq - 1);
  EXPECT_EQ(db::DbInternals::tip_entry(*db).hash, tip_hash);
  auto tip = db::DbInternals::coll_tip(*db, std::string("c"));
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->seq, 0u);  // collection tips come back without their numbers
  EXPECT_EQ(tip->hash, coll_tip);
  // The sequence map comes back from the file a clean stop writes, which
  // the opening then removes: it describes only the state before it.
  EXPECT_EQ(db->get_hash_by_seq(seq - 1), tip_hash);
  EXPECT_FALSE(fs::exists(dir / seqmap::kFile));
  // A write continues the counter and becomes the tip.
  auto n = db->put("c", "z", json::parse("1"));
  EXPECT_EQ(n.seq, seq);
  EXPECT_EQ(db::DbInternals::tip_entry(*db).hash, n.hash);
  // The marker says the database is open until its clean release.
  EXPECT_TRUE(fs::exists(dir / kRunningMarker));
}

TEST(WarmStart, FallsBackToColdStartWithItsLines) {
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // nullopt: no file
    std::string lines;
    bool ready;
    // The next sequence number of the sequence map a clean stop would have
    // left beside it; nullopt: none.
    std::optional<uint64_t> seq_map = std::nullopt;
  };
  const std::string corrupt =
      "  [kelmd] MANIFEST corrupt or missing, falling back to cold scan\n" + kColdLine;
  const std::string stale =
      "  [kelmd] sequence map missing or stale, falling back to cold scan\n" + kColdLine;
  // A warm start needs a manifest that parses, a head that is long enough and a sequence map with
  // the same next number; a missing tip does not prevent it. Lengths are in bytes: abcdefg is
  // refused with len=7, while five é make ten bytes and pass, and the eight bytes printed are four
  // é. The short tip and no sequence map cases share one manifest and differ in the map file
  // alone.
  const Case cases[] = {
      {"missing", std::nullopt, kColdLine, false},
      {"empty object", "{}", corrupt, false},
      {"not utf-8", "{\"seq\":1,\"head\":\"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\"}", corrupt, false},
      {"short head", R"({"seq":3,"head":"abcdefg","tip_hash":"x"})",
       "  [kelmd] MANIFEST head invalid (len=7), self-healing via cold scan\n" + kColdLine, false},
      {"head of multibyte characters", "{\"seq\":3,\"head\":\"ééééé\",\"tip_hash\":\"\"}",
       "  [kelmd] MANIFEST predates durable tip() — warm boot; tip()/tip_collection() heal on "
       "first flush (no forced scan)\n"
       "  [kelmd] warm start — seq=3 head=éééé... tip=(pre-2.5.43, heals on flush)...\n",
       true, 3},
      {"no tip", R"({"seq":10,"head":")" + kHead + R"("})",
       "  [kelmd] MANIFEST predates durable tip() — warm boot; tip()/tip_collection() heal on "
       "first flush (no forced scan)\n"
       "  [kelmd] warm start — seq=10 head=01234567... tip=(pre-2.5.43, heals on flush)...\n",
       true, 10},
      {"short tip", R"([0,")" + kHead + R"(","abc"])",
       "  [kelmd] warm start — seq=0 head=01234567... tip=abc...\n", true, 0},
      {"no sequence map", R"([0,")" + kHead + R"(","abc"])", stale, false},
      {"stale sequence map", R"([5,")" + kHead + R"(","abc"])", stale, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    fs::create_directories(tmp / "db");
    if (c.manifest) write_text(tmp / "db" / "MANIFEST", *c.manifest);
    // The map is written empty because the cases depend on its next number alone; the stale case
    // pairs 4 with a manifest that says 5.
    if (c.seq_map) seqmap::write(tmp / "db", *c.seq_map, seqmap::SeqMap());
    std::string err;
    auto db = open_capturing(tmp / "db", err);
    EXPECT_EQ(err, c.lines);
    EXPECT_EQ(db->is_ready(), c.ready);
    // The tip's number is derived as 10 - 1 = 9 though the folder holds no node; its hash stays
    // empty because the manifest had none.
    if (std::string(c.name) == "no tip") {
      EXPECT_EQ(db->next_seq(), 10u);
      EXPECT_EQ(db::DbInternals::tip_entry(*db).seq, 9u);
      EXPECT_EQ(db::DbInternals::tip_entry(*db).hash, "");
    }
  }
}

TEST(Flush, FilelessDatabaseNeverWritesAManifest) {
  test::TempDir tmp;
  fs::path old_cwd = fs::current_path();
  // With the empty temporary folder as working folder, a file written under a relative path would
  // show up there. The inner block also releases the database before the folder is switched back,
  // which puts its destructor under the same check.
  fs::current_path(tmp.path());
  {
    auto db = Db::in_memory();
    db->put("c", "a", json::parse("1"));
    db->try_flush_manifest();
    db->flush_manifest_if_dirty();
    db->try_flush_all();
  }
  fs::current_path(old_cwd);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(Flush, OnlyAHeadAdvanceMakesTheDirtyFlushWrite) {
  test::TempDir tmp;
  auto db = Db::open(tmp / "db");
  Db::start_cold_scan(db);
  db->flush_manifest_if_dirty();
  EXPECT_FALSE(fs::exists(tmp / "db" / "MANIFEST"));
  db->try_flush_all();  // writes regardless of the flag
  ASSERT_TRUE(fs::exists(tmp / "db" / "MANIFEST"));
  ino_t before = inode_of(tmp / "db" / "MANIFEST");
  db->flush_manifest_if_dirty();
  EXPECT_EQ(inode_of(tmp / "db" / "MANIFEST"), before);

  db->put("c", "a", json::parse("1"));
  EXPECT_TRUE(db::DbInternals::dirty(*db));
  db->flush_manifest_if_dirty();
  EXPECT_FALSE(db::DbInternals::dirty(*db));
  EXPECT_NE(inode_of(tmp / "db" / "MANIFEST"), before);
  EXPECT_EQ(parse(read_text(tmp / "db" / "MANIFEST")).seq, db->next_seq());
}

TEST(Flush, FailuresAreWrappedAndLeaveTheRightFiles) {
  test::TempDir tmp;
  fs::path dir = tmp / "db";
  auto db = Db::open(dir);
  Db::start_cold_scan(db);

  // MANIFEST.tmp cannot be opened for writing: nothing is left behind.
  fs::create_directories(dir / "MANIFEST.tmp" / "sub");
  try {
    db->try_flush_all();
    ADD_FAILURE() << "flush should fail";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "MANIFEST flush failed: Is a directory (os error 21)");
  }
  fs::remove_all(dir / "MANIFEST.tmp");

  // The rename fails: the temporary file stays.
  fs::create_directories(dir / "MANIFEST" / "sub");
  EXPECT_THROW(db->try_flush_manifest(), Error);
  EXPECT_TRUE(fs::is_regular_file(dir / "MANIFEST.tmp"));
  fs::remove_all(dir / "MANIFEST");
  fs::remove(dir / "MANIFEST.tmp");

  // The release reports its failure with both prefixes.
  fs::create_directories(dir / "MANIFEST.tmp" / "sub");
  ::testing::internal::CaptureStderr();
  // Dropping the last reference runs the final flush. A destructor has no caller to hand the error
  // to, so it appears on standard error.
  db.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kelm: flush_all failed: MANIFEST flush failed: Is a directory (os error 21)\n");
  // A release that could not flush is not a clean stop.
  EXPECT_TRUE(fs::exists(dir / kRunningMarker));
}

TEST(Ticker, FlushesAfterWritesOnlyAndStopsWithTheDatabase) {
  test::TempDir tmp;
  fs::path dir = tmp / "db";
  auto db = Db::open(dir);
  Db::start_cold_scan(db);
  Db::start_manifest_ticker(db, 20);

  // Nothing written: the ticker rewrites nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(dir / "MANIFEST"));

  auto node = db->put("c", "a", json::parse("1"));
  // Checks existence before reading, and retries because the tick runs in the background. Parsing
  // here relies on MANIFEST appearing complete, which the rename from the temporary file provides.
  // One put leaves the next number at 2.
  ASSERT_TRUE(eventually(
      [&] { return fs::exists(dir / "MANIFEST") && parse(read_text(dir / "MANIFEST")).seq == 2; }));
  // The id-index buffer went to its leaf on the same tick.
  EXPECT_TRUE(eventually([&] { return fs::exists(db->ids().path("c", "a")); }));
  EXPECT_EQ(read_text(db->ids().path("c", "a")), node.hash);

  ino_t written = inode_of(dir / "MANIFEST");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(inode_of(dir / "MANIFEST"), written);

  // The ticker holds only a weak reference: once released, the folder's lock
  // is free again.
  std::weak_ptr<Db> weak = db;
  db.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  // A weak pointer expires when the count reaches zero, before the destructor has finished. The
  // folder's lock can therefore outlast the previous check briefly, and Db::open is retried while
  // it throws.
  EXPECT_TRUE(eventually([&] {
    try {
      auto again = Db::open(dir);
      return true;
    } catch (const Error&) {
      return false;
    }
  }));
}

TEST(Dropped, ADroppedDatabaseNeverWritesItsFolderAgain) {
  test::TempDir tmp;
  fs::path dir = tmp / "db";
  auto db = Db::open(dir);
  Db::start_cold_scan(db);
  Db::start_manifest_ticker(db, 10);
  db->put("c", "a", json::parse("1"));

  db->flush_manifest_if_dirty();
  // Marking comes before the removal; in the other order a tick in between could write files back
  // into the folder.
  db->mark_dropped();
  fs::remove_all(dir);

  EXPECT_THROW(db->put("c", "b", json::parse("2")), Error);
  db->try_flush_all();
  db->flush_manifest_if_dirty();
  db->try_flush_manifest();
  // This pause gives the ticker time to run while the object is alive; the one after the reset
  // covers what could still happen after its release.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  db.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(dir / "MANIFEST"));
  EXPECT_FALSE(fs::exists(dir / "indexes"));
}

}  // namespace
}  // namespace kelm::manifest
