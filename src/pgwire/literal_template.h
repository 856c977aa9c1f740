// A read kept as a template over its string literals. Drivers send the same
// statement again and again with other values: a prepared point read arrives
// as one text per id once its parameter is put in, and so does the same
// query sent as simple text. Such a text differs from the last one only
// inside plain string literals, and its translation differs only in the
// comparison values those literals became, so the session puts the new
// values into the last classification instead of translating and parsing
// the text again.
//
// Only literals whose every byte is an ASCII letter, digit, "_" or "-" take
// part: the translation and the query parser read such a literal as an
// opaque value wherever it stands, so one sample of the statement shows how
// every such value is read. A template is made only when the statement read
// with marker values translates to the same text as with its own values,
// and each marker became exactly one comparison value of the WHERE clause.
#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::pgwire {

struct Classified;

class LiteralTemplate {
 public:
  // The template of `sql`, whose classification is `c`, or null when the
  // statement cannot be one (not a read, no plain literal, a literal that is
  // not plain, or a translation that does more with a literal than compare).
  static std::unique_ptr<LiteralTemplate> make(std::string_view sql, const Classified& c);

  // Whether `sql` is this statement with other plain literals; if so, the
  // classification now holds them and reads exactly as `sql` would.
  bool apply(std::string_view sql);

  // The classification, holding the values of the text last made or applied.
  const std::shared_ptr<Classified>& classified() const { return classified_; }

  LiteralTemplate(const LiteralTemplate&) = delete;
  LiteralTemplate& operator=(const LiteralTemplate&) = delete;

 private:
  LiteralTemplate() = default;

  // The statement text around its literals' contents: piece k ends with the
  // quote that opens literal k, piece k+1 begins with the one that closes it.
  std::vector<std::string> sql_pieces_;
  // The translated query text around the values, in its own order:
  // `kelmql_literal_[j]` is the literal whose value follows piece j.
  std::vector<std::string> kelmql_pieces_;
  std::vector<size_t> kelmql_literal_;
  // Per literal, its comparison value in the classification's parsed query.
  std::vector<boost::json::value*> slots_;
  std::shared_ptr<Classified> classified_;
  // The contents found by the last apply, kept to save allocations.
  std::vector<std::string_view> found_;

  // Puts `values` (one per literal) into the query and its text.
  void fill(const std::vector<std::string_view>& values);
};

// Whether `a` and `b` are one statement that differs at most in the contents
// of plain string literals (both texts having at least one).
bool same_but_plain_literals(std::string_view a, std::string_view b);

}  // namespace kelm::pgwire
