// What one execution of a SELECT actually did: the stages it ran with the row
// counts each really saw, the push-down notes and free text lines, and the
// EXPLAIN ANALYZE rendering of that record. There are no estimates anywhere:
// every number is counted while the statement runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/ast.h"

namespace kelm::sqlplan {

using sqlselect::JoinKind;

enum class Strategy { NestedLoop, HashJoin };

struct Scan {
  std::string name;   // the item's TableRef::name
  std::string alias;  // the item's binding
  uint64_t rows = 0;
};

struct JoinStep {
  Strategy strategy = Strategy::NestedLoop;
  JoinKind kind = JoinKind::Inner;
  std::string name;
  std::string alias;
  uint64_t hash_keys = 0;
  uint64_t left_rows = 0;
  uint64_t right_rows = 0;
  bool stopped_early = false;
  std::optional<uint64_t> post_filter_removed;
  uint64_t rows = 0;
};

struct Filter {
  uint64_t input = 0;
  uint64_t rows = 0;
};

struct Project {
  uint64_t columns = 0;
  uint64_t rows = 0;
};

struct Unique {
  uint64_t input = 0;
  uint64_t rows = 0;
};

struct Sort {
  uint64_t keys = 0;
  uint64_t rows = 0;
};

struct Prefilter {
  std::string binding;
  uint64_t pushed = 0;
  uint64_t read = 0;
  uint64_t rows = 0;
};

struct Limit {
  std::optional<uint64_t> limit;  // absent: LIMIT ALL or none
  std::optional<uint64_t> offset;
  uint64_t input = 0;
  uint64_t rows = 0;
};

using Stage = std::variant<Scan, JoinStep, Filter, Project, Unique, Sort, Prefilter, Limit>;

struct Plan {
  std::optional<uint64_t> row_budget;
  std::vector<Stage> stages;
  std::vector<std::string> notes;  // push-down notes, in conjunct order
  std::vector<std::string> lines;  // LATERAL, aggregate and set-operation lines
};

// The stages as a tree: a Leaf has no child, a Chain one, a Fork (always a
// JoinStep) two: the left input first, the joined item second.
// A statement may join thousands of items, so the destructor and the renderer
// walk the tree without recursion.
struct PlanTree {
  enum class Kind { Leaf, Chain, Fork };
  Kind kind = Kind::Leaf;
  Stage stage;
  std::unique_ptr<PlanTree> left;   // Chain: the child; Fork: the left input
  std::unique_ptr<PlanTree> right;  // Fork: the joined item

  PlanTree() = default;
  PlanTree(Kind k, Stage s) : kind(k), stage(std::move(s)) {}
  PlanTree(const PlanTree&) = delete;
  PlanTree& operator=(const PlanTree&) = delete;
  ~PlanTree();
};

std::string_view strategy_text(Strategy s);

// Builds the tree of copies of the stages; nothing for an empty list.
std::unique_ptr<PlanTree> build_tree(const std::vector<Stage>& stages);

// Appends the node's line, then its children's at depth + 1.
void render_node(const PlanTree& node, uint64_t depth, std::vector<std::string>& out);

// The item as Scan and JoinStep lines show it: the name alone when it equals
// the alias byte for byte, else "name alias".
std::string named(std::string_view name, std::string_view alias);

// Every line of an EXPLAIN ANALYZE answer for this plan: the tree, then the
// notes, then the text lines.
std::vector<std::string> explain_lines(const Plan& plan);

// The actual row count a stage reports.
uint64_t stage_rows(const Stage& s);

}  // namespace kelm::sqlplan
