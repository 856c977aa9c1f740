// The write path of Db: single writes, batches, deletes, collection records,
// and the head and tip bookkeeping that every write shares.
//
// Order of one write, all under the document's lock: take the sequence
// number, read the previous version from the id index, store the node, write
// its causal edges, and only then publish it (sequence map, id index, sorted
// indexes, head and tips). A failure before publishing leaves every index as
// it was; only the sequence number is spent.

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <unordered_map>

#include "common/crypto.h"
#include "common/hex.h"
#include "common/quote.h"
#include "engine/db.h"
#include "engine/history.h"
#include "engine/names.h"

namespace kelm::db {

namespace {

constexpr std::string_view kCausedBy = "caused_by";
constexpr std::string_view kCausedByRev = "caused_by_rev";

// Below this many items a batch stays on the caller's thread; the pool's
// hand-off costs more than it saves.
constexpr size_t kParallelMin = 32;

void check_causes(const std::vector<std::string>& causes) {
  for (const std::string& c : causes) {
    if (!hex::is_hash64(c))
      throw Error(fmt::format(
          "invalid cause {}: a cause must be an object hash of 64 lowercase hexadecimal digits",
          quote_debug(c)));
  }
}

// True when some sorted index may need the entries of a version of `coll`.
// Called after the id index moved: an index registered before that move is
// seen here, and an index fill that reads the id index after it sees the new
// version, so no replaced hash is left behind either way.
bool may_be_indexed(const sorted::SortedIndexes& sorted, std::string_view coll) {
  return sorted.count() != 0 && sorted.has_any(coll);
}

template <typename F>
void for_each_index(size_t n, F&& f) {
  if (n < kParallelMin) {
    for (size_t i = 0; i < n; ++i) f(i);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) f(i);
  });
}

}  // namespace

double Db::now_ts() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

std::string Db::fold_head(std::string_view head, uint64_t seq, std::string_view hash) {
  std::string out(head);
  fold_head_in_place(out, seq, hash);
  return out;
}

void Db::fold_head_in_place(std::string& head, uint64_t seq, std::string_view hash) {
  // A head and a hash are 64 digits each: the input fits on the stack.
  std::array<char, 256> stack;
  std::string heap;
  const size_t n = head.size() + 8 + hash.size();
  char* buf = stack.data();
  if (n > stack.size()) {
    heap.resize(n);
    buf = heap.data();
  }
  std::memcpy(buf, head.data(), head.size());
  for (size_t i = 0; i < 8; ++i) buf[head.size() + i] = static_cast<char>((seq >> (8 * i)) & 0xff);
  std::memcpy(buf + head.size() + 8, hash.data(), hash.size());
  std::array<char, 64> digits;
  head.assign(hex::encode_hash64(crypto::blake2b512_32(std::string_view(buf, n)), digits));
}

DocLocks::Guard Db::lock_document(std::string_view coll, std::string_view id) {
  return doc_locks_.lock(DocLocks::key(coll, id));
}

void Db::settle_leaf_backlog() noexcept {
  for (const index::IdIndex* idx : {&ids_, &graveyard_}) {
    if (!idx->over_backlog_limit()) continue;
    try {
      idx->flush_backlog();
    } catch (const std::exception&) {
      // The entries stay pending; the ticker's flush reports the failure.
    }
  }
}

void Db::check_ready() const {
  if (!ready_.load(std::memory_order_acquire)) throw NotReady();
}

std::shared_lock<std::shared_mutex> Db::begin_write() const {
  check_ready();
  auto files = hold_files();
  if (!files.owns_lock()) throw Error("database has been dropped; the write was not stored");
  return files;
}

void Db::show_head_locked() {
  ShownHead shown;
  shown.fits = head_.empty() || head_.size() == shown.digits.size();
  if (shown.fits) {
    shown.size = static_cast<uint8_t>(head_.size());
    std::memcpy(shown.digits.data(), head_.data(), head_.size());
  }
  head_shown_.store(shown);
}

void Db::set_head(std::string head) {
  std::lock_guard fold(fold_mu_);
  head_ = std::move(head);
  show_head_locked();
}

std::string Db::head() const {
  const ShownHead shown = head_shown_.load();
  if (shown.fits) return std::string(shown.digits.data(), shown.size);
  std::lock_guard fold(fold_mu_);
  return head_;
}

