// LooseStore: the back end of the object store that keeps one file per
// object, objects/<H[0..2]>/<H[2..64]>, and its listing. It stores and hands
// back bytes; hashing, sealing and decoding belong to ObjectStore.
//
// Thread safety: every operation may run on many threads at once. A write
// makes its file whole before giving it its name (a link of an unnamed file,
// or a rename), so a reader sees either no file or the whole object. The
// handles of the object folders are opened once, under a mutex, and kept
// until the store goes. Once the store has written, a helper thread keeps a
// few unnamed files made ahead of need, so that a write only fills and
// names one; their list has its own mutex.
#pragma once

#include <dirent.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/fsutil.h"

namespace kelm::store {

class LooseStore {
 public:
  explicit LooseStore(std::filesystem::path objects_dir);
  ~LooseStore();
  LooseStore(const LooseStore&) = delete;
  LooseStore& operator=(const LooseStore&) = delete;

  // objects/<H[0..2]>/<H[2..64]> under `objects_dir`.
  static std::filesystem::path path(const std::filesystem::path& objects_dir,
                                    std::string_view hash);

  // Stores `bytes` under `hash` unless something is there already; false
  // then. Throws the operating system's error.
  bool write(std::string_view hash, std::string_view bytes) const;
  // Stores objects, (hash, bytes) each, as one step: when one fails, the
  // files this call made are removed again and the failure is thrown.
  void put_all(std::span<const std::pair<std::string_view, std::string_view>> objects) const;
  // The stored bytes, unchecked. Throws the operating system's error with
  // the context "read object {hash}".
  std::string read(std::string_view hash) const;
  // The same into `bytes`, whose room is reused.
  void read(std::string_view hash, std::string& bytes) const;

  // Reads objects through folder handles of its own, for passes on threads
  // with file tables of their own (fsutil::for_each_with_own_files): one
  // reader per thread. Objects read in listing order open each folder once.
  class Reader {
   public:
    explicit Reader(const LooseStore& store) : dir_(store.dir_) {}
    // read of a well-formed hash: false, errno set, on failure.
    bool read(std::string_view hash, std::string& bytes);

   private:
    const std::filesystem::path& dir_;
    fsutil::Fd folder_;           // the folder of the last object read
    std::array<char, 2> open_{};  // its name
  };

  // Every listed name (folder name followed by entry name, ".tmp" files left
  // out), the folders listed in parallel; with `only_two_byte_folders` other
  // folders are passed over. A folder that cannot be opened is skipped, and
  // unless `failure` is null its errno is left there (a missing objects
  // folder is an empty store).
  std::vector<std::string> list(bool only_two_byte_folders,
                                std::atomic<int>* failure = nullptr) const;
  // list that hands each folder's names to `fn(names, marks)` as soon as
  // they are listed, on the thread that listed them, while other folders are
  // still being listed; `marks` holds a byte per name, zero, for fn to set.
  // The folders are listed on threads with file tables of their own
  // (fsutil::for_each_with_own_files): fn reads through a Reader of its own.
  // Leaves in `marks` the bytes of every listed name, in listing order.
  using FolderFn = std::function<void(std::span<const std::string> names, std::span<char> marks)>;
  std::vector<std::string> list(bool only_two_byte_folders, std::atomic<int>* failure,
                                const FolderFn& fn, std::vector<char>& marks) const;

 private:
  // The open folder of `hash`, opened (and with `create`, made) on first
  // use; -1 when it is not there or cannot be opened. A handle equal to
  // `stale` (one that named a removed folder) is replaced.
  int folder(std::string_view hash, bool create, int stale = -1) const;
  // write through the open folder `dir`: nullopt when this file system
  // cannot link an unnamed file.
  std::optional<bool> link(int dir, std::string_view hash, std::string_view bytes) const;

  class Spares;

  static constexpr int kUnopened = -1;
  std::filesystem::path dir_;
  // Indexed by the value of a hash's first two hex digits.
  mutable std::array<std::atomic<int>, 256> folders_;
  mutable std::mutex open_mu_;  // one opening at a time, so that none is opened twice
  // Handles of folders removed while open. Another thread may still be
  // using one, so they are closed only with the store. Guarded by open_mu_.
  mutable std::vector<int> retired_;
  // Unnamed files made ahead; null where the file system makes none.
  std::unique_ptr<Spares> spares_;
};

// The lazy listing of a loose store, one name at a time, in the order and
// with the rules of LooseStore::list. Anything after a failed read of a
// folder is skipped.
class LooseWalk {
 public:
  LooseWalk(const std::filesystem::path& objects_dir, bool only_two_byte_folders);
  ~LooseWalk();
  LooseWalk(const LooseWalk&) = delete;
  LooseWalk& operator=(const LooseWalk&) = delete;

  std::optional<std::string> next();

 private:
  bool only_two_byte_folders_ = false;
  DIR* outer_ = nullptr;
  DIR* inner_ = nullptr;
  std::string folder_;
};

}  // namespace kelm::store
