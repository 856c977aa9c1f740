#include "pgwire/literal_template.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "pgwire/classify.h"
#include "pgwire/text.h"

namespace kelm::pgwire {

namespace {

// More literals than this and the statement is translated as it comes.
constexpr size_t kMaxLiterals = 16;

bool plain_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A literal content every reader of the text takes as an opaque value. The
// classifier looks for catalogue names anywhere in a text, literals
// included, so a content that could name one is left out; so is the empty
// one, whose two quotes some scanners read as an escaped quote.
bool plain_content(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!plain_byte(c)) return false;
  return !evaluator_may_own(s);
}

struct Span {
  size_t begin, end;  // a literal's content, without its quotes
};

// The contents of the text's string literals, when there is at least one,
// every one is plain, and nothing in the text could make a reader place a
// literal's bounds elsewhere: no comment, dollar quote, backslash or cast.
bool plain_literals(std::string_view sql, std::vector<Span>& out) {
  out.clear();
  const size_t n = sql.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = sql[i];
    if (c == '"') {  // a quoted identifier; "" stands for one quote
      size_t j = i + 1;
      for (;; ++j) {
        if (j >= n) return false;
        if (sql[j] != '"') continue;
        if (j + 1 < n && sql[j + 1] == '"') {
          ++j;
          continue;
        }
        break;
      }
      i = j;
      continue;
    }
    if (c == '\'') {
      const size_t close = sql.find('\'', i + 1);
      if (close == std::string_view::npos) return false;
      if (close + 1 < n && sql[close + 1] == '\'') return false;
      if (!plain_content(sql.substr(i + 1, close - i - 1))) return false;
      if (out.size() == kMaxLiterals) return false;
      out.push_back({i + 1, close});
      i = close;
      continue;
    }
    if (c == '$' || c == '\\') return false;
    if (i + 1 < n && ((c == '-' && sql[i + 1] == '-') || (c == '/' && sql[i + 1] == '*') ||
                      (c == ':' && sql[i + 1] == ':')))
      return false;
  }
  return !out.empty();
}

// The text between the literals' contents: one piece more than literals.
std::vector<std::string_view> pieces_of(std::string_view sql, const std::vector<Span>& spans) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  for (const Span& s : spans) {
    pieces.push_back(sql.substr(pos, s.begin - pos));
    pos = s.end;
  }
  pieces.push_back(sql.substr(pos));
  return pieces;
}

std::string marker(size_t k) {
  return fmt::format("kelmslot{}x", k);
}

size_t count_of(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

bool same_but_plain_literals(std::string_view a, std::string_view b) {
  std::vector<Span> sa, sb;
  if (!plain_literals(a, sa) || !plain_literals(b, sb) || sa.size() != sb.size()) return false;
  return pieces_of(a, sa) == pieces_of(b, sb);
}

std::unique_ptr<LiteralTemplate> LiteralTemplate::make(std::string_view sql, const Classified& c) {
  if (c.path != Classified::Path::Read || !c.query || !c.stmt) return nullptr;
  const auto* own = std::get_if<Stmt::Select>(&c.stmt->v);
  if (own == nullptr) return nullptr;
  std::vector<Span> spans;
  if (!plain_literals(sql, spans)) return nullptr;
  const std::vector<std::string_view> pieces = pieces_of(sql, spans);
  std::vector<std::string_view> values;
  for (const Span& s : spans) values.push_back(sql.substr(s.begin, s.end - s.begin));

  // The statement read with a marker in each literal.
  std::vector<std::string> markers;
  std::string marked(pieces[0]);
  for (size_t k = 0; k < spans.size(); ++k) {
    markers.push_back(marker(k));
    marked += markers.back();
    marked += pieces[k + 1];
  }
  Classified mc;
  try {
    mc = classify(marked);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (mc.path != Classified::Path::Read || !mc.query || !mc.stmt) return nullptr;
  const auto* sel = std::get_if<Stmt::Select>(&mc.stmt->v);
  if (sel == nullptr || sel->columns != own->columns) return nullptr;

  // Each marker must stand once in the query text, as a whole string.
  std::unique_ptr<LiteralTemplate> t(new LiteralTemplate);
  std::vector<std::pair<size_t, size_t>> at;  // (position, literal)
  for (size_t k = 0; k < markers.size(); ++k) {
    const std::string& m = markers[k];
    if (count_of(sel->kelmql, m) != 1) return nullptr;
    const size_t p = sel->kelmql.find(m);
    if (p == 0 || sel->kelmql[p - 1] != '"' || p + m.size() >= sel->kelmql.size() ||
        sel->kelmql[p + m.size()] != '"')
      return nullptr;
    at.emplace_back(p, k);
  }
  std::sort(at.begin(), at.end());
  size_t pos = 0;
  for (const auto& [p, k] : at) {
    t->kelmql_pieces_.push_back(sel->kelmql.substr(pos, p - pos));
    t->kelmql_literal_.push_back(k);
    pos = p + markers[k].size();
  }
  t->kelmql_pieces_.push_back(sel->kelmql.substr(pos));
  for (std::string_view p : pieces) t->sql_pieces_.emplace_back(p);

  // Each marker must have become one comparison value of the WHERE clause.
  t->classified_ = std::make_shared<Classified>(std::move(mc));
  kelmql::Query& q = *t->classified_->query;
  if (!q.where) return nullptr;
  // A marker stands once in the text, so it is at most one value.
  t->slots_.assign(markers.size(), nullptr);
  std::function<void(kelmql::Pred&)> walk = [&](kelmql::Pred& p) {
    if (p.kind == kelmql::Pred::Kind::Cmp && p.value.is_string()) {
      for (size_t k = 0; k < markers.size(); ++k)
        if (p.value.get_string() == markers[k]) t->slots_[k] = &p.value;
    }
    for (kelmql::Pred& child : p.children) walk(child);
  };
  walk(*q.where);
  for (const boost::json::value* s : t->slots_)
    if (s == nullptr) return nullptr;

  // With the statement's own values the template must read as its own
  // translation does.
  t->fill(values);
  if (std::get<Stmt::Select>(t->classified_->stmt->v).kelmql != own->kelmql) return nullptr;
  return t;
}

bool LiteralTemplate::apply(std::string_view sql) {
  found_.clear();
  size_t pos = 0;
  for (size_t k = 0; k < sql_pieces_.size(); ++k) {
    const std::string& piece = sql_pieces_[k];
    if (sql.substr(pos, piece.size()) != piece) return false;
    pos += piece.size();
    if (k + 1 == sql_pieces_.size()) break;
    // Piece k ends with the literal's opening quote and the next begins
    // with its closing one; a plain content holds no quote.
    const size_t close = sql.find('\'', pos);
    if (close == std::string_view::npos) return false;
    const std::string_view content = sql.substr(pos, close - pos);
    if (!plain_content(content)) return false;
    found_.push_back(content);
    pos = close;
  }
  if (pos != sql.size()) return false;
  fill(found_);
  return true;
}

void LiteralTemplate::fill(const std::vector<std::string_view>& values) {
  for (size_t k = 0; k < slots_.size(); ++k)
    slots_[k]->get_string().assign(values[k].data(), values[k].size());
  std::string& text = std::get<Stmt::Select>(classified_->stmt->v).kelmql;
  text.clear();
  for (size_t j = 0; j < kelmql_literal_.size(); ++j) {
    text += kelmql_pieces_[j];
    text += values[kelmql_literal_[j]];
  }
  text += kelmql_pieces_.back();
}

}  // namespace kelm::pgwire
