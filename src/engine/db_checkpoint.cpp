// The checkpoint side of a database: the warm start from MANIFEST, its
// rewrites, the flushes of everything a restart needs, the flush run at
// release and the ticker that repeats them while the database is in use.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/error.h"
#include "common/unicode.h"
#include "engine/db.h"
#include "engine/fsutil.h"
#include "engine/manifest.h"
#include "engine/segment.h"
#include "engine/seqmap.h"

namespace kelm::manifest {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kColdStartLine =
    "  [kelmd] cold start — background scan will start after heap allocation\n";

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
}  // namespace

}  // namespace kelm::manifest

namespace kelm::db {

namespace fs = std::filesystem;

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
  // Leaves, loose objects and link markers are written without a sync of
  // their own, and the next opening trusts them once the marker is gone: they
  // must be on disk first, or a power loss after the stop would leave leaves
  // empty that a warm start then believes.
  try {
    fsutil::sync_filesystem(dir_);
  } catch (const std::exception& e) {
    fmt::print(stderr, "kelm: file system sync failed: {}\n", e.what());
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
      set_head(m->head);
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
