/*
 * Turns the in-memory map into one checksummed byte string and back. The writer builds the whole
 * image in memory, digest last, and puts it in place by a rename, so a reader meets either the old
 * file or the new one. The loader checks length, magic, digest, sequence number and entry count in
 * that order, and stores the first entry only after all of them pass.
 */
#include "engine/seqmap.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/error.h"
#include "common/hex.h"
#include "engine/fsutil.h"

namespace kelm::seqmap {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "KELMSEQ1";
constexpr size_t kHeader = 8 + 8 + 8;
constexpr size_t kEntry = 8 + 32;
constexpr size_t kDigest = 32;

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t get_u64(const char* p) {
  uint64_t v = 0;
  // The cast to unsigned keeps a byte of 0x80 or more from being sign-extended over the bytes
  // already gathered.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

hex::Hash32 entry(std::string_view hash) {
  std::optional<hex::Hash32> raw = hex::decode_hash64(hash);
  if (!raw) throw Error("sequence map holds a hash that is not 64 hexadecimal digits");
  return *raw;
}

void write(const fs::path& dir, uint64_t next_seq, const SeqMap& map) {
  std::vector<std::pair<uint64_t, hex::Hash32>> entries = map.snapshot();
  // Sorting by sequence number makes equal maps give equal files, whatever order the shards hand
  // out.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(kHeader + entries.size() * kEntry + kDigest);
  out.append(kMagic);
  put_u64(out, next_seq);
  put_u64(out, entries.size());
  for (const auto& [seq, hash] : entries) {
    put_u64(out, seq);
    out.append(reinterpret_cast<const char*>(hash.data()), hash.size());
  }
  crypto::Digest32 digest = crypto::blake2b512_32(out);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());

  const fs::path tmp = dir / kTmpFile;
  try {
    fsutil::Fd fd = fsutil::open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    fsutil::pwrite_all(fd.get(), out, 0);
    fsutil::sync_fd(fd.get());
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  if (::rename(tmp.c_str(), (dir / kFile).c_str()) != 0) {
    // Saved first, since the unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    throw os_error(err);
  }
  fsutil::sync_dir(dir);
}

bool load(const fs::path& dir, uint64_t next_seq, SeqMap& map) {
  std::string text;
  if (!fsutil::try_read_file(dir / kFile, text)) return false;
  // At least 56 bytes must be there, or the subtraction below would wrap and the header reads
  // would run past the end.
  if (text.size() < kHeader + kDigest || std::string_view(text).substr(0, 8) != kMagic) {
    return false;
  }
  const std::string_view body(text.data(), text.size() - kDigest);
  crypto::Digest32 digest = crypto::blake2b512_32(body);
  if (std::memcmp(digest.data(), text.data() + body.size(), kDigest) != 0) return false;
  if (get_u64(text.data() + 8) != next_seq) return false;
  const uint64_t count = get_u64(text.data() + 16);
  // Dividing the length avoids multiplying an unchecked count, which could overflow: a 104-byte
  // body leaves 80 after the header, so the count must be 2.
  if ((body.size() - kHeader) % kEntry != 0 || (body.size() - kHeader) / kEntry != count) {
    return false;
  }
  map.reserve(static_cast<size_t>(count));
  for (const char* p = text.data() + kHeader; p < body.data() + body.size(); p += kEntry) {
    hex::Hash32 hash;
    std::memcpy(hash.data(), p + 8, hash.size());
    map.set(get_u64(p), hash);
  }
  return true;
}

void remove(const fs::path& dir) noexcept {
  ::unlink((dir / kFile).c_str());
}

}  // namespace kelm::seqmap
