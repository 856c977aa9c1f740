// A raw PostgreSQL protocol client for end-to-end tests: a blocking loopback
// socket, frontend message builders and a splitter for the backend's answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::test {

inline std::string be32(uint32_t v) {
  v = htonl(v);
  return std::string(reinterpret_cast<const char*>(&v), 4);
}
inline std::string be16(uint16_t v) {
  v = htons(v);
  return std::string(reinterpret_cast<const char*>(&v), 2);
}

// A blocking loopback socket with a receive timeout.
class Raw {
 public:
  explicit Raw(uint16_t port, int timeout_seconds = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() { close(); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool ok() const { return ok_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      b.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Up to `n` bytes, whatever has arrived.
  std::string read_some(size_t n) {
    std::string out(n, '\0');
    ssize_t got = ::recv(fd_, out.data(), n, 0);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }
  // Everything until the peer closes (or the timeout); peer_closed() then
  // tells which.
  std::string read_to_end() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) peer_closed_ = true;
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  bool peer_closed() const { return peer_closed_; }
  // Whether bytes (or the end) can be read within `ms` milliseconds.
  bool readable(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  // Reads until `suffix` ends what has arrived.
  std::string read_until(std::string_view suffix) {
    std::string out;
    char buf[4096];
    while (!out.ends_with(suffix)) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool peer_closed_ = false;
};

// A protocol 3.0 start-up packet of name/value pairs.
inline std::string startup_packet(const std::vector<std::pair<std::string, std::string>>& params = {
                                      {"user", "kelm"}}) {
  std::string body;
  for (const auto& [k, v] : params) body += k + '\0' + v + '\0';
  body += '\0';
  return be32(static_cast<uint32_t>(8 + body.size())) + be32(196608) + body;
}

// A text as the protocol sends it: its bytes and a NUL.
inline std::string cstr(std::string_view s) {
  return std::string(s) + '\0';
}
inline std::string frame(char type, std::string_view body = {}) {
  return std::string(1, type) + be32(static_cast<uint32_t>(4 + body.size())) + std::string(body);
}
inline std::string query(std::string_view sql) {
  return frame('Q', std::string(sql) + '\0');
}

inline const std::string kReady{"Z\0\0\0\x05I", 6};

// The backend messages of an answer, each its type byte and body. A message
// cut short ends the list with the type byte '!'.
inline std::vector<std::pair<char, std::string>> messages(std::string_view bytes) {
  std::vector<std::pair<char, std::string>> out;
  while (!bytes.empty()) {
    if (bytes.size() < 5) return out.emplace_back('!', std::string(bytes)), out;
    uint32_t len;
    std::memcpy(&len, bytes.data() + 1, 4);
    len = ntohl(len);
    if (len < 4 || len - 4 > bytes.size() - 5)
      return out.emplace_back('!', std::string(bytes)), out;
    out.emplace_back(bytes[0], std::string(bytes.substr(5, len - 4)));
    bytes.remove_prefix(1 + len);
  }
  return out;
}

// The message types of an answer in order, and the SQLSTATE of each
// ErrorResponse after its "E": for example "TDCZ" or "E0A000Z".
inline std::string summary(std::string_view bytes) {
  std::string out;
  for (const auto& [type, body] : messages(bytes)) {
    out += type;
    if (type != 'E') continue;
    for (size_t i = 0; i < body.size() && body[i] != '\0';) {
      const char tag = body[i++];
      const size_t end = body.find('\0', i);
      if (tag == 'C') out += body.substr(i, end - i);
      i = end == std::string::npos ? body.size() : end + 1;
    }
  }
  return out;
}

}  // namespace kelm::test
