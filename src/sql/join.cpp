#include "sql/join.h"

#include <algorithm>
#include <exception>

#include "common/error.h"
#include "common/json.h"
#include "sql/finish.h"
#include "sql/functions.h"

namespace kelm::sqljoin {

namespace {

thread_local std::optional<sqlplan::Strategy> forced_strategy;

enum class Side { Left, Right, Neither };

Side side_of(const Expr& e, const std::vector<std::string>& bindings) {
  Reads r = reads(e, bindings);
  if (r.reason) return Side::Neither;
  // The joined item is the first binding.
  bool left = false, right_read = false;
  for (size_t i : r.bindings) (i == 0 ? right_read : left) = true;
  if (left == right_read) return Side::Neither;
  return left ? Side::Left : Side::Right;
}

}  // namespace

void conjuncts(const Expr& e, std::vector<const Expr*>& out) {
  // Left to right with an explicit stack: long AND chains are deep on one side.
  std::vector<const Expr*> stack{&e};
  while (!stack.empty()) {
    const Expr* x = stack.back();
    stack.pop_back();
    const auto* b = x->as<Expr::Binary>();
    if (b && b->op == "AND") {
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
    } else {
      out.push_back(x);
    }
  }
}

Reads reads(const Expr& e, const std::vector<std::string>& bindings) {
  Reads r;
  sqlselect::visit_operands(e, [&](const Expr& x) {
    if (const auto* c = x.as<Expr::Column>()) {
      if (!c->qualifier) {
        r.reason = "unqualified column cannot be attributed to a relation";
        return false;
      }
      for (size_t i = 0; i < bindings.size(); ++i) {
        if (!sqlselect::same_binding(*c->qualifier, bindings[i])) continue;
        if (std::find(r.bindings.begin(), r.bindings.end(), i) == r.bindings.end())
          r.bindings.push_back(i);
        return false;
      }
      r.reason = "references an unknown relation";
      return false;
    }
    if (x.is<Expr::Star>() || x.is<Expr::QualifiedStar>()) {
      r.reason = "contains `*`";
      return false;
    }
    if (x.is<Expr::Subquery>() || x.is<Expr::Exists>() || x.is<Expr::ArraySubquery>() ||
        x.is<Expr::InSubquery>()) {
      r.reason = "contains a subquery";
      return false;
    }
    if (x.is<Expr::AggregateCall>()) {
      r.reason = "contains an aggregate";
      return false;
    }
    if (const auto* f = x.as<Expr::Func>()) {
      if (!sqlselect::is_pure_function(f->name)) r.reason = "calls a function not known to be pure";
    }
    return true;
  });
  return r;
}

std::vector<KeyPair> hash_keys(const Expr* on, const std::vector<std::string>& lb,
                               std::string_view rb) {
  std::vector<KeyPair> keys;
  if (!on) return keys;
  // The joined item first: a qualifier naming it reads the right side.
  std::vector<std::string> bindings{std::string(rb)};
  bindings.insert(bindings.end(), lb.begin(), lb.end());
  std::vector<const Expr*> parts;
  conjuncts(*on, parts);
  for (const Expr* p : parts) {
    const auto* b = p->as<Expr::Binary>();
    if (!b || b->op != "=") continue;
    Side l = side_of(*b->left, bindings);
    Side r = side_of(*b->right, bindings);
    if (l == Side::Left && r == Side::Right) {
      keys.push_back(KeyPair{*b->left, *b->right});
    } else if (l == Side::Right && r == Side::Left) {
      keys.push_back(KeyPair{*b->right, *b->left});
    }
  }
  return keys;
}

sqlplan::Strategy choose_strategy(size_t n_keys, std::optional<uint64_t> left_hint,
                                  uint64_t right_count) {
  if (n_keys == 0) return sqlplan::Strategy::NestedLoop;
  if (forced_strategy) return *forced_strategy;
  uint64_t h = left_hint.value_or(UINT64_MAX);
  uint64_t pairs;
  if (!__builtin_mul_overflow(h, right_count, &pairs) && pairs < 65)
    return sqlplan::Strategy::NestedLoop;
  return sqlplan::Strategy::HashJoin;
}

ForceStrategy::ForceStrategy(sqlplan::Strategy s) : saved_(forced_strategy) {
  forced_strategy = s;
}
ForceStrategy::~ForceStrategy() {
  forced_strategy = saved_;
}

}  // namespace kelm::sqljoin

