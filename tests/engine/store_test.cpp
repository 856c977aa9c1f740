#include "engine/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/hex.h"
#include "engine/fsutil.h"
#include "engine/loose_store.h"
#include "support/files.h"
#include "support/tempdir.h"

namespace kelm::store {
namespace {

using test::message_of;

namespace fs = std::filesystem;

Node make_node(std::string id, uint64_t seq = 1) {
  Node n;
  n.id = std::move(id);
  n.coll = "c";
  n.seq = seq;
  n.data = json::parse(R"({"k":"v","n":[1,2.5,null]})");
  n.ts = 1700000000.5;
  return n;
}

std::vector<std::string> listed(const ObjectStore& s) {
  std::vector<std::string> out;
  HashList list = s.all_hashes();
  while (auto h = list.next()) out.push_back(*h);
  std::sort(out.begin(), out.end());
  return out;
}

void overwrite(const fs::path& p, std::string_view bytes) {
  fsutil::write_file(p, bytes);
}

Dek key_for(std::string_view name) {
  seal::MasterKey tmk{};
  for (size_t i = 0; i < tmk.size(); ++i) tmk[i] = static_cast<uint8_t>(i);
  return Dek::from_tmk(tmk, name);
}

// The three back ends behave alike for writes, reads and the hash form.
class Backends : public ::testing::TestWithParam<int> {
 protected:
  ObjectStore make() {
    switch (GetParam()) {
      case 0:
        return ObjectStore::in_memory();
      case 1:
        return ObjectStore(dir_.path() / "objects", nullptr, std::nullopt);
      default:
        return ObjectStore(dir_.path() / "objects",
                           segment::SegmentStore::open(dir_.path() / "objects"), std::nullopt);
    }
  }
  kelm::test::TempDir dir_;
};

TEST_P(Backends, WriteReadListOnce) {
  ObjectStore s = make();
  Node n = make_node("doc");
  n.hash = "stale";
  std::string h = s.write(n);
  EXPECT_EQ(n.hash, h);
  EXPECT_EQ(h, blake2b(encode_body(make_node("doc"))));
  Node again = make_node("doc");
  EXPECT_EQ(s.write(again), h);  // same node, same hash, stored once
  EXPECT_EQ(listed(s), std::vector<std::string>{h});

  Node back = s.read(h);
  EXPECT_EQ(back.hash, h);
  EXPECT_EQ(encode_body(back), encode_body(make_node("doc")));

  auto verified = s.verify_all();
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_TRUE(verified[0].first);
}

TEST_P(Backends, VerifyMarksTheNamesItsListingHolds) {
  ObjectStore s = make();
  Node a = make_node("a"), b = make_node("b");
  std::vector<hex::Hash32> names = {*hex::decode_hash64(s.write(a)),
                                    *hex::decode_hash64(s.write(b))};
  // Absent ones beside, before and after the stored ones in byte order.
  for (uint8_t fill : {0x00, 0xff}) names.push_back(hex::Hash32{fill});
  hex::Hash32 near = names[0];
  near[31] ^= 1;
  names.push_back(near);
  std::sort(names.begin(), names.end());
  std::vector<char> held;
  EXPECT_EQ(s.verify_all(names, held).size(), 2u);
  ASSERT_EQ(held.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string text = hex::encode_hash64(names[i]);
    EXPECT_EQ(held[i] != 0, text == a.hash || text == b.hash) << text;
  }
}

TEST_P(Backends, HashFormRefusedBeforeAnyLookup) {
  ObjectStore s = make();
  EXPECT_EQ(message_of([&] { s.read("ab"); }), "invalid object hash (too short): \"ab\"");
  std::string upper(64, 'A');
  EXPECT_NE(message_of([&] { s.read(upper); }).find("\"" + upper + "\""), std::string::npos);
  EXPECT_NE(message_of([&] { s.read("../../etc/passwd"); }).find("invalid object hash"),
            std::string::npos);
  EXPECT_FALSE(message_of([&] { s.read(std::string(64, '0')); }).empty());
}

INSTANTIATE_TEST_SUITE_P(Store, Backends, ::testing::Values(0, 1, 2));

TEST(MemoryStore, MissingObject) {
  ObjectStore s = ObjectStore::in_memory();
  std::string h(64, '1');
  EXPECT_EQ(message_of([&] { s.read(h); }), "object not found in memory: " + h);
  EXPECT_TRUE(s.verify_all().empty());
  EXPECT_FALSE(s.dek().has_value());
}

TEST(LooseStore, LayoutTamperAndMissing) {
  kelm::test::TempDir dir;
  ObjectStore s(dir.path() / "objects", nullptr, std::nullopt);
  Node n = make_node("x");
  std::string h = s.write(n);
  fs::path file = dir.path() / "objects" / h.substr(0, 2) / h.substr(2);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fsutil::read_file(file), encode_body(make_node("x")));

