/*
 * Turns the record of one execution into text in two passes: build_tree folds the flat stage list
 * into a PlanTree, then render_node walks that tree and formats each node through stage_line. The
 * last stage, or the join that ends the list, becomes the root, so the text reads from the final
 * step down to the scans. Which scan belongs to which join is told only by their positions in the
 * list, so the order of the stages matters. explain_lines drives both passes on a temporary tree
 * and appends the plan's own text unchanged.
 */
#include "sql/plan.h"

#include <fmt/format.h>

#include "common/overloaded.h"

namespace kelm::sqlplan {

namespace {

// Stops at zero because the counts are unsigned: minus(5, 3) is 2, while minus(3, 5) is 0 instead
// of wrapping to a huge number.
uint64_t minus(uint64_t a, uint64_t b) {
  return a > b ? a - b : 0;
}

std::string key_text(uint64_t keys) {
  if (keys == 0) return "no equality key";
  if (keys == 1) return "1 hash key";
  return fmt::format("{} hash keys", keys);
}

// Needs one handler for each alternative of Stage; a new alternative without one does not compile.
std::string stage_line(const Stage& stage, std::string_view indent) {
  return std::visit(
      Overloaded{
          [&](const Scan& s) {
            return fmt::format("{}Seq Scan on {}  (actual rows={})", indent, named(s.name, s.alias),
                               s.rows);
          },
          [&](const JoinStep& j) {
            std::string removed;
            // Tests presence, not value: a filter that removed 0 rows is still reported.
            if (j.post_filter_removed)
              removed = fmt::format(", post-join filter removed {}", *j.post_filter_removed);
            return fmt::format("{}{} {} Join on {} ({}, left={}, right={}{}{}) (actual rows={})",
                               indent, strategy_text(j.strategy), sqlselect::join_kind_name(j.kind),
                               named(j.name, j.alias), key_text(j.hash_keys), j.left_rows,
                               j.right_rows, j.stopped_early ? ", stopped early" : "", removed,
                               j.rows);
          },
          [&](const Filter& f) {
            return fmt::format("{}Filter  (removed {}) (actual rows={})", indent,
                               minus(f.input, f.rows), f.rows);
          },
          [&](const Project& p) {
            return fmt::format("{}Project  ({} columns) (actual rows={})", indent, p.columns,
                               p.rows);
          },
          [&](const Unique& u) {
            return fmt::format("{}Unique  (removed {}) (actual rows={})", indent,
                               minus(u.input, u.rows), u.rows);
          },
          [&](const Sort& s) {
            return fmt::format("{}Sort  ({} key(s)) (actual rows={})", indent, s.keys, s.rows);
          },
          [&](const Prefilter& p) {
            return fmt::format("{}Prefilter on {}  ({} pushed, removed {}) (actual rows={})",
                               indent, p.binding, p.pushed, minus(p.read, p.rows), p.rows);
          },
          [&](const Limit& l) {
            // LIMIT 0 prints as 0; only an absent limit prints as ALL.
            std::string limit = l.limit ? std::to_string(*l.limit) : std::string("ALL");
            std::string offset;
            if (l.offset) offset = fmt::format(", offset {}", *l.offset);
            return fmt::format("{}Limit  ({}{}, from {}) (actual rows={})", indent, limit, offset,
                               l.input, l.rows);
          },
      },
      stage);
}

}  // namespace

PlanTree::~PlanTree() {
  // Unlink the children onto an explicit list so that a deep tree is freed
  // without deep recursion.
  std::vector<std::unique_ptr<PlanTree>> pending;
  if (left) pending.push_back(std::move(left));
  if (right) pending.push_back(std::move(right));
  while (!pending.empty()) {
    std::unique_ptr<PlanTree> node = std::move(pending.back());
    pending.pop_back();
    // Both children must leave the node before it goes out of scope here; its own destructor then
    // finds nothing to unlink, so calls nest only one level deep.
    if (node->left) pending.push_back(std::move(node->left));
    if (node->right) pending.push_back(std::move(node->right));
  }
}

std::string_view strategy_text(Strategy s) {
  return s == Strategy::HashJoin ? "Hash Join" : "Nested Loop";
}

std::string named(std::string_view name, std::string_view alias) {
  if (name == alias) return std::string(name);
  std::string out(name);
  out += ' ';
  out += alias;
  return out;
}

// The generic lambda requires a rows field in every Stage alternative.
uint64_t stage_rows(const Stage& s) {
  return std::visit([](const auto& x) { return x.rows; }, s);
}

// Before each step, tree covers all stages before index k. For Scan a, Scan b, JoinStep, Filter: a
// is the first leaf, the join forks over a and b (k becomes 3), and Filter chains on top as root.
std::unique_ptr<PlanTree> build_tree(const std::vector<Stage>& s) {
  if (s.empty()) return nullptr;
  auto tree = std::make_unique<PlanTree>(PlanTree::Kind::Leaf, s[0]);
  size_t n = s.size();
  size_t k = 1;
  // The bounds test lets the loop probe k + 1 and k + 2 past the end of the list.
  auto is_scan = [&](size_t i) { return i < n && std::holds_alternative<Scan>(s[i]); };
  auto is_join = [&](size_t i) { return i < n && std::holds_alternative<JoinStep>(s[i]); };
  auto is_prefilter = [&](size_t i) { return i < n && std::holds_alternative<Prefilter>(s[i]); };
  while (k < n) {
    if (is_scan(k) && is_join(k + 1)) {
      auto fork = std::make_unique<PlanTree>(PlanTree::Kind::Fork, s[k + 1]);
      fork->left = std::move(tree);
      fork->right = std::make_unique<PlanTree>(PlanTree::Kind::Leaf, s[k]);
      tree = std::move(fork);
      k += 2;
    } else if (is_scan(k) && is_prefilter(k + 1) && is_join(k + 2)) {
      // With Scan a, Scan b, Prefilter, JoinStep, the fork's right side is the prefilter chained
      // over b, and k goes from 1 to 4.
      auto fork = std::make_unique<PlanTree>(PlanTree::Kind::Fork, s[k + 2]);
      fork->left = std::move(tree);
      fork->right = std::make_unique<PlanTree>(PlanTree::Kind::Chain, s[k + 1]);
      fork->right->left = std::make_unique<PlanTree>(PlanTree::Kind::Leaf, s[k]);
      tree = std::move(fork);
      k += 3;
    } else {
      // Whatever matches neither pattern wraps the whole tree so far, including a JoinStep with no
      // scan of its own before it, which then has a single child.
      auto chain = std::make_unique<PlanTree>(PlanTree::Kind::Chain, s[k]);
      chain->left = std::move(tree);
      tree = std::move(chain);
      k += 1;
    }
  }
  return tree;
}

void render_node(const PlanTree& root, uint64_t depth, std::vector<std::string>& out) {
  // Depth-first, left before right, with an explicit stack.
  std::vector<std::pair<const PlanTree*, uint64_t>> stack{{&root, depth}};
  std::string indent;
  while (!stack.empty()) {
    // Copies the entry, since pop_back destroys the original.
    auto [node, d] = stack.back();
    stack.pop_back();
    indent.clear();
    if (d >= 1) {
      // Depth 0 has no arrow; depth 2 gives four spaces, then the arrow.
      indent.assign(2 * d, ' ');
      indent += "-> ";
    }
    out.push_back(stage_line(node->stage, indent));
    // Right goes on first so that left is popped, and printed with its whole subtree, before it.
    if (node->right) stack.emplace_back(node->right.get(), d + 1);
    if (node->left) stack.emplace_back(node->left.get(), d + 1);
  }
}

std::vector<std::string> explain_lines(const Plan& plan) {
  std::vector<std::string> out;
  // An empty stage list yields no tree, but notes and lines still follow.
  if (auto tree = build_tree(plan.stages)) render_node(*tree, 0, out);
  out.insert(out.end(), plan.notes.begin(), plan.notes.end());
  out.insert(out.end(), plan.lines.begin(), plan.lines.end());
  return out;
}

}  // namespace kelm::sqlplan