void Db::update_head(std::string_view coll, uint64_t seq, std::string_view hash) {
  std::lock_guard fold(fold_mu_);
  fold_head_in_place(head_, seq, hash);
  show_head_locked();
  tip_entry_.with_write([&](TipEntry& tip) {
    if (seq >= tip.seq) {
      tip.seq = seq;
      tip.hash.assign(hash);
    }
  });
  coll_tips_.update_as(coll, [&](TipEntry& tip, bool inserted) {
    if (inserted || seq >= tip.seq) {
      tip.seq = seq;
      tip.hash.assign(hash);
    }
  });
  dirty_.store(true, std::memory_order_release);
}

void Db::update_heads(const std::vector<store::Node>& nodes) {
  if (nodes.empty()) return;
  std::lock_guard fold(fold_mu_);
  for (const store::Node& n : nodes) fold_head_in_place(head_, n.seq, n.hash);
  show_head_locked();
  // The newest node of the batch, and of each collection it writes.
  std::vector<size_t> newest;  // one per collection, in order of first appearance
  auto by_seq = [&](size_t a, size_t b) { return nodes[a].seq < nodes[b].seq; };
  size_t top = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (by_seq(top, i)) top = i;
    auto at = std::find_if(newest.begin(), newest.end(),
                           [&](size_t j) { return nodes[j].coll == nodes[i].coll; });
    if (at == newest.end()) {
      newest.push_back(i);
    } else if (by_seq(*at, i)) {
      *at = i;
    }
  }
  tip_entry_.with_write([&](TipEntry& tip) {
    if (nodes[top].seq >= tip.seq) {
      tip.seq = nodes[top].seq;
      tip.hash.assign(nodes[top].hash);
    }
  });
  for (size_t i : newest) {
    coll_tips_.update(nodes[i].coll, [&](TipEntry& tip, bool inserted) {
      if (inserted || nodes[i].seq >= tip.seq) {
        tip.seq = nodes[i].seq;
        tip.hash.assign(nodes[i].hash);
      }
    });
  }
  dirty_.store(true, std::memory_order_release);
}

void Db::unindex_version(std::string_view coll, std::string_view prev_hash) {
  std::optional<store::Node> prev;
  try {
    prev.emplace(store_.read(prev_hash));
  } catch (const std::exception&) {
    // An unreadable previous version has nothing we could remove.
    return;
  }
  if (!prev->data.is_object()) return;
  for (const auto& kv : prev->data.get_object()) {
    if (sorted_.has(coll, kv.key())) sorted_.remove(coll, kv.key(), kv.value(), prev_hash);
  }
}

void Db::index_version(std::string_view coll, const json::value& data, std::string_view hash) {
  if (!data.is_object()) return;
  for (const auto& kv : data.get_object()) {
    if (sorted_.has(coll, kv.key())) sorted_.insert(coll, kv.key(), kv.value(), hash);
  }
}

store::Node Db::write_locked(std::string_view coll, std::string_view id, json::value data,
                             std::vector<std::string> caused_by,
                             std::optional<std::string> valid_from,
                             std::optional<std::string> valid_to) {
  store::Node node;
  node.seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
  node.prev = ids_.get(coll, id);
  node.id.assign(id);
  node.coll.assign(coll);
  node.data = std::move(data);
  node.caused_by = std::move(caused_by);
  node.ts = now_ts();
  node.valid_from = std::move(valid_from);
  node.valid_to = std::move(valid_to);

  // The edges go first: a write that fails at its edges or its object takes
  // the edges back, so an error answer never leaves a trace of the node.
  const std::string bytes = store_.encode(node);
  const std::string& hash = node.hash;
  size_t edges = 0;
  try {
    for (const std::string& t : node.caused_by) {
      graph_.add_edge(hash, kCausedBy, t);
      graph_.add_edge(t, kCausedByRev, hash);
      ++edges;
    }
    const std::pair<std::string_view, std::string_view> object(hash, bytes);
    store_.put_all({&object, 1});
  } catch (...) {
    for (size_t i = 0; i <= edges && i < node.caused_by.size(); ++i) {
      graph_.remove_edge(hash, kCausedBy, node.caused_by[i]);
      graph_.remove_edge(node.caused_by[i], kCausedByRev, hash);
    }
    throw;
  }

  by_seq_.set(node.seq, seqmap::entry(hash));
  ids_.set(coll, id, hash);
  if (may_be_indexed(sorted_, coll)) {
    if (node.prev) unindex_version(coll, *node.prev);
    index_version(coll, node.data, hash);
  }
  update_head(coll, node.seq, hash);
  return node;
}

