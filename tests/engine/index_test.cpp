#include "engine/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "common/error.h"
#include "engine/fsutil.h"
#include "support/tempdir.h"

namespace kelm::index {
namespace {

namespace fs = std::filesystem;

const std::string H1(64, '1'), H2(64, '2'), H3(64, '3');

TEST(Leaf, ShardAndNames) {
  EXPECT_EQ(shard_of("abc"), "0b");
  EXPECT_EQ(shard_of(""), "c5");
  const std::pair<std::string, std::string> names[] = {
      {"doc.1", "doc.1"},   {"A-z_09", "A-z_09"}, {"a b/\xc3\xbc", "a%20b%2F%C3%BC"},
      {"%", "%25"},         {".", "%2E"},         {"..", "%2E%2E"},
      {"...", "..."},       {"x.tmp", "x%2Etmp"}, {".tmp", "%2Etmp"},
      {"x.tmpy", "x.tmpy"},
  };
  for (const auto& [id, leaf] : names) {
    EXPECT_EQ(leaf_name(id), leaf) << id;
    EXPECT_EQ(leaf_name_size(id), leaf.size()) << id;
    EXPECT_EQ(decode_leaf_name(leaf), id) << leaf;
  }
  const std::pair<std::string, std::string> decodes[] = {
      {"a%2fb", "a/b"}, {"a%2Fb", "a/b"}, {"100%", "100%"},
      {"a%zz", "a%zz"}, {"a%4", "a%4"},   {"%41%", "A%"},
  };
  for (const auto& [leaf, id] : decodes) EXPECT_EQ(decode_leaf_name(leaf), id) << leaf;
}

TEST(Leaf, CheckId) {
  EXPECT_THROW(check_id(""), Error);
  EXPECT_NO_THROW(check_id(std::string(255, 'a')));
  EXPECT_THROW(check_id(std::string(256, 'a')), Error);
  EXPECT_NO_THROW(check_id(std::string(85, ' ')));  // 255 once escaped
  EXPECT_THROW(check_id(std::string(86, ' ')), Error);
  EXPECT_NO_THROW(check_id("."));
}

class IdIndexTest : public ::testing::Test {
 protected:
  kelm::test::TempDir dir_;
  IdIndex idx_ = IdIndex::open(dir_.path());
  fs::path root() const { return dir_.path() / "indexes"; }
};

TEST_F(IdIndexTest, BufferedUntilFlushed) {
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_TRUE(idx_.is_empty());
  idx_.set("c", "abc", H1);
  idx_.set("c", "gone", H2);
  idx_.remove("c", "gone");
  EXPECT_EQ(idx_.get("c", "abc"), H1);
  EXPECT_EQ(idx_.get("c", "gone"), std::nullopt);
  EXPECT_EQ(idx_.list_ids("c"), std::vector<std::string>{"abc"});
  EXPECT_FALSE(fs::exists(root() / "c"));
  EXPECT_FALSE(idx_.is_empty());

  idx_.try_flush_write_buf();
  EXPECT_EQ(idx_.pending(), 0u);
  EXPECT_EQ(fsutil::read_file(root() / "c" / "id" / "0b" / "abc"), H1);
  EXPECT_EQ(idx_.path("c", "abc"), root() / "c" / "id" / "0b" / "abc");
  EXPECT_EQ(idx_.get("c", "abc"), H1);

  // A leaf written again holds exactly the new value, also a shorter one.
  idx_.set("c", "abc", H1 + H2);
  idx_.try_flush_write_buf();
  idx_.set("c", "abc", H2);
  idx_.try_flush_write_buf();
  EXPECT_EQ(fsutil::read_file(idx_.path("c", "abc")), H2);

  // A removal hides the leaf at once and deletes it at the flush.
  idx_.remove("c", "abc");
  EXPECT_EQ(idx_.get("c", "abc"), std::nullopt);
  EXPECT_TRUE(idx_.list_ids("c").empty());
  idx_.try_flush_write_buf();
  EXPECT_FALSE(fs::exists(root() / "c" / "id" / "0b" / "abc"));
  EXPECT_TRUE(idx_.list_ids("never").empty());
}

TEST_F(IdIndexTest, EveryIdGetsALeafThatListsBack) {
  const std::vector<std::string> ids = {
      ".", "..", "x.tmp", ".tmp", "a b/\xc3\xbc", "%41", "doc.1", std::string(85, ' ')};
  for (const auto& id : ids) idx_.set("c", id, H1);
  idx_.try_flush_write_buf();
  EXPECT_EQ(idx_.pending(), 0u);
  IdIndex reopened = IdIndex::open(dir_.path());
  std::vector<std::string> want = ids;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(reopened.list_ids("c"), want);
  for (const auto& id : ids) EXPECT_EQ(reopened.get("c", id), H1) << id;
}

// A batch's sets, taken shard by shard, leave the index as the same sets one
// by one would: values, listings and, after a flush, leaves. Over the size
// that runs on the pool too, across two collections, over existing ids and
// with a pair given twice.
TEST_F(IdIndexTest, SetAllIsSetForEachEntry) {
  IdIndex one_by_one = IdIndex::in_memory();
  for (size_t n : {3u, 300u}) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back("d" + std::to_string(i));
    std::vector<IdIndex::Set> sets;
    for (size_t i = 0; i < n; ++i) {
      const std::string& h = i % 3 == 0 ? H1 : (n == 3 ? H2 : H3);
      sets.push_back({i % 2 == 0 ? "a" : "b", ids[i], h});
      one_by_one.set(sets.back().coll, ids[i], h);
    }
    // A pair given twice ends with its later hash.
    sets.push_back({"a", ids[0], H2});
    one_by_one.set("a", ids[0], H2);
    idx_.set_all(sets);
    for (std::string_view coll : {"a", "b"}) {
      EXPECT_EQ(idx_.list_ids(coll), one_by_one.list_ids(coll)) << coll;
      for (const auto& id : ids) EXPECT_EQ(idx_.get(coll, id), one_by_one.get(coll, id)) << id;
    }
    // Read back in one call, in any order, with pairs of a collection the
    // index does not hold and of a name no collection can have.
    std::vector<TextPairView> pairs;
    for (std::string_view coll : {"b", "a", "zz", "no/such"})
      for (size_t i = 0; i < n; i += 7) pairs.emplace_back(coll, ids[i]);
    for (size_t size : {pairs.size(), std::min<size_t>(5, pairs.size())}) {
      const std::vector<std::optional<std::string>> got =
          idx_.get_all(std::span(pairs).first(size));
      ASSERT_EQ(got.size(), size);
      for (size_t i = 0; i < size; ++i)
        EXPECT_EQ(got[i], one_by_one.get(pairs[i].first, pairs[i].second)) << i;
    }
  }
  EXPECT_EQ(idx_.pending(), 300u);
  idx_.try_flush_write_buf();
  IdIndex reopened = IdIndex::open(dir_.path());
  for (std::string_view coll : {"a", "b"})
    EXPECT_EQ(reopened.list_ids(coll), one_by_one.list_ids(coll)) << coll;
  EXPECT_EQ(reopened.get("a", "d0"), H2);
  EXPECT_EQ(reopened.get("a", "d2"), H3);
  EXPECT_EQ(reopened.get("b", "d1"), H3);
}

// A limited listing is the head of the full one, for leaves, pending sets
// and pending removals alike, and for the file-less index.
TEST_F(IdIndexTest, LimitedListingIsTheHeadOfTheFullOne) {
  IdIndex mem = IdIndex::in_memory();
  for (IdIndex* idx : {&idx_, &mem}) {
    for (const char* id : {"e", "b", "g", "a", "d"}) idx->set("c", id, H1);
    idx->set("other", "0", H1);
    idx->try_flush_write_buf();
    idx->remove("c", "a");   // pending removal of a leaf
    idx->set("c", "c", H2);  // pending set between leaves
    idx->set("c", "b", H3);  // pending set over a leaf
    const std::vector<std::string> all = {"b", "c", "d", "e", "g"};
    EXPECT_EQ(idx->list_ids("c"), all);
    for (size_t n : {0, 1, 2, 3, 5, 9}) {
      std::vector<std::string> head(all.begin(), all.begin() + std::min(n, all.size()));
      EXPECT_EQ(idx->list_ids("c", n), head) << n << (idx->is_memory() ? " memory" : " files");
    }
  }
}

// A listing from a bound is the full listing with the ids up to the bound
// (or before it, inclusive) left out, then cut to the limit.
TEST_F(IdIndexTest, ListingFromABound) {
  IdIndex mem = IdIndex::in_memory();
  for (IdIndex* idx : {&idx_, &mem}) {
    for (const char* id : {"a", "b", "d", "e"}) idx->set("c", id, H1);
    idx->try_flush_write_buf();
    idx->set("c", "c", H2);  // pending set
    idx->remove("c", "d");   // pending removal
    const struct {
      IdIndex::From from;
      size_t limit;
      std::vector<std::string> want;
    } cases[] = {
        {{"b", false}, SIZE_MAX, {"c", "e"}},
        {{"b", true}, SIZE_MAX, {"b", "c", "e"}},
        {{"bb", true}, SIZE_MAX, {"c", "e"}},
        {{"", true}, 2, {"a", "b"}},
        {{"b", true}, 1, {"b"}},
        {{"d", false}, 5, {"e"}},
        {{"e", false}, 5, {}},
        {{"c", true}, 0, {}},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(idx->list_ids("c", c.limit, c.from), c.want)
          << c.from.id << c.from.inclusive << " " << c.limit
          << (idx->is_memory() ? " memory" : " files");
    }
  }
}

// The file-less index keeps a collection's ids in several ordered shards; a
// listing must come out as one ordered run whatever the shards hold, and
// know nothing of other collections.
TEST(MemoryIdIndex, ListingMergesShardsInOrder) {
  IdIndex idx = IdIndex::in_memory();
  std::vector<std::string> all;
  for (int i = 0; i < 600; ++i) {
    std::string id = std::to_string((i * 7919) % 1000);
    all.push_back(id);
    idx.set("c", id, H1);
    idx.set(i % 2 ? "b" : "d", id, H2);
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(idx.list_ids("c"), all);
  for (size_t n : {1, 7, 100, 599, 600, 601}) {
    std::vector<std::string> head(all.begin(), all.begin() + std::min(n, all.size()));
    EXPECT_EQ(idx.list_ids("c", n), head) << n;
    std::vector<std::string> listed;
    for (const IdIndex::Entry& e : idx.list_entries("c", n)) listed.push_back(e.id);
    EXPECT_EQ(listed, head) << n;
  }
  const std::string& mid = all[300];
  EXPECT_EQ(idx.list_ids("c", 3, IdIndex::From{mid, false}),
            (std::vector<std::string>{all[301], all[302], all[303]}));
  for (const std::string& id : all) idx.remove("c", id);
  EXPECT_TRUE(idx.list_ids("c").empty());
  EXPECT_EQ(idx.list_ids("b").size(), 300u);
  EXPECT_FALSE(idx.is_empty());
  for (const std::string& id : all) {
    idx.remove("b", id);
    idx.remove("d", id);
  }
  EXPECT_TRUE(idx.is_empty());
}

// A thread that lists a collection's first page again is served what it
// listed before only while nothing in the collection changed: every write,
// delete and change of value, by this thread or another, shows at once.
TEST(MemoryIdIndex, RepeatedFirstPageShowsEveryChange) {
  IdIndex idx = IdIndex::in_memory();
  for (const char* id : {"a", "b", "c"}) idx.set("c", id, H1);
  auto page = [&](size_t n) {
    std::vector<std::string> out;
    for (const IdIndex::Entry& e : idx.list_entries("c", n))
      out.push_back(e.id + "=" + (e.value.text() == H1 ? "1" : "2"));
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(page(2), (Ids{"a=1", "b=1"}));
  EXPECT_EQ(page(2), (Ids{"a=1", "b=1"}));
  EXPECT_EQ(page(1), (Ids{"a=1"}));
  idx.set("c", "0", H1);
  EXPECT_EQ(page(2), (Ids{"0=1", "a=1"}));
  idx.set("c", "a", H2);
  EXPECT_EQ(page(2), (Ids{"0=1", "a=2"}));
  idx.remove("c", "0");
  EXPECT_EQ(page(2), (Ids{"a=2", "b=1"}));
  // A page longer than the collection is the whole of it, also when asked
  // for again with another length.
  EXPECT_EQ(page(10), (Ids{"a=2", "b=1", "c=1"}));
  EXPECT_EQ(page(5), (Ids{"a=2", "b=1", "c=1"}));
  std::thread([&] { idx.set("c", "d", H1); }).join();
  EXPECT_EQ(page(5), (Ids{"a=2", "b=1", "c=1", "d=1"}));
  // Another collection's page is its own.
  idx.set("other", "z", H2);
  EXPECT_EQ(idx.list_entries("other", 5).size(), 1u);
  EXPECT_EQ(page(5).size(), 4u);
}

// A hash is kept as its bytes, anything else as text: either way a value
// reads back, from the map, a listing and the leaves, exactly as stored.
TEST_F(IdIndexTest, ValuesReadBackAsStored) {
  const std::string lower = "0123456789abcdef" + std::string(48, 'e');
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string values[] = {lower, upper, H1 + "\n" + H2, lower.substr(1), lower + "0", "x"};
  IdIndex mem = IdIndex::in_memory();
  for (IdIndex* idx : {&idx_, &mem}) {
    for (size_t i = 0; i < std::size(values); ++i) idx->set("c", std::to_string(i), values[i]);
    idx->try_flush_write_buf();
    std::vector<IdIndex::Entry> entries = idx->list_entries("c");
    ASSERT_EQ(entries.size(), std::size(values));
    for (size_t i = 0; i < std::size(values); ++i) {
      EXPECT_EQ(idx->get("c", std::to_string(i)), values[i]) << i;
      EXPECT_EQ(entries[i].id, std::to_string(i));
      EXPECT_EQ(entries[i].value.text(), values[i]) << i;
      EXPECT_EQ(entries[i].value.raw() != nullptr, i == 0) << i;
    }
    EXPECT_EQ(entries[0].value.raw()->at(0), 0x01);
  }
  IdIndex reopened = IdIndex::open(dir_.path());
  for (size_t i = 0; i < std::size(values); ++i)
    EXPECT_EQ(reopened.get("c", std::to_string(i)), values[i]) << i;
}

// Leaves are read when the index is opened: blank ones and leftover
// temporary files stand for nothing; a legacy leaf under the raw id counts
// unless the escaped one exists too.
TEST_F(IdIndexTest, LeavesReadAtOpening) {
  fs::create_directories(idx_.path("c", "blank").parent_path());
  fs::create_directories(idx_.path("c", "nl").parent_path());
  fsutil::write_file(idx_.path("c", "blank"), " \n\t");
  fsutil::write_file(idx_.path("c", "nl"), H2 + "\n");
  fsutil::write_file(idx_.path("c", "nl").string() + ".tmp", H3);
  const std::string id = "a b";
  fs::create_directories(idx_.raw_path("c", id).parent_path());
  fsutil::write_file(idx_.raw_path("c", id), H1);
  EXPECT_NE(idx_.raw_path("c", id), idx_.path("c", id));
  const std::string both = "x y";
  fs::create_directories(idx_.path("c", both).parent_path());
  fsutil::write_file(idx_.raw_path("c", both), H1);
  fsutil::write_file(idx_.path("c", both), H3);
  // An id with a slash never stands for a nested legacy path.
  fs::create_directories(root() / "c" / "id" / shard_of("x/y") / "x");
  fsutil::write_file(root() / "c" / "id" / shard_of("x/y") / "x" / "y", H3);

  const uint64_t reads = leaf_reads();
  IdIndex idx = IdIndex::open(dir_.path());
  EXPECT_GE(leaf_reads() - reads, 5u);
  EXPECT_EQ(idx.get("c", "blank"), std::nullopt);
  EXPECT_EQ(idx.get("c", "nl"), H2);
  EXPECT_EQ(idx.get("c", id), H1);
  EXPECT_EQ(idx.get("c", both), H3);
  EXPECT_EQ(idx.get("c", "x/y"), std::nullopt);
  EXPECT_EQ(idx.list_ids("c"), (std::vector<std::string>{id, "nl", both}));

  // A new value goes to the escaped leaf and wins; removal deletes both files.
  idx.set("c", id, H2);
  idx.try_flush_write_buf();
  EXPECT_EQ(IdIndex::open(dir_.path()).get("c", id), H2);
  idx.remove("c", id);
  idx.try_flush_write_buf();
  EXPECT_FALSE(fs::exists(idx.raw_path("c", id)));
  EXPECT_FALSE(fs::exists(idx.path("c", id)));
  EXPECT_EQ(IdIndex::open(dir_.path()).get("c", id), std::nullopt);
  // Reads and listings of an open index never open a leaf.
  const uint64_t before = leaf_reads();
  for (int i = 0; i < 3; ++i) {
    idx.get("c", "nl");
    idx.get("c", "nothing");
    idx.list_ids("c");
    idx.list_ids("c", 1);
  }
  EXPECT_EQ(leaf_reads(), before);
}

TEST_F(IdIndexTest, RefusedCollectionNamesTouchNothing) {
  fs::create_directories(dir_.path() / "outside" / "id" / shard_of("x"));
  fsutil::write_file(dir_.path() / "outside" / "id" / shard_of("x") / "x", H1);
  for (const std::string coll : {"../outside", "..", "", "a/b", " c"}) {
    EXPECT_EQ(idx_.get(coll, "x"), std::nullopt) << coll;
    EXPECT_TRUE(idx_.list_ids(coll).empty()) << coll;
  }
}

TEST_F(IdIndexTest, FailedLeafStaysPendingOthersFlush) {
  fsutil::write_file(root() / "blocked", "a file where a folder should be");
  idx_.set("blocked", "x", H1);
  idx_.set("ok", "y", H2);
  try {
    idx_.try_flush_write_buf();
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("id-index leaf blocked/x: ")) << e.what();
  }
  EXPECT_EQ(idx_.pending(), 1u);
  EXPECT_EQ(idx_.get("blocked", "x"), H1);
  EXPECT_EQ(fsutil::read_file(idx_.path("ok", "y")), H2);
  fs::remove(root() / "blocked");
  idx_.try_flush_write_buf();
  EXPECT_EQ(idx_.pending(), 0u);
  EXPECT_EQ(fsutil::read_file(idx_.path("blocked", "x")), H1);
}

// The once-a-second flush starts on two threads a few folders at a time and
// goes on every thread when writers overtake it; either way every leaf it
// took is written and every later change is kept for the next flush.
TEST(IdIndexFlush, PeriodicFlushOvertakenByWritersLeavesEveryLeaf) {
  kelm::test::TempDir d;
  const size_t limit = 512;
  IdIndex idx = IdIndex::open(d.path(), limit);
  const size_t first = 200, later = 4000;  // `first` is under the early mark
  for (size_t i = 0; i < first; ++i) idx.set("c", "a" + std::to_string(i), H1);
  std::thread writer([&] {
    for (size_t i = 0; i < later; ++i) idx.set("c", "b" + std::to_string(i), H2);
  });
  idx.try_flush_write_buf(/*periodic=*/true);
  writer.join();
  idx.try_flush_write_buf();
  EXPECT_EQ(idx.pending(), 0u);
  IdIndex reopened = IdIndex::open(d.path(), limit);
  EXPECT_EQ(reopened.list_ids("c").size(), first + later);
  EXPECT_EQ(reopened.get("c", "a0"), H1);
  EXPECT_EQ(reopened.get("c", "b3999"), H2);
}

// The races of a flush, placed exactly between its leaf writes and its clean-up.
TEST_F(IdIndexTest, ChangeDuringFlushStaysPending) {
  struct Case {
    const char* what;
    std::function<void(IdIndex&)> before;  // first value, flushed
    std::function<void(IdIndex&)> during;  // lands while the flush writes
    std::optional<std::string> final_value;
  };
  const Case cases[] = {
      {"set over set", [](IdIndex& i) { i.set("c", "k", H1); },
       [](IdIndex& i) { i.set("c", "k", H2); }, H2},
      {"remove over set", [](IdIndex& i) { i.set("c", "k", H1); },
       [](IdIndex& i) { i.remove("c", "k"); }, std::nullopt},
      {"set over remove", [](IdIndex& i) { i.remove("c", "k"); },
       [](IdIndex& i) { i.set("c", "k", H3); }, H3},
      {"same value again", [](IdIndex& i) { i.set("c", "k", H1); },
       [](IdIndex& i) { i.set("c", "k", H1); }, H1},
  };
  for (const Case& c : cases) {
    kelm::test::TempDir d;
    IdIndex idx = IdIndex::open(d.path());
    c.before(idx);
    idx.set_flush_hook_for_test([&] {
      c.during(idx);
      idx.set_flush_hook_for_test(nullptr);
    });
    idx.try_flush_write_buf();
    EXPECT_EQ(idx.get("c", "k"), c.final_value) << c.what;
    idx.try_flush_write_buf();
    EXPECT_EQ(idx.pending(), 0u) << c.what;
    IdIndex reopened = IdIndex::open(d.path());
    EXPECT_EQ(reopened.get("c", "k"), c.final_value) << c.what;
  }
}

TEST(IdIndexMemory, NoFilesAnywhere) {
  kelm::test::TempDir d;
  auto cwd = fs::current_path();
  fs::current_path(d.path());
  IdIndex idx = IdIndex::in_memory();
  EXPECT_TRUE(idx.is_empty());
  idx.set("c", "b", H1);
  idx.set("c", "a", H2);
  idx.set("d", "z", H3);
  idx.remove("c", "b");
  idx.try_flush_write_buf();
  EXPECT_EQ(idx.get("c", "a"), H2);
  EXPECT_EQ(idx.get("c", "b"), std::nullopt);
  EXPECT_EQ(idx.list_ids("c"), std::vector<std::string>{"a"});
  EXPECT_TRUE(fs::is_empty(d.path()));
  fs::current_path(cwd);
}

}  // namespace
}  // namespace kelm::index
