// Byte builders and a fake statement side for the protocol tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "pgwire/connection.h"
#include "pgwire/encoded.h"
#include "pgwire/messages.h"
#include "pgwire/params.h"

namespace kelm::pgwire::test {

inline std::string be32(int32_t v) {
  Out o;
  o.i32(v);
  return o.buf();
}
inline std::string be16(int16_t v) {
  Out o;
  o.i16(v);
  return o.buf();
}

// A start-up packet with the given code and body.
inline std::string startup(int32_t code, std::string_view body = {}) {
  return be32(static_cast<int32_t>(8 + body.size())) + be32(code) + std::string(body);
}
inline std::string startup_params(std::initializer_list<std::pair<std::string, std::string>> kv) {
  std::string body;
  for (const auto& [k, v] : kv) body += k + '\0' + v + '\0';
  body += '\0';
  return startup(196608, body);
}

// A frontend message with a type byte.
inline std::string frame(char type, std::string_view body = {}) {
  return std::string(1, type) + be32(static_cast<int32_t>(4 + body.size())) + std::string(body);
}
inline std::string cstr(std::string_view s) {
  return std::string(s) + '\0';
}
inline std::string query(std::string_view sql) {
  return frame('Q', cstr(sql));
}

// Fixed answers: "one" → one row {"a": 1}; "rows:N" → N rows {"n": i};
// "bad" fails with 42601; "boom" throws; "ins" → INSERT tag; anything else → SET.
inline int g_fake_runs = 0;
inline StmtResult fake_execute(std::string_view sql, std::string_view,
                               const std::shared_ptr<db::Db>&, bool, Session& session) {
  ++g_fake_runs;
  std::string_view s = sql;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s == "bad") return err_msg("42601", "bad statement");
  if (s == "boom") throw std::runtime_error("kaboom");
  if (s == "warn") session.notices.push_back(notice_msg("NOTICE", "01000", "careful"));
  if (s == "ins") return Executed{{}, {}, "INSERT 0 1", false, false};
  Executed e;
  e.tag = "SELECT";
  e.returns_rows = true;
  e.count_in_tag = true;
  if (s == "one") {
    e.rows.push_back(json::object{{"a", 1}});
  } else if (s.starts_with("rows:")) {
    int n = std::stoi(std::string(s.substr(5)));
    for (int i = 0; i < n; ++i) e.rows.push_back(json::object{{"n", i}});
  } else if (s == "wide") {
    e.rows.push_back(json::object{{"a", 1}, {"b", 2}});
    e.rows.push_back(json::object{{"z", 1.5}});
  } else if (s.starts_with("echo ")) {
    e.rows.push_back(json::object{{"sql", std::string(s.substr(5))}});
  } else {
    return Executed{{}, {}, std::string(s), false, false};
  }
  return e;
}

inline std::optional<std::string> fake_refusal(std::string_view probe) {
  if (probe.starts_with("refuse")) return std::string("refused: ") + std::string(probe);
  return std::nullopt;
}
inline std::vector<int32_t> fake_param_oids(std::string_view sql, std::span<const int32_t> declared,
                                            const std::shared_ptr<db::Db>&) {
  std::vector<int32_t> oids(declared.begin(), declared.end());
  oids.resize(std::max<size_t>(oids.size(), param_count(sql)), kOidText);
  return oids;
}
// Statements starting "one" or "rows:" have the shape of their rows; "echo"
// a text column "sql"; "wide" the columns z and a (int8 both).
inline std::optional<Shape> fake_shape(std::string_view sql, size_t, const std::shared_ptr<db::Db>&,
                                       StatementGuard*) {
  if (sql.starts_with("one")) return Shape{{{"a", "a"}}, {kOidInt8}};
  if (sql.starts_with("rows:")) return Shape{{{"n", "n"}}, {kOidInt8}};
  if (sql.starts_with("echo")) return Shape{{{"sql", "sql"}}, {kOidText}};
  if (sql.starts_with("wide")) return Shape{{{"z", "z"}, {"a", "a"}}, {kOidInt8, kOidInt8}};
  return std::nullopt;
}

inline const StatementOps& fake_ops() {
  static const StatementOps e{&fake_execute, &fake_refusal, &fake_param_oids, &fake_shape};
  return e;
}

// A session past start-up (no token) with its greeting taken off.
inline Connection ready_session(InputBudget* budget = nullptr) {
  ConnectionConfig c;
  c.ops = &fake_ops();
  c.process_id = 77;
  c.input_budget = budget;
  Connection s(c);
  s.feed(startup_params({{"user", "u"}}));
  s.resolved(nullptr, std::nullopt);
  s.pending().clear();
  return s;
}

// Splits a run of backend messages into their type bytes ("TDCZ").
inline std::string types_of(std::string_view bytes) {
  std::string t;
  size_t i = 0;
  while (i + 5 <= bytes.size()) {
    t.push_back(bytes[i]);
    auto len = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1]) << 24 |
                                     static_cast<unsigned char>(bytes[i + 2]) << 16 |
                                     static_cast<unsigned char>(bytes[i + 3]) << 8 |
                                     static_cast<unsigned char>(bytes[i + 4]));
    i += 1 + len;
  }
  return t;
}

}  // namespace kelm::pgwire::test
