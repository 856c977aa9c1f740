// A small blocking HTTP/1.1 client for end-to-end tests: real loopback
// sockets, raw bytes when a test needs them, keep-alive, HEAD, chunked
// bodies, and chunk-by-chunk reading of event streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline const Headers kJson{{"Content-Type", "application/json"}};

struct HttpResponse {
  int status = 0;
  std::string version;  // "HTTP/1.1"
  Headers headers;      // names lower-cased, in order
  std::string body;
  bool chunked = false;

  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  // Connects to 127.0.0.1:port (or [::1] when ipv6). Throws std::runtime_error.
  explicit HttpClient(uint16_t port, bool ipv6 = false,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends a request with Host and, unless given, Content-Length for a body
  // (or for any POST), and reads the answer.
  HttpResponse request(std::string_view method, std::string_view target, std::string_view body = {},
                       const Headers& headers = {});
  // A JSON POST: content-type application/json.
  HttpResponse post_json(std::string_view target, std::string_view body,
                         const Headers& headers = {});

  void send(std::string_view bytes);
  // Reads one answer; `head` for an answer to HEAD (no body).
  HttpResponse read_response(bool head = false);
  // Reads only the status line and headers (of an interim answer too).
  HttpResponse read_head();
  // The next chunk of a chunked body: its data; "" for the last chunk;
  // nullopt when nothing complete arrived within `timeout`.
  std::optional<std::string> read_chunk(std::chrono::milliseconds timeout);
  // True when the server closes the connection within `timeout` (any bytes
  // that arrive first are kept).
  bool wait_closed(std::chrono::milliseconds timeout);

 private:
  // Reads more bytes into buf_; false on EOF, throws on timeout.
  bool fill(std::chrono::milliseconds timeout);
  std::string read_line();
  std::string read_exact(size_t n);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buf_;
};

// One request on a fresh connection.
HttpResponse http(uint16_t port, std::string_view method, std::string_view target,
                  std::string_view body = {}, const Headers& headers = {});

}  // namespace kelm::test
