#include "engine/manifest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/error.h"
#include "common/json.h"
#include "common/unicode.h"
#include "engine/db.h"
#include "engine/fsutil.h"
#include "engine/segment.h"
#include "engine/seqmap.h"

namespace kelm::manifest {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kColdStartLine =
    "  [kelmd] cold start — background scan will start after heap allocation\n";

[[noreturn]] void unreadable(std::string_view what) {
  throw Error(fmt::format("invalid MANIFEST: {}", what));
}

uint64_t read_seq(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
  unreadable(fmt::format("`seq`: {}", json::describe_unexpected(v)));
}

std::string read_text(const json::value& v, std::string_view field) {
  if (!v.is_string()) unreadable(fmt::format("`{}`: {}", field, json::describe_unexpected(v)));
  const auto& s = v.get_string();
  return std::string(s.data(), s.size());
}

std::vector<std::pair<std::string, std::string>> read_coll_tips(const json::value& v) {
  if (!v.is_object()) unreadable(fmt::format("`coll_tips`: {}", json::describe_unexpected(v)));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(v.get_object().size());
  for (const auto& kv : v.get_object()) {
    out.emplace_back(std::string(kv.key()), read_text(kv.value(), "coll_tips"));
  }
  return out;
}

using fsutil::sync_dir;

// MANIFEST.tmp, synced, then renamed over MANIFEST; the caller holds the
// database's files lock and its manifest lock.
void write_file_durably(const fs::path& dir, std::string_view text) {
  fs::path tmp = dir / kTmpFile;
  fsutil::Fd fd = fsutil::try_open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw os_error(err);
  }
  try {
    fsutil::pwrite_all(fd.get(), text, 0);
    fsutil::sync_fd(fd.get());
  } catch (...) {
    fd.reset();
    ::unlink(tmp.c_str());
    throw;
  }
  fd.reset();
  if (::rename(tmp.c_str(), (dir / kFile).c_str()) != 0) throw os_error(errno);
  sync_dir(dir);
}

// True when another process holds the folder's lock: with the lock guard
// switched off, a RUNNING marker may belong to a live engine, not a crash.
bool lock_held_elsewhere(const fs::path& dir) {
  fsutil::Fd fd = fsutil::try_open(dir / "LOCK", O_RDONLY);
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  ::flock(fd.get(), LOCK_UN);
  return false;
}

void create_marker(const fs::path& dir) {
  with_context(fmt::format("create {} marker", kRunningMarker), [&] {
    fsutil::Fd fd = fsutil::open_file(dir / kRunningMarker, O_WRONLY | O_CREAT, 0666);
    fsutil::sync_fd(fd.get());
  });
  sync_dir(dir);
}

// The first `n` bytes of a text as they can be shown: a cut inside a
// multi-byte character must not produce invalid output.
std::string shown_prefix(std::string_view text, size_t n) {
  return unicode::lossy_utf8(text.substr(0, std::min(n, text.size())));
}

void report_flush_failure(std::string_view prefix, std::string_view line) {
  fmt::print(stderr, "{}{}\n", prefix, line);
}

}  // namespace

std::string encode(const Manifest& m) {
  auto tips = m.coll_tips;
  std::sort(tips.begin(), tips.end());
  std::string out;
  out.reserve(160 + tips.size() * 96);
  out += "{\"seq\":";
  out += std::to_string(m.seq);
  out += ",\"head\":";
  json::write_string(out, m.head);
  out += ",\"tip_hash\":";
  json::write_string(out, m.tip_hash);
  out += ",\"coll_tips\":{";
  bool first = true;
  for (const auto& [coll, hash] : tips) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, coll);
    out += ':';
    json::write_string(out, hash);
  }
  out += "}}";
  return out;
}

Manifest parse(std::string_view text) {
  json::value v = json::parse(text, {.record_fields = {"seq", "head", "tip_hash", "coll_tips"}});
  Manifest m;
  if (v.is_object()) {
    const auto& o = v.get_object();
    const json::value* seq = o.if_contains("seq");
    if (seq == nullptr) unreadable("missing field `seq`");
    const json::value* head = o.if_contains("head");
    if (head == nullptr) unreadable("missing field `head`");
    m.seq = read_seq(*seq);
    m.head = read_text(*head, "head");
    if (const json::value* t = o.if_contains("tip_hash")) m.tip_hash = read_text(*t, "tip_hash");
    if (const json::value* c = o.if_contains("coll_tips")) m.coll_tips = read_coll_tips(*c);
    return m;
  }
  if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.size() < 2 || a.size() > 4) {
      unreadable(
          fmt::format("invalid length {}, expected struct Manifest with 4 elements", a.size()));
    }
    m.seq = read_seq(a[0]);
    m.head = read_text(a[1], "head");
    if (a.size() > 2) m.tip_hash = read_text(a[2], "tip_hash");
    if (a.size() > 3) m.coll_tips = read_coll_tips(a[3]);
    return m;
  }
  unreadable(fmt::format("{}, expected struct Manifest", json::describe_unexpected(v)));
}

