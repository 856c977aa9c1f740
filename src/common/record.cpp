/*
 * Reads one JSON object or array into a flat list of typed slots, one for each field that a spec
 * declares. read_record runs a parser whose events drive RecordHandler, which keeps a stack of
 * open records and writes each value into its slot as it arrives. Only fields that keep a whole
 * container go through the value builder; undeclared content is stepped over. A record is checked
 * for completeness when its own container closes, before its frame is popped, so that errors can
 * still name its path. Afterwards the caller reads or moves the slots out through the RecordValues
 * accessors, by declaration index.
 */
#include "common/record.h"

#include <array>
#include <boost/json/value_stack.hpp>

#include "common/error.h"
#include "common/json_reader.h"

namespace kelm::json {

// Field names are kept as views and nested specs as pointers, so the text and the specs they refer
// to must outlive this spec. Only the record's own name is copied.
RecordSpec::RecordSpec(std::string_view name, std::initializer_list<Field> fields)
    : name_(name), fields_(fields) {
  // The limit comes from Frame::seen, which has one bit for each field in a 64-bit word; a field
  // at index 64 would shift past its width.
  if (fields_.size() > 64) throw Error("a declared record holds at most 64 fields");
  // Checked once here because the handler follows nested without a null test, both when it opens a
  // frame and when it words an error.
  for (const Field& f : fields_) {
    if ((f.kind == FieldKind::Record || f.kind == FieldKind::RecordList) && f.nested == nullptr) {
      throw Error("record field `" + std::string(f.name) + "` lacks its nested record");
    }
  }
  expecting_ = "struct " + name_;
  expecting_len_ = expecting_ + " with " + std::to_string(fields_.size()) + " element" +
                   (fields_.size() == 1 ? "" : "s");
}

// A linear scan, run for each key read at a record's own level. If two fields were declared with
// the same name, the first would take the value and the second would stay unset.
int RecordSpec::find(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// What str() and val() refer to when a slot is absent or holds another type. They return
// references, so the default has to live longer than the call.
const std::string kEmpty;
const value kNull;

}  // namespace

const std::string& RecordValues::str(size_t i) const {
  const auto* s = std::get_if<std::string>(&slots_[i]);
  return s ? *s : kEmpty;
}

// Moves the text out but leaves the slot holding a string, so has(i) stays true afterwards. Take
// each field once, since the content left behind is unspecified.
std::string RecordValues::take_string(size_t i) {
  auto* s = std::get_if<std::string>(&slots_[i]);
  return s ? std::move(*s) : std::string();
}

// Unlike take_string, this tells an absent field (nullopt) from one given as an empty text.
std::optional<std::string> RecordValues::take_opt_string(size_t i) {
  auto* s = std::get_if<std::string>(&slots_[i]);
  if (!s) return std::nullopt;
  return std::move(*s);
}

const value& RecordValues::val(size_t i) const {
  const auto* v = std::get_if<value>(&slots_[i]);
  return v ? *v : kNull;
}

value RecordValues::take_value(size_t i) {
  auto* v = std::get_if<value>(&slots_[i]);
  return v ? std::move(*v) : value();
}

std::vector<std::string> RecordValues::take_strings(size_t i) {
  auto* v = std::get_if<std::vector<std::string>>(&slots_[i]);
  return v ? std::move(*v) : std::vector<std::string>();
}

// Not a plain read: if the slot does not hold a record list, its content is replaced by an empty
// one and has(i) becomes true. Test has(i) first where absence matters.
std::vector<RecordValues>& RecordValues::records(size_t i) {
  if (auto* v = std::get_if<std::vector<RecordValues>>(&slots_[i])) return *v;
  return slots_[i].emplace<std::vector<RecordValues>>();
}

namespace {

using boost::json::error_code;
using boost::json::string_view;
using detail::Number;

std::string expectation(const Field& f) {
  switch (f.kind) {
    case FieldKind::String:
      return "a string";
    case FieldKind::U64:
      return "u64";
    case FieldKind::I64:
      return "i64";
    case FieldKind::F64:
      return "f64";
    case FieldKind::Bool:
      return "a boolean";
    case FieldKind::Any:
      return "any value";
    case FieldKind::Object:
      return "a map";
    case FieldKind::Array:
    case FieldKind::StringList:
    case FieldKind::RecordList:
      return "a sequence";
    case FieldKind::Record:
      return f.nested->expecting();
  }
  return "a value";
}

// One scalar token as the parser delivered it.
struct Scalar {
  // str is a view into the parser's input or into the handler's str_, so a Scalar is good only
  // during the callback that made it.
  enum class Type : uint8_t { String, Number, Bool, Null } type;
  std::string_view str{};
  Number num{};
  bool b = false;
};

std::string describe(const Scalar& s) {
  switch (s.type) {
    case Scalar::Type::String:
      return detail::describe_string(s.str);
    case Scalar::Type::Number:
      return detail::describe_number(s.num);
    case Scalar::Type::Bool:
      return s.b ? "boolean `true`" : "boolean `false`";
    case Scalar::Type::Null:
      return "null";
  }
  return "value";
}

// Used for a lone scalar in an Any field, which needs no value builder. Scalars inside a kept
// container go through push_built instead.
value scalar_value(const Scalar& s) {
  switch (s.type) {
    case Scalar::Type::String:
      return value(boost::json::string_view(s.str.data(), s.str.size()));
    case Scalar::Type::Number:
      switch (s.num.kind) {
        case Number::Kind::U64:
          return value(s.num.u);
        case Number::Kind::I64:
          return value(s.num.i);
        case Number::Kind::F64:
          return value(s.num.d);
      }
      break;
    case Scalar::Type::Bool:
      return value(s.b);
    case Scalar::Type::Null:
      break;
  }
  return value();
}

// Streams parser events into the fields of a record, and of the records
// nested in it, building values only for fields that keep one.
class RecordHandler {
 public:
  // The parser requires these four limits from its handler; the largest size_t means that the
  // handler sets no bound of its own.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  RecordHandler(detail::HandlerError* err, const RecordSpec* root, RecordValues* out)
      : vs_(boost::json::storage_ptr(), scratch_, sizeof scratch_),
        err_(err),
        root_(root),
        out_(out) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) { return begin_container(true, ec); }
  bool on_array_begin(error_code& ec) { return begin_container(false, ec); }
  bool on_object_end(std::size_t n, error_code& ec) { return end_container(true, n, ec); }
  bool on_array_end(std::size_t n, error_code& ec) { return end_container(false, n, ec); }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    part(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    // A key can only occur inside an open object, and the first container always pushes the root
    // frame, so nframes_ is at least 1 here.
    Frame& f = frames_[nframes_ - 1];
    if (f.mode == Mode::Skip) return true;
    if (f.mode == Mode::Build) {
      vs_.push_key(s);
      return true;
    }
    std::string_view key = finish_text(s);
    int idx = f.spec->find(key);
    // Remembered until the value arrives. An undeclared key stores -1, which makes scalar() ignore
    // the value or begin_container() skip it.
    f.field = idx;
    if (idx >= 0) {
      // Field 3, for example, has bit 8. A second key for the same field finds the bit already
      // set, even if the first value was null.
      uint64_t bit = uint64_t{1} << idx;
      if (f.seen & bit) {
        // The message copies the key before str_ is cleared, because key may be a view into str_.
        std::string msg = "duplicate field `" + std::string(key) + "`";
        str_.clear();
        return fail(ec, std::move(msg), false);
      }
      f.seen |= bit;
    }
    str_.clear();
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    part(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    if (nframes_ > 0) {
      Frame& f = frames_[nframes_ - 1];
      if (f.mode == Mode::Skip) return true;
      // The builder already holds the earlier pieces from part(), so push_string gets just the
      // last piece and completes the string.
      if (f.mode == Mode::Build) {
        vs_.push_string(s);
        return true;
      }
    }
    Scalar sc{Scalar::Type::String, finish_text(s)};
    bool ok = scalar(sc, ec);
    // Cleared only after scalar() has copied the text, since sc.str may point into str_. Leftover
    // text would be put in front of the next key or string.
    str_.clear();
    return ok;
  }
  bool on_number_part(string_view s, error_code&) {
    num_.part({s.data(), s.size()});
    return true;
  }
  bool on_int64(int64_t i, string_view s, error_code& ec) {
    Scalar sc{Scalar::Type::Number};
    sc.num = num_.from_int64(i, {s.data(), s.size()});
    return scalar(sc, ec);
  }
  bool on_uint64(uint64_t u, string_view, error_code& ec) {
    Scalar sc{Scalar::Type::Number};
    sc.num = num_.from_uint64(u);
    return scalar(sc, ec);
  }
  bool on_double(double, string_view s, error_code& ec) {
    Scalar sc{Scalar::Type::Number};
    // The conversion works from the number's text, not from the parser's double. It runs before
    // the mode is looked at, so a number out of range fails even inside a skipped value.
    if (!num_.from_double({s.data(), s.size()}, sc.num)) {
      return err_->fail(ec, ParseError::Kind::Syntax, "number out of range");
    }
    return scalar(sc, ec);
  }
  bool on_bool(bool b, error_code& ec) {
    Scalar sc{Scalar::Type::Bool};
    sc.b = b;
    return scalar(sc, ec);
  }
  bool on_null(error_code& ec) { return scalar(Scalar{Scalar::Type::Null}, ec); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  // What the parser is inside of, below the current record's own level.
  enum class Mode : uint8_t {
    None,        // between fields of the record
    Skip,        // the value of an undeclared key (or of an array element past the last field)
    Build,       // a container kept as a value
    List,        // a StringList
    RecordList,  // a RecordList, between its records
    Nested,      // a Record field, while its own frame is open
  };

  // The state of one open record. Lists, kept values and skipped containers take no frame; they
  // are only a mode of the record that holds them.
  struct Frame {
    const RecordSpec* spec = nullptr;
    RecordValues* out = nullptr;
    int depth = 0;  // nesting depth of the record's own object or array
    bool is_array = false;
    int field = -1;     // field whose value comes next; -1: an undeclared key
    int value_of = -1;  // field whose container value is open (for Build/List/RecordList)
    size_t count = 0;   // array form: elements seen
    uint64_t seen = 0;  // object form: fields given
    Mode mode = Mode::None;
    size_t item = 0;  // elements of the open List/RecordList so far
    // How the parent names this record, for error paths.
    std::string_view parent_field;
    long parent_index = -1;
  };

  // The root record plus seven levels of records nested in it. Plain containers inside a kept or
  // skipped value do not count towards this.
  static constexpr size_t kMaxFrames = 8;

  // Takes a piece of a key or string that the parser delivers in parts. It must choose its target
  // by the same modes as on_key and on_string, or the last piece would go to a different place
  // than the earlier ones.
  void part(string_view s) {
    if (nframes_ > 0) {
      Mode m = frames_[nframes_ - 1].mode;
      if (m == Mode::Skip) return;
      if (m == Mode::Build) {
        vs_.push_chars(s);
        return;
      }
    }
    str_.append(s.data(), s.size());
  }

  std::string_view finish_text(string_view s) {
    // Text that came in one piece is used where it lies, without a copy. Otherwise the last piece
    // completes str_, and the caller must clear str_ once it is done with the view.
    if (str_.empty()) return {s.data(), s.size()};
    str_.append(s.data(), s.size());
    return str_;
  }

  // The path of the field at fault: "ops[2].coll", "caused_by[1]", "" for the
  // top-level record itself.
  std::string path(bool with_field) const {
    std::string p;
    // Starts at 1 because the root frame has no parent to name it. A frame from a Record field has
    // parent_index -1 and so gets no brackets.
    for (size_t k = 1; k < nframes_; ++k) {
      const Frame& f = frames_[k];
      if (!p.empty()) p.push_back('.');
      p.append(f.parent_field);
      if (f.parent_index >= 0) p += "[" + std::to_string(f.parent_index) + "]";
    }
    if (with_field && nframes_ > 0) {
      const Frame& f = frames_[nframes_ - 1];
      // An open container's field is in value_of and takes precedence: in the array form count has
      // already moved past it, so current_index would name the next field.
      int idx = f.value_of >= 0 ? f.value_of : current_index(f);
      if (idx >= 0) {
        if (!p.empty()) p.push_back('.');
        p.append(f.spec->fields()[idx].name);
        if (f.mode == Mode::List || f.mode == Mode::RecordList) {
          p += "[" + std::to_string(f.item) + "]";
        }
      }
    }
    return p;
  }

  // Field index of the value that is about to be read at the record's level.
  static int current_index(const Frame& f) {
    if (!f.is_array) return f.field;
    return f.count < f.spec->fields().size() ? static_cast<int>(f.count) : -1;
  }

  bool fail(error_code& ec, std::string msg, bool at_field) {
    return err_->fail(ec, ParseError::Kind::Data, std::move(msg), path(at_field));
  }

  bool type_error(error_code& ec, const std::string& unexpected, const std::string& expected) {
    return fail(ec, "invalid type: " + unexpected + ", expected " + expected, true);
  }

  // Opens a record whose container has just begun. *out gets one empty slot per declared field, so
  // that slot(i) is valid for each index of the spec.
  bool push_frame(const RecordSpec* spec, RecordValues* out, bool is_array, error_code& ec,
                  std::string_view parent_field, long parent_index) {
    if (nframes_ == kMaxFrames) {
      return err_->fail(ec, ParseError::Kind::Data, "record nesting too deep");
    }
    *out = RecordValues(spec->fields().size());
    Frame& f = frames_[nframes_++];
    f = Frame{};
    f.spec = spec;
    f.out = out;
    // depth_ already includes the record's own container, so the root has depth 1. end_container
    // compares against this to tell the record's own end from that of a container inside it.
    f.depth = depth_;
    f.is_array = is_array;
    f.parent_field = parent_field;
    f.parent_index = parent_index;
    return true;
  }

  // Takes the next field position at the record's level; -1 means skip.
  int next_field(Frame& f) {
    // The object form has nothing to advance, as the next key sets the field. The array form
    // counts surplus elements too: five elements for three fields leave count at 5, which
    // finish_record reports as the length.
    if (!f.is_array) return f.field;
    size_t i = f.count++;
    return i < f.spec->fields().size() ? static_cast<int>(i) : -1;
  }

  bool begin_container(bool is_object, error_code& ec) {
    ++depth_;
    // The first container is the record itself. In each later call the top frame's mode decides
    // what the new container means.
    if (nframes_ == 0) return push_frame(root_, out_, !is_object, ec, {}, -1);
    Frame& f = frames_[nframes_ - 1];
    const char* what = is_object ? "map" : "sequence";
    switch (f.mode) {
      case Mode::Skip:
      case Mode::Build:
        return true;
      case Mode::List:
        return type_error(ec, what, "a string");
      case Mode::RecordList: {
        const Field& fd = f.spec->fields()[f.value_of];
        auto& list = f.out->records(static_cast<size_t>(f.value_of));
        // Growing the list may move the earlier records, which is harmless because their frames
        // are closed. The new element stays in place while its own frame points to it, since
        // nothing is added to this list until that frame is popped.
        list.emplace_back();
        long index = static_cast<long>(f.item++);
        return push_frame(fd.nested, &list.back(), !is_object, ec, fd.name, index);
      }
      case Mode::Nested:
        return true;  // not reached: the nested record's frame is on top
      case Mode::None:
        break;
    }
    // The value of a field of this record.
    int idx = current_index(f);
    // The position is consumed before the container's content is read. From here on value_of, not
    // count, identifies the field for error paths.
    next_field(f);
    if (idx < 0) {
      f.mode = Mode::Skip;
      return true;
    }
    const Field& fd = f.spec->fields()[idx];
    f.value_of = idx;
    RecordValues::Slot& slot = f.out->slot(static_cast<size_t>(idx));
    switch (fd.kind) {
      case FieldKind::Any:
        break;
      case FieldKind::Object:
        if (!is_object) return type_error(ec, what, "a map");
        break;
      case FieldKind::Array:
        if (is_object) return type_error(ec, what, "a sequence");
        break;
      case FieldKind::StringList:
        if (is_object) return type_error(ec, what, "a sequence");
        // The empty list is stored at once, so a field given as [] is present with no elements,
        // not absent.
        slot.emplace<std::vector<std::string>>();
        f.mode = Mode::List;
        f.item = 0;
        return true;
      case FieldKind::RecordList:
        if (is_object) return type_error(ec, what, "a sequence");
        slot.emplace<std::vector<RecordValues>>();
        f.mode = Mode::RecordList;
        f.item = 0;
        return true;
      case FieldKind::Record: {
        // A single nested record is kept as a list of one, so records(i) serves both kinds. The
        // slot is not touched again while the child frame points into it.
        auto& list = slot.emplace<std::vector<RecordValues>>();
        list.emplace_back();
        f.mode = Mode::Nested;
        return push_frame(fd.nested, &list.back(), !is_object, ec, fd.name, -1);
      }
      default:
        return type_error(ec, what, expectation(fd));
    }
    // Reached for Any, Object and Array. The builder has to be reset before each new top-level
    // value; containers nested deeper just add to the same build.
    f.mode = Mode::Build;
    vs_.reset();
    return true;
  }

  // For {"ops":[{}]} with ops a RecordList, the root is at depth 1, the list at 2 and its record
  // at 3. The first end finds depth 3 equal to the top frame's and closes the record; the next
  // finds 2 above the root's 1 and closes the list; the last closes the root.
  bool end_container(bool is_object, std::size_t n, error_code& ec) {
    Frame& f = frames_[nframes_ - 1];
    if (depth_ > f.depth) {
      // The builder takes the last n elements or members from its stack and replaces them with one
      // container, so this runs for each level of the kept value.
      if (f.mode == Mode::Build) {
        if (is_object) {
          vs_.push_object(n);
        } else {
          vs_.push_array(n);
        }
      }
      --depth_;
      // Until this depth is reached, the end belongs to a container deeper inside a kept or
      // skipped value, and the mode must stay as it is.
      if (depth_ == f.depth) {
        // The field's own container closed.
        if (f.mode == Mode::Build) f.out->slot(static_cast<size_t>(f.value_of)) = vs_.release();
        f.mode = Mode::None;
        f.value_of = -1;
      }
      return true;
    }
    // The record's own object or array closed.
    if (!finish_record(f, ec)) return false;
    --depth_;
    --nframes_;
    if (nframes_ > 0) {
      Frame& parent = frames_[nframes_ - 1];
      // A Record field is complete with its one record, so the parent goes back to waiting for a
      // field. A RecordList parent keeps its mode, because more records may follow until its array
      // ends.
      if (parent.mode == Mode::Nested) {
        parent.mode = Mode::None;
        parent.value_of = -1;
      }
    }
    return true;
  }

  bool finish_record(Frame& f, error_code& ec) {
    const auto& fields = f.spec->fields();
    if (!f.is_array) {
      for (size_t i = 0; i < fields.size(); ++i) {
        // seen records that the key was given, whatever its value. Optional and Defaulted fields
        // may both be missing in the object form.
        if (fields[i].presence == Presence::Required && !(f.seen & (uint64_t{1} << i))) {
          return fail(ec, "missing field `" + std::string(fields[i].name) + "`", false);
        }
      }
      return true;
    }
    bool short_ok = true;
    // Each field past the last element given must be Defaulted. With three fields of which the
    // last is Defaulted, two elements are accepted, while one is refused because the second field
    // has no value.
    for (size_t i = f.count; i < fields.size(); ++i) {
      if (fields[i].presence != Presence::Defaulted) short_ok = false;
    }
    if (f.count > fields.size() || !short_ok) {
      return fail(
          ec,
          "invalid length " + std::to_string(f.count) + ", expected " + f.spec->expecting_length(),
          false);
    }
    return true;
  }

  bool scalar(const Scalar& s, error_code& ec) {
    if (nframes_ == 0) {
      return err_->fail(ec, ParseError::Kind::Data,
                        "invalid type: " + describe(s) + ", expected " + root_->expecting());
    }
    Frame& f = frames_[nframes_ - 1];
    switch (f.mode) {
      case Mode::Skip:
      case Mode::Nested:
        return true;
      case Mode::Build:
        push_built(s);
        return true;
      case Mode::List: {
        if (s.type != Scalar::Type::String) return type_error(ec, describe(s), "a string");
        std::get<std::vector<std::string>>(f.out->slot(static_cast<size_t>(f.value_of)))
            .emplace_back(s.str);
        // Counted after the type check, so that a wrong element is reported under its own
        // zero-based index.
        ++f.item;
        return true;
      }
      case Mode::RecordList:
        return type_error(ec, describe(s), f.spec->fields()[f.value_of].nested->expecting());
      case Mode::None:
        break;
    }
    int idx = current_index(f);
    if (idx < 0) {
      next_field(f);
      return true;
    }
    // Stored before the position advances: an error path built inside store() relies on count
    // still pointing at this element.
    bool ok = store(f, static_cast<size_t>(idx), s, ec);
    next_field(f);
    return ok;
  }

  // Writes one scalar into its slot or fails with the field's path. A case that breaks out of the
  // switch has the wrong type and ends in the shared type error; a number of the right type but
  // outside the range gets "invalid value" instead.
  bool store(Frame& f, size_t idx, const Scalar& s, error_code& ec) {
    const Field& fd = f.spec->fields()[idx];
    RecordValues::Slot& slot = f.out->slot(idx);
    if (s.type == Scalar::Type::Null) {
      // The slot stays empty, so has() is false. This comes before the Any test, so null in an
      // Optional Any field counts as absent, while in a Required or Defaulted one it is stored as
      // a null value.
      if (fd.presence == Presence::Optional) return true;  // absent
      if (fd.kind == FieldKind::Any) {
        slot = value();
        return true;
      }
      return type_error(ec, "null", expectation(fd));
    }
    switch (fd.kind) {
      case FieldKind::String:
        if (s.type != Scalar::Type::String) break;
        slot.emplace<std::string>(s.str);
        return true;
      case FieldKind::U64:
        if (s.type != Scalar::Type::Number) break;
        if (s.num.kind == Number::Kind::U64) {
          slot = s.num.u;
          return true;
        }
        // Any number of kind I64 is refused here whatever its value, so non-negative integers have
        // to arrive as kind U64. A float such as 5.0 is a wrong type, not a wrong value.
        if (s.num.kind == Number::Kind::I64) {
          return fail(ec, "invalid value: " + describe(s) + ", expected u64", true);
        }
        break;
      case FieldKind::I64:
        if (s.type != Scalar::Type::Number) break;
        if (s.num.kind == Number::Kind::I64) {
          slot = s.num.i;
          return true;
        }
        if (s.num.kind == Number::Kind::U64) {
          // 9223372036854775807 still fits; 9223372036854775808 is refused here, before the cast
          // could change its value.
          if (s.num.u > static_cast<uint64_t>(INT64_MAX)) {
            return fail(ec, "invalid value: " + describe(s) + ", expected i64", true);
          }
          slot = static_cast<int64_t>(s.num.u);
          return true;
        }
        break;
      case FieldKind::F64:
        if (s.type != Scalar::Type::Number) break;
        switch (s.num.kind) {
          case Number::Kind::U64:
            // Integers beyond 2^53 may be rounded to the nearest double; this is not reported.
            slot = static_cast<double>(s.num.u);
            return true;
          case Number::Kind::I64:
            slot = static_cast<double>(s.num.i);
            return true;
          case Number::Kind::F64:
            slot = s.num.d;
            return true;
        }
        break;
      case FieldKind::Bool:
        if (s.type != Scalar::Type::Bool) break;
        slot = s.b;
        return true;
      case FieldKind::Any:
        slot = scalar_value(s);
        return true;
      default:
        break;
    }
    return type_error(ec, describe(s), expectation(fd));
  }

  // Adds a scalar inside a kept container to the builder, where it waits until the end of that
  // container collects it.
  void push_built(const Scalar& s) {
    switch (s.type) {
      case Scalar::Type::String:
        break;  // strings reach the builder in on_string
      case Scalar::Type::Number:
        switch (s.num.kind) {
          case Number::Kind::U64:
            vs_.push_uint64(s.num.u);
            break;
          case Number::Kind::I64:
            vs_.push_int64(s.num.i);
            break;
          case Number::Kind::F64:
            vs_.push_double(s.num.d);
            break;
        }
        break;
      case Scalar::Type::Bool:
        vs_.push_bool(s.b);
        break;
      case Scalar::Type::Null:
        vs_.push_null();
        break;
    }
  }

  // First memory for the value builder's stack, which turns to its storage for more when this is
  // full. It must live as long as vs_.
  unsigned char scratch_[2048];
  boost::json::value_stack vs_;
  detail::NumberText num_;
  std::string str_;
  detail::HandlerError* err_;
  const RecordSpec* root_;
  RecordValues* out_;
  // A fixed array, so opening a nested record leaves references to the frames below it valid.
  std::array<Frame, kMaxFrames> frames_;
  size_t nframes_ = 0;
  // Counts all open containers, including skipped and kept ones, while nframes_ counts only
  // records.
  int depth_ = 0;
};

}  // namespace

// The handler and its frames point into out and spec, so both must stay in place until the parser
// is done. The result keeps no link to the spec; its indexes mean something only together with the
// same declaration order.
RecordValues read_record(std::string_view text, const RecordSpec& spec, int max_depth) {
  RecordValues out;
  detail::HandlerError err;
  detail::run_parser<RecordHandler>(
      text, max_depth, err, [](RecordHandler&) {}, &err, &spec, &out);
  return out;
}

}  // namespace kelm::json
