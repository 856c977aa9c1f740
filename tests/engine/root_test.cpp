// State-root commitment: the canonical value encoding, the Merkle reduction
// and the whole root, checked against digests computed independently.
#include "engine/root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/error.h"
#include "common/hex.h"
#include "engine/db.h"

namespace kelm::root {
namespace {

using json::array;
using json::object;
using json::value;

std::string hex_of(const std::string& bytes) {
  return hex::encode(bytes);
}

// encode_value appends to its buffer, so each value gets an empty one of its own.
std::string encoded(const value& v) {
  std::string buf;
  encode_value(buf, v);
  return hex_of(buf);
}

TEST(RootEncode, ValueTable) {
  struct Case {
    const char* name;
    value v;
    const char* hex;
  };
  // Each value starts with a tag byte; numbers, lengths and counts follow as 8 bytes,
  // little-endian. Integers use tag 03 while they fit a signed 64-bit number and 04 above that, so
  // 9223372036854775808 is the first with 04. The array is 07, count 2, then 03 with 1, then 06
  // with length 1 and the byte 61. Object keys carry a length but no tag. Both zeros of a double
  // encode alike.
  const Case cases[] = {
      {"null", value(nullptr), "00"},
      {"false", value(false), "01"},
      {"true", value(true), "02"},
      {"u64 zero", value(uint64_t{0}), "030000000000000000"},
      {"u64 max signed", value(uint64_t{9223372036854775807ull}), "03ffffffffffffff7f"},
      {"u64 above signed", value(uint64_t{9223372036854775808ull}), "040000000000000080"},
      {"i64 -1", value(int64_t{-1}), "03ffffffffffffffff"},
      {"i64 min", value(std::numeric_limits<int64_t>::min()), "030000000000000080"},
      {"double 1.0", value(1.0), "05000000000000f03f"},
      {"double 0.0", value(0.0), "050000000000000000"},
      {"double -0.0", value(-0.0), "050000000000000000"},
      {"double 1e-7", value(1e-7), "0548afbc9af2d77a3e"},
      {"string", value("ab"), "0602000000000000006162"},
      {"array", value(array{uint64_t{1}, "a"}),
       "07020000000000000003010000000000000006010000000000000061"},
      {"object", value(object{{"k", array{}}}),
       "08010000000000000001000000000000006b070000000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(c.v), c.hex) << c.name;
}

TEST(RootEncode, NanFailsAnywhereInside) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const value& v :
       {value(nan), value(array{uint64_t{1}, nan}), value(object{{"a", object{{"b", nan}}}})}) {
    std::string buf;
    try {
      encode_value(buf, v);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The text is pinned too, and it is the same however deep the NaN sits.
      EXPECT_STREQ(e.what(), "NaN cannot be committed to a state root");
    }
    // A RecordRef holds only a pointer to its document; the values of the loop's list live until
    // the loop ends, so &v stays good. The whole root must fail as well, not skip the record.
    EXPECT_THROW(compute({}, {RecordRef{"c", "i", &v, {}, {}}}), Error);
  }
}

TEST(RootLeaf, RecordLeafBufferLayout) {
  // collection a, id b, no valid-time bounds, {"x": 1}
  const value doc = object{{"x", uint64_t{1}}};
  // The explicit length 9 is needed because the literals hold zero bytes: an 8-byte length of 1,
  // then the one letter. Without it the string would end after the first byte.
  std::string buf = std::string("\x01\0\0\0\0\0\0\0a", 9) + std::string("\x01\0\0\0\0\0\0\0b", 9);
  // An absent bound is the single byte 00; the expected text shows the two of them between 62 and
  // the object's tag 08.
  lp_opt(buf, std::nullopt);
  lp_opt(buf, std::nullopt);
  encode_value(buf, doc);
  EXPECT_EQ(hex_of(buf),
            "0100000000000000610100000000000000620000080100000000000000010000000000000078030100"
            "000000000000");
  EXPECT_EQ(record_leaf("a", "b", doc, std::nullopt, std::nullopt), h({kTagRecordLeaf, buf}));
}

TEST(RootLeaf, DistinctInputsGiveDistinctLeaves) {
  // Member order counts here as it does in a node's body, so {a, b} and {b, a} are different
  // documents.
  const value ab = object{{"a", uint64_t{1}}, {"b", uint64_t{2}}};
  const value ba = object{{"b", uint64_t{2}}, {"a", uint64_t{1}}};
  EXPECT_NE(record_leaf("c", "i", ab, {}, {}), record_leaf("c", "i", ba, {}, {}));
  // The number's kind is part of the commitment: 0.0 has tag 05, the integer 0 has tag 03.
  EXPECT_NE(record_leaf("c", "i", value(0.0), {}, {}),
            record_leaf("c", "i", value(uint64_t{0}), {}, {}));
  EXPECT_EQ(record_leaf("c", "i", value(0.0), {}, {}), record_leaf("c", "i", value(-0.0), {}, {}));
  // An absent valid-time bound and an empty one must not share a leaf.
  EXPECT_NE(record_leaf("c", "i", value(nullptr), std::nullopt, {}),
            record_leaf("c", "i", value(nullptr), std::string_view(""), {}));
  // Length prefixes keep the split between collection and id.
  EXPECT_NE(record_leaf("ab", "c", value(nullptr), {}, {}),
            record_leaf("a", "bc", value(nullptr), {}, {}));
}

TEST(RootSubtree, OddNodeCarriedUp) {
  auto leaf = [](char c) { return h({std::string(1, c)}); };
  // A view into the digest, not a copy. Digests made inside the expressions below live until the
  // full expression ends, which is long enough for the hash call.
  auto v = [](const Digest& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), 32);
  };
  auto node = [&](const Digest& l, const Digest& r) { return h({kTagNode, v(l), v(r)}); };
  // The leaf count as 8 bytes, least significant first: 3 becomes 03 and seven zero bytes.
  auto count = [](uint64_t n) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(n >> (8 * i));
    return s;
  };
  const Digest a = leaf('A'), b = leaf('B'), c = leaf('C'), d = leaf('D'), e = leaf('E');
  // With no leaves, the hash of the empty tag alone stands in for the top node, beside a count of
  // 0.
  EXPECT_EQ(subtree("t", {}), h({"t", count(0), v(h({kTagEmpty}))}));
  EXPECT_EQ(subtree("t", {a}), h({"t", count(1), v(a)}));
  // a and b pair up; c has no partner, so it goes up a level unhashed and joins there. It is not
  // doubled, which would let a list ending in c, c reach the same top node.
  EXPECT_EQ(subtree("t", {a, b, c}), h({"t", count(3), v(node(node(a, b), c))}));
  EXPECT_EQ(subtree("t", {a, b, c, d}), h({"t", count(4), v(node(node(a, b), node(c, d)))}));
  // Five leaves shrink to three nodes, then two, then one; e is carried up twice and meets its
  // partner only at the last step.
  EXPECT_EQ(subtree("t", {a, b, c, d, e}),
            h({"t", count(5), v(node(node(node(a, b), node(c, d)), e))}));
}