namespace kelm::sqlselect {

namespace {

// The lookup context of every row a join tries: a left row's entries plus
// one slot for the joined item, whose document changes per candidate. One
// probe serves all the left rows of a join, so trying a row allocates
// nothing; ON, the join keys and the post-join filter all read through it.
class Probe {
 public:
  Probe(const std::string& binding, const EvalContext& ctx) : binding_(binding) {
    b_.runner = ctx.runner;
    b_.outer = ctx.outer;
  }
  // Points the probe at a left row, which must outlive its use.
  void set_left(const Row& left) {
    b_.row.resize(left.size() + 1);
    for (size_t i = 0; i < left.size(); ++i)
      b_.row[i] = BoundPair{left[i].binding, left[i].doc.get()};
    b_.row.back() = BoundPair{binding_, nullptr};
  }
  const Bound& with(const Value* doc) {
    b_.row.back().doc = doc;
    return b_;
  }

 private:
  const std::string& binding_;
  Bound b_;
};

Row combined(const Row& left, const std::string& binding, Doc doc) {
  Row r;
  r.reserve(left.size() + 1);
  r.insert(r.end(), left.begin(), left.end());
  r.push_back(RowEntry{binding, std::move(doc)});
  return r;
}

bool budget_reached(const JoinArgs& a, const JoinOutput& out) {
  return a.budget && out.rows.size() >= *a.budget;
}

bool extends_left(JoinKind k) {
  return k == JoinKind::Left || k == JoinKind::Full;
}

// Which right documents matched, kept only where the unmatched ones are
// NULL-extended.
std::vector<bool> match_marks(const JoinArgs& a, size_t right_docs) {
  const bool extends_right = a.join.kind == JoinKind::Right || a.join.kind == JoinKind::Full;
  return std::vector<bool>(extends_right ? right_docs : 0, false);
}

// A match of the probe's left row with one right document: the filter,
// read through the same probe, decides whether the combined row is kept.
void emit_match(JoinOutput& out, const JoinArgs& a, const Row& left, Probe& probe, const Doc& doc) {
  a.ctx.check();
  const Bound& joined = probe.with(doc.get());
  if (a.filter && !is_true(eval(*a.filter, joined))) {
    ++out.post_filter_removed;
    return;
  }
  if (a.sink) {
    // Charged as the row it stands for, so that a statement passes or
    // fails its budget the same either way.
    if (a.ctx.guard) a.ctx.charge(joined_row_bytes(left, a.binding));
    a.sink->add(joined);
    ++out.passed_on;
    return;
  }
  Row r = combined(left, a.binding, doc);
  a.ctx.charge(row_bytes(r));
  out.rows.push_back(std::move(r));
}

void emit_unmatched_right(JoinOutput& out, const JoinArgs& a, const std::vector<Doc>& right,
                          const std::vector<bool>& matched) {
  if (matched.empty()) return;
  if (a.budget && out.rows.size() >= *a.budget) return;
  Row nulls;
  for (const std::string& b : a.left_bindings) nulls.push_back(RowEntry{b, nullptr});
  Probe probe(a.binding, a.ctx);
  probe.set_left(nulls);
  for (size_t i = 0; i < right.size(); ++i) {
    if (!matched[i]) emit_match(out, a, nulls, probe, right[i]);
  }
}

const Expr* on_of(const JoinArgs& a) {
  return a.join.on ? &*a.join.on : nullptr;
}

// The loop every algorithm shares: check the budget before each left row,
// pull it, point the probe at it, let `match` emit its matches, NULL-extend
// it when it had none.
JoinOutput start_output(LeftSource& left, const JoinArgs& a) {
  JoinOutput out;
  // About one row per left row, as most joins on keys give.
  if (auto h = left.hint(); h && !a.sink) {
    uint64_t n = std::min<uint64_t>(*h, 1u << 20);
    if (a.budget) n = std::min(n, *a.budget);
    out.rows.reserve(static_cast<size_t>(n));
  }
  return out;
}

template <typename Match>
JoinOutput drive(LeftSource& left, const JoinArgs& a, Match match) {
  JoinOutput out = start_output(left, a);
  Probe probe(a.binding, a.ctx);
  while (!budget_reached(a, out)) {
    std::optional<Row> l = left.next_left();
    if (!l) break;
    ++out.left_rows;
    probe.set_left(*l);
    if (!match(*l, probe, out) && extends_left(a.join.kind)) emit_match(out, a, *l, probe, nullptr);
  }
  return out;
}

// Every index of the right side, for the nested loop (clang 14 cannot use
// libstdc++'s ranges, so no std::views::iota).
struct IndexRange {
  size_t n;
  struct It {
    size_t i;
    size_t operator*() const { return i; }
    It& operator++() {
      ++i;
      return *this;
    }
    bool operator!=(const It& o) const { return i != o.i; }
  };
  It begin() const { return It{0}; }
  It end() const { return It{n}; }
};

// Tries the right documents at `candidates` against the probe's left row:
// the whole ON decides, unless `holds` already knows it is TRUE for one.
// Returns whether any matched; marks them in `matched` unless it is empty.
template <typename Candidates, typename Holds>
bool match_candidates(JoinOutput& out, const JoinArgs& a, const Row& l, Probe& probe,
                      const std::vector<Doc>& right, std::vector<bool>& matched,
                      const Candidates& candidates, Holds holds) {
  const Expr* on = on_of(a);
  bool any = false;
  for (size_t i : candidates) {
    a.ctx.check();
    if (on && !holds(i) && !is_true(eval(*on, probe.with(right[i].get())))) continue;
    if (!matched.empty()) matched[i] = true;
    any = true;
    emit_match(out, a, l, probe, right[i]);
  }
  return any;
}

// The right documents by key tuple: one open-addressing table of chain
// heads, and per document the position of the next one with the same tuple,
// so each chain lists its positions in ascending order. Only the first
// document of each tuple keeps its keys; nothing is allocated per document.
class KeyTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit KeyTable(size_t n_docs) : next_(n_docs, kNone) {
    size_t cap = 16;
    while (cap < 2 * n_docs) cap <<= 1;
    slots_.assign(cap, Slot{});
  }

