// The start-up banner printed before the listener binds.
#pragma once

#include <string>
#include <string_view>

#include "server/config.h"

namespace kelm::server {

// `listen` is the canonical listen address ("127.0.0.1:7070").
std::string format_banner(const ServerConfig& config, std::string_view listen);

}  // namespace kelm::server
