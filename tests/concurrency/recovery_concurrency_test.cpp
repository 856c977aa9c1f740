// Crash safety of the engine: a child process writes from several threads and
// is killed with SIGKILL at random moments, over and over; every reopening
// must recover so that no sequence number is used twice, every acknowledged
// write reads back and every stored object verifies. Also the flushes of one
// database racing each other and a drop.
//
// The children are this same test binary, started afresh (posix_spawn) with
// a filter that selects CrashChild.Run and its role in the environment, so
// that no child inherits the parent's threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/db.h"
#include "engine/history.h"
#include "engine/manifest.h"
#include "support/tempdir.h"

extern char** environ;

namespace kelm {
namespace {

namespace fs = std::filesystem;
using db::Db;

constexpr int kThreads = 4;
constexpr int kDocsPerThread = 12;
constexpr const char* kColl = "docs";

std::string doc_id(int thread, int k) {
  return fmt::format("t{}-{}", thread, k);
}

// One line per acknowledged operation, written with a single append so that
// a kill never leaves half a line:
//   P <id> <seq> <hash>   a put returned this node
//   D <id>                a delete returned true
//   S <id> <hash or ->    the state a writer found at its start
void ack(int fd, const std::string& line) {
  std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
}

std::shared_ptr<Db> open_ready(const fs::path& dir) {
  // The parent tells its children through KELM_DAG_V3 which store to use.
  auto db = Db::open(dir, db::read_options(ProcessEnvironment()));
  Db::start_cold_scan(db);
  Db::start_manifest_ticker(db, 50);
  while (!db->is_ready()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return db;
}

void run_writer(const fs::path& dir, const fs::path& acks) {
  auto db = open_ready(dir);
  int fd = ::open(acks.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kDocsPerThread; ++k) {
      auto h = db->ids().get(kColl, doc_id(t, k));
      ack(fd, fmt::format("S {} {}", doc_id(t, k), h ? *h : "-"));
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(::getpid()) * 31 + t);
      for (uint64_t round = 0;; ++round) {
        int k = static_cast<int>(rng() % kDocsPerThread);
        std::string id = doc_id(t, k);
        unsigned what = rng() % 10;
        if (what < 6) {
          auto node =
              db->put(kColl, id, json::parse(fmt::format(R"({{"t":{},"r":{}}})", t, round)));
          ack(fd, fmt::format("P {} {} {}", id, node.seq, node.hash));
        } else if (what < 8) {
          if (db->del(kColl, id)) ack(fd, fmt::format("D {}", id));
        } else {
          // A batch of this thread's own documents, each named once.
          int k2 = (k + 1) % kDocsPerThread;
          std::vector<db::PutItem> items;
          items.push_back({kColl, id, json::parse("{\"b\":1}"), {}, {}, {}});
          items.push_back({kColl, doc_id(t, k2), json::parse("{\"b\":2}"), {}, {}, {}});
          auto nodes = db->put_batch(std::move(items));
          for (const auto& n : nodes) ack(fd, fmt::format("P {} {} {}", n.id, n.seq, n.hash));
        }
      }
    });
  }
  for (auto& th : threads) th.join();  // never: the parent kills us
}

struct Expected {
  char op = 0;       // 'P', 'D' or 'S'
  std::string hash;  // P: the node; S: the state found, "-" for none
  uint64_t seq = 0;
};

