// The query language: the lexer takes any text; the parser either builds a
// query or throws one kelm::Error with a message; a query that parses runs
// against a small in-memory database (mixed value kinds, a sorted index,
// causal edges, links, a tombstone, valid times) and either answers rows that
// the JSON writer can write and read back, or throws a kelm::Error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "engine/db.h"
#include "kelmql/executor.h"
#include "kelmql/lexer.h"
#include "kelmql/parser.h"

namespace {

using namespace kelm;

std::shared_ptr<db::Db> build_db() {
  auto db = db::Db::in_memory();
  const char* docs[][2] = {
      {"a", R"({"n":1,"s":"Alpha","k":"x","tags":["red","blue"],"o":{"p":1.5}})"},
      {"b", R"({"n":2.5,"s":"ärger","k":"x","price":10})"},
      {"c", R"({"n":-3,"s":"ÄRGER","k":"y","price":18446744073709551615})"},
      {"d", R"({"n":"12","s":null,"k":"y","o":{"p":[1,{"q":true}]}})"},
      {"e", R"({"n":null,"s":"%_\\","k":"z","tags":[]})"},
      {"f", R"({"n":1e300,"s":"","k":"z","price":-9223372036854775808})"},
      {"g", R"([1,2,3])"},
      {"h", R"("just text")"},
  };
  db->create_sorted_index("c", "n");
  std::string prev;
  for (const auto& [id, body] : docs) {
    std::vector<std::string> causes;
    if (!prev.empty()) causes.push_back(prev);
    prev = db->put("c", id, json::parse(body), causes).hash;
  }
  db->put("c", "a", json::parse(R"({"n":4,"s":"alpha v2","k":"x"})"), {}, "2024-01-01",
          "2025-01-01");
  db->del("c", "e");
  db->put("u", "u1", json::parse(R"({"name":"Ann"})"));
  db->put("u", "u2", json::parse(R"({"name":"Bob"})"));
  db->link("u:u1", "likes", "u:u2");
  db->link("u:u1", "likes", "c:b");
  db->create_sorted_index("u", "name");
  return db;
}

const db::Db& database() {
  static std::shared_ptr<db::Db> db = build_db();
  return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const db::Db& db = database();
  for (const kelmql::Tok& t : kelmql::lex(text)) {
    if (t.kind == kelmql::Tok::Kind::Eof) std::abort();  // the list holds no end token
    (void)t.debug();
  }
  kelmql::Query q;
  try {
    q = kelmql::parse(text);
  } catch (const Error& e) {
    if (e.message().empty()) std::abort();
    return 0;
  }
  std::vector<json::value> rows;
  try {
    rows = kelmql::execute(db, q);
  } catch (const Error&) {
    return 0;
  }
  for (const json::value& row : rows) {
    std::string out = json::to_string(row);
    try {
      (void)json::parse(out);
    } catch (const json::ParseError& e) {
      std::fprintf(stderr, "row does not read back (%s): %s\n", e.what(), out.c_str());
      std::abort();
    }
  }
  return 0;
}