store::Node Db::put(std::string_view coll, std::string_view id, json::value data,
                    std::vector<std::string> caused_by, std::optional<std::string> valid_from,
                    std::optional<std::string> valid_to) {
  check_ready();
  names::validate_name(coll);
  names::refuse_reserved(coll);
  check_causes(caused_by);
  index::check_id(id);
  ensure_collection(coll);
  return write_checked(coll, id, std::move(data), std::move(caused_by), std::move(valid_from),
                       std::move(valid_to));
}

store::Node Db::put_unchecked(std::string_view coll, std::string_view id, json::value data,
                              std::vector<std::string> caused_by,
                              std::optional<std::string> valid_from,
                              std::optional<std::string> valid_to) {
  check_causes(caused_by);
  index::check_id(id);
  return write_checked(coll, id, std::move(data), std::move(caused_by), std::move(valid_from),
                       std::move(valid_to));
}

store::Node Db::write_checked(std::string_view coll, std::string_view id, json::value data,
                              std::vector<std::string> caused_by,
                              std::optional<std::string> valid_from,
                              std::optional<std::string> valid_to) {
  auto files = begin_write();
  store::Node node;
  {
    auto lock = lock_document(coll, id);
    node = write_locked(coll, id, std::move(data), std::move(caused_by), std::move(valid_from),
                        std::move(valid_to));
  }
  settle_leaf_backlog();
  return node;
}

std::optional<store::Node> Db::update(std::string_view coll, std::string_view id,
                                      const std::function<json::value(store::Node&)>& change) {
  check_ready();
  names::validate_name(coll);
  names::refuse_reserved(coll);
  index::check_id(id);
  auto files = begin_write();
  std::optional<store::Node> node;
  {
    auto lock = lock_document(coll, id);
    const std::optional<std::string> hash = ids_.get(coll, id);
    if (!hash) return std::nullopt;
    store::Node current = store_.read(*hash);
    node = write_locked(coll, id, change(current), {}, std::nullopt, std::nullopt);
  }
  settle_leaf_backlog();
  return node;
}

bool Db::del(std::string_view coll, std::string_view id) {
  check_ready();
  names::validate_name(coll);
  names::refuse_reserved(coll);
  auto files = begin_write();
  auto lock = lock_document(coll, id);
  std::optional<std::string> prev = ids_.get(coll, id);
  if (!prev) return false;

  store::Node tomb;
  tomb.seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
  tomb.id = fmt::format("_del_{}", id);
  tomb.coll.assign(coll);
  json::object data;
  data.emplace("_deleted", id);
  data.emplace("_prev", std::string_view(*prev));
  tomb.data = std::move(data);
  tomb.prev = *prev;
  tomb.ts = now_ts();

  const std::string hash = store_.write(tomb);
  by_seq_.set(tomb.seq, seqmap::entry(hash));
  ids_.remove(coll, id);
  graveyard_.set(coll, id, add_tombstone(hash, graveyard_.get(coll, id)));
  if (may_be_indexed(sorted_, coll)) unindex_version(coll, *prev);
  update_head(coll, tomb.seq, hash);
  lock.release();
  settle_leaf_backlog();
  return true;
}