void run_verifier(const fs::path& dir, const fs::path& acks) {
  auto db = open_ready(dir);

  // No sequence number twice, every object verifies.
  std::map<uint64_t, std::string> seqs;
  auto verified = db->store().verify_all();
  for (const auto& [ok, hash] : verified) {
    ASSERT_TRUE(ok) << "object " << hash << " does not verify";
    auto node = db->store().read(hash);
    auto [it, inserted] = seqs.emplace(node.seq, hash);
    EXPECT_TRUE(inserted) << "seq " << node.seq << " used by " << it->second << " and " << hash;
  }
  if (!seqs.empty()) {
    EXPECT_GT(db->next_seq(), seqs.rbegin()->first);
  }

  std::ifstream in(acks);
  std::map<std::string, Expected> last;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    Expected e;
    std::string id;
    ls >> e.op >> id;
    if (e.op == 'P') {
      ls >> e.seq >> e.hash;
      // Every acknowledged write reads back as written.
      auto node = db->store().read(e.hash);
      EXPECT_EQ(node.seq, e.seq);
      EXPECT_EQ(node.id, id);
      auto owner = seqs.find(e.seq);
      EXPECT_TRUE(owner != seqs.end() && owner->second == e.hash) << "seq " << e.seq;
    } else if (e.op == 'S') {
      ls >> e.hash;
    }
    last[id] = e;
  }

  // Each document is as its last acknowledged operation left it, or one step
  // further: the operation in flight when the writer was killed.
  for (const auto& [id, e] : last) {
    auto current = db->ids().get(kColl, id);
    std::optional<store::Node> node;
    if (current) node = db->store().read(*current);
    std::string acked = e.op == 'P' ? e.hash : (e.op == 'S' && e.hash != "-" ? e.hash : "");
    if (!acked.empty()) {
      bool same = current == acked;
      bool next_put = node && node->prev == acked && node->seq > e.seq;
      bool next_delete = false;
      if (!current) {
        // The graveyard lists the tombstones of every life, newest first.
        auto graves = db->graveyard().get(kColl, id);
        std::vector<std::string_view> tombs =
            graves ? db::tombstones(*graves) : std::vector<std::string_view>{};
        next_delete = !tombs.empty() && db->store().read(tombs.front()).prev == acked;
      }
      EXPECT_TRUE(same || next_put || next_delete) << id << " acked " << acked;
    } else {
      // Deleted (or never written): absent, or re-created from scratch.
      EXPECT_TRUE(!node || !node->prev) << id;
    }
  }
}

TEST(CrashChild, Run) {
  const char* role = std::getenv("KELM_CRASH_ROLE");
  if (role == nullptr) GTEST_SKIP() << "runs only as a child of the crash test";
  fs::path dir = std::getenv("KELM_CRASH_DIR");
  fs::path acks = std::getenv("KELM_CRASH_ACKS");
  if (std::string(role) == "writer") {
    run_writer(dir, acks);
  } else {
    run_verifier(dir, acks);
  }
}

#ifdef __linux__

// Starts this binary as a child in `role`; returns its pid.
pid_t spawn_child(const std::string& role, const fs::path& dir, const fs::path& acks,
                  bool segments) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("KELM_") || v.starts_with("GTEST_")) continue;
    env_text.emplace_back(v);
  }
  env_text.push_back("KELM_CRASH_ROLE=" + role);
  env_text.push_back("KELM_CRASH_DIR=" + dir.string());
  env_text.push_back("KELM_CRASH_ACKS=" + acks.string());
  if (segments) env_text.push_back("KELM_DAG_V3=1");
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=CrashChild.Run";
  std::string brief = "--gtest_brief=1";
  char* argv[] = {self.data(), filter.data(), brief.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data());
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  uintmax_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

class CrashTest : public ::testing::TestWithParam<bool> {};

TEST_P(CrashTest, KilledWritersNeverReuseNumbersOrLoseAcknowledgedWrites) {
  test::TempDir tmp;
  fs::path dir = tmp / "db";
  fs::path acks = tmp / "acks";
  std::mt19937 rng(std::random_device{}());
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t writer = spawn_child("writer", dir, acks, GetParam());
    if (round % 4 != 2) {
      // Let it get going, then kill it in the middle of its writes.
      uintmax_t start = size_of(acks);
      auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (size_of(acks) < start + 16384 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 500));
    } else {
      // Now and then, during its opening and recovery.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    }
    ::kill(writer, SIGKILL);
    int status = wait_status(writer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended on its own (status " << status << ")";
    // Every other round, a verifier recovers and stops cleanly; in between,
    // the next writer recovers by itself.
    if (round % 2 == 1 || round == kRounds - 1) {
      pid_t verifier = spawn_child("verifier", dir, acks, GetParam());
      status = wait_status(verifier);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "verification failed (status " << status << ")";
      ASSERT_FALSE(fs::exists(dir / manifest::kRunningMarker));
    }
  }
  EXPECT_GT(size_of(acks), 4096u) << "the writers hardly wrote anything";
}