  // Altered bytes: reported, and a rewrite of the same node repairs nothing.
  std::string bad = R"({"id":"y"})";
  overwrite(file, bad);
  const std::string tampered = "object " + h + " tampered: expected " + h + " got " + blake2b(bad);
  EXPECT_EQ(message_of([&] { s.read(h); }), tampered);
  Node again = make_node("x");
  s.write(again);
  EXPECT_EQ(message_of([&] { s.read(h); }), tampered);

  // A missing file: context line over the OS error.
  std::string other(64, '7');
  try {
    s.read(other);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain()[0], "read object " + other);
    EXPECT_NE(e.chain().back().find("No such file"), std::string::npos);
  }

  // An object copied under another name is refused by its hash.
  std::string misnamed(64, 'a');
  fs::create_directories(dir.path() / "objects" / "aa");
  overwrite(dir.path() / "objects" / "aa" / misnamed.substr(2), encode_body(make_node("x")));
  EXPECT_NE(message_of([&] { s.read(misnamed); }).find("tampered"), std::string::npos);

  // Temporary files are never listed; every other folder is walked.
  overwrite(dir.path() / "objects" / h.substr(0, 2) / (h.substr(2) + ".tmp"), "partial");
  fs::create_directories(dir.path() / "objects" / "segments");
  overwrite(dir.path() / "objects" / "segments" / "seg-000000.dat", "");
  auto all = listed(s);
  std::vector<std::string> want{misnamed, h, "segmentsseg-000000.dat"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);
  EXPECT_NE(message_of([&] { s.read("segmentsseg-000000.dat"); }).find("invalid object hash"),
            std::string::npos);

  // verify_all: one failure each for the damaged, misnamed and foreign entries.
  int good = 0, badcount = 0;
  for (const auto& [ok, hash] : s.verify_all()) ok ? ++good : ++badcount;
  EXPECT_EQ(good, 0);
  EXPECT_EQ(badcount, 3);
}

// The store keeps its object folders open; one removed and made again
// meanwhile must not cost a write or hide an object from a read.
TEST(LooseStore, FolderRemovedUnderOpenStore) {
  kelm::test::TempDir dir;
  ObjectStore s(dir.path() / "objects", nullptr, std::nullopt);
  Node first = make_node("x");
  const std::string h = s.write(first);
  ASSERT_NO_THROW(s.read(h));

  fs::remove_all(dir.path() / "objects");
  Node again = make_node("x");
  EXPECT_EQ(s.write(again), h);
  EXPECT_EQ(s.read(h).id, "x");
  EXPECT_EQ(listed(s), std::vector<std::string>{h});
}

// A reader with folder handles of its own, as bulk passes use one: objects
// from any folder in any order, a missing one, and its folder removed and
// made again while the reader holds it.
TEST(LooseStore, ReaderOpensItsOwnFolders) {
  kelm::test::TempDir dir;
  LooseStore loose(dir.path() / "objects");
  std::vector<std::string> hashes;
  for (int i = 0; i < 40; ++i) {
    const std::string bytes = "object " + std::to_string(i);
    hashes.push_back(blake2b(bytes));
    ASSERT_TRUE(loose.write(hashes.back(), bytes));
  }
  LooseStore::Reader reader(loose);
  std::string bytes;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) {
      const int at = round == 0 ? i : (i * 17) % 40;
      ASSERT_TRUE(reader.read(hashes[at], bytes)) << at;
      EXPECT_EQ(bytes, "object " + std::to_string(at));
    }
  }
  const std::string absent = hashes[0].substr(0, 2) + std::string(62, '0');
  EXPECT_FALSE(reader.read(absent, bytes));
  EXPECT_EQ(errno, ENOENT);

  fs::remove_all(dir.path() / "objects");
  ASSERT_TRUE(loose.write(hashes[0], "object 0"));
  ASSERT_TRUE(reader.read(hashes[0], bytes));
  EXPECT_EQ(bytes, "object 0");
}

