/*
 * Hashes, encrypts and draws random bytes through OpenSSL's EVP interface and the operating
 * system. One-shot hashes share a context per thread in digest_into, while a Blake2b512 object
 * owns its context, so a hash in progress is not disturbed by others on the same thread. Sealing
 * takes a new nonce from random_bytes and builds nonce, ciphertext and tag in one string, which
 * opening takes apart by the same fixed offsets. Failed library and system calls surface as Error.
 */
#include "common/crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "common/error.h"

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace kelm::crypto {

namespace {

// Algorithms are fetched once: the implicit fetch behind EVP_blake2b512() and
// friends costs a provider lookup on every call, and hashing is on the write path.
const EVP_MD* blake2b_md() {
  // Initialising a function static is thread-safe and happens once. A failed fetch is remembered
  // as null, so later calls throw too; a successful one is kept until the process ends.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  if (md == nullptr) throw Error("BLAKE2b-512 is not available in this OpenSSL build");
  return md;
}

const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw Error("SHA-256 is not available in this OpenSSL build");
  return md;
}

const EVP_CIPHER* aes_gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) throw Error("AES-256-GCM is not available in this OpenSSL build");
  return cipher;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Together these make a sealed value 28 bytes longer than its plaintext: 100 bytes become 128.
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
// GCM allows just under 2^36 bytes of plaintext under one nonce.
constexpr uint64_t kMaxSealed = uint64_t{1} << 36;
// EVP update calls take an int length.
constexpr size_t kChunk = size_t{1} << 30;

// `out` needs room for the whole digest of `md`: 64 bytes for BLAKE2b-512, 32 for SHA-256.
// Initialising on each call restarts the context, so nothing carries over from an earlier hash,
// even one that failed halfway.
void digest_into(const EVP_MD* md, std::string_view bytes, unsigned char* out) {
  // A context per thread: creating one per hash would allocate on every write.
  thread_local MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, nullptr) != 1) {
    throw Error("digest computation failed");
  }
}

// Feeds len bytes through the cipher in pieces that fit its int lengths;
// advances dst past the output.
bool cipher_update(EVP_CIPHER_CTX* ctx, bool encrypt, const unsigned char* src, size_t len,
                   unsigned char*& dst) {
  // An input of 2.5 GiB goes through as 1, 1 and 0.5 GiB. An empty one makes no cipher call and
  // counts as success.
  while (len > 0) {
    int n = static_cast<int>(len < kChunk ? len : kChunk);
    int written = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, dst, &written, src, n)
                     : EVP_DecryptUpdate(ctx, dst, &written, src, n);
    if (ok != 1) return false;
    dst += written;
    src += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void encrypt_failed() {
  throw Error("encrypt failed: Error");
}
// From 12 bytes of input upwards, a truncated value, a wrong key and a changed byte all end in
// this one text.
[[noreturn]] void decrypt_failed() {
  throw Error("decrypt failed: Error");
}

}  // namespace

Digest32 blake2b512_32(std::string_view bytes) {
  // The final call writes all 64 bytes, so the digest needs the large buffer before its first 32
  // bytes are kept.
  unsigned char full[EVP_MAX_MD_SIZE];
  digest_into(blake2b_md(), bytes, full);
  Digest32 out;
  std::copy(full, full + out.size(), out.begin());
  return out;
}

Blake2b512::Blake2b512() : ctx_(EVP_MD_CTX_new()) {
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  if (c == nullptr || EVP_DigestInit_ex2(c, blake2b_md(), nullptr) != 1) {
    // A destructor does not run when its constructor throws, so the context is released here;
    // freeing null is allowed.
    EVP_MD_CTX_free(c);
    throw Error("digest computation failed");
  }
}

Blake2b512::~Blake2b512() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Blake2b512::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) {
    throw Error("digest computation failed");
  }
}

// Ends the hash: the context accepts no more data after the final call and this class never
// restarts it, so each object yields one digest.
Digest32 Blake2b512::finish_32() {
  unsigned char full[EVP_MAX_MD_SIZE];
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), full, nullptr) != 1) {
    throw Error("digest computation failed");
  }
  Digest32 out;
  std::copy(full, full + out.size(), out.begin());
  return out;
}

