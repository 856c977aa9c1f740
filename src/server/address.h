// The listen address: "{host}:{port}" read as a socket address. Only IP
// literals are taken (IPv4 dotted decimal, or IPv6 in square brackets with an
// optional decimal scope id); host names are never resolved here.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::server {

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// Canonical text of an endpoint: "1.2.3.4:80", "[::1]:80", "[fe80::1%2]:80".
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace kelm::server