INSTANTIATE_TEST_SUITE_P(Backends, CrashTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "segments" : "loose"; });

#endif

// Ticker, explicit flushes and the release all rewrite one MANIFEST while
// writers run; every rewrite must leave a complete file that matches a
// moment of the database, never a torn or older one after a newer one.
TEST(FlushConcurrency, RewritesNeverOverlapAndEndCurrent) {
  test::TempDir tmp;
  fs::path dir = tmp / "db";
  {
    auto db = Db::open(dir);
    Db::start_cold_scan(db);
    Db::start_manifest_ticker(db, 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 60; ++i) db->put("c", fmt::format("{}-{}", t, i % 7), json::parse("1"));
      });
    }
    threads.emplace_back([&] {
      while (!stop) {
        db->try_flush_all();
        db->flush_manifest_if_dirty();
      }
    });
    threads.emplace_back([&] {
      while (!stop) {
        std::string text;
        std::ifstream in(dir / "MANIFEST", std::ios::binary);
        if (!in) continue;
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_NO_THROW(manifest::parse(ss.str())) << ss.str();
      }
    });
    for (int t = 0; t < 3; ++t) threads[t].join();
    stop = true;
    for (size_t t = 3; t < threads.size(); ++t) threads[t].join();
  }
  // The release stopped the ticker and flushed before it returned.
  ASSERT_FALSE(fs::exists(dir / manifest::kRunningMarker));
  std::ifstream in(dir / "MANIFEST", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto m = manifest::parse(ss.str());
  EXPECT_EQ(m.seq, 181u);  // one collection record and 180 puts
  EXPECT_FALSE(fs::exists(dir / "MANIFEST.tmp"));
}

TEST(FlushConcurrency, DropWaitsForFlushesInFlight) {
  for (int round = 0; round < 20; ++round) {
    test::TempDir tmp;
    fs::path dir = tmp / "db";
    auto db = Db::open(dir);
    Db::start_cold_scan(db);
    Db::start_manifest_ticker(db, 1);
    for (int i = 0; i < 20; ++i) db->put("c", std::to_string(i), json::parse("1"));
    std::thread flusher([&] {
      for (int i = 0; i < 50; ++i) db->try_flush_all();
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    db->mark_dropped();
    fs::remove_all(dir);
    flusher.join();
    db.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(fs::exists(dir)) << "round " << round;
  }
}

// The ticker and the cold scan use the database without holding a reference.
// Its release stops the ticker and waits for a scan in progress, so once the
// last reference is gone no thread of it runs, its LOCK is free and, the
// scan having ended, the next opening is warm.
TEST(BackgroundThreads, ReleaseStopsTheTickerAndWaitsForTheScan) {
  test::TempDir tmp;
  fs::path dir = tmp / "db";
  constexpr uint64_t kDocs = 1000;
  {
    auto db = Db::open(dir);
    Db::start_cold_scan(db);
    for (uint64_t i = 0; i < kDocs; ++i) db->put("c", std::to_string(i), json::parse("1"));
  }
  for (int round = 0; round < 4; ++round) {
    fs::remove(dir / manifest::kFile);  // the opening then needs a scan
    auto db = Db::open(dir);
    ASSERT_FALSE(db->is_ready());
    Db::start_cold_scan(db);
    Db::start_manifest_ticker(db, 1);
    std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
    db.reset();
    auto again = Db::open(dir);
    EXPECT_TRUE(again->is_ready()) << "round " << round;
    EXPECT_EQ(again->next_seq(), kDocs + 1) << "round " << round;  // the record and the puts
  }
}

}  // namespace
}  // namespace kelm
