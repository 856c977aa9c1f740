// Plan records and their EXPLAIN ANALYZE lines, byte for byte.
#include "sql/plan.h"

#include <gtest/gtest.h>

namespace kelm::sqlplan {
namespace {

using sqlselect::JoinKind;

// The plan gets stages only, with notes and lines left empty, so the returned strings are the
// stage tree and nothing after it.
std::vector<std::string> render(std::vector<Stage> stages) {
  Plan p;
  p.stages = std::move(stages);
  return explain_lines(p);
}

// Name and alias are set alike, so the name prints once. Strategy, kind and key count keep their
// defaults, which print as "Nested Loop Inner Join" and "no equality key".
JoinStep join(std::string name, uint64_t rows) {
  JoinStep j;
  j.name = name;
  j.alias = name;
  j.rows = rows;
  return j;
}

TEST(PlanRender, StageLines) {
  JoinStep hash;
  hash.strategy = Strategy::HashJoin;
  hash.kind = JoinKind::Left;
  hash.name = hash.alias = "b";
  hash.hash_keys = 2;
  hash.left_rows = 3;
  hash.right_rows = 5;
  hash.stopped_early = true;
  hash.rows = 2;
  JoinStep loop = join("u", 9);
  loop.kind = JoinKind::Cross;
  loop.alias = "x";
  loop.post_filter_removed = 4;
  JoinStep one = join("u", 1);
  one.hash_keys = 1;
  one.kind = JoinKind::Full;
  one.strategy = Strategy::HashJoin;
  // Zero differs from unset: this prints "post-join filter removed 0", while `hash`, which leaves
  // the field alone, prints no filter part.
  one.post_filter_removed = 0;
  struct Case {
    Stage stage;
    const char* line;
  } cases[] = {
      {Scan{"public.users", "users", 4}, "Seq Scan on public.users users  (actual rows=4)"},
      {Scan{"users", "users", 4}, "Seq Scan on users  (actual rows=4)"},
      {Scan{"Users", "users", 0}, "Seq Scan on Users users  (actual rows=0)"},
      {hash,
       "Hash Join Left Join on b (2 hash keys, left=3, right=5, stopped early) (actual rows=2)"},
      {loop,
       "Nested Loop Cross Join on u x (no equality key, left=0, right=0, post-join filter removed "
       "4) (actual rows=9)"},
      {one,
       "Hash Join Full Join on u (1 hash key, left=0, right=0, post-join filter removed 0) (actual "
       "rows=1)"},
      {Filter{5, 2}, "Filter  (removed 3) (actual rows=2)"},
      {Filter{1, 3}, "Filter  (removed 0) (actual rows=3)"},
      {Project{3, 7}, "Project  (3 columns) (actual rows=7)"},
      {Unique{7, 4}, "Unique  (removed 3) (actual rows=4)"},
      {Sort{2, 7}, "Sort  (2 key(s)) (actual rows=7)"},
      {Prefilter{"o", 2, 10, 4}, "Prefilter on o  (2 pushed, removed 6) (actual rows=4)"},
      {Limit{std::nullopt, 0, 7, 7}, "Limit  (ALL, offset 0, from 7) (actual rows=7)"},
      {Limit{5, std::nullopt, 7, 5}, "Limit  (5, from 7) (actual rows=5)"},
      {Limit{2, 5, 6, 1}, "Limit  (2, offset 5, from 6) (actual rows=1)"},
  };
  // Each stage is a plan by itself, so a join without inputs still prints its one line. Removed
  // counts are input minus output, held at zero: Filter{5, 2} prints 3, and Filter{1, 3} prints 0
  // instead of wrapping around.
  for (const auto& c : cases) {
    EXPECT_EQ(render({c.stage}), std::vector<std::string>{c.line});
  }
}

TEST(PlanRender, JoinTreeWithLimitAbove) {
  // Stages come in execution order and print top down. The join takes the two scans before it as
  // its children, then Project and Limit each wrap what has been built so far.
  auto lines = render({Scan{"a", "a", 3}, Scan{"b", "b", 2}, join("b", 6), Project{1, 6},
                       Limit{1, std::nullopt, 6, 1}});
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "Limit  (1, from 6) (actual rows=1)",
          "  -> Project  (1 columns) (actual rows=6)",
          "    -> Nested Loop Inner Join on b (no equality key, left=0, right=0) (actual rows=6)",
          "      -> Seq Scan on a  (actual rows=3)",
          "      -> Seq Scan on b  (actual rows=2)",
      }));
}

TEST(PlanRender, PrefilterSitsAboveItsScan) {
  // A Prefilter wraps just the stage before it, so the first join pairs two filtered scans. The
  // second join then takes that whole join as its left child and the scan of c as its right.
  auto lines = render({Scan{"a", "a", 3}, Prefilter{"a", 1, 3, 2}, Scan{"b", "b", 2},
                       Prefilter{"b", 1, 2, 1}, join("b", 2), Scan{"c", "c", 1}, join("c", 2)});
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "Nested Loop Inner Join on c (no equality key, left=0, right=0) (actual rows=2)",
          "  -> Nested Loop Inner Join on b (no equality key, left=0, right=0) (actual rows=2)",
          "    -> Prefilter on a  (1 pushed, removed 1) (actual rows=2)",
          "      -> Seq Scan on a  (actual rows=3)",
          "    -> Prefilter on b  (1 pushed, removed 1) (actual rows=1)",
          "      -> Seq Scan on b  (actual rows=2)",
          "  -> Seq Scan on c  (actual rows=1)",
      }));
}

TEST(PlanRender, NotesAndLinesFollowTheTree) {
  Plan p;
  // A plan without stages, notes or lines prints nothing, not even a blank line.
  EXPECT_TRUE(explain_lines(p).empty());
  p.stages = {Project{1, 1}};
  p.notes = {"Filter retained above join: predicate reads no column"};
  p.lines = {"Aggregate over 0 row(s) -> 1 row"};
  EXPECT_EQ(explain_lines(p),
            (std::vector<std::string>{"Project  (1 columns) (actual rows=1)",
                                      "Filter retained above join: predicate reads no column",
                                      "Aggregate over 0 row(s) -> 1 row"}));
}

TEST(PlanRender, DeepTreeIsFreedWithoutDeepRecursion) {
  std::vector<Stage> stages{Scan{"a", "a", 1}};
  // Each Project wraps the tree below it, giving a chain of 100001 nodes. Freeing it with one
  // nested destructor call per node could exhaust the stack, so the teardown must not recurse by
  // depth.
  for (int i = 0; i < 100000; ++i) stages.push_back(Project{1, 1});
  auto tree = build_tree(stages);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->kind, PlanTree::Kind::Chain);
  tree.reset();
}

}  // namespace
}  // namespace kelm::sqlplan
