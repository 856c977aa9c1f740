/*
 * Converts between socket-address text and Asio endpoints. parse_socket_address() splits off the
 * port, and the brackets then decide whether the host goes to the IPv6 or the IPv4 parser; a
 * failure at any step gives nullopt. format_socket_address() writes the same bracket and scope
 * form that the parser takes.
 */
#include "server/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "server/decimal.h"

namespace kelm::server {

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using boost::asio::ip::tcp;

// Exactly four decimal octets; a leading zero only in "0" itself.
std::optional<address_v4> parse_v4(std::string_view s) {
  address_v4::bytes_type bytes{};
  for (int part = 0; part < 4; ++part) {
    size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      // Stopping at a fourth digit keeps v at 999 or less, so it cannot overflow before the check
      // against 255.
      if (n == 3) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(s[n] - '0');
      ++n;
    }
    if (n == 0 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    bytes[part] = static_cast<unsigned char>(v);
    s.remove_prefix(n);
    if (part < 3) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  return address_v4(bytes);
}

std::optional<address_v6> parse_v6(std::string_view s) {
  uint32_t scope = 0;
  // The scope id is cut off and read separately, since inet_pton takes the bare address only.
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    std::string_view digits = s.substr(pct + 1);
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    auto v = parse_u64(digits);
    if (!v || *v > UINT32_MAX) return std::nullopt;
    scope = static_cast<uint32_t>(*v);
    s = s.substr(0, pct);
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(s);
  address_v6::bytes_type bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return address_v6(bytes, scope);
}

}  // namespace

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  // The last colon, because an IPv6 host has colons of its own: "[::1]:80" splits into "[::1]" and
  // "80".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.front() == '+') return std::nullopt;
  auto port = parse_u64(port_text);
  if (!port || *port > 65535) return std::nullopt;
  auto p = static_cast<unsigned short>(*port);
  // The size test keeps front() and back() off an empty host. Without brackets, "::1:80" leaves
  // the host "::1", which parse_v4() refuses.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto a = parse_v6(host.substr(1, host.size() - 2));
    if (!a) return std::nullopt;
    return tcp::endpoint(*a, p);
  }
  auto a = parse_v4(host);
  if (!a) return std::nullopt;
  return tcp::endpoint(*a, p);
}

std::string format_socket_address(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4()) return fmt::format("{}:{}", a.to_v4().to_string(), ep.port());
  auto v6 = a.to_v6();
  char buf[INET6_ADDRSTRLEN] = {};
  auto bytes = v6.to_bytes();
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  // inet_ntop sees only the address bytes, so the scope id is added here; 0 means there is none.
  if (v6.scope_id() != 0) return fmt::format("[{}%{}]:{}", buf, v6.scope_id(), ep.port());
  return fmt::format("[{}]:{}", buf, ep.port());
}

}  // namespace kelm::server
