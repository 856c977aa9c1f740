/*
 * Decides whether a text may serve as a collection name, which is also a directory name on disk.
 * is_valid_name and validate_name both rest on fault_of, so they cannot disagree; one answers, the
 * other throws InvalidInput with the reason. refuse_reserved is a separate check that neither of
 * them makes.
 */
#include "engine/names.h"

#include <fmt/format.h>

#include "common/error.h"
#include "common/quote.h"
#include "common/unicode.h"

namespace kelm::names {
namespace {

// A new value needs its own case in validate_name: the switch has no default, so without one the
// name would pass there while is_valid_name refuses it.
enum class Fault { None, Empty, TooLong, PathComponent, Separator, Nul, Whitespace };

// The first fault found is the one reported, so "/ " is a separator fault, not a whitespace one.
Fault fault_of(std::string_view name) noexcept {
  if (name.empty()) return Fault::Empty;
  // Counts bytes, not characters: 128 two-byte letters make 256 and are refused.
  if (name.size() > 255) return Fault::TooLong;
  if (name == "." || name == "..") return Fault::PathComponent;
  if (name.find_first_of("/\\") != std::string_view::npos) return Fault::Separator;
  if (name.find('\0') != std::string_view::npos) return Fault::Nul;
  // trim cuts only at the ends, so a changed size means white space there; "a b" passes.
  if (unicode::trim(name).size() != name.size()) return Fault::Whitespace;
  return Fault::None;
}

}  // namespace

bool is_valid_name(std::string_view name) noexcept {
  return fault_of(name) == Fault::None;
}

void validate_name(std::string_view name) {
  switch (fault_of(name)) {
    case Fault::None:
      return;
    case Fault::Empty:
      throw Error("collection name is empty", ErrorKind::InvalidInput);
    case Fault::TooLong:
      throw Error::format(ErrorKind::InvalidInput, "collection name is {} bytes; the limit is 255",
                          name.size());
    case Fault::PathComponent:
      throw Error::format(ErrorKind::InvalidInput,
                          "collection name {} is a filesystem path component, not a name",
                          quote_debug(name));
    case Fault::Separator:
      throw Error::format(
          ErrorKind::InvalidInput,
          "collection name {} contains a path separator \u2014 on disk a collection name IS a "
          "directory name, so this does not name a collection, it names a location",
          quote_debug(name));
    case Fault::Nul:
      throw Error("collection name contains a NUL byte", ErrorKind::InvalidInput);
    case Fault::Whitespace:
      throw Error::format(ErrorKind::InvalidInput,
                          "collection name {} has leading or trailing whitespace",
                          quote_debug(name));
  }
}

void refuse_reserved(std::string_view name) {
  // Matches the prefix alone or followed by a dot; a longer word that merely begins with it
  // passes. The size test keeps the index of the dot in range.
  bool reserved = name == kReservedPrefix ||
                  (name.size() >= kReservedPrefix.size() + 1 && name.starts_with(kReservedPrefix) &&
                   name[kReservedPrefix.size()] == '.');
  if (!reserved) return;
  throw Error::format(
      ErrorKind::InvalidInput,
      "collection {} is reserved: everything under {} is engine-owned, and letting a client write "
      "there would let it forge the namespace the state root commits to",
      quote_debug(name), quote_debug(kReservedPrefix));
}

}  // namespace kelm::names