Manifest snapshot(const db::Db& db) {
  Manifest m;
  m.seq = db.next_seq_.load(std::memory_order_acquire);
  m.head = db.head_hash_.get();
  m.tip_hash = db.tip_entry_.with_read([](const db::TipEntry& t) { return t.hash; });
  db.coll_tips_.for_each([&](const std::string& coll, const db::TipEntry& t) {
    m.coll_tips.emplace_back(coll, t.hash);
  });
  return m;
}

void tick(db::Db& db) {
  auto files = db.hold_files();
  if (!files.owns_lock()) return;
  constexpr std::string_view kIdFlush = "kelm: id-index flush failed (";
  constexpr std::string_view kRetained =
      ") — affected writes are RETAINED in the WAL and will be retried on the next flush";
  for (const index::IdIndex* idx : {&db.ids(), &db.graveyard()}) {
    try {
      idx->try_flush_write_buf();
    } catch (const std::exception& e) {
      fmt::print(stderr, "{}{}{}\n", kIdFlush, e.what(), kRetained);
    }
  }
  if (!db.dirty_.load(std::memory_order_acquire)) return;
  if (segment::SegmentStore* seg = db.store().segments()) {
    try {
      seg->sync();
    } catch (const std::exception& e) {
      report_flush_failure("kelm: segment sync failed: ", e.what());
    }
  }
  db.flush_manifest_if_dirty_held();
}

}  // namespace kelm::manifest

