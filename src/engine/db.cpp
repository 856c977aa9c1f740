#include "engine/db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "common/quote.h"
#include "common/unicode.h"
#include "engine/fsutil.h"
#include "engine/segment.h"

namespace kelm::db {

namespace fs = std::filesystem;

NotReady::NotReady()
    : Error("database startup in progress — reads available, writes retry in a moment") {}

void LockFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

// An environment switch as the engine reads it: present, valid UTF-8 and,
// trimmed, one of the accepted spellings. Anything else counts as unset.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view text(v);
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  return unicode::trim(text);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool shared_open_requested() {
  auto v = env_text("KELM_SHARED_OPEN");
  return v && *v == "1";
}

bool segments_requested() {
  auto v = env_text("KELM_DAG_V3");
  if (!v) return false;
  return *v == "1" || ascii_iequals(*v, "on") || ascii_iequals(*v, "yes") ||
         ascii_iequals(*v, "true");
}

void create_dir_all(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw os_error(ec.value());
}

// Takes the folder's exclusive advisory lock, or refuses an open that would
// let two engines work on the same files unaware of each other.
LockFile take_lock(const fs::path& dir) {
  fs::path lock_path = dir / "LOCK";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw os_error(errno);
  LockFile lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Best effort: the lock itself is what guards the folder; the pid is a
    // hint for whoever is refused.
    std::string pid = std::to_string(::getpid()) + "\n";
    (void)::ftruncate(fd, 0);
    (void)::pwrite(fd, pid.data(), pid.size(), 0);
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
    return lock;
  }
  std::string text;
  if (!fsutil::try_read_file(lock_path, text) || !unicode::is_valid_utf8(text)) text.clear();
  std::string_view holder = unicode::trim(text);
  std::string pid_part = holder.empty() ? std::string() : fmt::format(" (pid {})", holder);
  lock.close();
  throw Error(fmt::format(
      "data directory {} is locked by another process{} — refusing a split-brain open: a second "
      "engine on the same files cannot see this process's writes (invisible sessions, CAS "
      "races). Stop the other process, or set KELM_SHARED_OPEN=1 only if you accept that risk.",
      quote_debug(dir.string()), pid_part));
}

}  // namespace

Db::Db(Private, LockFile lock, store::ObjectStore store_, index::IdIndex ids_,
       index::IdIndex graveyard_, graph::GraphStore graph_, fs::path dir_)
    : lock_file(std::move(lock)),
      store(std::move(store_)),
      ids(std::move(ids_)),
      graveyard(std::move(graveyard_)),
      graph(std::move(graph_)),
      dir(std::move(dir_)) {}

Db::~Db() {
  release_flush();
}

std::shared_ptr<Db> Db::open(const fs::path& dir, std::optional<store::Dek> dek) {
  create_dir_all(dir);

  LockFile lock;
  if (!shared_open_requested()) lock = take_lock(dir);

  fs::path objects = dir / "objects";
  with_context("create objects/ dir", [&] { create_dir_all(objects); });

  std::shared_ptr<segment::SegmentStore> segments;
  if (segments_requested()) segments = segment::SegmentStore::open(objects);
  store::ObjectStore store(objects, std::move(segments), dek);
  // Before anything reads state or writes a node: a database opened with the
  // wrong key (or none) would otherwise look empty and take writes.
  fs::path name = dir.filename().empty() ? dir.parent_path().filename() : dir.filename();
  store.check_key(name.string());

  index::IdIndex ids = index::IdIndex::open(dir);
  index::IdIndex graveyard = index::IdIndex::open(dir / "graveyard");

  fs::path graph_dir = dir / "graph";
  create_dir_all(graph_dir);
  graph::GraphStore graph = graph::GraphStore::on_disk(graph_dir);

  auto db = std::make_shared<Db>(Private{}, std::move(lock), std::move(store), std::move(ids),
                                 std::move(graveyard), std::move(graph), dir);
  // A failure here releases the assembled Db, whose release flush still runs.
  db->migrate_v1();
  db->warm_start();
  return db;
}

std::shared_ptr<Db> Db::in_memory() {
  auto db = std::make_shared<Db>(Private{}, LockFile(), store::ObjectStore::in_memory(),
                                 index::IdIndex::in_memory(), index::IdIndex::in_memory(),
                                 graph::GraphStore::in_memory(), fs::path(kMemoryDir));
  db->ready.store(true, std::memory_order_release);
  return db;
}

}  // namespace kelm::db