// Writing an object that is stored already leaves the stored file alone,
// and no write leaves a temporary file behind.
TEST(LooseStore, SecondWriteKeepsFirstFile) {
  kelm::test::TempDir dir;
  ObjectStore s(dir.path() / "objects", nullptr, std::nullopt);
  Node n = make_node("x");
  const std::string h = s.write(n);
  const fs::path file = dir.path() / "objects" / h.substr(0, 2) / h.substr(2);
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  Node again = make_node("x");
  s.write(again);
  struct stat after;
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  size_t entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path() / "objects")) {
    if (e.is_regular_file()) ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Files are made ahead of the writes that fill them: many writes from several
// threads each land whole under their own name, nothing else ever shows in
// the folders, and the store takes every file it made with it.
TEST(LooseStore, FilesMadeAheadNeverShowAndGoWithTheStore) {
  kelm::test::TempDir dir;
  const size_t fds_before = open_descriptors();
  {
    ObjectStore s(dir.path() / "objects", nullptr, std::nullopt);
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::vector<std::pair<std::string, std::string>>> written(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          Node n = make_node("d" + std::to_string(t) + "-" + std::to_string(i), i);
          Node copy = n;
          written[t].emplace_back(s.write(n), encode_body(copy));
        }
      });
    }
    for (std::thread& th : threads) th.join();
    std::vector<std::string> want;
    for (const auto& per_thread : written) {
      for (const auto& [hash, bytes] : per_thread) {
        EXPECT_EQ(fsutil::read_file(dir.path() / "objects" / hash.substr(0, 2) / hash.substr(2)),
                  bytes);
        want.push_back(hash);
      }
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed(s), want);
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "objects")) {
      if (!e.is_directory()) ++files;
    }
    EXPECT_EQ(files, want.size());
  }
  EXPECT_EQ(open_descriptors(), fds_before);
}

TEST(LooseStore, LazyListingStopsEarly) {
  kelm::test::TempDir dir;
  ObjectStore s(dir.path() / "objects", nullptr, std::nullopt);
  EXPECT_FALSE(s.all_hashes().next().has_value());  // no objects folder at all
  for (int i = 0; i < 50; ++i) {
    Node n = make_node("d" + std::to_string(i), i);
    s.write(n);
  }
  HashList list = s.all_hashes();
  EXPECT_TRUE(list.next().has_value());
  EXPECT_EQ(listed(s).size(), 50u);
}

TEST(SegmentBackedStore, ReadsLooseObjectsWrittenBefore) {
  kelm::test::TempDir dir;
  std::string loose_hash;
  {
    ObjectStore loose(dir.path() / "objects", nullptr, std::nullopt);
    Node n = make_node("old");
    loose_hash = loose.write(n);
    Node both = make_node("both");
    loose.write(both);
  }
  ObjectStore s(dir.path() / "objects", segment::SegmentStore::open(dir.path() / "objects"),
                std::nullopt);
  Node both = make_node("both");
  std::string both_hash = s.write(both);  // now in a segment as well
  Node fresh = make_node("new");
  std::string new_hash = s.write(fresh);
  EXPECT_TRUE(s.segments()->contains(new_hash));
  EXPECT_FALSE(fs::exists(s.loose_path(new_hash)));
  EXPECT_EQ(s.read(loose_hash).id, "old");
  std::vector<std::string> want{loose_hash, both_hash, new_hash};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed(s), want);
}

