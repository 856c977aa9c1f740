// Expression evaluation over one fixed row: the input is the text of a select
// list; each item either evaluates to a value or throws one kelm::Error with a
// message. Values print as text and as identity keys without failing, and a
// value is identical to its copy. Subqueries answer a fixed two-row result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "sql/eval.h"
#include "sql/parser.h"
#include "sql/value.h"

using namespace kelm;
using namespace kelm::sqlselect;

namespace {

class TwoRows : public SubqueryRunner {
 public:
  SubqueryResult run_subquery(const Select&, const Bound*) const override {
    SubqueryResult r;
    r.keys = {"k"};
    r.rows.push_back(json::parse(R"({"k": 1.5})"));
    r.rows.push_back(json::parse(R"({"k": "x y"})"));
    return r;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = "SELECT ";
  text.append(reinterpret_cast<const char*>(data), size);
  Select s;
  try {
    s = parse(text);
  } catch (const Error&) {
    return 0;
  }
  static const Value doc =
      json::parse(R"({"a": 1, "b": "x", "c": [1, [2, null], "q\"r"], "d": {"k": null}, "e": -0.0,)"
                  R"( "f": 1e300, "g": 18446744073709551615, "h": -9223372036854775808})");
  TwoRows runner;
  Bound b;
  b.row.push_back({"t", &doc});
  b.runner = &runner;
  for (const auto& item : s.items) {
    Value v;
    try {
      v = eval(item.expr, b);
    } catch (const Error& e) {
      if (e.message().empty()) std::abort();
      continue;
    }
    std::string t = as_text(v), k;
    append_identity_key(k, v);
    if (k.find('\x01') != std::string::npos) std::abort();
    if (!identical(v, Value(v))) std::abort();
    (void)sqljoin::hkey(v);
    (void)num(v);
    (void)cmp_values(v, doc);
  }
  return 0;
}
