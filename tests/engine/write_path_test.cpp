/*
 * Exercises single puts, batches and deletes on a Db, then checks the state they share: sequence
 * numbers, the id map, the graveyard, sorted indexes, cause edges, tips and the head digest.
 * In-memory databases serve the success and refusal cases; folder databases serve the failures,
 * which are forced by a file-size limit or by replacing a folder with a file. The failure tests
 * note the state, provoke the error inside a scope, and compare once the scope has undone the
 * obstacle. Private state is reached through DbInternals.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/hex.h"
#include "common/json.h"
#include "engine/db.h"
#include "engine/scan.h"
#include "support/db_internals.h"
#include "support/tempdir.h"

namespace kelm::db {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using store::Node;

// The text must be JSON, so doc("2") is the number 2; a string needs its own quotes inside the
// literal.
bj::value doc(std::string_view text) {
  return json::parse(text);
}
std::string js(const bj::value& v) {
  return json::to_string(v);
}
const std::string kZeros(64, '0');

// The head recomputed from scratch: the digest chain over every node in
// sequence order, independent of Db::fold_head.
std::string expected_head(const Db& db) {
  // The chain starts from an empty head, so the first step digests only the sequence number and
  // the hash.
  std::string head;
  uint64_t n = db.next_seq();
  for (uint64_t s = 0; s < n; ++s) {
    auto h = db.get_hash_by_seq(s);
    // A number without a node adds nothing to the digest, so gaps in the sequence leave the head
    // as it was.
    if (!h) continue;
    crypto::Blake2b512 d;
    d.update(head);
    char le[8];
    // The number goes in as eight bytes, lowest first, whatever the host's byte order: 258 becomes
    // 02 01 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((s >> (8 * i)) & 0xff);
    d.update(std::string_view(le, 8));
    // The node hash is digested as its hex text, and so is the previous head, not as raw bytes.
    d.update(*h);
    auto out = d.finish_32();
    head = hex::encode(out.data(), out.size());
  }
  return head;
}

TEST(WritePath, FoldHeadKnownValue) {
  // A fixed result for an empty head, sequence 0 and a hash of 64 zeros. It catches a change in
  // the digest itself, which expected_head would follow unnoticed.
  EXPECT_EQ(Db::fold_head("", 0, kZeros),
            "ab62ed3ba169b47233f6454c416094a0e3b1d330938341aab363cd57f2d45d7e");
}

TEST(WritePath, FirstPutRegistersCollectionThenWritesDocument) {
  auto db = Db::in_memory();
  Node n = db->put("c", "a", doc(R"({"x":1})"));
  // The collection's own record took number 0, so the first document gets 1.
  EXPECT_EQ(n.seq, 1u);
  EXPECT_EQ(db->next_seq(), 2u);

  Node rec = db->store().read(*db->get_hash_by_seq(0));
  EXPECT_EQ(rec.coll, "_kelm.collections");
  EXPECT_EQ(rec.id, "c");
  EXPECT_EQ(js(rec.data), R"({"name":"c","dropped":false,"at_seq":0})");

  EXPECT_EQ(db->tip_collection("c")->hash, n.hash);
  EXPECT_EQ(db->tip()->hash, n.hash);
  // The tip entry must name the document, the later of the two nodes, and not the registration
  // record.
  EXPECT_EQ(db::DbInternals::tip_entry(*db).seq, 1u);
  EXPECT_EQ(db->collections(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(db::DbInternals::head(*db), expected_head(*db));
  EXPECT_TRUE(db::DbInternals::dirty(*db));

  // Later writes to the collection write no second record.
  db->put("c", "b", doc("2"));
  EXPECT_EQ(db->next_seq(), 3u);
}

TEST(WritePath, SecondVersionChainsToFirst) {
  auto db = Db::in_memory();
  Node first = db->put("c", "a", doc(R"({"x":1})"));
  // Identical data still makes a new version with its own hash and a link to the first; it is not
  // folded into the stored one.
  Node second = db->put("c", "a", doc(R"({"x":1})"));
  ASSERT_TRUE(second.prev.has_value());
  EXPECT_EQ(*second.prev, first.hash);
  EXPECT_NE(second.hash, first.hash);
  EXPECT_EQ(db->ids().get("c", "a"), second.hash);
  EXPECT_EQ(db::DbInternals::head(*db), expected_head(*db));
}

TEST(WritePath, DeleteWritesTombstone) {
  auto db = Db::in_memory();
  EXPECT_FALSE(db->del("c", "nope"));
  // Deleting an unknown id takes no number and does not register the collection either.
  EXPECT_EQ(db->next_seq(), 0u);

  Node v = db->put("c", "a", doc(R"({"x":1})"));
  ASSERT_TRUE(db->del("c", "a"));
  // A delete moves the id from the live map to the graveyard, whose entry leads to the tombstone
  // node.
  EXPECT_FALSE(db->ids().get("c", "a"));
  auto tomb_hash = db->graveyard().get("c", "a");
  ASSERT_TRUE(tomb_hash);
  Node tomb = db->store().read(*tomb_hash);
  EXPECT_EQ(tomb.id, "_del_a");
  EXPECT_EQ(tomb.coll, "c");
  // The deleted version's hash is kept twice, in the data and in the prev link; it is not listed
  // as a cause.
  EXPECT_EQ(js(tomb.data), R"({"_deleted":"a","_prev":")" + v.hash + R"("})");
  EXPECT_EQ(tomb.prev, v.hash);
  EXPECT_TRUE(tomb.caused_by.empty());
  EXPECT_EQ(db->tip()->hash, tomb.hash);
  EXPECT_EQ(db->get_hash_by_seq(tomb.seq), tomb.hash);
  EXPECT_EQ(db::DbInternals::head(*db), expected_head(*db));
  // Deleting again finds nothing.
  uint64_t before = db->next_seq();
  EXPECT_FALSE(db->del("c", "a"));
  EXPECT_EQ(db->next_seq(), before);
}

TEST(WritePath, SortedIndexFollowsUpdatesAndDeletes) {
  auto db = Db::in_memory();
  db->sorted().register_index("c", "age");
  Node a1 = db->put("c", "a", doc(R"({"age":30})"));
  Node a2 = db->put("c", "a", doc(R"({"age":31})"));
  Node b = db->put("c", "b", doc(R"({"age":31,"name":"b"})"));
  db->put("c", "n", doc(R"({"name":"no age"})"));
  db->put("c", "s", doc(R"("not an object")"));
  auto all = [&] { return db->sorted().range("c", "age", nullptr, nullptr, true, true); };
  // The update has to take a1 out before a2 goes in. Both remaining entries have age 31, so they
  // stand in insertion order, and the documents without an age field are stored but not indexed.
  EXPECT_EQ(all(), (std::vector<std::string>{a2.hash, b.hash}));
  ASSERT_TRUE(db->del("c", "a"));
  EXPECT_EQ(all(), (std::vector<std::string>{b.hash}));
  (void)a1;
}

TEST(WritePath, CausesRecordEdgesBothWays) {
  auto db = Db::in_memory();
  Node cause = db->put("c", "a", doc("1"));
  Node effect = db->put("c", "b", doc("2"), {cause.hash});
  EXPECT_EQ(effect.caused_by, (std::vector<std::string>{cause.hash}));
  EXPECT_EQ(db->graph().outgoing(effect.hash, "caused_by"), (std::vector<std::string>{cause.hash}));
  // The reverse edge has a name of its own, so effects can be found starting from the cause's
  // hash.
  EXPECT_EQ(db->graph().outgoing(cause.hash, "caused_by_rev"),
            (std::vector<std::string>{effect.hash}));
}

// Every refusal happens before anything is taken or written.
TEST(WritePath, RefusalsLeaveDatabaseUntouched) {
  auto db = Db::in_memory();
  db->put("c", "a", doc("1"));
  const uint64_t seq = db->next_seq();
  const std::string head = db::DbInternals::head(*db);
  // The length is right and only the letter case is wrong, so this case tests the alphabet check
  // and not the length check.
  std::string upper(64, 'A');
  struct Case {
    const char* what;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"empty collection", [&] { db->put("", "a", doc("1")); }},
      {"path separator", [&] { db->put("a/b", "a", doc("1")); }},
      {"reserved", [&] { db->put("_kelm.roots", "a", doc("1")); }},
      {"upper-case cause", [&] { db->put("c", "a", doc("1"), {upper}); }},
      {"short cause", [&] { db->put("c", "a", doc("1"), {"abc"}); }},
      {"empty id", [&] { db->put("c", "", doc("1")); }},
      {"reserved delete", [&] { db->del("_kelm.collections", "c"); }},
      {"batch with one bad name",
       [&] {
         // The valid item comes first, so the whole batch must be checked before any of it is
         // stored.
         db->put_batch({PutItem{"c", "x", doc("1"), {}, {}, {}},
                        PutItem{"_kelm", "y", doc("1"), {}, {}, {}}});
       }},
      {"batch with one bad cause",
       [&] {
         // The first item names a new collection. The check of collections() at the end shows that
         // it was not registered before the second item's cause was refused.
         db->put_batch({PutItem{"new", "x", doc("1"), {}, {}, {}},
                        PutItem{"c", "y", doc("1"), {"zz"}, {}, {}}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(c.write(), Error);
    // A refused write must not even use up a sequence number.
    EXPECT_EQ(db->next_seq(), seq);
    EXPECT_EQ(db::DbInternals::head(*db), head);
  }
  EXPECT_EQ(db->collections(), (std::vector<std::string>{"c"}));
}

TEST(WritePath, BatchRegistersCollectionsInOrderAndSharesOneBlock) {
  auto db = Db::in_memory();
  auto nodes = db->put_batch({PutItem{"b", "1", doc("1"), {}, {}, {}},
                              PutItem{"a", "2", doc("2"), {}, {}, {}},
                              PutItem{"b", "3", doc("3"), {}, {}, {}}});
  ASSERT_EQ(nodes.size(), 3u);
  // Registration records precede the documents and stand in name order: "a" gets 0 and "b" gets 1,
  // although the batch names "b" first.
  EXPECT_EQ(db->store().read(*db->get_hash_by_seq(0)).id, "a");
  EXPECT_EQ(db->store().read(*db->get_hash_by_seq(1)).id, "b");
  for (size_t i = 0; i < 3; ++i) {
    // With two records in front, the three documents take 2, 3 and 4 in item order.
    EXPECT_EQ(nodes[i].seq, 2 + i);
    EXPECT_EQ(db->get_hash_by_seq(2 + i), nodes[i].hash);
    EXPECT_EQ(nodes[i].ts, nodes[0].ts);
  }
  EXPECT_EQ(db->tip_collection("b")->hash, nodes[2].hash);
  EXPECT_EQ(db->tip_collection("a")->hash, nodes[1].hash);
  EXPECT_EQ(db::DbInternals::head(*db), expected_head(*db));

  uint64_t before = db->next_seq();
  EXPECT_TRUE(db->put_batch({}).empty());
  EXPECT_EQ(db->next_seq(), before);
}

// Repeated (collection, id) pairs in one batch apply in item order.
TEST(WritePath, BatchWithRepeatedIdsChainsItems) {
  auto db = Db::in_memory();
  db->sorted().register_index("c", "v");
  Node old = db->put("c", "a", doc(R"({"v":0})"));
  std::vector<PutItem> items;
  for (int i = 1; i <= 4; ++i)
    items.push_back(PutItem{"c", "a", doc(R"({"v":)" + std::to_string(i) + "}"), {}, {}, {}});
  // The items now run a=1, a=2, b=9, a=3, a=4, so the chain for "a" has to step over index 2.
  items.insert(items.begin() + 2, PutItem{"c", "b", doc(R"({"v":9})"), {}, {}, {}});
  auto nodes = db->put_batch(std::move(items));
  ASSERT_EQ(nodes.size(), 5u);
  EXPECT_EQ(nodes[0].prev, old.hash);
  EXPECT_EQ(nodes[1].prev, nodes[0].hash);
  // The link goes to the last item with the same id, not to the neighbour in the batch.
  EXPECT_EQ(nodes[3].prev, nodes[1].hash);
  EXPECT_EQ(nodes[4].prev, nodes[3].hash);
  EXPECT_FALSE(nodes[2].prev);
  EXPECT_EQ(db->ids().get("c", "a"), nodes[4].hash);
  // Only the final version of each document is indexed: 4 for "a", then 9 for "b". The entries for
  // 0 to 3 are gone.
  EXPECT_EQ(db->sorted().range("c", "v", nullptr, nullptr, true, true),
            (std::vector<std::string>{nodes[4].hash, nodes[2].hash}));
}

TEST(WritePath, DroppedCollectionReturnsOnNextWrite) {
  auto db = Db::in_memory();
  db->put("c", "a", doc("1"));
  db->put("d", "a", doc("1"));
  // The plain put refuses reserved names, so the dropped record is written through put_unchecked.
  db->put_unchecked("_kelm.collections", "c", doc(R"({"name":"c","dropped":true,"at_seq":0})"));
  EXPECT_EQ(db->collections(), (std::vector<std::string>{"d"}));
  // The name is still cached as registered in this run; a fresh run looks the
  // record up again and rewrites it.
  db::DbInternals::forget_collections(*db);
  uint64_t seq = db->next_seq();
  db->put("c", "b", doc("2"));
  // One number goes to the rewritten collection record and one to the document.
  EXPECT_EQ(db->next_seq(), seq + 2);
  EXPECT_EQ(db->collections(), (std::vector<std::string>{"c", "d"}));
}

TEST(WritePath, TipFallsBackToTipEntryWithoutSequenceMap) {
  auto db = Db::in_memory();
  EXPECT_FALSE(db->tip());
  Node n = db->put("c", "a", doc("1"));
  db::DbInternals::forget_seq_map(*db);  // as after a warm start
  EXPECT_EQ(db->tip()->hash, n.hash);
  EXPECT_FALSE(db->tip_collection("nope"));
}

TEST(WritePath, WritesRefusedUntilReady) {
  auto db = Db::in_memory();
  db::DbInternals::set_ready(*db, false);
  EXPECT_THROW(db->put("c", "a", doc("1")), NotReady);
  EXPECT_THROW(db->put_unchecked("c", "a", doc("1")), NotReady);
  EXPECT_THROW(db->put_batch({PutItem{"c", "a", doc("1"), {}, {}, {}}}), NotReady);
  EXPECT_THROW(db->del("c", "a"), NotReady);
  EXPECT_EQ(db->next_seq(), 0u);
  // An empty batch has nothing to write, so it succeeds even while the database is not ready.
  EXPECT_TRUE(db->put_batch({}).empty());
}

// The data of every stored version of document `id`, as compact JSON, sorted.
std::vector<std::string> stored_versions(const Db& db, std::string_view id) {
  std::vector<std::string> out;
  // Walks the store itself and not the id map, so a node that was stored but never published shows
  // up here as well.
  store::HashList list = db.store().all_hashes();
  while (auto h = list.next()) {
    Node n = db.store().read(*h);
    if (n.id == id) out.push_back(js(n.data));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sets an environment variable for the length of a scope, or unsets it when the value is null, and
// puts the earlier state back at the end. The name is kept as a bare pointer, so it must outlive
// the object; a string literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because a later setenv may invalidate the pointer
    // from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable was not set at all, which differs from being set to an empty string;
  // the destructor then unsets it.
  std::optional<std::string> old_;
};

// A database in a folder, ready for writes.
std::shared_ptr<Db> open_ready(const fs::path& dir) {
  auto db = Db::open(dir);
  Db::start_cold_scan(db);
  // A failure here marks the test as failed but still returns the database to the caller.
  EXPECT_TRUE(db->is_ready());
  return db;
}

// Swaps a folder of the database for a plain file, so that writing into it fails.
struct BlockedDir {
  // The folder must exist already, since it is renamed aside before the plain file takes its path.
  explicit BlockedDir(fs::path p) : path(std::move(p)), saved(path.string() + ".saved") {
    fs::rename(path, saved);
    std::ofstream(path).put('x');
  }
  ~BlockedDir() {
    // The file has to go first: a directory cannot be renamed onto a plain file.
    fs::remove(path);
    fs::rename(saved, path);
  }
  // The order matters: saved is initialised from path, and members are initialised in the order
  // they are declared.
  fs::path path, saved;
};

// Files of this process may grow to `bytes` at most while the object lives;
// a write past that fails (EFBIG) the way a full disk fails it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ ends the process. It is ignored before the limit drops, so that an
    // oversized write returns an error instead; the destructor lifts the limit before it restores
    // the handler.
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit low = old_;
    // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can raise
    // the soft one again afterwards.
    low.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &low);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = nullptr;
};

TEST(WritePath, FailedObjectWriteKeepsPreviousVersionIndexed) {
  test::TempDir tmp;
  auto db = open_ready(tmp / "db");
  db->sorted().register_index("c", "v");
  Node v1 = db->put("c", "a", doc(R"({"v":1})"));
  const std::string head = db::DbInternals::head(*db);
  {
    // No file may grow at all, so storing either node fails. (Swapping the
    // objects folder for a file would not do: the store keeps the handles
    // of the folders it has written into.)
    db->ids().try_flush_write_buf();
    // The id map is flushed before the limit starts, so that its buffered writes do not have to be
    // made under it.
    FileSizeLimit limit(0);
    EXPECT_THROW(db->put("c", "a", doc(R"({"v":2})")), std::exception);
    EXPECT_THROW(db->del("c", "a"), std::exception);
  }
  // After a failed put and a failed delete, the first version must still be current in the id map
  // and the sorted index, and the head must not have moved.
  EXPECT_EQ(db->ids().get("c", "a"), v1.hash);
  EXPECT_EQ(db->sorted().range("c", "v", nullptr, nullptr, true, true),
            (std::vector<std::string>{v1.hash}));
  EXPECT_EQ(db::DbInternals::head(*db), head);
  Node v2 = db->put("c", "a", doc(R"({"v":2})"));
  // The link to v1 shows that neither failed attempt left a version in the chain.
  EXPECT_EQ(v2.prev, v1.hash);
  EXPECT_EQ(db->sorted().range("c", "v", nullptr, nullptr, true, true),
            (std::vector<std::string>{v2.hash}));
}

TEST(WritePath, FailedEdgePublishesNothing) {
  test::TempDir tmp;
  auto db = open_ready(tmp / "db");
  Node cause = db->put("c", "cause", doc("1"));
  Node v1 = db->put("c", "a", doc("1"));
  const std::string head = db::DbInternals::head(*db);
  uint64_t seq;
  {
    // Only the graph folder is blocked, so the edge is what cannot be written while the object
    // store still works.
    BlockedDir blocked(tmp / "db" / "graph");
    // The next free number is noted before the attempt, so the check below can show that no node
    // is listed under it.
    seq = db->next_seq();
    EXPECT_THROW(db->put("c", "a", doc("2"), {cause.hash}), std::exception);
  }
  EXPECT_FALSE(db->get_hash_by_seq(seq));
  EXPECT_EQ(db->ids().get("c", "a"), v1.hash);
  EXPECT_EQ(db::DbInternals::head(*db), head);
  EXPECT_EQ(db->tip_collection("c")->hash, v1.hash);
  // The second version must be absent from the store itself, not merely from the id map.
  EXPECT_EQ(stored_versions(*db, "a"), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(db->graph().outgoing(cause.hash, "caused_by_rev").empty());
}

class FailedBatch : public ::testing::TestWithParam<const char*> {};

// A batch whose storing fails part-way leaves none of its nodes in the
// store: not for readers, not for the log, not for the scan after a crash.
TEST_P(FailedBatch, LeavesNoNodeBehind) {
  // Set before the first opening and held to the end of the test, so the original database and the
  // crashed copy both see the same setting.
  ScopedEnv segments("KELM_DAG_V3", GetParam());
  test::TempDir tmp;
  const fs::path dir = tmp / "db", crashed = tmp / "crashed";
  Node v1;
  {
    auto db = open_ready(dir);
    v1 = db->put("c", "target", doc(R"({"v":1})"));
    // The big document has over 256 KiB of text against a limit of 128 KiB, while the first item
    // is tiny. Storing therefore fails on the second item, after the first could already be
    // written.
    const std::string big = R"({"f":")" + std::string(256 * 1024, 'x') + R"("})";
    {
      FileSizeLimit limit(128 * 1024);
      EXPECT_THROW(db->put_batch({PutItem{"c", "target", doc(R"({"v":2})"), {}, {}, {}},
                                  PutItem{"c", "big", doc(big), {}, {}, {}}}),
                   std::exception);
    }
    EXPECT_EQ(db->ids().get("c", "target"), v1.hash);
    EXPECT_EQ(stored_versions(*db, "target"), (std::vector<std::string>{R"({"v":1})"}));
    EXPECT_TRUE(stored_versions(*db, "big").empty());
    // What a kill at this moment leaves behind.
    fs::copy(dir, crashed, fs::copy_options::recursive);
  }
  // Without this file the copy has to be rebuilt by the scan from its stored objects, so a node
  // left by the failed batch would surface as a newer "target" or as "big".
  fs::remove(crashed / "MANIFEST");
  ::testing::internal::CaptureStderr();
  auto db = Db::open(crashed);
  scan::run(*db);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db->is_ready());
  EXPECT_EQ(db->ids().get("c", "target"), v1.hash);
  EXPECT_FALSE(db->ids().get("c", "big"));
  // Storing works again once there is room.
  Node v2 = db->put("c", "target", doc(R"({"v":2})"));
  EXPECT_EQ(v2.prev, v1.hash);
}

// Null leaves the variable unset and gives the loose run; "1" gives the segments run.
INSTANTIATE_TEST_SUITE_P(Backends, FailedBatch, ::testing::Values(nullptr, "1"),
                         [](const auto& info) { return info.param ? "segments" : "loose"; });

// A batch goes on without a failed edge, but says so.
TEST(WritePath, BatchReportsFailedEdges) {
  test::TempDir tmp;
  auto db = open_ready(tmp / "db");
  Node cause = db->put("c", "cause", doc("1"));
  std::vector<Node> nodes;
  ::testing::internal::CaptureStderr();
  {
    BlockedDir blocked(tmp / "db" / "graph");
    // Unlike a single put, which throws when its edge fails, the batch keeps the node and returns
    // it.
    nodes = db->put_batch({PutItem{"c", "a", doc("2"), {cause.hash}, {}, {}}});
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the start, so this tests that the
  // message begins with the prefix.
  EXPECT_EQ(err.rfind("kelm: ", 0), 0u) << err;
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(db->ids().get("c", "a"), nodes[0].hash);
}

// Leaves are bookkeeping for the next clean start: a writer that finds the
// backlog at its hard bound writes it out before it answers, and a clean
// stop writes whatever is left, so the next opening finds every id.
TEST(WritePath, LeafBacklogIsBoundedAndACleanStopLeavesEveryLeaf) {
  test::TempDir dir;
  Options options;
  options.segments = true;  // cheap objects: the leaves are what is measured
  options.leaf_backlog_limit = 256;
  // The batch has exactly as many documents as the limit allows, so its last leaf brings the
  // backlog to the bound.
  const size_t n = options.leaf_backlog_limit;
  {
    auto db = Db::open(dir.path(), options);
    Db::start_cold_scan(db);
    ASSERT_TRUE(db->is_ready());
    std::vector<PutItem> items;
    items.reserve(n);
    for (size_t i = 0; i < n; ++i)
      items.push_back(PutItem{"c", "d" + std::to_string(i), bj::value(i), {}, {}, {}});
    db->put_batch(std::move(items));
    // Reaching 256 pending leaves makes the batch write them all before it returns; the single put
    // that follows stays below the bound and keeps its leaf pending.
    EXPECT_EQ(db->ids().pending(), 0u);
    db->put("c", "last", doc("{}"));
    EXPECT_EQ(db->ids().pending(), 1u);
  }
  // Counted after the scope above has released the database, so the leaf that was still pending
  // must have been written by the stop: 256 from the batch plus one for "last".
  size_t leaves = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path() / "indexes" / "c"))
    leaves += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(leaves, n + 1);
  auto db = Db::open(dir.path(), options);
  EXPECT_TRUE(db->is_ready()) << "a clean stop starts warm, trusting the leaves";
  // The ids are available without a scan in this run, so they must come from the leaves on disk.
  EXPECT_EQ(db->ids().list_ids("c").size(), n + 1);
  EXPECT_TRUE(db->ids().get("c", "last"));
}

}  // namespace
}  // namespace kelm::db