std::vector<store::Node> Db::put_batch(std::vector<PutItem> items) {
  const size_t n = items.size();
  if (n == 0) return {};
  check_ready();
  // Items of one collection usually come together: a name is checked once
  // per run of it.
  for (size_t i = 0; i < n; ++i) {
    if (i != 0 && items[i].coll == items[i - 1].coll) continue;
    names::validate_name(items[i].coll);
    names::refuse_reserved(items[i].coll);
  }
  for (const PutItem& it : items) check_causes(it.caused_by);
  for (const PutItem& it : items) index::check_id(it.id);

  {
    std::vector<std::string_view> colls;
    colls.reserve(n);
    for (const PutItem& it : items) colls.push_back(it.coll);
    std::sort(colls.begin(), colls.end());
    colls.erase(std::unique(colls.begin(), colls.end()), colls.end());
    for (std::string_view c : colls) ensure_collection(c);
  }

  auto files = begin_write();
  // Every document of the batch is held for the whole batch; lock_all takes
  // them in one global order, so two batches cannot deadlock.
  DocLocks::Guard locks;
  {
    std::vector<uint64_t> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = DocLocks::key(items[i].coll, items[i].id);
    locks = doc_locks_.lock_all(std::move(keys));
  }

  const uint64_t base = next_seq_.fetch_add(n, std::memory_order_relaxed);
  const double ts = now_ts();

  // An item naming a pair that an earlier item of the batch named chains onto
  // that item: generation g holds the g-th occurrence of each pair, and a
  // generation is written only once the one before it has its hashes.
  std::vector<size_t> earlier(n, SIZE_MAX);  // the previous item of the same pair
  std::vector<bool> last(n, true);
  std::vector<uint32_t> gen(n, 0);
  uint32_t generations = 1;
  {
    std::unordered_map<TextPairView, size_t, TextHash, TextEqual> seen;
    seen.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      auto [it, inserted] = seen.try_emplace(TextPairView(items[i].coll, items[i].id), i);
      if (!inserted) {
        earlier[i] = it->second;
        last[it->second] = false;
        gen[i] = gen[it->second] + 1;
        generations = std::max(generations, gen[i] + 1);
        it->second = i;
      }
    }
  }

  std::vector<store::Node> nodes(n);
  // Every pair is locked, so the versions current before the batch can be
  // looked up all at once, in any order.
  {
    std::vector<size_t> first;  // items naming their pair first in the batch
    std::vector<TextPairView> pairs;
    first.reserve(n);
    pairs.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (earlier[i] != SIZE_MAX) continue;
      first.push_back(i);
      pairs.emplace_back(items[i].coll, items[i].id);
    }
    std::vector<std::optional<std::string>> prev = ids_.get_all(pairs);
    for (size_t k = 0; k < first.size(); ++k) nodes[first[k]].prev = std::move(prev[k]);
  }
  for (size_t i = 0; i < n; ++i) {
    store::Node& node = nodes[i];
    PutItem& it = items[i];
    node.seq = base + i;
    node.id = std::move(it.id);
    node.coll = std::move(it.coll);
    node.data = std::move(it.data);
    node.caused_by = std::move(it.caused_by);
    node.ts = ts;
    node.valid_from = std::move(it.valid_from);
    node.valid_to = std::move(it.valid_to);
  }
  // The version current before the batch, per first occurrence of a pair.
  std::vector<std::optional<std::string>> replaced(n);
  for (size_t i = 0; i < n; ++i)
    if (earlier[i] == SIZE_MAX) replaced[i] = nodes[i].prev;

  // Every node is encoded first (a generation needs the hashes of the one
  // before it), then all are stored in one step: a batch answered with an
  // error leaves none of its nodes behind, for readers or for a later scan.
  std::vector<std::string> encoded(n);
  std::vector<std::exception_ptr> errors(n);
  std::vector<size_t> wave;
  for (uint32_t g = 0; g < generations; ++g) {
    wave.clear();
    for (size_t i = 0; i < n; ++i)
      if (gen[i] == g) wave.push_back(i);
    for (size_t i : wave)
      if (earlier[i] != SIZE_MAX) nodes[i].prev = nodes[earlier[i]].hash;
    for_each_index(wave.size(), [&](size_t w) {
      size_t i = wave[w];
      try {
        encoded[i] = store_.encode(nodes[i]);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    });
    for (size_t i = 0; i < n; ++i)
      if (errors[i]) std::rethrow_exception(errors[i]);
  }
  {
    std::vector<std::pair<std::string_view, std::string_view>> objects(n);
    for (size_t i = 0; i < n; ++i) objects[i] = {nodes[i].hash, encoded[i]};
    store_.put_all(objects);
  }
  encoded.clear();
  encoded.shrink_to_fit();

  // Edges before anything is published; a failed edge does not undo the
  // batch, but it is reported.
  for (const store::Node& node : nodes) {
    for (const std::string& t : node.caused_by) {
      try {
        graph_.add_edge(node.hash, kCausedBy, t);
        graph_.add_edge(t, kCausedByRev, node.hash);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kelm: batch edge %s caused_by %s failed: %s\n", node.hash.c_str(),
                     t.c_str(), e.what());
      }
    }
  }

  {
    auto seq_of = [&](size_t i) { return nodes[i].seq; };
    by_seq_.update_all(n, seq_of, seq_of,
                       [&](size_t i, hex::Hash32& v, bool) { v = seqmap::entry(nodes[i].hash); });
  }
  {
    std::vector<index::IdIndex::Set> sets;
    sets.reserve(n);
    for (size_t i = 0; i < n; ++i)
      if (last[i]) sets.push_back({nodes[i].coll, nodes[i].id, nodes[i].hash});
    ids_.set_all(sets);
  }
  if (sorted_.count() != 0) {
    for (size_t i = 0; i < n; ++i) {
      if (!may_be_indexed(sorted_, nodes[i].coll)) continue;
      if (replaced[i]) unindex_version(nodes[i].coll, *replaced[i]);
    }
    for (size_t i = 0; i < n; ++i) {
      if (last[i] && may_be_indexed(sorted_, nodes[i].coll))
        index_version(nodes[i].coll, nodes[i].data, nodes[i].hash);
    }
  }
  update_heads(nodes);
  locks.release();
  settle_leaf_backlog();
  return nodes;
}

