/*
 * Turns an errno value into a Storage error carrying its text and number.
 */
#include "common/error.h"

#include <cstring>

namespace kelm {

Error os_error(int errno_value) {
  return Error(fmt::format("{} (os error {})", std::strerror(errno_value), errno_value),
               ErrorKind::Storage);
}

}  // namespace kelm