  void add(uint32_t pos, std::vector<sqljoin::HKey>& tuple, size_t h) {
    Slot& s = slot_for(tuple, h);
    if (s.head == kNone) {
      s.head = s.tail = pos;
      s.check = check_of(h);
      s.keys = static_cast<uint32_t>(keys_.size());
      for (sqljoin::HKey& k : tuple) keys_.push_back(std::move(k));
      return;
    }
    next_[s.tail] = pos;
    s.tail = pos;
  }

  static size_t hash(const std::vector<sqljoin::HKey>& tuple) {
    size_t h = 0x9e3779b97f4a7c15ull;
    for (const auto& k : tuple) h = (h ^ sqljoin::hash_hkey(k)) * 0x100000001b3ull;
    return h ^ (h >> 29);
  }

  // The first position whose tuple (of hash h) equals `tuple`, or kNone.
  uint32_t find(const std::vector<sqljoin::HKey>& tuple, size_t h) const {
    return const_cast<KeyTable*>(this)->slot_for(tuple, h).head;
  }

  // Asks for the memory that looking up a tuple of hash h starts with. The
  // table outgrows the cache when the right side is large, and then every
  // look-up would wait for it.
  void prefetch_slot(size_t h) const { __builtin_prefetch(&slots_[h & (slots_.size() - 1)]); }
  // Once that slot is in the cache: asks for the keys it holds and gives its
  // first position (a guess: the tuple may lie in a later slot).
  uint32_t prefetch_keys(size_t h) const {
    const Slot& s = slots_[h & (slots_.size() - 1)];
    if (s.head != kNone) __builtin_prefetch(&keys_[s.keys]);
    return s.head;
  }

  // The positions of one chain, ascending.
  struct Chain {
    const KeyTable* t;
    uint32_t head;
    struct It {
      const KeyTable* t;
      uint32_t i;
      size_t operator*() const { return i; }
      It& operator++() {
        i = t->next_[i];
        return *this;
      }
      bool operator!=(const It& o) const { return i != o.i; }
    };
    It begin() const { return It{t, head}; }
    It end() const { return It{t, kNone}; }
  };
  Chain chain(uint32_t head) const { return Chain{this, head}; }

 private:
  // Sixteen bytes, so that the table stays small enough to be read from the
  // cache: the high half of the hash tells most tuples apart without
  // reading their keys.
  struct Slot {
    uint32_t head = kNone;
    uint32_t tail = kNone;
    uint32_t keys = 0;  // where the tuple starts in keys_
    uint32_t check = 0;
  };

  static uint32_t check_of(size_t h) { return static_cast<uint32_t>(h >> 32); }

  // The slot holding the tuple, or the empty slot where it would go.
  Slot& slot_for(const std::vector<sqljoin::HKey>& tuple, size_t h) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.head == kNone) return s;
      if (s.check == check_of(h) && std::equal(tuple.begin(), tuple.end(), keys_.begin() + s.keys))
        return s;
    }
  }

  std::vector<Slot> slots_;
  std::vector<sqljoin::HKey> keys_;
  std::vector<uint32_t> next_;
};

