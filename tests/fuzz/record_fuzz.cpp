// Declared records: any text either fails with a ParseError or fills every
// declared slot with the kind its field declares.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/record.h"
#include "engine/node.h"

namespace {

using kelm::json::Field;
using kelm::json::FieldKind;
using kelm::json::Presence;
using kelm::json::RecordSpec;
using kelm::json::RecordValues;

// Nested specs are passed on by address and followed later through f.nested in check, so they live
// at namespace scope and outlast the fields that point at them.
const RecordSpec kInner("Inner",
                        {{"k", FieldKind::String}, {"n", FieldKind::I64, Presence::Defaulted}});

// One spec per field kind and presence, nested both ways.
const RecordSpec kEvery("Every", {
                                     {"s", FieldKind::String},
                                     {"u", FieldKind::U64, Presence::Optional},
                                     {"i", FieldKind::I64, Presence::Optional},
                                     {"f", FieldKind::F64, Presence::Optional},
                                     {"b", FieldKind::Bool, Presence::Optional},
                                     {"any", FieldKind::Any, Presence::Optional},
                                     {"obj", FieldKind::Object, Presence::Optional},
                                     {"arr", FieldKind::Array, Presence::Optional},
                                     {"list", FieldKind::StringList, Presence::Optional},
                                     {"rec", FieldKind::Record, Presence::Optional, &kInner},
                                     {"recs", FieldKind::RecordList, Presence::Defaulted, &kInner},
                                     {"tail", FieldKind::U64, Presence::Defaulted},
                                 });

// A request body with a list of nested records, recursive through Any.
const RecordSpec kOp("Op", {{"op", FieldKind::String},
                            {"coll", FieldKind::String, Presence::Optional},
                            {"doc", FieldKind::Any, Presence::Optional},
                            {"caused_by", FieldKind::Array, Presence::Optional}});
// ops is Required, so a body without it must end in a ParseError, and an accepted one has its
// elements checked against kOp.
const RecordSpec kBatch("Batch", {{"ops", FieldKind::RecordList, Presence::Required, &kOp}});

// The stored node body, as the node decoder reads it.
const RecordSpec* const kSpecs[] = {&kEvery, &kelm::store::body_spec(), &kBatch, &kInner};

// Names the spec and the field on stderr before aborting, so that a crash log tells which slot
// failed. The field name is printed by its length and needs no closing NUL.
[[noreturn]] void broken(const RecordSpec& spec, const Field& f) {
  std::fprintf(stderr, "record %s: field `%.*s` holds the wrong kind\n", spec.name().c_str(),
               static_cast<int>(f.name.size()), f.name.data());
  std::abort();
}

// Slot i belongs to field i of the spec, so the sizes are compared before any index is used.
// Nested records come back through this same function with their own spec.
void check(const RecordSpec& spec, RecordValues& r) {
  if (r.size() != spec.fields().size()) std::abort();
  for (size_t i = 0; i < r.size(); ++i) {
    const Field& f = spec.fields()[i];
    if (!r.has(i)) {
      // An empty slot passes for Optional and Defaulted fields, and for a Required field of kind
      // Any. There is no value to test then, so the loop moves on.
      if (f.presence == Presence::Required && f.kind != FieldKind::Any) broken(spec, f);
      continue;
    }
    auto& slot = r.slot(i);
    // Starts out false, so a kind without a case below is reported instead of passing unnoticed.
    bool ok = false;
    switch (f.kind) {
      case FieldKind::String:
        ok = std::holds_alternative<std::string>(slot);
        break;
      case FieldKind::U64:
        ok = std::holds_alternative<uint64_t>(slot);
        break;
      case FieldKind::I64:
        ok = std::holds_alternative<int64_t>(slot);
        break;
      case FieldKind::F64:
        ok = std::holds_alternative<double>(slot);
        break;
      case FieldKind::Bool:
        ok = std::holds_alternative<bool>(slot);
        break;
      case FieldKind::Any:
        ok = std::holds_alternative<kelm::json::value>(slot);
        break;
      case FieldKind::Object:
        // The variant test comes first: r.val(i) is reached only once the slot is known to hold a
        // json value.
        ok = std::holds_alternative<kelm::json::value>(slot) && r.val(i).is_object();
        break;
      case FieldKind::Array:
        ok = std::holds_alternative<kelm::json::value>(slot) && r.val(i).is_array();
        break;
      case FieldKind::StringList:
        ok = std::holds_alternative<std::vector<std::string>>(slot);
        break;
      case FieldKind::Record:
      // Both kinds store a vector of records. A Record must hold exactly one, so an accepted
      // {"s":"x","rec":{"k":"y"}} gives one nested entry, checked against kInner; a RecordList may
      // hold none.
      case FieldKind::RecordList: {
        ok = std::holds_alternative<std::vector<RecordValues>>(slot);
        if (!ok) break;
        auto& nested = r.records(i);
        if (f.kind == FieldKind::Record && nested.size() != 1) broken(spec, f);
        for (auto& n : nested) check(*f.nested, n);
        break;
      }
    }
    if (!ok) broken(spec, f);
    // Values taken out must still be whole; written forms exercise them.
    if (f.kind == FieldKind::Any || f.kind == FieldKind::Object || f.kind == FieldKind::Array) {
      (void)kelm::json::to_string(r.val(i));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the spec and the rest is the text: with four specs, a byte of 6 selects
  // index 2, kBatch. One byte alone tests the empty text.
  const RecordSpec& spec = *kSpecs[data[0] % std::size(kSpecs)];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  RecordValues r;
  try {
    r = kelm::json::read_record(text, spec);
  } catch (const kelm::json::ParseError&) {
    // ParseError is the one accepted refusal; another exception type leaves the function and stops
    // the fuzzer.
    return 0;
  }
  check(spec, r);
  return 0;
}