Digest32 sha256(std::string_view bytes) {
  Digest32 out;
  digest_into(sha256_md(), bytes, out.data());
  return out;
}

// Either fills all of buf or throws; a zero len returns without asking the system for anything.
void random_bytes(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
#if defined(__APPLE__)
  while (len > 0) {
    size_t n = len < 256 ? len : 256;  // getentropy's per-call limit
    if (getentropy(p, n) != 0) {
      Error e = os_error(errno);
      e.context("random source unavailable");
      throw e;
    }
    p += n;
    len -= n;
  }
#else
  bool use_device = false;
  // getrandom may deliver fewer bytes than asked, so p and len move on by what arrived. A call
  // interrupted by a signal is repeated.
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The running kernel lacks the call. Leaving the loop keeps p and len at what is still
      // missing, which the device then supplies.
      if (errno == ENOSYS) {
        use_device = true;
        break;
      }
      Error e = os_error(errno);
      e.context("random source unavailable");
      throw e;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  if (use_device) {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Error e = os_error(errno);
      e.context("random source unavailable");
      throw e;
    }
    while (len > 0) {
      ssize_t n = ::read(fd, p, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // End of file sets no errno, so it is reported as EIO. The value is saved before close,
        // which may overwrite errno.
        int err = n < 0 ? errno : EIO;
        ::close(fd);
        Error e = os_error(err);
        e.context("random source unavailable");
        throw e;
      }
      p += n;
      len -= static_cast<size_t>(n);
    }
    ::close(fd);
  }
#endif
}

std::string aes256gcm_seal(const std::array<uint8_t, 32>& key, std::string_view plain) {
  if (plain.size() > kMaxSealed) encrypt_failed();
  // Allocated once at its final size and filled in place. For 5 bytes of plaintext it is 33 long:
  // nonce at 0 to 11, ciphertext at 12 to 16, tag at 17 to 32.
  std::string out(kNonceLen + plain.size() + kTagLen, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // Each seal needs its own nonce: using one twice under the same key breaks both the secrecy and
  // the authentication of GCM.
  random_bytes(nonce, kNonceLen);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes_gcm(), key.data(), nonce, nullptr) != 1) {
    encrypt_failed();
  }
  unsigned char* dst = nonce + kNonceLen;
  if (!cipher_update(ctx.get(), true, reinterpret_cast<const unsigned char*>(plain.data()),
                     plain.size(), dst)) {
    encrypt_failed();
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst, &tail) != 1) encrypt_failed();
  dst += tail;
  // GCM does not pad, so the ciphertext is as long as the plaintext. This confirms that dst stands
  // where the tag belongs before 16 bytes are written there.
  if (dst != nonce + kNonceLen + plain.size()) encrypt_failed();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, dst) != 1) encrypt_failed();
  return out;
}

std::string aes256gcm_open(const std::array<uint8_t, 32>& key, std::string_view sealed) {
  // Below 12 bytes there is no full nonce and the text differs; 12 to 27 bytes lack a full tag and
  // fail as a decryption. Exactly 28 is a sealed empty string.
  if (sealed.size() < kNonceLen) throw Error("ciphertext too short");
  if (sealed.size() < kNonceLen + kTagLen) decrypt_failed();
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* src = nonce + kNonceLen;
  size_t left = sealed.size() - kNonceLen - kTagLen;
  // The tag is handed to the cipher as a mutable pointer by the OpenSSL API.
  unsigned char tag[kTagLen];
  std::copy(src + left, src + left + kTagLen, tag);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes_gcm(), key.data(), nonce, nullptr) != 1) {
    decrypt_failed();
  }
  // Until the final call has accepted the tag, this holds unauthenticated plaintext. Each failure
  // throws, so the caller never receives it.
  std::string out(left, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (!cipher_update(ctx.get(), false, src, left, dst)) decrypt_failed();
  // The tag must be set before the final call, which is where it is checked.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) != 1) decrypt_failed();
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), dst, &tail) != 1) decrypt_failed();
  return out;
}

// The constant time covers the contents only; a difference in length returns at once.
bool equal_ct(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kelm::crypto