bool no_shortcut(size_t) {
  return false;
}

// What a key tuple's values are, for knowing ON without evaluating it: when
// ON is nothing but the key equalities, two tuples with equal keys and the
// same kind make every equality TRUE (numbers compare as the doubles their
// keys hold, texts that do not read as numbers byte for byte, as their keys
// do). Other tuples have ON evaluated.
constexpr uint8_t kMixed = 0, kAllNumbers = 1, kAllTexts = 2;

// A row's key tuple, evaluated ahead of its look-up.
struct Pending {
  std::vector<sqljoin::HKey> tuple;
  size_t hash = 0;
  uint8_t kind = kMixed;
  bool keyed = false;  // false: a key is NULL, the row meets nothing
};

// Rows read and keyed ahead at a time: enough look-ups under way at once to
// hide the wait for memory, few enough that their rows stay in the cache.
constexpr size_t kBatch = 16;

}  // namespace

JoinOutput join_nested_loop(LeftSource& left, const JoinArgs& a, const std::vector<Doc>& right) {
  std::vector<bool> matched = match_marks(a, right.size());
  JoinOutput out = drive(left, a, [&](const Row& l, Probe& probe, JoinOutput& o) {
    return match_candidates(o, a, l, probe, right, matched, IndexRange{right.size()}, no_shortcut);
  });
  emit_unmatched_right(out, a, right, matched);
  return out;
}