// Expected digests come from a separate implementation of the construction.
struct Fixture {
  // Mixes the value kinds in one document, with a two-byte UTF-8 character so that string lengths
  // are seen to count bytes.
  value doc_b =
      object{{"x", uint64_t{1}}, {"y", array{true, nullptr, int64_t{-1}, 1.5, "\xc3\xa9"}}};
  value doc_a = object{{"n", -0.0}};
  // 2^63, the smallest integer that needs the unsigned tag; doc_c holds its neighbour below and
  // the lowest signed number.
  value doc_z = value(uint64_t{9223372036854775808ull});
  value doc_c = object{{"big", uint64_t{9223372036854775807ull}},
                       {"f", 1e300},
                       {"neg", std::numeric_limits<int64_t>::min()}};
  value doc_text = value("text");

  // The records point at this fixture's documents, so the fixture must outlive them. They are
  // deliberately out of order, users/b before users/a and orders after both, so compute has to
  // sort.
  std::vector<RecordRef> five() const {
    return {
        {"users", "b", &doc_b, {}, {}},      {"users", "a", &doc_a, "2024-01-01", ""},
        {"orders", "z", &doc_z, {}, "2025"}, {"users", "c", &doc_c, {}, {}},
        {"a", "a", &doc_text, {}, {}},
    };
  }
};

