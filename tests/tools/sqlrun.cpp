// A developer's driver for the SQL evaluator: reads one statement from the
// arguments (joined by blanks) or, without any, from standard input, and
// prints its syntax tree in the compact printed form, or "error: <message>"
// with exit status 1.
//
//   sqlrun [--tokens | --relations | --fixture FILE] [statement ...]
//     --tokens        print the lexer's tokens, one debug text a line
//     --relations     print the relations the statement reads, one a line
//     --fixture FILE  run the statement over the relations of FILE, a JSON
//                     object of arrays of documents ({"t": [{...}, ...]}), and
//                     print the output names, one line of cell texts per row
//                     (tab-separated, NULL for NULL), then the EXPLAIN ANALYZE
//                     lines
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "common/error.h"
#include "sql/lexer.h"
#include "sql/parser.h"
#include "sql/print.h"
#include "sql/sql_fixture.h"

int main(int argc, char** argv) {
  using namespace kelm::sqlselect;
  enum class Mode { Tree, Tokens, Relations, Run } mode = Mode::Tree;
  std::string fixture;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--tokens") == 0) {
    mode = Mode::Tokens;
    ++first;
  } else if (argc > 1 && std::strcmp(argv[1], "--relations") == 0) {
    mode = Mode::Relations;
    ++first;
  } else if (argc > 2 && std::strcmp(argv[1], "--fixture") == 0) {
    mode = Mode::Run;
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::cout << "error: cannot read " << argv[2] << '\n';
      return 1;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    fixture = buf.str();
    first += 2;
  }
  std::string text;
  if (first < argc) {
    for (int i = first; i < argc; ++i) {
      if (i > first) text += ' ';
      text += argv[i];
    }
  } else {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  try {
    switch (mode) {
      case Mode::Tokens:
        for (const Tok& t : lex(text)) std::cout << t.debug() << '\n';
        break;
      case Mode::Relations: {
        std::vector<std::string> names;
        parse(text).collect_relations(names);
        for (const std::string& n : names) std::cout << n << '\n';
        break;
      }
      case Mode::Tree:
        std::cout << to_string(parse(text)) << '\n';
        break;
      case Mode::Run: {
        kelm::sqltest::FixtureResolver resolver(fixture);
        kelm::sqltest::Result r = kelm::sqltest::run(resolver, text);
        if (!r.error.empty()) throw kelm::Error(r.error);
        auto line = [](const std::vector<std::string>& cells) {
          for (size_t i = 0; i < cells.size(); ++i) std::cout << (i > 0 ? "\t" : "") << cells[i];
          std::cout << '\n';
        };
        line(r.columns);
        for (const auto& row : r.rows) line(row);
        for (const auto& l : r.plan) std::cout << l << '\n';
        break;
      }
    }
  } catch (const kelm::Error& e) {
    std::cout << "error: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
