/*
 * Checks the cold scan, which rebuilds a database's counters, head, tips and, where needed, its id
 * index from the stored objects. The usual path is to write, close, remove or damage what lies
 * beside the objects, open again with open_quiet and scan with run_capturing. The result is
 * compared with a snapshot taken earlier or with values worked out here by other means. The text
 * on standard error is checked too, which is why the opening's own lines are kept apart from the
 * scan's. A new database goes through start_cold_scan before documents are put in it.
 */
#include "engine/scan.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
// libstdc++ 12's <regex> draws false maybe-uninitialized warnings from GCC
// once optimised; they are silenced for its headers only.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>
#include <string>

#include "common/crypto.h"
#include "common/hex.h"
#include "engine/db.h"
#include "engine/manifest.h"
#include "engine/segment.h"
#include "engine/store.h"
#include "support/db_internals.h"
#include "support/files.h"
#include "support/tempdir.h"

namespace kelm::scan {
namespace {

using test::read_text;
using test::write_text;

namespace fs = std::filesystem;
using db::Db;
using db::Options;

// The head of a scan written out independently: BLAKE2b-512 over the largest
// sequence number (8 bytes, little-endian) and the sorted hash texts.
std::string expected_head(uint64_t max_seq, std::vector<std::string> hashes) {
  // Sorted because a scan may list objects in any order; the vector is taken by value, so the
  // caller's order stays.
  std::sort(hashes.begin(), hashes.end());
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(max_seq >> (8 * i)));
  for (const auto& h : hashes) bytes += h;
  auto d = crypto::blake2b512_32(bytes);
  return hex::encode(d.data(), d.size());
}

// Opens a database and throws away what the opening prints. GoogleTest allows one capture of
// standard error at a time, so the capture has to end on a failure too, or the next one would
// abort the program. The exception goes on to the caller, which may want to try again.
std::shared_ptr<Db> open_quiet(const fs::path& dir, const Options& options = {}) {
  ::testing::internal::CaptureStderr();
  try {
    auto db = Db::open(dir, options);
    ::testing::internal::GetCapturedStderr();
    return db;
  } catch (...) {
    ::testing::internal::GetCapturedStderr();
    throw;
  }
}

// Runs the scan on the calling thread, so its results are complete on return, unlike with
// start_cold_scan.
std::string run_capturing(const std::shared_ptr<Db>& db) {
  ::testing::internal::CaptureStderr();
  run(*db);
  return ::testing::internal::GetCapturedStderr();
}

// Engine options with the segment store on or off.
Options with_segments(bool on) {
  Options o;
  o.segments = on;
  return o;
}

// Copies of the database's sequence map and collection tips, which stay usable after the database
// is closed. The map is ordered by number, so its last key is the largest one.
struct State {
  std::map<uint64_t, std::string> by_seq;
  std::map<std::string, db::TipEntry> coll_tips;
};

State state_of(const Db& db) {
  State s;
  s.by_seq = db::DbInternals::by_seq(db);
  s.coll_tips = db::DbInternals::coll_tips(db);
  return s;
}

// The parameter is only tested for null: null means loose files, anything else the segment store.
class ColdScan : public ::testing::TestWithParam<const char*> {};

TEST_P(ColdScan, RebuildsCountersHeadTipsAndSequenceMap) {
  const Options options = with_segments(GetParam() != nullptr);
  test::TempDir tmp;
  fs::path dir = tmp / "db";
  State before;
  {
    auto db = open_quiet(dir, options);
    // On an empty folder this makes the database ready at once, so the writes below go to a ready
    // one.
    Db::start_cold_scan(db);
    db->put("users", "a", json::parse(R"({"n":1})"));
    db->put("users", "a", json::parse(R"({"n":2})"));
    db->put("orders", "o1", json::parse(R"([1,2])"));
    db->del("orders", "o1");
    db->put_batch({{"users", "b", json::parse("{}"), {}, {}, {}},
                   {"orders", "o2", json::parse("null"), {}, {}, {}}});
    // Taken before the closing brace releases the database; it is what the scan must find again.
    before = state_of(*db);
  }
  // Without a MANIFEST the next opening cannot take over the counters and has to scan. The marker
  // must be absent as well, or the opening would count as following an unclean stop and the id
  // index would be rebuilt, which is refuted further down.
  fs::remove(dir / "MANIFEST");
  fs::remove(dir / manifest::kRunningMarker);

  auto db = open_quiet(dir, options);
  ASSERT_FALSE(db->is_ready());
  std::string err = run_capturing(db);

  uint64_t max_seq = before.by_seq.rbegin()->first;
  std::vector<std::string> hashes;
  // The deletion markers are in the sequence map too, so this covers every object and its size is
  // the object count the scan prints.
  for (auto& [seq, hash] : before.by_seq) hashes.push_back(hash);
  size_t n = hashes.size();

  EXPECT_TRUE(db->is_ready());
  EXPECT_EQ(db->next_seq(), max_seq + 1);
  EXPECT_EQ(state_of(*db).by_seq, before.by_seq);
  // Compared with a head worked out from the hashes, not with the head before closing: writes
  // build theirs by folding, the scan over the sorted whole.
  EXPECT_EQ(db::DbInternals::head(*db), expected_head(max_seq, hashes));
  EXPECT_EQ(db::DbInternals::tip_entry(*db).seq, max_seq);
  EXPECT_EQ(db::DbInternals::tip_entry(*db).hash, before.by_seq.at(max_seq));
  auto tips = state_of(*db).coll_tips;
  ASSERT_EQ(tips.size(), before.coll_tips.size());
  for (auto& [coll, tip] : before.coll_tips) {
    EXPECT_EQ(tips[coll].seq, tip.seq) << coll;
    EXPECT_EQ(tips[coll].hash, tip.hash) << coll;
  }
  // MANIFEST holds the next number to give out, not the last one used.
  EXPECT_EQ(manifest::parse(read_text(dir / "MANIFEST")).seq, max_seq + 1);

  std::string n8 = fmt::format("{:>8}", n);
  // rfind with position 0 matches only at the start. So few objects stay below the first progress
  // step, so the line for 100% follows the opening line directly.
  EXPECT_EQ(
      err.rfind(
          fmt::format("  [kelmd] background scan — {} objects...\n\r  [kelmd]   100%  {} / {}  (",
                      n, n8, n8),
          0),
      0u)
      << err;
  // The carriage return goes back to the line start without clearing it; the 24 spaces cover what
  // a longer progress line left behind.
  EXPECT_NE(err.find(fmt::format("s){:24}\n", "")), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(fmt::format(
      "  [kelmd] background scan complete — seq={} objects={} MANIFEST written\n", max_seq, n)))
      << err;
  // The id index was intact: no rebuild.
  EXPECT_EQ(err.find("id index"), std::string::npos) << err;

  // Writes chain onto the fresh head.
  std::string head = db::DbInternals::head(*db);
  auto node = db->put("users", "c", json::parse("1"));
  EXPECT_EQ(node.seq, max_seq + 1);
  // From here on the head moves by folding in each write's number and hash, starting from the
  // scanned value.
  EXPECT_EQ(db::DbInternals::head(*db), Db::fold_head(head, node.seq, node.hash));
}

INSTANTIATE_TEST_SUITE_P(Backends, ColdScan, ::testing::Values(nullptr, "1"),
                         [](const auto& info) { return info.param ? "segments" : "loose"; });

TEST(ColdScanStart, EmptyFolderIsReadyAtOnceWithoutALine) {
  test::TempDir tmp;
  auto db = open_quiet(tmp / "db");
  ::testing::internal::CaptureStderr();
  Db::start_cold_scan(db);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(db->is_ready());
  // With no objects there is nothing to scan, so no MANIFEST is written at this point either.
  EXPECT_FALSE(fs::exists(tmp / "db" / "MANIFEST"));
}

TEST(ColdScanStart, RunsInTheBackgroundAndKeepsTheDatabaseAlive) {
  test::TempDir tmp;
  fs::path dir = tmp / "db";
  {
    auto db = open_quiet(dir);
    Db::start_cold_scan(db);
    db->put("c", "a", json::parse("1"));
  }
  fs::remove(dir / "MANIFEST");
  auto db = open_quiet(dir);
  // Watches the database without keeping it alive, so it shows when the scan thread has let go.
  std::weak_ptr<Db> weak = db;
  ::testing::internal::CaptureStderr();
  Db::start_cold_scan(db);
  db.reset();  // the scan thread holds the last reference, and releases it
  // Waits for at most 1000 times 10 ms, about ten seconds, and goes on as soon as the database is
  // released.
  for (int i = 0; i < 1000 && !weak.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Collected only after the wait, so that the lines of the scan thread are in it.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(weak.expired());
  // One put makes two objects: the collection's registry record and the document.
  EXPECT_EQ(
      err.rfind("  [kelmd] cold start — background scan starting, server accepting reads now\n"
                "  [kelmd] background scan — 2 objects...\n",
                0),
      0u)
      << err;
  // Its release (on the scan thread, which may still be finishing it) was a
  // clean stop: the next opening is warm.
  std::shared_ptr<Db> again;
  // expired() turns true when the last reference goes, which is before the destructor has
  // finished. Until then an opening of the same folder can throw, so it is tried again.
  for (int i = 0; i < 1000 && !again; ++i) {
    try {
      again = open_quiet(dir);
    } catch (const Error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_ready());
}

TEST(ColdScanProgress, PrintsEveryStepThenTheFullLine) {
  const Options options = with_segments(true);  // quicker to fill than loose files
  test::TempDir tmp;
  auto db = open_quiet(tmp / "db", options);
  // 2500 objects at a step of 1000 give progress lines at 1000 and 2000, which are 40% and 80%,
  // and then the full line.
  for (uint64_t i = 0; i < 2500; ++i) {
    store::Node node;
    node.id = "d" + std::to_string(i);
    node.coll = "c";
    node.seq = i;
    node.data = json::parse("{}");
    // Goes straight to the object store, so the database's counters and id index learn nothing of
    // these nodes.
    db->store().write(node);
  }
  std::string err = run_capturing(db);
  // The rate may read "inf", as hardly any time may have passed by the first step.
  std::regex progress(
      R"(\r  \[kelmd\]   ([ \d]{3})%  ( {4}1000| {4}2000) /     2500  \( *(\d+|inf)/s  eta \d+s\)   )");
  std::vector<std::string> found;
  for (std::sregex_iterator it(err.begin(), err.end(), progress), end; it != end; ++it) {
    found.push_back((*it)[1].str() + "@" + (*it)[2].str());
  }
  // Sorted so that the comparison does not depend on the order in which the steps were printed.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{" 40@    1000", " 80@    2000"})) << err;
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(\r  \[kelmd\]   100%      2500 /     2500  \(\d+\.\ds\) {24}\n)")))
      << err;
  // Written around the write path, so the id index was empty: rebuilt.
  EXPECT_NE(err.find("  [kelmd] id index was empty — rebuilt 2500 entries from objects\n"),
            std::string::npos);
  EXPECT_EQ(db->ids().get("c", "d2499"), db::DbInternals::hash_at(*db, uint64_t{2499}));
  // These values fit a tenth of the count with a floor of 1000: 2500 would give 250 and is raised,
  // 25000 gives 2500.
  EXPECT_EQ(progress_step(2500), 1000u);
  EXPECT_EQ(progress_step(25000), 2500u);
  EXPECT_EQ(progress_step(0), 1000u);
}

TEST(ColdScanFailures, UnreadableObjectsCountOnlyTowardsTheHead) {
  test::TempDir tmp;
  fs::path dir = tmp / "db";
  std::vector<std::string> hashes = {
      std::string(64, 'a'), std::string(64, 'b'),
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};
  // A loose object lies in a folder named by the first two digits of its hash, under the remaining
  // 62. "junk" decodes to no node.
  for (const auto& h : hashes) write_text(dir / "objects" / h.substr(0, 2) / h.substr(2), "junk");
  auto db = open_quiet(dir);
  std::string err = run_capturing(db);
  EXPECT_TRUE(db->is_ready());
  // The largest number found stays at its starting value 0, and the next is one above it, although
  // no node was read.
  EXPECT_EQ(db->next_seq(), 1u);
  EXPECT_EQ(db::DbInternals::tip_entry(*db).seq, 0u);
  EXPECT_EQ(db::DbInternals::tip_entry(*db).hash, "");
  EXPECT_TRUE(db::DbInternals::coll_tips(*db).empty());
  EXPECT_TRUE(db::DbInternals::by_seq(*db).empty());
  // The objects still enter the head by their names, beside a largest number of 0.
  EXPECT_EQ(db::DbInternals::head(*db), expected_head(0, hashes));
  // With no readable node there is nothing to put into the id index, so no rebuild is reported.
  EXPECT_EQ(err.find("id index"), std::string::npos) << err;
  EXPECT_NE(err.find("background scan complete — seq=0 objects=3 MANIFEST written"),
            std::string::npos);
}

// Segment files are read span by span, not object by object: the scan must
// find exactly what a read of each listed object finds, across several
// segments, beside loose objects, with sealed objects, and with records that
// cannot be read (bytes that are no node, a tampered record, a sealed data
// file cut short after the opening).
TEST(ColdScanSegments, FindsWhatReadingEachObjectFinds) {
  // A fixed key made from counting bytes, so that the sealed round is repeatable.
  auto key = [] {
    seal::MasterKey tmk{};
    for (size_t i = 0; i < tmk.size(); ++i) tmk[i] = static_cast<uint8_t>(i);
    return store::Dek::from_tmk(tmk, "db");
  };
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    const Options options = with_segments(true);
    test::TempDir tmp;
    fs::path dir = tmp / "db";
    fs::path objects = dir / "objects";
    std::optional<store::Dek> dek;
    if (sealed) dek = key();
    // The padding gives each record some size, so that 4000 of them fill several of the small
    // segments below.
    auto node_of = [](std::string coll, uint64_t seq) {
      store::Node node;
      node.coll = std::move(coll);
      node.id = "d" + std::to_string(seq);
      node.seq = seq;
      node.data = json::parse(R"({"pad":"0123456789012345678901234567890123456789"})");
      return node;
    };
    {
      // Without a segment store the nodes go to loose files. Their numbers, 5000 to 5002, lie
      // above those in the segments, so the largest number has to come from a loose object.
      store::ObjectStore loose(objects, nullptr, dek);
      for (uint64_t seq = 5000; seq < 5003; ++seq) {
        store::Node node = node_of("loose", seq);
        loose.write(node);
      }
    }
    std::string tampered;
    {
      // Small segments: several sealed ones, each of a few read spans.
      segment::SegmentOptions small;
      small.max_bytes = 200 << 10;
      auto segs = segment::SegmentStore::open(objects, small);
      store::ObjectStore store(objects, segs, dek);
      for (uint64_t seq = 0; seq < 4000; ++seq) {
        store::Node node = node_of(seq % 3 == 0 ? "a" : "b", seq);
        std::string hash = store.write(node);
        if (seq == 100) tampered = hash;
      }
      // Stored under the true hash of its bytes, so the name matches and only the decoding fails.
      store.put_bytes(store::blake2b("no node"), "no node");
      // Active id 2 or more means that segments 0 and 1 are full and no longer written to. One is
      // tampered with and the other cut, so both must exist.
      ASSERT_GE(segs->active_id(), 2u);
      segment::SegmentLocation loc = *segs->find(tampered);
      ASSERT_EQ(loc.segment, 0u);
      std::fstream f(objects / "segments" / segment::data_file_name(0),
                     std::ios::binary | std::ios::in | std::ios::out);
      // Flipped, not overwritten: a sealed record's bytes are random there,
      // and a fixed byte would leave one record in 256 as it was.
      const auto at = static_cast<std::streamoff>(loc.offset + 3);
      f.seekg(at);
      const char was = static_cast<char>(f.get());
      // A file stream needs a seek between reading and writing, and the read has also moved the
      // position on by one.
      f.seekp(at);
      f.put(static_cast<char>(~was));
    }

    // open_quiet takes no key, so the capture is done here by hand.
    auto db = [&] {
      ::testing::internal::CaptureStderr();
      auto opened = Db::open(dir, options, dek);
      ::testing::internal::GetCapturedStderr();
      return opened;
    }();
    fs::path cut = objects / "segments" / segment::data_file_name(1);
    // The open database has already listed the records of this segment. Those in the lost half
    // still appear among the hashes but can no longer be read.
    fs::resize_file(cut, fs::file_size(cut) / 2);

    // What reading each listed object finds.
    std::vector<std::string> hashes;
    std::map<uint64_t, std::string> by_seq;
    std::map<std::string, db::TipEntry> tips;
    for (store::HashList list = db->store().all_hashes(); auto h = list.next();) {
      hashes.push_back(*h);
      // An object that cannot be read stays in the list of hashes but enters neither map, which is
      // how the scan has to treat it.
      try {
        store::Node node = db->store().read(*h);
        by_seq[node.seq] = *h;
        db::TipEntry& tip = tips[node.coll];
        // The empty hash marks a tip not yet set. Comparing numbers alone would miss a
        // collection's first node if its number is 0, as 0 is not above the starting 0.
        if (tip.hash.empty() || node.seq > tip.seq) tip = db::TipEntry{node.seq, *h};
      } catch (const std::exception&) {
      }
    }
    // 4000 nodes in segments, 3 loose ones and the record that is no node.
    ASSERT_EQ(hashes.size(), 4004u);
    // Bounds rather than an exact count, since how many records the cut destroys depends on the
    // record size. They make sure that some were lost and many were not.
    ASSERT_GT(by_seq.size(), 2000u);
    ASSERT_LT(by_seq.size(), 4000u);  // the cut, the tampered record, "no node"
    ASSERT_EQ(by_seq.count(100), 0u);
    ASSERT_EQ(by_seq.count(5002), 1u);

    std::string err = run_capturing(db);
    EXPECT_EQ(state_of(*db).by_seq, by_seq);
    uint64_t max_seq = by_seq.rbegin()->first;
    EXPECT_EQ(db->next_seq(), max_seq + 1);
    // All 4004 hashes count towards the head, but the largest number comes only from nodes that
    // could be read.
    EXPECT_EQ(db::DbInternals::head(*db), expected_head(max_seq, hashes));
    EXPECT_EQ(db::DbInternals::tip_entry(*db).hash, by_seq.at(max_seq));
    auto got = state_of(*db).coll_tips;
    ASSERT_EQ(got.size(), tips.size());
    for (auto& [coll, tip] : tips) {
      EXPECT_EQ(got[coll].seq, tip.seq) << coll;
      EXPECT_EQ(got[coll].hash, tip.hash) << coll;
    }
    EXPECT_TRUE(err.ends_with(fmt::format(
        "  [kelmd] background scan complete — seq={} objects=4004 MANIFEST written\n", max_seq)))
        << err;
  }
}

TEST(ColdScanIds, RebuildKeepsDeletedDocumentsDeleted) {
  test::TempDir tmp;
  fs::path dir = tmp / "db";
  std::string a2, c1, c3, fake, b_tomb, c_tomb;
  {
    auto db = open_quiet(dir);
    Db::start_cold_scan(db);
    db->put("c", "a", json::parse("1"));
    a2 = db->put("c", "a", json::parse("2")).hash;
    db->put("c", "b", json::parse("1"));
    db->del("c", "b");
    // The graveyard gives the hash of the node that records the deletion.
    b_tomb = *db->graveyard().get("c", "b");
    c1 = db->put("c", "c", json::parse("1")).hash;
    db->del("c", "c");
    c_tomb = *db->graveyard().get("c", "c");
    // Written again after its deletion, so c is live while its tombstone stays in the graveyard.
    c3 = db->put("c", "c", json::parse("3")).hash;
    // A document that only looks like a tombstone: its _prev is not its prev.
    fake = db->put("c", "_del_a", json::parse(R"({"_deleted":"a","_prev":")" + a2 + R"("})")).hash;
  }
  fs::remove(dir / "MANIFEST");
  // Both the id index and the graveyard's entries go, so the objects are the only source left for
  // what follows.
  fs::remove_all(dir / "indexes");
  fs::remove_all(dir / "graveyard");
  fs::create_directories(dir / "graveyard" / "indexes");

  auto db = open_quiet(dir);
  std::string err = run_capturing(db);
  // a, c, _del_a, and the collection record of "c".
  EXPECT_NE(err.find("  [kelmd] id index was empty — rebuilt 4 entries from objects\n"),
            std::string::npos)
      << err;
  // Two versions of a are stored; the one with the higher number wins.
  EXPECT_EQ(db->ids().get("c", "a"), a2);
  EXPECT_EQ(db->ids().get("c", "b"), std::nullopt);
  EXPECT_EQ(db->ids().get("c", "c"), c3);
  EXPECT_EQ(db->ids().get("c", "_del_a"), fake);
  // A real tombstone goes to the graveyard only and must not show up as a document, while the
  // lookalike _del_a above does.
  EXPECT_EQ(db->ids().get("c", "_del_b"), std::nullopt);
  EXPECT_EQ(db->graveyard().get("c", "b"), b_tomb);
  EXPECT_EQ(db->graveyard().get("c", "c"), c_tomb);
  // In byte order, where the underscore comes before the small letters.
  EXPECT_EQ(db->ids().list_ids("c"), (std::vector<std::string>{"_del_a", "a", "c"}));
  EXPECT_EQ(db->collections(), std::vector<std::string>{"c"});
  // Flushed to leaves right away.
  EXPECT_EQ(read_text(db->ids().path("c", "a")), a2);
  (void)c1;
}

TEST(ColdScanIds, UncleanStopRebuildsFromObjectsInsteadOfTrustingTheIndex) {
  test::TempDir tmp;
  fs::path dir = tmp / "db";
  fs::path crashed = tmp / "crashed";
  std::string a1, a2, b1;
  uint64_t next = 0;
  {
    auto db = open_quiet(dir);
    Db::start_cold_scan(db);
    a1 = db->put("c", "a", json::parse(R"({"n":1})")).hash;
    // Puts the first version of a on disk as a leaf, with a MANIFEST to match. The two writes
    // after it reach the objects, but the copied index still names a1 for a and has no b.
    db->try_flush_all();
    a2 = db->put("c", "a", json::parse(R"({"n":2})")).hash;
    b1 = db->put("c", "b", json::parse(R"({"n":3})")).hash;
    next = db->next_seq();
    // What a kill at this moment leaves: objects on disk, a MANIFEST and
    // leaves from the last flush, and the marker of an open database.
    fs::copy(dir, crashed, fs::copy_options::recursive);
  }
  // A leaf whose object never landed, and one whose object is stored but
  // cannot be read: the first goes, the second is not the scan's to judge.
  write_text(crashed / "indexes" / "c" / "id" / index::shard_of("ghost") / "ghost",
             std::string(64, 'e'));
  const std::string damaged(64, 'd');
  write_text(crashed / "indexes" / "c" / "id" / index::shard_of("damaged") / "damaged", damaged);
  write_text(crashed / "objects" / "dd" / damaged.substr(2), "not a node");
  // The flush saw numbers 0 and 1, the registry record and a1. Numbers 2 and 3 were used after it,
  // so taking over this MANIFEST would give them out a second time.
  ASSERT_EQ(manifest::parse(read_text(crashed / "MANIFEST")).seq, 2u);

  std::string lines;
  ::testing::internal::CaptureStderr();
  auto db = Db::open(crashed);
  lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines.rfind("  [kelmd] unclean shutdown detected", 0), 0u) << lines;
  EXPECT_NE(lines.find("  [kelmd] cold start — background scan will start after heap allocation\n"),
            std::string::npos);
  ASSERT_FALSE(db->is_ready());
  // The unclean stop is remembered from the opening until the scan, which then rebuilds the ids
  // although the index is not empty.
  ASSERT_TRUE(db::DbInternals::rebuild_ids(*db));

  // An index created while the scan runs is filled from the stale id index.
  db->sorted().register_index("c", "n");
  // Enters the old version of a under its old value, as filling from the stale index would do.
  db->sorted().insert("c", "n", json::value(1), a1);

  std::string err = run_capturing(db);
  // Three entries come from readable objects: a, b and the registry record of "c". The damaged
  // leaf is kept but not counted.
  EXPECT_NE(err.find("  [kelmd] id index rebuilt from objects after an unclean stop — 3 entries\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(db->next_seq(), next);
  EXPECT_EQ(db->ids().get("c", "a"), a2);
  EXPECT_EQ(db->ids().get("c", "b"), b1);
  EXPECT_EQ(db->ids().get("c", "ghost"), std::nullopt);
  // Its object exists, so the entry stays with its hash; ghost has no object and is dropped.
  EXPECT_EQ(db->ids().get("c", "damaged"), damaged);
  EXPECT_EQ(db->ids().list_ids("c"), (std::vector<std::string>{"a", "b", "damaged"}));
  // The sorted index has to follow the corrected ids: a leaves value 1 and appears under 2 with
  // its newer hash.
  EXPECT_EQ(db->sorted().lookup("c", "n", json::value(1)), std::vector<std::string>{});
  EXPECT_EQ(db->sorted().lookup("c", "n", json::value(2)), std::vector<std::string>{a2});
  // Cleared once the rebuild is done, so that it is not repeated.
  EXPECT_FALSE(db::DbInternals::rebuild_ids(*db));

  // A write after recovery never reuses a number.
  EXPECT_EQ(db->put("c", "z", json::parse("0")).seq, next);
  // Closing cleanly removes the marker, which is what lets the next opening start warm.
  db.reset();
  EXPECT_FALSE(fs::exists(crashed / manifest::kRunningMarker));
  ::testing::internal::CaptureStderr();
  auto warm = Db::open(crashed);
  lines = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(warm->is_ready()) << lines;
  // One more than after the scan, because z took a number and the clean stop recorded it.
  EXPECT_EQ(warm->next_seq(), next + 1);
}

TEST(ColdScanIds, UncleanStopWithAnEmptyStoreClearsStaleEntries) {
  test::TempDir tmp;
  fs::path dir = tmp / "db";
  // The leaf names a hash for which no object is stored.
  write_text(dir / "indexes" / "c" / "id" / index::shard_of("ghost") / "ghost",
             std::string(64, 'e'));
  write_text(dir / manifest::kRunningMarker, "");
  auto db = open_quiet(dir);
  ::testing::internal::CaptureStderr();
  // There is nothing to scan, so the database is ready at once, but the stale entry has to be
  // cleared on this short path as well.
  Db::start_cold_scan(db);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(db->is_ready());
  EXPECT_EQ(db->ids().get("c", "ghost"), std::nullopt);
}

TEST(Tombstones, RecognisedByTheirWholeShape) {
  const std::string h(64, 'a');
  const std::string other(64, 'b');
  struct Case {
    const char* name;
    std::string id;
    std::string data;
    std::optional<std::string> prev;
    std::optional<std::string> target;
  };
  // A target comes back only if the id is _del_ followed by the text in _deleted, and _prev equals
  // the node's own prev. Each failing case breaks one part of that. Deleting the empty id gives an
  // empty text, which is not the same as no result: the caller must test for presence, not for
  // length.
  const Case cases[] = {
      {"tombstone", "_del_x", R"({"_deleted":"x","_prev":")" + h + R"("})", h, "x"},
      {"empty id deleted", "_del_", R"({"_deleted":"","_prev":")" + h + R"("})", h, ""},
      {"other prev", "_del_x", R"({"_deleted":"x","_prev":")" + h + R"("})", other, std::nullopt},
      {"no prev", "_del_x", R"({"_deleted":"x","_prev":")" + h + R"("})", std::nullopt,
       std::nullopt},
      {"other id", "_del_y", R"({"_deleted":"x","_prev":")" + h + R"("})", h, std::nullopt},
      {"no prefix", "x", R"({"_deleted":"x","_prev":")" + h + R"("})", h, std::nullopt},
      {"not text", "_del_x", R"({"_deleted":1,"_prev":")" + h + R"("})", h, std::nullopt},
      {"not an object", "_del_x", R"(["x"])", h, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tombstone_target(c.id, json::parse(c.data), c.prev), c.target);
  }
}

}  // namespace
}  // namespace kelm::scan
