// The tokens of an SQL statement. The lexer knows no keywords: every word is
// a Word carrying its upper-case form (matched against keywords) and its raw
// form (used for names). A token's debug text appears in parser messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelm::sqlselect {

struct Tok {
  enum class Kind : uint8_t { Word, Quoted, Str, Num, Op, Punct, Eof };

  Kind kind = Kind::Eof;
  // Word: the raw text as written. Quoted: the identifier (doubled quotes
  // reduced). Str: the literal's content after un-escaping. Op: the operator.
  std::string text;
  std::string upper;  // Word: the full Unicode upper-case form (ß -> SS)
  double num = 0;     // Num
  char punct = 0;     // Punct: one of ( ) , . ; [ ]

  static Tok word(std::string raw, std::string upper) {
    Tok t;
    t.kind = Kind::Word;
    t.text = std::move(raw);
    t.upper = std::move(upper);
    return t;
  }
  static Tok of(Kind kind, std::string text) {
    Tok t;
    t.kind = kind;
    t.text = std::move(text);
    return t;
  }
  static Tok number(double v) {
    Tok t;
    t.kind = Kind::Num;
    t.num = v;
    return t;
  }
  static Tok punctuation(char c) {
    Tok t;
    t.kind = Kind::Punct;
    t.punct = c;
    return t;
  }

  const std::string& raw() const { return text; }  // Word
  bool is_kw(std::string_view kw) const {
    return kind == Kind::Word && upper.size() == kw.size() && upper.compare(0, kw.size(), kw) == 0;
  }
  bool is_punct(char c) const { return kind == Kind::Punct && punct == c; }
  bool is_op(std::string_view op) const { return kind == Kind::Op && text == op; }
  // A Word or a Quoted: something that can name a column, alias or relation.
  bool is_name() const { return kind == Kind::Word || kind == Kind::Quoted; }

  // Word { upper: "SELECT", raw: "select" }, Quoted("a\"b"), Str("x"),
  // Num(5.0), Op("<="), Punct('('), Eof.
  std::string debug() const;

  bool operator==(const Tok&) const = default;
};

}  // namespace kelm::sqlselect