void Db::ensure_collection(std::string_view coll) {
  if (collection_set_.contains(coll)) return;
  std::lock_guard guard(coll_locks_[TextHash{}(coll) % kCollStripes]);
  if (collection_set_.contains(coll)) return;

  bool write = true;
  if (auto h = ids_.get(kCollections, coll)) {
    try {
      store::Node rec = store_.read(*h);
      const json::value* dropped =
          rec.data.is_object() ? rec.data.get_object().if_contains("dropped") : nullptr;
      write = dropped != nullptr && dropped->is_bool() && dropped->get_bool();
    } catch (const std::exception&) {
      write = true;
    }
  }
  if (write) write_collection_record(coll);
  collection_set_.insert(std::string(coll));
}

void Db::write_collection_record(std::string_view coll) {
  json::object rec;
  rec.emplace("name", coll);
  rec.emplace("dropped", false);
  rec.emplace("at_seq", next_seq_.load(std::memory_order_relaxed));
  put_unchecked(kCollections, coll, std::move(rec));
}

std::vector<std::string> Db::collections() const {
  std::vector<std::string> out;
  for (std::string& name : ids_.list_ids(kCollections)) {
    auto h = ids_.get(kCollections, name);
    if (!h) continue;
    try {
      store::Node rec = store_.read(*h);
      if (rec.data.is_object()) {
        const json::value* dropped = rec.data.get_object().if_contains("dropped");
        if (dropped && dropped->is_bool() && dropped->get_bool()) continue;
      }
    } catch (const std::exception&) {
      continue;
    }
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> Db::get_hash_by_seq(uint64_t seq) const {
  if (std::optional<hex::Hash32> h = by_seq_.get(seq)) return hex::encode_hash64(*h);
  return std::nullopt;
}

namespace {
std::optional<store::Node> read_or_none(const store::ObjectStore& store, std::string_view hash) {
  try {
    return store.read(hash);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

std::optional<store::Node> Db::tip() const {
  uint64_t n = next_seq_.load(std::memory_order_acquire);
  if (n == 0) return std::nullopt;
  if (std::optional<hex::Hash32> h = by_seq_.get(n - 1)) {
    std::array<char, 64> digits;
    return read_or_none(store_, hex::encode_hash64(*h, digits));
  }
  std::string hash = tip_entry_.with_read([](const TipEntry& t) { return t.hash; });
  if (hash.empty()) return std::nullopt;
  return read_or_none(store_, hash);
}

std::optional<store::Node> Db::tip_collection(std::string_view coll) const {
  auto tip = coll_tips_.get(coll);
  if (!tip) return std::nullopt;
  return read_or_none(store_, tip->hash);
}

}  // namespace kelm::db
