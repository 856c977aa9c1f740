#include "engine/segment.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/hex.h"
#include "engine/fsutil.h"
#include "support/files.h"
#include "support/tempdir.h"

namespace kelm::segment {
namespace {

using test::message_of;

namespace fs = std::filesystem;

std::string hash_of(std::string_view b) {
  auto d = blake2b_raw(b);
  return hex::encode(d.data(), d.size());
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string record(std::string_view payload) {
  return le32(payload.size()) + std::string(payload);
}

// An index file built from the format description, independently of write_idx.
std::string expected_idx(const std::vector<std::pair<std::string, uint64_t>>& payload_at) {
  std::string b = "KIX1" + le64(payload_at.size());
  for (const auto& [payload, offset] : payload_at) {
    b += *hex::decode(hash_of(payload)) + le64(offset) + le32(payload.size());
  }
  auto sum = blake2b_raw(b);
  return b + std::string(reinterpret_cast<const char*>(sum.data()), sum.size());
}

std::string payload(char c, size_t n) {
  return std::string(n, c);
}

class SegmentTest : public ::testing::Test {
 protected:
  fs::path objects() const { return dir_.path() / "objects"; }
  fs::path segs() const { return objects() / "segments"; }
  std::shared_ptr<SegmentStore> open(uint64_t max = kMaxSegmentBytes) {
    return SegmentStore::open(objects(), SegmentOptions{max, false});
  }
  void put(SegmentStore& s, std::string_view p) { s.append(hash_of(p), p); }
  std::string read_back(const SegmentStore& s, std::string_view p) {
    std::string h = hash_of(p);
    auto loc = s.find(h);
    if (!loc) return "<missing>";
    return s.read(h, *loc);
  }
  kelm::test::TempDir dir_;
};

TEST_F(SegmentTest, FreshFolder) {
  auto s = open();
  EXPECT_TRUE(fs::exists(segs() / "seg-000000.dat"));
  EXPECT_EQ(fs::file_size(segs() / "seg-000000.dat"), 0u);
  EXPECT_FALSE(fs::exists(segs() / "seg-000000.idx"));
  EXPECT_EQ(data_file_name(42), "seg-000042.dat");
  EXPECT_EQ(idx_file_name(1000000), "seg-1000000.idx");
}

TEST_F(SegmentTest, RecordsAndDuplicates) {
  auto s = open();
  put(*s, "alpha");
  put(*s, "beta!");
  put(*s, "alpha");  // stored once
  EXPECT_EQ(fsutil::read_file(segs() / "seg-000000.dat"), record("alpha") + record("beta!"));
  auto loc = s->find(hash_of("beta!"));
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->offset, 13u);
  EXPECT_EQ(loc->len, 5u);
  EXPECT_EQ(read_back(*s, "alpha"), "alpha");
  s->sync();

  // The same records come back after a reopen.
  s.reset();
  auto again = open();
  EXPECT_EQ(read_back(*again, "beta!"), "beta!");
  EXPECT_EQ(again->active_size(), 18u);
  EXPECT_EQ(again->hashes().size(), 2u);
}

TEST_F(SegmentTest, RotationAtTheLimit) {
  // Records of 4 + 46 bytes: two fill a 100-byte segment exactly.
  auto s = open(100);
  const std::string a = payload('a', 46), b = payload('b', 46), c = payload('c', 1);
  const std::string big = payload('z', 300);
  put(*s, a);
  put(*s, b);
  EXPECT_EQ(s->active_id(), 0u);
  EXPECT_EQ(s->active_size(), 100u);
  put(*s, c);  // one more byte would pass the limit: next segment
  EXPECT_EQ(s->active_id(), 1u);
  EXPECT_EQ(s->find(hash_of(c))->offset, 4u);
  EXPECT_EQ(fsutil::read_file(segs() / "seg-000000.idx"), expected_idx({{a, 4}, {b, 54}}));
  put(*s, big);  // larger than a segment: alone in the next one
  put(*s, c);
  EXPECT_EQ(s->active_id(), 2u);
  EXPECT_EQ(fsutil::read_file(segs() / "seg-000001.idx"), expected_idx({{c, 4}}));
  EXPECT_EQ(fsutil::read_file(segs() / "seg-000002.dat"), record(big));
  put(*s, payload('d', 3));
  EXPECT_EQ(s->active_id(), 3u);
  for (const auto& p : {a, b, c, big}) EXPECT_EQ(read_back(*s, p), p);

  s.reset();
  auto again = open(100);
  EXPECT_EQ(again->active_id(), 3u);
  for (const auto& p : {a, b, c, big, payload('d', 3)}) EXPECT_EQ(read_back(*again, p), p);
}

TEST_F(SegmentTest, TornTailIsCut) {
  struct Case {
    std::string tail;
    uint64_t expect_end;
  };
  const std::string whole = record("one") + record("two");
  const Case cases[] = {
      {"", whole.size()},
      {"\x01", whole.size()},
      {std::string("\x05\x00\x00", 3), whole.size()},
      {record("three").substr(0, 6), whole.size()},
  };
  for (const Case& c : cases) {
    kelm::test::TempDir d;
    fs::create_directories(d.path() / "objects" / "segments");
    fsutil::write_file(d.path() / "objects" / "segments" / "seg-000000.dat", whole + c.tail);
    auto s = SegmentStore::open(d.path() / "objects", SegmentOptions{kMaxSegmentBytes, false});
    EXPECT_EQ(fs::file_size(d.path() / "objects" / "segments" / "seg-000000.dat"), c.expect_end);
    EXPECT_EQ(s->active_size(), c.expect_end);
    EXPECT_EQ(read_back(*s, "two"), "two");
    s->append(hash_of("next"), "next");
    EXPECT_EQ(s->find(hash_of("next"))->offset, c.expect_end + 4);
  }
  // A data file of three bytes or less is cut to nothing.
  kelm::test::TempDir d;
  fs::create_directories(d.path() / "objects" / "segments");
  fsutil::write_file(d.path() / "objects" / "segments" / "seg-000000.dat",
                     std::string("\x09\x00\x00", 3));
  auto s = SegmentStore::open(d.path() / "objects", SegmentOptions{kMaxSegmentBytes, false});
  EXPECT_EQ(fs::file_size(d.path() / "objects" / "segments" / "seg-000000.dat"), 0u);
}

// The opening scan reads the file in chunks: records and torn tails must come
// out the same wherever the chunk boundaries fall. Every case is run with
// every chunk size from the smallest (4) to past the file's length.
TEST_F(SegmentTest, ScanIsTheSameForEveryChunkSize) {
  struct Case {
    const char* what;
    std::vector<std::string> payloads;  // whole records, in file order
    std::string tail;                   // bytes after them, cut at opening
  };
  const std::string p12 = payload('a', 12);  // a 16-byte record
  const Case cases[] = {
      {"records straddling boundaries", {"x", p12, payload('b', 9), "yz", "w"}, ""},
      {"record larger than the chunk", {"x", payload('c', 40), "y", payload('d', 60)}, ""},
      {"large record as the last one", {p12, payload('e', 50)}, ""},
      {"torn payload in the last chunk", {"x", "yy"}, record(payload('f', 9)).substr(0, 7)},
      {"torn length prefix", {"x", "yy"}, std::string("\x09\x00", 2)},
      {"torn tail at a 16-byte boundary", {p12}, std::string("\x01", 1)},
      {"torn record at a 16-byte boundary", {p12}, record("abcdef").substr(0, 9)},
      {"torn large record", {p12}, record(payload('g', 50)).substr(0, 40)},
      {"length running far past the end", {p12, "q"}, std::string("\xff\xff\xff\xff", 4) + "rest"},
      // Bytes an append reserved but had not written when the process died.
      {"zeros where a record should start", {"x", "yy"}, std::string(9, '\0')},
  };
  for (const Case& c : cases) {
    std::string whole;
    std::vector<IdxEntry> expected;
    for (const std::string& p : c.payloads) {
      expected.push_back(
          {*hex::decode_hash64(hash_of(p)), whole.size() + 4, static_cast<uint32_t>(p.size())});
      whole += record(p);
    }
    const std::string file = whole + c.tail;
    kelm::test::TempDir d;
    const fs::path dir = d.path() / "objects" / "segments";
    fs::create_directories(dir);
    fsutil::write_file(dir / "seg-000000.dat", file);
    for (size_t chunk = 4; chunk <= file.size() + 4; ++chunk) {
      SCOPED_TRACE(testing::Message() << c.what << ", chunk " << chunk);
      ScanResult scan = SegmentStore::scan_segment(dir, 0, chunk);
      EXPECT_EQ(scan.valid_end, whole.size());
      ASSERT_EQ(scan.entries.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(scan.entries[i].hash, expected[i].hash);
        EXPECT_EQ(scan.entries[i].offset, expected[i].offset);
        EXPECT_EQ(scan.entries[i].len, expected[i].len);
      }
    }
    // The opening cuts the tail the scan found.
    SCOPED_TRACE(c.what);
    auto s = SegmentStore::open(d.path() / "objects", SegmentOptions{kMaxSegmentBytes, false, 16});
    EXPECT_EQ(fs::file_size(dir / "seg-000000.dat"), whole.size());
    EXPECT_EQ(s->active_size(), whole.size());
    for (const std::string& p : c.payloads) EXPECT_EQ(read_back(*s, p), p);
  }
}

// A damaged length inside the file is no torn tail: the records after it are
// found again and stay where they are, the unreadable bytes are copied to a
// side file, and nothing of the data file is cut. The damaged segment is
// sealed, so a later opening reads it through its index file.
TEST_F(SegmentTest, DamageInsideTheFileKeepsTheRecordsAfterIt) {
  const std::vector<std::string> payloads = {"first record", "second, the damaged one",
                                             "third record", "fourth record!", "fifth"};
  std::string clean;
  std::vector<uint64_t> starts;
  for (const std::string& p : payloads) {
    starts.push_back(clean.size());
    clean += record(p);
  }
  const uint64_t second = starts[1], third = starts[2];
  struct Case {
    const char* what;
    std::string length;   // the second record's length prefix as damaged
    uint64_t unreadable;  // where the scan loses its way
  };
  const Case cases[] = {
      {"length past the end", le32(23 + 0x4000), second},
      {"length too short", le32(7), second + 4 + 7},
      {"length zero", le32(0), second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = clean;
    file.replace(second, 4, c.length);
    kelm::test::TempDir d;
    const fs::path dir = d.path() / "objects" / "segments";
    fs::create_directories(dir);
    fsutil::write_file(dir / "seg-000000.dat", file);
    const std::string side = "seg-000000.dat." + std::to_string(c.unreadable) + ".damaged";

    for (size_t chunk = 4; chunk <= file.size() + 4; ++chunk) {
      SCOPED_TRACE(testing::Message() << "chunk " << chunk);
      ScanResult scan = SegmentStore::scan_segment(dir, 0, chunk);
      EXPECT_EQ(scan.valid_end, file.size());
      ASSERT_EQ(scan.damaged.size(), 1u);
      EXPECT_EQ(scan.damaged[0].begin, c.unreadable);
      EXPECT_EQ(scan.damaged[0].end, third);
    }
    for (int opening = 0; opening < 2; ++opening) {
      auto s = SegmentStore::open(d.path() / "objects", SegmentOptions{kMaxSegmentBytes, false, 8});
      EXPECT_EQ(fsutil::read_file(dir / "seg-000000.dat"), file);
      EXPECT_EQ(fsutil::read_file(dir / side), file.substr(c.unreadable, third - c.unreadable));
      for (size_t i = 0; i < payloads.size(); ++i) {
        if (i != 1) {
          EXPECT_EQ(read_back(*s, payloads[i]), payloads[i]);
        }
      }
      EXPECT_EQ(read_back(*s, payloads[1]), "<missing>");
      EXPECT_EQ(s->active_id(), 1u);
      s->append(hash_of("after"), "after");
      EXPECT_EQ(s->find(hash_of("after"))->offset, 4u);
      EXPECT_EQ(s->find(hash_of("after"))->segment, 1u);
      // The next opening finds no index file for the damaged segment: the
      // rebuild makes no second copy and loses no record.
      fs::remove(dir / "seg-000000.idx");
    }
    size_t copies = 0;
    for (const auto& e : fs::directory_iterator(dir)) copies += e.path().extension() == ".damaged";
    EXPECT_EQ(copies, 1u);
  }
}

TEST_F(SegmentTest, UnusableIndexFilesAreRebuilt) {
  const std::string a = payload('a', 46), b = payload('b', 46), c = payload('c', 10);
  {
    auto s = open(100);
    put(*s, a);
    put(*s, b);
    put(*s, c);
  }
  const fs::path idx = segs() / "seg-000000.idx";
  const std::string good = fsutil::read_file(idx);
  ASSERT_EQ(good, expected_idx({{a, 4}, {b, 54}}));
  std::string bad_magic = good, bad_sum = good, bad_count = good;
  bad_magic[0] = 'X';
  bad_sum.back() ^= 1;
  bad_count[4] = 3;
  const std::pair<const char*, std::optional<std::string>> damages[] = {
      {"missing", std::nullopt}, {"short", good.substr(0, 43)},
      {"magic", bad_magic},      {"checksum", bad_sum},
      {"count", bad_count},      {"truncated entry", good.substr(0, good.size() - 1)},
  };
  for (const auto& [what, content] : damages) {
    if (content) {
      fsutil::write_file(idx, *content);
    } else {
      fs::remove(idx);
    }
    auto s = open(100);
    EXPECT_EQ(fsutil::read_file(idx), good) << what;
    EXPECT_EQ(read_back(*s, b), b) << what;
    EXPECT_EQ(read_back(*s, c), c) << what;
  }
}

TEST_F(SegmentTest, SegmentIdsOrderNumericallyAndOddNamesAreIgnored) {
  fs::create_directories(segs());
  fsutil::write_file(segs() / "seg-000009.dat", record("nine"));
  fsutil::write_file(segs() / "seg-000010.dat", record("ten"));
  for (const char* junk :
       {"seg-abc.dat", "seg-.dat", "seg-1.idx", "seg-99999999999.dat", "x.dat"}) {
    fsutil::write_file(segs() / junk, record("junk"));
  }
  auto s = open();
  EXPECT_EQ(s->active_id(), 10u);
  EXPECT_EQ(read_back(*s, "nine"), "nine");
  EXPECT_EQ(read_back(*s, "ten"), "ten");
  EXPECT_EQ(read_back(*s, "junk"), "<missing>");
  EXPECT_EQ(fsutil::read_file(segs() / "seg-000009.idx"), expected_idx({{"nine", 4}}));
}

TEST_F(SegmentTest, TamperedRecord) {
  auto s = open();
  put(*s, "hello");
  fsutil::write_file(segs() / "seg-000000.dat", record("jello"));
  std::string h = hash_of("hello");
  EXPECT_EQ(message_of([&] { s->read(h, *s->find(h)); }),
            "segment object " + h + " tampered: recomputed " + hash_of("jello"));
  // A record cut short on disk reads as an error, never as good bytes.
  fsutil::write_file(segs() / "seg-000000.dat", std::string("\x05\x00\x00\x00he", 6));
  EXPECT_EQ(message_of([&] { s->read(h, *s->find(h)); }), "read record from segment 0");
}

TEST_F(SegmentTest, WriteIdxWritesTheHashBytes) {
  fs::create_directories(segs());
  const std::string h = hash_of("hello");
  SegmentStore::write_idx(segs(), 0, {{*hex::decode_hash64(h), 4, 5}});
  const std::string bytes = kelm::test::read_text(segs() / "seg-000000.idx");
  ASSERT_EQ(bytes.size(), 88u);
  EXPECT_EQ(bytes.substr(12, 32), *hex::decode(h));
}

TEST_F(SegmentTest, AppendRefusesANameThatIsNotAHash) {
  auto s = open();
  EXPECT_EQ(message_of([&] { s->append(std::string(63, 'a'), "x"); }),
            "invalid object hash for a segment: " + std::string(63, 'a'));
  EXPECT_FALSE(s->contains(std::string(64, 'A')));
}

TEST_F(SegmentTest, FailedAppendLeavesFileAtRecordedSize) {
  auto s = open();
  put(*s, "first");
  const uint64_t before = s->active_size();
  // Let the file system refuse growth past 20 bytes.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  std::string err = message_of([&] { put(*s, payload('x', 40)); });
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(fs::file_size(segs() / "seg-000000.dat"), before);
  EXPECT_EQ(s->active_size(), before);
  EXPECT_FALSE(s->contains(hash_of(payload('x', 40))));
  put(*s, "again");
  EXPECT_EQ(s->find(hash_of("again"))->offset, before + 4);
}

// Appends write at the same time once their bytes are reserved. One that
// fails with another written after it leaves a gap that cannot be cut back:
// the segment is sealed around it and appends go on in the next one. And no
// append returns before the appends reserved ahead of it are resolved, so a
// crash never tears a record in front of one a caller was told is stored.
TEST_F(SegmentTest, AFailedAppendWithAnotherAfterItSealsTheSegment) {
  auto s = open();
  put(*s, "first");
  const std::string a = payload('a', 20), b = payload('b', 30);
  const uint64_t a_at = s->active_size();
  std::atomic<bool> a_reserved{false}, release_a{false}, b_returned{false}, b_again_returned{false};
  s->set_write_hook_for_test([&](uint64_t offset) {
    if (offset != a_at) return;
    a_reserved = true;
    // Hold A, then fail it.
    while (!release_a) std::this_thread::yield();
    throw Error("refused");
  });
  std::string a_error;
  std::thread ta([&] { a_error = message_of([&] { put(*s, a); }); });
  while (!a_reserved) std::this_thread::yield();
  std::thread tb([&] {
    put(*s, b);
    b_returned = true;
  });
  while (!s->contains(hash_of(b))) std::this_thread::yield();
  // B is written, and so is found by a second caller storing it: neither
  // may return while A, reserved before B, is unresolved.
  std::thread tb_again([&] {
    put(*s, b);
    b_again_returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool b_returned_early = b_returned || b_again_returned;
  release_a = true;
  ta.join();
  tb.join();
  tb_again.join();
  EXPECT_EQ(a_error, "refused");
  EXPECT_FALSE(b_returned_early);

  EXPECT_EQ(s->active_id(), 1u);
  EXPECT_EQ(fsutil::read_file(segs() / "seg-000000.idx"),
            expected_idx({{"first", 4}, {b, a_at + 4 + 4 + a.size()}}));
  EXPECT_EQ(fsutil::read_file(segs() / "seg-000000.dat"),
            record("first") + std::string(4 + a.size(), '\0') + record(b));
  put(*s, "next");
  EXPECT_EQ(s->find(hash_of("next"))->offset, 4u);
  EXPECT_EQ(s->find(hash_of("next"))->segment, 1u);
  EXPECT_FALSE(s->contains(hash_of(a)));

  s.reset();
  auto again = open();
  for (const std::string& p : {std::string("first"), b, std::string("next")})
    EXPECT_EQ(read_back(*again, p), p);
  EXPECT_EQ(read_back(*again, a), "<missing>");
}

TEST_F(SegmentTest, ObjectsOf4GiBAreRefused) {
  auto s = open();
  const size_t n = size_t{1} << 32;
  void* mem = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::string err = message_of([&] {
    s->append(std::string(64, 'a'), {static_cast<char*>(mem), n});
  });
  munmap(mem, n);
  EXPECT_NE(err.find("4294967295"), std::string::npos) << err;
  EXPECT_EQ(s->active_size(), 0u);
}

}  // namespace
}  // namespace kelm::segment