JoinOutput join_hash(LeftSource& left, const JoinArgs& a, const std::vector<Doc>& right,
                     const std::vector<sqljoin::KeyPair>& keys) {
  // Fills `tuple` with the keys' normalised values and `kind` with what
  // they are (kAllNumbers, kAllTexts or kMixed); false at the first NULL.
  auto key_tuple = [&](bool left_side, const Bound& b, std::vector<sqljoin::HKey>& tuple,
                       uint8_t& kind) {
    tuple.clear();
    kind = kAllNumbers | kAllTexts;
    for (const auto& k : keys) {
      Slot slot;
      const Value& v = eval_view(left_side ? k.left : k.right, b, slot);
      sqljoin::HKey h = sqljoin::hkey(v);
      if (h.is_null()) return false;
      if (!v.is_number()) kind &= kAllTexts;
      if (!v.is_string() || !std::holds_alternative<std::string>(h.v)) kind &= kAllNumbers;
      tuple.push_back(std::move(h));
    }
    return true;
  };
  std::vector<const Expr*> on_parts;
  if (const Expr* on = on_of(a)) sqljoin::conjuncts(*on, on_parts);
  const bool on_is_keys = on_parts.size() == keys.size();
  KeyTable table(right.size());
  std::vector<uint8_t> right_kind(on_is_keys ? right.size() : 0, kMixed);
  {
    // In batches: every key of a batch is evaluated (in document order, so
    // the first failure is the one met without batches) before any is
    // added, and its slot is asked for in the meantime.
    Row none;
    Probe probe(a.binding, a.ctx);
    probe.set_left(none);
    std::vector<Pending> batch(kBatch);
    for (size_t first = 0; first < right.size(); first += kBatch) {
      const size_t n = std::min(kBatch, right.size() - first);
      for (size_t j = 0; j < n; ++j) {
        Pending& p = batch[j];
        p.keyed = key_tuple(false, probe.with(right[first + j].get()), p.tuple, p.kind);
        if (!p.keyed) continue;
        p.hash = KeyTable::hash(p.tuple);
        table.prefetch_slot(p.hash);
      }
      for (size_t j = 0; j < n; ++j) {
        Pending& p = batch[j];
        if (!p.keyed) continue;
        const size_t i = first + j;
        table.add(static_cast<uint32_t>(i), p.tuple, p.hash);
        if (on_is_keys) right_kind[i] = p.kind;
      }
    }
  }

  std::vector<bool> matched = match_marks(a, right.size());
  // One left row whose keys are known: its matches, NULL extension.
  auto probe_row = [&](const Row& l, Probe& probe, JoinOutput& o, const Pending& p) {
    o.left_rows++;
    probe.set_left(l);
    bool any = false;
    if (p.keyed) {
      const uint32_t head = table.find(p.tuple, p.hash);
      if (head != KeyTable::kNone) {
        const uint8_t left_kind = on_is_keys ? p.kind : kMixed;
        any = match_candidates(o, a, l, probe, right, matched, table.chain(head), [&](size_t i) {
          return left_kind != kMixed && right_kind[i] == left_kind;
        });
      }
    }
    if (!any && extends_left(a.join.kind)) emit_match(o, a, l, probe, nullptr);
  };

  JoinOutput out = start_output(left, a);
  Probe probe(a.binding, a.ctx);
  // Whether a match's document is read as soon as it matches: by the rows'
  // sink (the select list), the post-join filter or the rest of ON.
  const bool reads_right = a.sink || a.filter || !on_is_keys;
  if (a.budget || !reads_right) {
    // The budget counts rows as they come: no left row is read before the
    // rows of the one before it are made. A join that only hands on the
    // documents it matches gains too little from reading ahead to pay for
    // holding its rows.
    Pending p;
    while (!budget_reached(a, out)) {
      std::optional<Row> l = left.next_left();
      if (!l) break;
      probe.set_left(*l);
      p.keyed = key_tuple(true, probe.with(nullptr), p.tuple, p.kind);
      if (p.keyed) p.hash = KeyTable::hash(p.tuple);
      probe_row(*l, probe, out, p);
    }
  } else {
    // Left rows are read and keyed a batch ahead of their matching, so that
    // the memory of the key table and of the right documents they meet is
    // asked for before it is needed. A failure while reading ahead is held
    // until the rows before it are done, and so comes when it would have.
    std::vector<Row> rows;
    rows.reserve(kBatch);
    std::vector<Pending> batch(kBatch);
    std::vector<uint32_t> guess(kBatch);
    std::exception_ptr failure;
    while (!failure) {
      rows.clear();
      try {
        while (rows.size() < kBatch) {
          std::optional<Row> l = left.next_left();
          if (!l) break;
          Pending& p = batch[rows.size()];
          probe.set_left(*l);
          // The left keys read only left bindings, so the empty slot of
          // the joined item does not change them.
          p.keyed = key_tuple(true, probe.with(nullptr), p.tuple, p.kind);
          if (p.keyed) {
            p.hash = KeyTable::hash(p.tuple);
            table.prefetch_slot(p.hash);
          }
          rows.push_back(std::move(*l));
        }
      } catch (...) {
        failure = std::current_exception();
      }
      if (rows.empty()) break;
      const size_t n = rows.size();
      for (size_t j = 0; j < n; ++j) {
        guess[j] = batch[j].keyed ? table.prefetch_keys(batch[j].hash) : KeyTable::kNone;
        if (guess[j] != KeyTable::kNone) __builtin_prefetch(&right[guess[j]]);
      }
      for (size_t j = 0; j < n; ++j) {
        if (guess[j] != KeyTable::kNone) __builtin_prefetch(right[guess[j]].get());
      }
      // What is read of a matched document: its members.
      for (size_t j = 0; j < n; ++j) {
        if (guess[j] == KeyTable::kNone) continue;
        if (const auto* o = right[guess[j]]->if_object()) __builtin_prefetch(o->begin());
      }
      for (size_t j = 0; j < n; ++j) probe_row(rows[j], probe, out, batch[j]);
    }
    if (failure) std::rethrow_exception(failure);
  }
  emit_unmatched_right(out, a, right, matched);
  return out;
}

JoinOutput join_lateral(LeftSource& left, const JoinArgs& a) {
  const TableRef& item = a.join.table;
  if (!item.subquery) throw Error("LATERAL requires a subquery");
  uint64_t right_rows = 0;
  JoinOutput out = drive(left, a, [&](const Row& l, Probe& probe, JoinOutput& o) {
    Bound enclosing = bound_of(l, a.ctx);
    SubqueryResult sub = run_subquery(a.ctx.runner, *item.subquery, &enclosing);
    right_rows += sub.rows.size();
    std::vector<Value> docs = output_documents(std::move(sub), item.column_aliases);
    std::vector<Doc> right;
    right.reserve(docs.size());
    for (Value& d : docs) {
      // Kept for as long as a row made from it.
      if (a.ctx.guard) a.ctx.charge(json::approx_bytes(d) + sizeof(Doc) + 32);
      right.push_back(std::make_shared<const Value>(std::move(d)));
    }
    std::vector<bool> none;
    return match_candidates(o, a, l, probe, right, none, IndexRange{right.size()}, no_shortcut);
  });
  out.right_rows = right_rows;
  return out;
}

}  // namespace kelm::sqlselect
