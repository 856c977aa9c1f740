// Test-support driver for the SQL evaluator: reads one statement from the
// arguments (joined by blanks) or, without any, from standard input, and
// prints its syntax tree in the compact printed form, or "error: <message>"
// with exit status 1.
//
//   sqlrun [--tokens | --relations] [statement ...]
//     --tokens     print the lexer's tokens, one debug text a line
//     --relations  print the relations the statement reads, one a line
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "common/error.h"
#include "sql/lexer.h"
#include "sql/parser.h"

int main(int argc, char** argv) {
  using namespace kelm::sqlselect;
  enum class Mode { Tree, Tokens, Relations } mode = Mode::Tree;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--tokens") == 0) {
    mode = Mode::Tokens;
    ++first;
  } else if (argc > 1 && std::strcmp(argv[1], "--relations") == 0) {
    mode = Mode::Relations;
    ++first;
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
    }
  } catch (const kelm::Error& e) {
    std::cout << "error: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
