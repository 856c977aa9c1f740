/*
 * Reads a line-based log into put operations and replays them into the store as linked nodes.
 * read_log cuts the text into lines, opens sealed ones and hands the JSON to op_of; an exception
 * from a helper becomes the corrupt line that ends the reading. Db::migrate_v1 then writes the
 * operations in log order, which matters because a node's links are looked up among what was
 * written before it. The log is renamed last, so an exception on the way leaves it under its old
 * name.
 */
#include "engine/migrate.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <unordered_map>

#include "common/crypto.h"
#include "common/error.h"
#include "common/quote.h"
#include "common/unicode.h"
#include "engine/db.h"
#include "engine/fsutil.h"
#include "engine/index.h"
#include "engine/names.h"
#include "engine/node.h"

namespace kelm::migrate {

namespace {

// Gives 0 to 63, or -1 for a byte outside the alphabet; 'b' gives 27. "=" also gives -1, so
// decode_base64 skips it before asking.
int base64_symbol(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The value must be known to be a string; the callers test is_string first.
std::string text_of(const json::value& v) {
  const auto& s = v.get_string();
  return std::string(s.data(), s.size());
}

// The text of a string field, or empty when missing or of another type.
std::string string_or_empty(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? text_of(*v) : std::string();
}

// Unlike string_or_empty, this keeps an empty text apart from a missing field.
std::optional<std::string> optional_string(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return text_of(*v);
}

std::optional<uint64_t> non_negative(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
  return std::nullopt;
}

// The put a line's value describes, or nothing when it is no put of a
// non-empty collection and id.
std::optional<V1Op> op_of(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  const json::value* op = o.if_contains("op");
  if (op == nullptr || !op->is_string() || op->get_string() != "put") return std::nullopt;
  const json::value* payload = o.if_contains("payload");
  if (payload == nullptr || !payload->is_object()) return std::nullopt;
  const json::object& p = payload->get_object();
  V1Op out;
  out.coll = string_or_empty(p, "coll");
  out.id = string_or_empty(p, "id");
  if (out.coll.empty() || out.id.empty()) return std::nullopt;
  if (const json::value* doc = p.if_contains("doc")) out.doc = *doc;
  // A missing, negative or non-integer `seq` becomes 0 and the put is kept.
  if (const json::value* seq = o.if_contains("seq")) out.seq = non_negative(*seq).value_or(0);
  // The time may be written as a whole number or a fraction; a value of another type leaves 0.0.
  if (const json::value* ts = o.if_contains("ts")) {
    if (ts->is_double())
      out.ts = ts->get_double();
    else if (ts->is_uint64())
      out.ts = static_cast<double>(ts->get_uint64());
    else if (ts->is_int64())
      out.ts = static_cast<double>(ts->get_int64());
  }
  // An unusable cause is dropped without dropping the put: [3, -1, "x"] leaves just "3".
  if (const json::value* causes = o.if_contains("caused_by"); causes && causes->is_array()) {
    for (const json::value& c : causes->get_array()) {
      if (auto n = non_negative(c)) out.causes.push_back(std::to_string(*n));
    }
  }
  out.valid_from = optional_string(o, "valid_from");
  out.valid_to = optional_string(o, "valid_to");
  return out;
}

// Opens an encrypted envelope; throws the line's corruption message.
json::value open_envelope(const json::object& o, const std::optional<store::Dek>& dek) {
  if (!dek) throw Error("cannot decode AOF line");
  const json::value* data = o.if_contains("data");
  if (data == nullptr || !data->is_string()) {
    throw Error("missing data field in encrypted envelope");
  }
  // Trimmed first because decode_base64 throws on white space.
  std::string sealed = decode_base64(unicode::trim(data->get_string()));
  if (sealed.size() < 12) throw Error("ciphertext too short");
  std::string plain;
  try {
    plain = crypto::aes256gcm_open(dek->key, sealed);
  } catch (const std::exception&) {
    // The cipher says nothing more than that it failed.
    throw Error("decrypt: Error");
  }
  // Parsed outside the try, so bad JSON inside a line that did decrypt keeps the parser's message
  // and is not reported as a decryption failure.
  return json::parse(plain);
}

// `enc` must be the integer 1. With 2 or "1" the line is treated as a plain operation, since an
// empty optional never equals 1.
bool is_envelope(const json::value& v) {
  if (!v.is_object()) return false;
  const json::value* enc = v.get_object().if_contains("enc");
  return enc != nullptr && non_negative(*enc) == 1u;
}

}  // namespace

std::string decode_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int pending = 0;
  for (unsigned char c : text) {
    if (c == '=') continue;
    int sym = base64_symbol(c);
    if (sym < 0) {
      std::string shown;
      // The byte is shown as the code point of the same value, so a byte such as 0xE9 still gives
      // a message in valid UTF-8.
      unicode::append_utf8(shown, static_cast<char32_t>(c));
      throw Error(fmt::format("invalid base64 char: {}", shown));
    }
    // The low `pending` bits of `bits` are those not yet written; older ones may shift out at the
    // top. "TWE=" traced: 19 and 22 make 1238 with 12 bits pending, and 1238 >> 4 is 77, "M";
    // adding 4 leaves 10 pending and yields 97, "a"; the last 2 bits are dropped.
    bits = (bits << 6) | static_cast<uint32_t>(sym);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>((bits >> pending) & 0xff));
    }
  }
  return out;
}