TEST(RootCompute, MatchesReferenceDigests) {
  Fixture f;
  std::vector<RecordRef> five = f.five();
  struct Case {
    const char* name;
    std::vector<std::string_view> names;
    std::vector<RecordRef> records;
    StateRoot want;
  };
  // Names and records are committed apart. "one name" and "four records" share a namespace root
  // because both name only users, and "empty" and "one name" share a records root because neither
  // has records. A repeated name counts once: users, orders, users gives 2. Records are not
  // filtered by the names: "four records" counts orders/z although only users is named.
  const Case cases[] = {
      {"empty",
       {},
       {},
       {"state_root_v1", "b74345b810483665776297652195c5357517b03a6bdd1ed19efd42d31af98a65",
        "1b1efdf9f4e3fa36ea874d28908c3a6770d83f61cec8fc37c98e76333a3d4541",
        "62fb9207c9bae1b8a510e4e81b9883be4ae1763409de7dc36f256973f789ee41", 0, 0}},
      {"one name",
       {"users"},
       {},
       {"state_root_v1", "cf86d146989c5dd6ffc8269232ff83244e142d8bd3a928833f65be99d6a55bf5",
        "1b1efdf9f4e3fa36ea874d28908c3a6770d83f61cec8fc37c98e76333a3d4541",
        "b4610f9b89a3fbd1cb494d551ae05a6ea9bb3eedc649b69681c8213ff64a6f49", 1, 0}},
      {"three records, duplicate name",
       {"users", "orders", "users"},
       {five.begin(), five.begin() + 3},
       {"state_root_v1", "f85efe7fd388687be5f6edf5a787672c2f74fd1e9de1627ffa3b1043eb32b641",
        "ab562eb0e4cc0cdbca08a9a4080417d83f9fb853ac480d4e1eaa6f65cbbe966f",
        "9960fd717c32b8bf372acc8e70847d6315691180eeb8ab363c38e36301d829a4", 2, 3}},
      {"four records",
       {"users"},
       {five.begin(), five.begin() + 4},
       {"state_root_v1", "cf86d146989c5dd6ffc8269232ff83244e142d8bd3a928833f65be99d6a55bf5",
        "0e5250f0c554fb022913935c1d4ece32747c151b792d4d70bd3201ac32ede52b",
        "f6576489f57b003e88a1256ffba18859001544b2416070580be2543e81b22783", 1, 4}},
      {"five records",
       {"users", "orders", "a", "zz"},
       five,
       {"state_root_v1", "fa230c2a12ba91f35797087f38ed3733fa1a720a80f36dedffa039bb89ddf8ed",
        "29df685cc67417fd163bfccd17e17efc2fb9588c7d8a5db8a4ad113dd2af77f5",
        "d9b8224cf09de6b91c586c43dd6d8efa11f45afc9445ff8440d22f03eeb08407", 4, 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compute(c.names, c.records), c.want) << c.name;
    // Input order does not matter for distinct keys.
    std::vector<std::string_view> names(c.names.rbegin(), c.names.rend());
    std::vector<RecordRef> records(c.records.rbegin(), c.records.rend());
    // The reversed run has the same names and records, so all digests and both counts must agree.
    EXPECT_EQ(compute(names, records), c.want) << c.name << " reversed";
  }
}

TEST(RootCompute, EqualKeysKeepInputOrder) {
  const value one = value(uint64_t{1}), two = value(uint64_t{2});
  const RecordRef r1{"c", "i", &one, {}, {}}, r2{"c", "i", &two, {}, {}};
  // Two records with the same collection and id have no order of their own, so the input order
  // decides and each order has its own root. An unstable sort in compute would make these digests
  // vary.
  EXPECT_EQ(compute({"c"}, {r1, r2}).records_root,
            "784e4e7cd9fb5992da7197025c4832e46ab803f819eb966d060f33aa2b37680c");
  EXPECT_EQ(compute({"c"}, {r2, r1}).records_root,
            "facb29421beaa37d2f967d5792a0e0b733b0fc763391a32fe7d6f46f04eef4bf");
}

TEST(RootRecordJson, RoundTripAndRefusals) {
  Fixture f;
  // The position is only carried along: compute knows nothing of 41, and from_json has to bring
  // back both it and the root.
  const RootRecord rec{41, compute({"users"}, f.five())};
  const value j = rec.to_json();
  std::vector<std::string> keys;
  for (const auto& m : j.get_object()) keys.emplace_back(m.key());
  // The member order is fixed because the record is itself stored as a document, whose hash
  // depends on that order.
  EXPECT_EQ(keys, (std::vector<std::string>{"at_seq", "version", "namespace_root", "records_root",
                                            "state_root", "collection_count", "record_count"}));
  EXPECT_EQ(RootRecord::from_json(j), rec);
  // Padded to 20 digits, the width of the largest 64-bit number, so that sorting ids as text sorts
  // them by number.
  EXPECT_EQ(record_id(41), "00000000000000000041");
  EXPECT_EQ(record_id(UINT64_MAX), "18446744073709551615");

  struct Bad {
    const char* name;
    const char* key;
    value replacement;  // null kind with erase=true drops the key
    bool erase;
  };
  const Bad bad[] = {
      {"no record_count", "record_count", nullptr, true},
      {"no at_seq", "at_seq", nullptr, true},
      {"negative at_seq", "at_seq", int64_t{-1}, false},
      {"double count", "collection_count", 1.0, false},
      {"text count", "record_count", "5", false},
      {"numeric version", "version", uint64_t{1}, false},
  };
  for (const Bad& b : bad) {
    // A new copy for each case, so that one case's damage does not reach the next.
    json::object o = j.get_object();
    if (b.erase)
      o.erase(b.key);
    else
      o[b.key] = b.replacement;
    // A bad field gives an empty result rather than an exception. 1.0 is refused although it is
    // whole, because its kind is double.
    EXPECT_FALSE(RootRecord::from_json(o).has_value()) << b.name;
  }
  json::object extra = j.get_object();
  extra["note"] = "ignored";
  // Unknown members are passed over, so a record with an extra one still reads back as equal.
  EXPECT_EQ(RootRecord::from_json(extra), rec);
  EXPECT_FALSE(RootRecord::from_json(value(array{})).has_value());
}

// ---- Roots of a database's content ----

using db::Db;

json::value doc(std::string_view text) {
  return json::parse(text);
}
// Needs at least one write: numbering starts at 0, so on a new database the subtraction would wrap
// to the largest number.
uint64_t last_seq(const Db& d) {
  return d.next_seq() - 1;
}

// The same digests as the "empty" case of compute above: a database without content must give what
// no names and no records give.
const StateRoot kEmptyRoot{"state_root_v1",
                           "b74345b810483665776297652195c5357517b03a6bdd1ed19efd42d31af98a65",
                           "1b1efdf9f4e3fa36ea874d28908c3a6770d83f61cec8fc37c98e76333a3d4541",
                           "62fb9207c9bae1b8a510e4e81b9883be4ae1763409de7dc36f256973f789ee41",
                           0,
                           0};

// users/a and users/b live, orders registered but emptied, users/c deleted.
// The number kinds of users/a must survive the store.
struct Content {
  std::shared_ptr<Db> db = Db::in_memory();
  uint64_t s_users_reg, s_b, s_c_del;
  Content() {
    // Each member is a number kind that could be lost on the way: 1.0 turning into 1, the largest
    // unsigned value into a double, -0.0 into an integer.
    db->put("users", "a", doc(R"({"x":1,"d":1.0,"big":18446744073709551615,"n":-1,"z":-0.0})"));
    // The first put to a new collection writes its registry record first. That takes number 0, so
    // the document users/a has number 1.
    s_users_reg = 0;
    s_b = db->put("users", "b", doc(R"({"y":[1.5,-2]})"), {}, "2024-01-01").seq;
    db->put("orders", "o1", doc(R"("text")"));
    db->del("orders", "o1");
    db->put("users", "c", doc(R"({"z":null})"));
    db->del("users", "c");
    s_c_del = last_seq(*db);
  }
};

// The namespace root equals that of "three records" above, since both name users and orders.
// orders still counts as a collection although its one document is deleted; the two records are
// users/a and users/b.
const StateRoot kContentRoot{"state_root_v1",
                             "f85efe7fd388687be5f6edf5a787672c2f74fd1e9de1627ffa3b1043eb32b641",
                             "1fb424275d62cd8ad690522ca33a63345da61e7a27504d6ecda94f7d4162b568",
                             "b04970bd25b11db99d6e46d9460ab70d2b5195f5fa3b55ecb505c47034af4a53",
                             2,
                             2};

TEST(DbRoot, CurrentAndNewestAgreeWithReference) {
  Content c;
  EXPECT_EQ(c.db->current_state_root(), kContentRoot);
  EXPECT_EQ(c.db->state_root_as_of(last_seq(*c.db)), kContentRoot);
  // A position past the newest write means everything written so far.
  EXPECT_EQ(c.db->state_root_as_of(UINT64_MAX), kContentRoot);
  EXPECT_EQ(Db::in_memory()->current_state_root(), kEmptyRoot);
  EXPECT_EQ(Db::in_memory()->state_root_as_of(0), kEmptyRoot);
}

TEST(DbRoot, AsOfFollowsRegistryAndDeletes) {
  Content c;
  struct Case {
    const char* name;
    uint64_t at;
    uint64_t collections, records;
  };
  // Each row moves the position over one event. Just before the last delete, users/a, users/b and
  // users/c are live and orders is registered, hence 2 and 3; the delete takes away one record and
  // no collection.
  const Case cases[] = {
      {"registry record only", c.s_users_reg, 1, 0},
      {"first document", c.s_users_reg + 1, 1, 1},
      {"before users/b", c.s_b - 1, 1, 1},
      {"users/b", c.s_b, 1, 2},
      {"before the delete of users/c", c.s_c_del - 1, 2, 3},
      {"after the delete of users/c", c.s_c_del, 2, 2},
  };
  for (const Case& k : cases) {
    StateRoot r = c.db->state_root_as_of(k.at);
    EXPECT_EQ(r.collection_count, k.collections) << k.name;
    EXPECT_EQ(r.record_count, k.records) << k.name;
  }
  // A registry document written later hides the collection from earlier roots.
  const uint64_t before = last_seq(*c.db);
  c.db->put("late", "x", doc("{}"));
  EXPECT_EQ(c.db->state_root_as_of(before), kContentRoot);
  // The put of late/x wrote two nodes, so before + 1 covers the registry record but not yet the
  // document.
  EXPECT_EQ(c.db->state_root_as_of(before + 1).collection_count, 3u);
}

TEST(DbRoot, DroppedCollectionIsLeftOut) {
  Content c;
  const uint64_t before = last_seq(*c.db);
  // Written straight to the registry, leaving the documents alone. Dropping users must also take
  // out its records: the count falls to 0 and the records root becomes the empty one, while orders
  // stays as the only collection.
  c.db->put_unchecked(db::kCollections, "users",
                      doc(R"({"name":"users","dropped":true,"at_seq":0})"));
  const StateRoot dropped{"state_root_v1",
                          "16b7de14500e318391b2c1ef1d629ec5a490e69e000616f60a92207b2c6e7b01",
                          "1b1efdf9f4e3fa36ea874d28908c3a6770d83f61cec8fc37c98e76333a3d4541",
                          "a3e41df7127366e4e7f01132749650e19e7e24aace304c4cd28f9dd43e545e4f",
                          1,
                          0};
  EXPECT_EQ(c.db->current_state_root(), dropped);
  EXPECT_EQ(c.db->state_root_as_of(last_seq(*c.db)), dropped);
  // A drop is a write like others: a position before it still sees the collection and its records.
  EXPECT_EQ(c.db->state_root_as_of(before), kContentRoot);
  // Only the boolean true drops.
  c.db->put_unchecked(db::kCollections, "users", doc(R"({"name":"users","dropped":"true"})"));
  // The text "true" does not drop, so this newer registry record brings back users with both its
  // documents, and the root is the former one again.
  EXPECT_EQ(c.db->current_state_root(), kContentRoot);
}

TEST(DbRoot, StoredRecords) {
  auto d = Db::in_memory();
  // A root stored before any document commits to nothing, and root records
  // never enter later roots.
  const RootRecord first = d->create_root_at(0);
  // Compared with the empty root although creating the record writes to the database.
  EXPECT_EQ(first, (RootRecord{0, kEmptyRoot}));
  // The same content as Content, written after the root record.
  d->put("users", "a", doc(R"({"x":1,"d":1.0,"big":18446744073709551615,"n":-1,"z":-0.0})"));
  d->put("users", "b", doc(R"({"y":[1.5,-2]})"), {}, "2024-01-01");
  d->put("orders", "o1", doc(R"("text")"));
  d->del("orders", "o1");
  // The same digests as in Content, where each write had a lower number: sequence numbers are not
  // part of what is committed.
  EXPECT_EQ(d->current_state_root(), kContentRoot);
  // Number 0 went to the root record, so this position covers no registry record. In Content the
  // same position already had one collection.
  EXPECT_EQ(d->state_root_as_of(0), kEmptyRoot);

  // 41 lies beyond the newest write, so the root covers the whole present content.
  const RootRecord r41 = d->create_root_at(41);
  EXPECT_EQ(r41, (RootRecord{41, kContentRoot}));
  const std::optional<std::string> h = d->ids().get(db::kRoots, "00000000000000000041");
  ASSERT_TRUE(h.has_value());
  store::Node stored = d->store().read(*h);
  EXPECT_EQ(stored.data, json::value(r41.to_json()));
  EXPECT_EQ(d->current_state_root(), kContentRoot);

  d->put("users", "late", doc("{}"));
  const RootRecord again = d->create_root_at(41);
  // Asking again for position 41 computes afresh. users/late was written in between with a number
  // below 41, so the root changes.
  EXPECT_NE(again.root.state_root, r41.root.state_root);
  // The new record replaces the old one under the same id and links to it through prev, so the
  // earlier root can still be read from the store.
  EXPECT_EQ(d->store().read(*d->ids().get(db::kRoots, "00000000000000000041")).prev, *h);

  // A record that does not read back is passed over.
  json::object broken = again.to_json();
  broken.erase("record_count");
  d->put_unchecked(db::kRoots, record_id(7), broken);
  // Ascending by position, with only the newest record for 41; the broken one for 7 would have
  // stood between the two.
  EXPECT_EQ(d->list_roots(), (std::vector<RootRecord>{first, again}));
}

}  // namespace
}  // namespace kelm::root