// The key check at opening blames the key only when no intact object opens
// with it: damaged records among good ones are verification's business.
TEST(SegmentBackedStore, KeyCheckIsNotMisledByDamagedObjects) {
  struct Case {
    std::optional<std::string> written_with, opened_with;
    bool damaged;
    std::string_view refusal;  // empty: the store opens
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, ""},
      {"db", "db", true, ""},
      {"db", std::nullopt, false, "the key (KELM_TMK) is missing"},
      {"db", std::nullopt, true, "the key (KELM_TMK) is missing"},
      {"db", "other", true, "the key (KELM_TMK) is wrong"},
      {std::nullopt, "db", false, "the key (KELM_TMK) is wrong"},
  };
  auto key = [](const std::optional<std::string>& name) -> std::optional<Dek> {
    if (!name) return std::nullopt;
    return key_for(*name);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.written_with.value_or("-") << " / "
                                    << c.opened_with.value_or("-") << " / " << c.damaged);
    kelm::test::TempDir dir;
    const fs::path objects = dir.path() / "objects";
    {
      ObjectStore s(objects, segment::SegmentStore::open(objects), key(c.written_with));
      for (const char* id : {"a", "b", "c", "d", "e", "f"}) {
        Node n = make_node(id);
        s.write(n);
      }
    }
    // Every record but the last loses its first byte.
    const fs::path seg = objects / "segments" / "seg-000000.dat";
    if (c.damaged) {
      std::string bytes = fsutil::read_file(seg);
      std::vector<size_t> starts;
      for (size_t p = 0; p < bytes.size();) {
        starts.push_back(p);
        uint32_t len = 0;
        for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(bytes[p + i]);
        p += 4 + len;
      }
      starts.pop_back();
      for (size_t p : starts) bytes[p + 4] ^= 0x40;
      overwrite(seg, bytes);
    }
    ObjectStore s(objects, segment::SegmentStore::open(objects), key(c.opened_with));
    std::string refused = message_of([&] { s.check_key("d"); });
    if (c.refusal.empty()) {
      EXPECT_EQ(refused, "");
    } else {
      EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
    }
  }
}

// Verification reads segment records from the files in spans, never from the
// node cache: a changed byte, or a record cut short at the end of the file,
// fails that record alone, even after every node has been cached.
TEST(SegmentBackedStore, VerificationFailsOnlyTheDamagedRecord) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut record" : "changed byte");
    kelm::test::TempDir dir;
    const fs::path objects = dir.path() / "objects";
    ObjectStore s(objects, segment::SegmentStore::open(objects), std::nullopt);
    s.set_cache(1 << 20);
    std::vector<std::string> hashes;
    for (int i = 0; i < 40; ++i) {
      Node n = make_node("d" + std::to_string(i), i);
      hashes.push_back(s.write(n));
    }
    for (const std::string& h : hashes) (void)s.read(h);
    const std::string bad = cut ? hashes.back() : hashes[17];
    const segment::SegmentLocation loc = *s.segments()->find(bad);
    const fs::path seg = objects / "segments" / segment::data_file_name(loc.segment);
    if (cut) {
      fs::resize_file(seg, loc.offset + loc.len - 1);
    } else {
      std::string bytes = fsutil::read_file(seg);
      bytes[loc.offset + loc.len / 2] ^= 0x01;
      overwrite(seg, bytes);
    }
    const auto verdicts = s.verify_all();
    ASSERT_EQ(verdicts.size(), hashes.size());
    for (const auto& [ok, hash] : verdicts) EXPECT_EQ(ok, hash != bad) << hash;
  }
}

TEST(SealedStore, SealsEveryObject) {
  kelm::test::TempDir dir;
  ObjectStore s(dir.path() / "objects", nullptr, key_for("db1"));
  Node a = make_node("x");
  Node b = make_node("x");
  std::string ha = s.write(a), hb = s.write(b);
  EXPECT_NE(ha, hb);  // a fresh nonce per write
  std::string stored = fsutil::read_file(s.loose_path(ha));
  std::string body = encode_body(make_node("x"));
  EXPECT_EQ(stored.size(), body.size() + 28);
  EXPECT_EQ(stored.find("\"id\""), std::string::npos);
  EXPECT_EQ(decrypt(key_for("db1"), stored), body);
  EXPECT_EQ(s.read(ha).id, "x");
  EXPECT_EQ(s.read(hb).hash, hb);

  // Other key, plain object, short object.
  ObjectStore other(dir.path() / "objects", nullptr, key_for("db2"));
  EXPECT_EQ(message_of([&] { other.read(ha); }), "decrypt failed: Error");
  ObjectStore plain(dir.path() / "objects", nullptr, std::nullopt);
  Node p = make_node("plain");
  std::string hp = plain.write(p);
  EXPECT_EQ(message_of([&] { s.read(hp); }), "decrypt failed: Error");
  try {
    plain.read(ha);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "deserialize node");
  }
  std::string tiny = "0123456789a";
  std::string ht = blake2b(tiny);
  fs::create_directories(s.loose_path(ht).parent_path());
  overwrite(s.loose_path(ht), tiny);
  EXPECT_EQ(message_of([&] { s.read(ht); }), "ciphertext too short");
}

}  // namespace
}  // namespace kelm::store
