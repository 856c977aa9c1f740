#include "pgwire/typing.h"

#include <algorithm>
#include <unordered_set>

#include "pgwire/cells.h"

namespace kelm::pgwire {

namespace {

// 0 for null (no kind).
int32_t kind_oid(const json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return 0;
    case boost::json::kind::bool_:
      return kOidBool;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return kOidInt8;
    case boost::json::kind::double_:
      return kOidFloat8;
    default:
      return kOidText;
  }
}

}  // namespace

int32_t value_oid(std::span<const json::value> rows, std::string_view field) {
  int32_t decided = 0;
  for (const auto& row : rows) {
    const json::value* v = field_of(row, field);
    if (v == nullptr) continue;
    int32_t k = kind_oid(*v);
    if (k == 0 || k == decided) continue;
    if (k == kOidText) return kOidText;
    if (decided == 0) {
      decided = k;
    } else if ((decided == kOidInt8 && k == kOidFloat8) ||
               (decided == kOidFloat8 && k == kOidInt8)) {
      decided = kOidFloat8;
    } else {
      return kOidText;
    }
  }
  return decided == 0 ? kOidText : decided;
}

std::vector<Col> columns_for(std::span<const json::value> rows, std::span<const Col> columns) {
  if (!columns.empty()) return {columns.begin(), columns.end()};
  std::vector<Col> plain;
  std::vector<std::string> engine;
  std::unordered_set<std::string_view> seen;
  for (const auto& row : rows) {
    const json::object* o = row.if_object();
    if (o == nullptr) continue;
    for (const auto& kv : *o) {
      std::string_view k = kv.key();
      if (!seen.insert(k).second) continue;
      if (!k.empty() && k.front() == '_') {
        engine.emplace_back(k);
      } else {
        plain.push_back(Col{std::string(k), std::string(k)});
      }
    }
  }
  std::sort(engine.begin(), engine.end());
  for (auto& k : engine) plain.push_back(Col{k, k});
  return plain;
}

}  // namespace kelm::pgwire
