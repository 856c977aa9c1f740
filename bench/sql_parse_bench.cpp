// SQL front half throughput on a 4 KB statement of mixed clauses (joins,
// subqueries, CASE, casts, IN lists, aggregates, set operations): lexing
// alone, lexing and parsing, and the baseline of merely scanning its bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "sql/lexer.h"
#include "sql/parser.h"

namespace {

using namespace kelm::sqlselect;

// About 4 KB: one statement, repeated arms of mixed clauses.
const std::string& statement() {
  static const std::string text = [] {
    const std::string arm =
        "SELECT o.id, o.\"Customer Name\" AS customer, sum(l.price * l.qty)::numeric AS total, "
        "CASE WHEN o.status IN ('open', 'pending', 'held') THEN 'active' ELSE 'done' END st, "
        "count(DISTINCT l.sku) FILTERED, coalesce(o.note, E'none\\n') "
        "FROM shop.orders AS o LEFT OUTER JOIN lines l ON l.order_id = o.id "
        "JOIN (SELECT id, max(ts) AS last FROM events GROUP BY id) AS e (id, last) ON e.id = o.id "
        "WHERE o.created >= '2024-01-01' AND NOT o.deleted AND o.region ~* '^(eu|us)-[a-z]+$' "
        "AND l.qty BETWEEN 1 AND 100 AND o.id = ANY (ARRAY[1, 2, 3, 5, 8, 13]) "
        "AND EXISTS (SELECT 1 FROM flags f WHERE f.id = o.id AND f.name IS NOT NULL) "
        "GROUP BY o.id, o.\"Customer Name\", o.status, o.note HAVING sum(l.qty) > 10 ";
    std::string t;
    while (t.size() + arm.size() < 4096) {
      if (!t.empty()) t += "UNION ALL ";
      t += arm;
    }
    t += "ORDER BY 3 DESC NULLS LAST, customer LIMIT 50 OFFSET 10;";
    return t;
  }();
  return text;
}

void BM_SqlScanBytes(benchmark::State& state) {
  const std::string& text = statement();
  for (auto _ : state) {
    size_t quotes = 0;
    for (char c : text) quotes += c == '\'';
    benchmark::DoNotOptimize(quotes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SqlScanBytes);

// Token by token, as the parser reads them.
void BM_SqlLex(benchmark::State& state) {
  const std::string& text = statement();
  for (auto _ : state) {
    Lexer lexer(text);
    size_t n = 0;
    while (lexer.next().kind != Tok::Kind::Eof) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SqlLex);

void BM_SqlParse(benchmark::State& state) {
  const std::string& text = statement();
  for (auto _ : state) benchmark::DoNotOptimize(parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SqlParse);

}  // namespace

BENCHMARK_MAIN();
