/*
 * Sends HTTP/1.1 requests over one blocking loopback socket and parses the answers. Received bytes
 * collect in buf_, and the parsers cut from its front only what they have consumed, so bytes past
 * one answer stay for the next read on the same connection. A request is written whole, then its
 * head is read, and the head decides how the body is delimited: by chunks, by a length or by the
 * end of the connection.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kelm::test {

namespace {

// Changes only ASCII letters, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_header(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (lower(k) == lower(name)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // Only the wanted name is lowered, since read_head stores names in lower case. With repeated
  // headers the first one wins.
  std::string n = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == n) return v;
  }
  return std::nullopt;
}

HttpClient::HttpClient(uint16_t port, bool ipv6, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // Turns off Nagle's algorithm, so small pieces sent one by one are not held back until earlier
  // ones are acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The destructor does not run when a constructor throws, so the socket must be closed here.
  if (rc != 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
    // an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The timeout bounds one wait for bytes, not a whole answer, so a server that keeps trickling data
// can take longer in total. A receive error such as a reset returns false, just like EOF.
bool HttpClient::fill(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  if (r == 0) throw std::runtime_error("timed out waiting for the server");
  char tmp[16384];
  ssize_t n;
  do {
    n = ::recv(fd_, tmp, sizeof tmp, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::string HttpClient::read_line() {
  for (;;) {
    size_t nl = buf_.find("\r\n");
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 2);
      return line;
    }
    if (!fill(timeout_)) throw std::runtime_error("connection closed mid-line");
  }
}

std::string HttpClient::read_exact(size_t n) {
  while (buf_.size() < n) {
    if (!fill(timeout_)) throw std::runtime_error("connection closed mid-body");
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

HttpResponse HttpClient::read_head() {
  HttpResponse r;
  std::string status_line = read_line();
  size_t sp = status_line.find(' ');
  if (sp == std::string::npos) throw std::runtime_error("bad status line: " + status_line);
  r.version = status_line.substr(0, sp);
  // For "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 give 200.
  r.status = std::stoi(status_line.substr(sp + 1, 3));
  for (;;) {
    std::string line = read_line();
    if (line.empty()) break;
    size_t colon = line.find(':');
    // Without a colon, substr with npos takes the whole line as the name, and the value stays
    // empty.
    std::string name = lower(line.substr(0, colon));
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(std::move(name), std::move(value));
  }
  auto te = r.header("transfer-encoding");
  r.chunked = te && lower(*te).find("chunked") != std::string::npos;
  return r;
}

// Consumes a chunk only once its size line, data and closing CRLF are all in buf_, so after
// nullopt a later call can resume with nothing lost. The buffer is checked before the deadline, so
// a chunk already received is returned even with a zero timeout.
std::optional<std::string> HttpClient::read_chunk(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl = buf_.find("\r\n");
    if (nl != std::string::npos) {
      size_t size = std::stoul(buf_.substr(0, nl), nullptr, 16);
      // For "5\r\nhello\r\n", nl is 1 and size is 5, so 1 + 2 + 5 + 2 = 10 bytes are needed. The
      // last chunk "0\r\n\r\n" needs 5 and yields "".
      if (buf_.size() >= nl + 2 + size + 2) {
        std::string data = buf_.substr(nl + 2, size);
        buf_.erase(0, nl + 2 + size + 2);
        return data;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    if (!fill(timeout_)) throw std::runtime_error("connection closed mid-stream");
  }
}

HttpResponse HttpClient::read_response(bool head) {
  HttpResponse r = read_head();
  // Interim answers (100 Continue) come before the real one.
  while (r.status >= 100 && r.status < 200) r = read_head();
  // These answers carry no body even when a length header is present; waiting for one would run
  // into the timeout.
  if (head || r.status == 204 || r.status == 304) return r;
  if (r.chunked) {
    for (;;) {
      auto chunk = read_chunk(timeout_);
      if (!chunk) throw std::runtime_error("timed out reading a chunk");
      if (chunk->empty()) break;
      r.body += *chunk;
    }
  } else if (auto cl = r.header("content-length")) {
    r.body = read_exact(std::stoul(*cl));
  } else {
    // With no declared length the body runs until the server closes, so the connection cannot
    // serve another request.
    while (fill(timeout_)) {
    }
    r.body = std::move(buf_);
    // A moved-from string has unspecified contents.
    buf_.clear();
  }
  return r;
}

HttpResponse HttpClient::request(std::string_view method, std::string_view target,
                                 std::string_view body, const Headers& headers) {
  std::string req;
  req += method;
  req += ' ';
  req += target;
  req += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A length or transfer encoding given by the caller is sent as it stands, which lets a test
  // declare a length that differs from the body.
  if (!has_header(headers, "content-length") && !has_header(headers, "transfer-encoding") &&
      (!body.empty() || method == "POST")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  send(req);
  return read_response(method == "HEAD");
}

HttpResponse HttpClient::post_json(std::string_view target, std::string_view body,
                                   const Headers& headers) {
  Headers h = headers;
  h.emplace_back("Content-Type", "application/json");
  return request("POST", target, body, h);
}

// The deadline covers the whole wait, however many pieces arrive. A reset counts as closed too.
bool HttpClient::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

HttpResponse http(uint16_t port, std::string_view method, std::string_view target,
                  std::string_view body, const Headers& headers) {
  HttpClient c(port);
  return c.request(method, target, body, headers);
}

}  // namespace kelm::test
