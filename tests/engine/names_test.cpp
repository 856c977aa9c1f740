/*
 * Checks which collection names are accepted and the exact wording of the refusals. A table row
 * states a name and its expected result, and the helper refusal turns an exception into text so
 * that both outcomes can be compared in one line. Reserved names are a separate check with a table
 * of its own.
 */
#include "engine/names.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"

namespace kelm::names {
namespace {

// Returns the refusal message, or an empty string for an accepted name. It also asks is_valid_name
// on both paths, so each row of the table shows that the two functions agree.
std::string refusal(std::string_view name) {
  try {
    validate_name(name);
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().size(), 1u) << "name errors carry no context";
    EXPECT_FALSE(is_valid_name(name));
    return e.what();
  }
  EXPECT_TRUE(is_valid_name(name));
  return "";
}

TEST(ValidateName, Table) {
  const std::string sep_tail =
      " contains a path separator \u2014 on disk a collection name IS a directory name, so this "
      "does not name a collection, it names a location";
  struct Case {
    std::string name;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"", "collection name is empty"},
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), "collection name is 256 bytes; the limit is 255"},
      // The length rule comes before the separator and NUL rules.
      {std::string(255, 'a') + "/", "collection name is 256 bytes; the limit is 255"},
      {".", "collection name \".\" is a filesystem path component, not a name"},
      {"..", "collection name \"..\" is a filesystem path component, not a name"},
      {"...", ""},
      {"a.b", ""},
      {"a/b", "collection name \"a/b\"" + sep_tail},
      {"a\\b", "collection name \"a\\\\b\"" + sep_tail},
      {std::string("a\0b", 3), "collection name contains a NUL byte"},
      // Separator wins over NUL.
      {std::string("a\0/", 3), "collection name \"a\\0/\"" + sep_tail},
      {" a", "collection name \" a\" has leading or trailing whitespace"},
      {"a ", "collection name \"a \" has leading or trailing whitespace"},
      {"a\n", "collection name \"a\\n\" has leading or trailing whitespace"},
      {"a\u00a0", "collection name \"a\\u{a0}\" has leading or trailing whitespace"},
      {"   ", "collection name \"   \" has leading or trailing whitespace"},
      {"a b", ""},
      {"Users.v2", ""},
      {"caf\u00e9", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.name), c.message) << c.name;
}

TEST(RefuseReserved, Table) {
  // Refused are _kelm itself and names that start with _kelm and a dot, even with nothing after
  // it. The comparison respects case, and _kelmx passes because the dot is missing.
  const std::pair<std::string, bool> cases[] = {
      {"_kelm", true},     {"_kelm.collections", true}, {"_kelm.roots", true},
      {"_kelm.", true},    {"_kelmx", false},           {"_KELM.roots", false},
      {"x_kelm.a", false}, {"__links__", false},        {"_kel", false},
  };
  for (const auto& [name, refused] : cases) {
    bool threw = false;
    try {
      refuse_reserved(name);
    } catch (const Error&) {
      threw = true;
    }
    EXPECT_EQ(threw, refused) << name;
  }
  try {
    refuse_reserved("_kelm.roots");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "collection \"_kelm.roots\" is reserved: everything under \"_kelm\" is "
              "engine-owned, and letting a client write there would let it forge the namespace "
              "the state root commits to");
  }
}

}  // namespace
}  // namespace kelm::names