namespace kelm::db {

namespace fs = std::filesystem;

std::shared_lock<std::shared_mutex> Db::hold_files() const {
  std::shared_lock lock(files_mu_);
  if (dropped_.load(std::memory_order_acquire)) lock.unlock();
  return lock;
}

void Db::mark_dropped() {
  std::unique_lock lock(files_mu_);
  dropped_.store(true, std::memory_order_release);
}

void Db::rewrite_manifest_held() {
  std::lock_guard lock(manifest_mu_);
  // The snapshot is taken under the manifest lock, so a later rewrite never
  // replaces the file with older values.
  manifest::write_file_durably(dir_, manifest::encode(manifest::snapshot(*this)));
}

void Db::flush_manifest_if_dirty_held() {
  bool expected = true;
  if (!dirty_.compare_exchange_strong(expected, false)) return;
  try {
    rewrite_manifest_held();
  } catch (const std::exception& e) {
    fmt::print(stderr, "kelm: MANIFEST flush failed: {}\n", e.what());
  }
}

void Db::try_flush_manifest() {
  if (is_memory()) return;
  auto files = hold_files();
  if (!files.owns_lock()) return;
  rewrite_manifest_held();
}

void Db::flush_manifest_if_dirty() {
  if (is_memory()) return;
  auto files = hold_files();
  if (!files.owns_lock()) return;
  flush_manifest_if_dirty_held();
}

void Db::try_flush_all() {
  auto files = hold_files();
  if (!files.owns_lock()) return;
  std::optional<Error> first;
  auto attempt = [&](std::string_view prefix, auto&& step) {
    try {
      step();
    } catch (const Error& e) {
      if (!first) {
        first = e;
        first->context(fmt::format("{}{}", prefix, e.what()));
      }
    } catch (const std::exception& e) {
      if (!first) {
        first = Error(e.what());
        first->context(fmt::format("{}{}", prefix, e.what()));
      }
    }
  };
  attempt("id-index WAL flush failed: ", [&] { ids_.try_flush_write_buf(); });
  attempt("id-index WAL flush failed: ", [&] { graveyard_.try_flush_write_buf(); });
  if (segment::SegmentStore* seg = store_.segments()) {
    attempt("object segment sync failed: ", [&] { seg->sync(); });
  }
  if (!is_memory()) attempt("MANIFEST flush failed: ", [&] { rewrite_manifest_held(); });
  if (first) throw std::move(*first);
}

void Db::release_flush() noexcept {
  bool clean = true;
  try {
    try_flush_all();
  } catch (const std::exception& e) {
    clean = false;
    fmt::print(stderr, "kelm: flush_all failed: {}\n", e.what());
  }
  // Only a database whose state was known and fully written stops cleanly;
  // otherwise the marker stays and the next opening rebuilds from objects.
  if (!clean || is_memory() || !is_ready()) return;
  auto files = hold_files();
  if (!files.owns_lock()) return;
  // The sequence map goes with a clean stop, so that the warm start serves
  // the change feed as a cold scan would; without it the next start is cold.
  try {
    seqmap::write(dir_, next_seq_.load(std::memory_order_acquire), by_seq_);
  } catch (const std::exception& e) {
    fmt::print(stderr, "kelm: sequence map flush failed: {}\n", e.what());
    return;
  }
  fs::path marker = dir_ / manifest::kRunningMarker;
  if (::unlink(marker.c_str()) == 0) manifest::sync_dir(dir_);
}

void Db::warm_start() {
  if (is_memory()) {
    ready_.store(true, std::memory_order_release);
    return;
  }
  std::error_code ec;
  bool unclean = fs::exists(dir_ / manifest::kRunningMarker, ec) &&
                 (lock_file_.held() || !manifest::lock_held_elsewhere(dir_));
  fs::path path = dir_ / manifest::kFile;
  if (unclean) {
    rebuild_ids_.store(true, std::memory_order_release);
    fmt::print(stderr,
               "  [kelmd] unclean shutdown detected — MANIFEST and id index may lag the stored "
               "objects, rebuilding both from objects\n");
    fmt::print(stderr, "{}", manifest::kColdStartLine);
  } else if (!fs::exists(path, ec)) {
    fmt::print(stderr, "{}", manifest::kColdStartLine);
  } else {
    std::optional<manifest::Manifest> m;
    std::string text;
    if (fsutil::try_read_file(path, text) && unicode::is_valid_utf8(text)) {
      try {
        m = manifest::parse(text);
      } catch (const std::exception&) {
      }
    }
    if (!m) {
      fmt::print(stderr, "  [kelmd] MANIFEST corrupt or missing, falling back to cold scan\n");
      fmt::print(stderr, "{}", manifest::kColdStartLine);
    } else if (m->head.size() < 8) {
      fmt::print(stderr, "  [kelmd] MANIFEST head invalid (len={}), self-healing via cold scan\n",
                 m->head.size());
      fmt::print(stderr, "{}", manifest::kColdStartLine);
    } else if (!seqmap::load(dir_, m->seq, by_seq_)) {
      fmt::print(stderr, "  [kelmd] sequence map missing or stale, falling back to cold scan\n");
      fmt::print(stderr, "{}", manifest::kColdStartLine);
    } else {
      if (m->tip_hash.empty()) {
        fmt::print(stderr,
                   "  [kelmd] MANIFEST predates durable tip() — warm boot; "
                   "tip()/tip_collection() heal on first flush (no forced scan)\n");
      }
      next_seq_.store(m->seq, std::memory_order_release);
      head_hash_.set(m->head);
      tip_entry_.set(TipEntry{m->seq == 0 ? 0 : m->seq - 1, m->tip_hash});
      for (auto& [coll, hash] : m->coll_tips) coll_tips_.set(coll, TipEntry{0, std::move(hash)});
      ready_.store(true, std::memory_order_release);
      fmt::print(stderr, "  [kelmd] warm start — seq={} head={}... tip={}...\n", m->seq,
                 manifest::shown_prefix(m->head, 8),
                 m->tip_hash.empty() ? std::string("(pre-2.5.43, heals on flush)")
                                     : manifest::shown_prefix(m->tip_hash, 8));
    }
  }
  // Loaded or not, the map on disk describes only the state before this
  // opening; a clean stop writes it again.
  seqmap::remove(dir_);
  manifest::create_marker(dir_);
}

void Db::start_manifest_ticker(std::shared_ptr<Db> db, uint32_t interval_ms) {
  if (!db || db->is_memory()) return;
  Db* self = db.get();
  auto loop = [self, interval = std::chrono::milliseconds(interval_ms)] {
    std::unique_lock lock(self->background_mu_);
    for (;;) {
      self->background_cv_.wait_for(lock, interval, [self] {
        return self->stopping_ || self->flush_soon_.load(std::memory_order_acquire);
      });
      if (self->stopping_) return;
      self->flush_soon_.store(false, std::memory_order_release);
      if (self->is_dropped()) return;
      lock.unlock();
      manifest::tick(*self);
      lock.lock();
    }
  };
  std::lock_guard lock(self->background_mu_);
  if (self->ticker_.joinable() || self->stopping_) return;
  try {
    self->ticker_ = std::thread(std::move(loop));
  } catch (const std::system_error&) {
    throw Error("failed to spawn thread");
  }
}

}  // namespace kelm::db
