// Small builders of syntax-tree expressions for evaluator tests, and the
// "kind:text" rendering of values that the tables compare against.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "sql/ast.h"
#include "sql/eval.h"
#include "sql/parser.h"
#include "sql/value.h"

namespace kelm::sqlselect::test {

// A literal from JSON text; the text "1/0" stands for the failing division.
inline Expr lit(std::string_view json_text);

inline Expr bin(std::string op, Expr l, Expr r) {
  return Expr::Binary{std::move(op), Box<Expr>(std::move(l)), Box<Expr>(std::move(r))};
}

inline Expr lit(std::string_view json_text) {
  if (json_text == "1/0") return bin("/", lit("1"), lit("0"));
  return Expr::Literal{json::parse(json_text)};
}

inline Expr col(std::string name) {
  return Expr::Column{std::nullopt, std::move(name)};
}
inline Expr col(std::string qualifier, std::string name) {
  return Expr::Column{std::move(qualifier), std::move(name)};
}

inline Expr call(std::string name, std::vector<Expr> args) {
  return Expr::Func{std::move(name), std::move(args)};
}

// A value as "kind:text" so that 2, 2.0 and "2" are told apart.
inline std::string shown(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::uint64:
    case boost::json::kind::int64:
      return "int:" + as_text(v);
    case boost::json::kind::double_:
      return "float:" + as_text(v);
    case boost::json::kind::string:
      return "str:" + as_text(v);
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    default:
      return "json:" + json::to_string(v);
  }
}

// shown() of eval's result, or "error:" and the message.
inline std::string eval_shown(const Expr& e, const Bound& b) {
  try {
    return shown(eval(e, b));
  } catch (const Error& err) {
    return std::string("error:") + err.what();
  }
}

// The first select item of "SELECT <text>".
inline Expr sql(std::string_view text) {
  Select s = parse("SELECT " + std::string(text));
  return std::move(s.items.at(0).expr);
}

// eval_shown() of an expression written in SQL.
inline std::string eval_sql(std::string_view text, const Bound& b = Bound{}) {
  return eval_shown(sql(text), b);
}

}  // namespace kelm::sqlselect::test