LogContents read_log(std::string_view text, const std::optional<store::Dek>& dek) {
  LogContents out;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    // A last line without a line feed moves `pos` to the end of the text, which stops the loop.
    pos = end == std::string_view::npos ? text.size() : end + 1;
    ++line_no;
    std::string_view trimmed = unicode::trim(line);
    if (trimmed.empty()) continue;
    try {
      json::value v;
      try {
        v = json::parse(trimmed);
      } catch (const std::exception&) {
        throw Error("parse AOF line as JSON");
      }
      if (is_envelope(v)) v = open_envelope(v.get_object(), dek);
      if (auto op = op_of(v)) out.ops.push_back(std::move(*op));
    } catch (const std::exception& e) {
      // A damaged line ends the log: what follows it may be the tail of a
      // write that never finished.
      out.corrupt = CorruptLine{line_no, e.what()};
      break;
    }
  }
  return out;
}

}  // namespace kelm::migrate

namespace kelm::db {

namespace fs = std::filesystem;

void Db::migrate_v1() {
  if (is_memory()) return;
  fs::path log = dir_ / migrate::kLogFile;
  std::error_code ec;
  // symlink_status does not follow links, so a link named log.aof counts even when its target is
  // gone. After a finished migration the name is free and later calls return here.
  if (!fs::exists(fs::symlink_status(log, ec))) return;

  fmt::print(stderr, "  [kelm] Detected v1 log.aof — running automatic migration to v2 DAG...\n");
  std::string text = with_context("read log.aof", [&] {
    std::string bytes = fsutil::read_file(log);
    // The whole text is checked before the first node is written, so one bad byte stops the
    // migration with nothing stored.
    if (!unicode::is_valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
    return bytes;
  });

  migrate::LogContents contents = migrate::read_log(text, store_.dek());
  // The operations own their strings, so the text can go before the replay; clear alone would keep
  // its memory.
  text.clear();
  text.shrink_to_fit();
  if (contents.corrupt) {
    fmt::print(stderr, "  [kelm-migrate] skip corrupt line {}: {}\n", contents.corrupt->line,
               contents.corrupt->message);
    fmt::print(stderr, "  [kelm-migrate] {} op(s) recovered, {} corrupt line(s) truncated\n",
               contents.ops.size(), 1);
  }
  fmt::print(stderr, "  [kelm] {} op(s) to migrate\n", contents.ops.size());

  // Maps a log sequence number to the hash of the node written for it. A cause therefore resolves
  // only to an operation replayed earlier, not to a skipped or later one.
  std::unordered_map<uint64_t, std::string> by_v1_seq;
  size_t migrated = 0;
  for (migrate::V1Op& op : contents.ops) {
    // Collection names and ids become index paths; a log line may carry
    // anything, so the same rules as for a client's write apply.
    try {
      names::validate_name(op.coll);
      index::check_id(op.id);
    } catch (const Error& e) {
      fmt::print(stderr, "  [kelm-migrate] skip op seq={}: {}\n", op.seq, e.what());
      continue;
    }
    store::Node node;
    node.id = op.id;
    node.coll = op.coll;
    node.seq = op.seq;
    node.data = std::move(op.doc);
    // Must be read before ids_.set below: it is the entry this node replaces, so the second put of
    // an id links back to the first.
    node.prev = ids_.get(op.coll, op.id);
    for (const std::string& cause : op.causes) {
      uint64_t n = 0;
      auto [p, err] = std::from_chars(cause.data(), cause.data() + cause.size(), n);
      if (err != std::errc() || p != cause.data() + cause.size()) continue;
      auto it = by_v1_seq.find(n);
      if (it != by_v1_seq.end()) node.caused_by.push_back(it->second);
    }
    node.ts = op.ts;
    node.valid_from = std::move(op.valid_from);
    node.valid_to = std::move(op.valid_to);

    std::string hash = store_.write(node);
    // Set only after the store has returned the hash, so a failed write leaves the index entry as
    // it was.
    ids_.set(node.coll, node.id, hash);
    // When a number occurs twice the later node wins, and causes read after it point there.
    by_v1_seq[op.seq] = hash;
    // Edges are stored in both directions, so the graph can be followed from effect to cause and
    // back.
    for (const std::string& cause : node.caused_by) {
      graph_.add_edge(hash, "caused_by", cause);
      graph_.add_edge(cause, "caused_by_rev", hash);
    }
    ++migrated;
  }

  fs::path backup = dir_ / migrate::kBackupFile;
  if (::rename(log.c_str(), backup.c_str()) != 0) {
    Error e = os_error(errno);
    e.context("rename log.aof to log.aof.v1.bak");
    throw e;
  }
  fmt::print(stderr, "  [kelm] Migration complete: {} op(s) → v2 DAG. Backup: {}\n", migrated,
             backup.string());
}

}  // namespace kelm::db
