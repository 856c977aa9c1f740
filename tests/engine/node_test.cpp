/*
 * Pins the bytes a node's body is encoded to, because the node's hash is taken over those bytes
 * and one changed byte gives another hash. sample() builds a small node; the tests change a field
 * or two, pass it through encode_body and compare with literal text. The decoder tests go the
 * other way: decode_body takes looser input, and encoding its result again shows whether it is the
 * same node. to_json builds the form that can also carry the hash.
 */
#include "engine/node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/hex.h"
#include "common/json.h"

namespace kelm::store {
namespace {

// The fraction .25 is exact in binary, so the time prints with the digits it was given. prev,
// valid_from, valid_to and hash stay unset, which the body shows as null or, for the hash, not at
// all.
Node sample() {
  Node n;
  n.id = "a";
  n.coll = "users";
  n.seq = 0;
  n.data = json::parse(R"({"name":"Ann","age":30})");
  n.ts = 1765650000.25;
  return n;
}

TEST(NodeBody, ExactBytes) {
  std::string body = encode_body(sample());
  EXPECT_EQ(body, R"({"id":"a","coll":"users","seq":0,"data":{"name":"Ann","age":30},"prev":null,)"
                  R"("caused_by":[],"ts":1765650000.25,"valid_from":null,"valid_to":null})");
  EXPECT_EQ(body.size(), 144u);

  Node full = sample();
  // 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly.
  full.seq = 18446744073709551615ull;
  full.prev = std::string(64, 'b');
  full.caused_by = {std::string(64, 'c'), std::string(64, 'd')};
  full.valid_from = "2024-01-01";
  // Set but empty must come out as "", not null: the two mean different things and hash
  // differently.
  full.valid_to = "";
  full.hash = "ignored";  // never part of the body
  EXPECT_EQ(encode_body(full),
            R"({"id":"a","coll":"users","seq":18446744073709551615,"data":{"name":"Ann","age":30},)"
            R"("prev":")" +
                std::string(64, 'b') + R"(","caused_by":[")" + std::string(64, 'c') + R"(",")" +
                std::string(64, 'd') +
                R"("],"ts":1765650000.25,"valid_from":"2024-01-01","valid_to":""})");
}

TEST(NodeBody, NumbersAndTimes) {
  // Document numbers keep their kind; floats follow one layout rule.
  const std::pair<const char*, const char*> data[] = {
      {"5", "5"},
      {"5.0", "5.0"},
      {"1e2", "100.0"},
      {"-7", "-7"},
      {"-0", "-0.0"},
      {"0.0", "0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"0.5", "0.5"},
  };
  for (const auto& [in, out] : data) {
    Node n = sample();
    n.data = json::parse(in);
    std::string body = encode_body(n);
    // Taking in the key that follows fixes where the number ends: a wanted 5 does not match a body
    // that holds 5.0.
    std::string want = std::string(R"("data":)") + out + R"(,"prev")";
    EXPECT_NE(body.find(want), std::string::npos) << in << " -> " << body;
  }
  const std::pair<double, const char*> times[] = {
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {0.0, "0.0"},
      {100.0, "100.0"},
  };
  // JSON has no form for NaN or infinity, so they become null; the comma in the needle fixes the
  // end of the value.
  for (const auto& [ts, out] : times) {
    Node n = sample();
    n.ts = ts;
    EXPECT_NE(encode_body(n).find(std::string(R"("ts":)") + out + ","), std::string::npos) << out;
  }
}

TEST(NodeBody, StringEscapes) {
  Node n = sample();
  // The length is given because the text has 14 bytes and the 15th is the literal's closing zero
  // byte, so an embedded NUL is covered too.
  n.id = std::string("t\tx\x01/\xc3\xa9\"\\\x7f\b\f\n\r", 15);
  std::string body = encode_body(n);
  const std::string want = "{\"id\":\"t\\tx\\u0001/\xc3\xa9\\\"\\\\\x7f\\b\\f\\n\\r\\u0000\",";
  EXPECT_TRUE(body.starts_with(want)) << body;
}

TEST(NodeBody, KeyOrderDecidesTheHash) {
  Node a = sample();
  Node b = sample();
  // Same members, other order: the parsed object keeps the order of its text, so body and hash
  // differ.
  b.data = json::parse(R"({"age":30,"name":"Ann"})");
  EXPECT_EQ(blake2b(encode_body(a)), blake2b(encode_body(sample())));
  EXPECT_NE(blake2b(encode_body(a)), blake2b(encode_body(b)));
}

TEST(Hash, KnownDigest) {
  // The first 32 bytes of BLAKE2b-512 of "abc". BLAKE2b-256 would give another digest, since the
  // output length enters the hash.
  EXPECT_EQ(blake2b("abc"), "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1");
  auto raw = segment::blake2b_raw("abc");
  EXPECT_EQ(hex::encode(raw.data(), raw.size()), blake2b("abc"));
}

TEST(NodeDecode, RoundTripAndLenientForms) {
  Node n = sample();
  n.prev = std::string(64, 'e');
  n.caused_by = {std::string(64, 'f')};
  n.valid_to = "z";
  Node back = decode_body(encode_body(n));
  EXPECT_EQ(encode_body(back), encode_body(n));
  EXPECT_TRUE(back.hash.empty());

  // Other key order, unknown keys, white space, a stored hash.
  Node other = decode_body(
      R"( { "zzz":[1,{"a":2}], "ts":1765650000.25, "data":{"name":"Ann","age":30}, "seq":0,)"
      R"("caused_by":[], "coll":"users", "id":"a", "hash":"keep" } )");
  // The input has no prev, valid_from or valid_to, so absent optional fields must encode as null,
  // as unset ones do.
  EXPECT_EQ(encode_body(other), encode_body(sample()));
  EXPECT_EQ(other.hash, "keep");

  // An integer time becomes a float; the array form with and without hash.
  Node arr =
      decode_body(R"(["a","users",0,{"name":"Ann","age":30},null,[],1765650000.25,null,null])");
  EXPECT_EQ(encode_body(arr), encode_body(sample()));
  // Position alone names the fields here; the tenth element, when there is one, is the hash.
  Node arr10 = decode_body(R"(["a","users",3,null,null,[],7,null,null,"h"])");
  EXPECT_EQ(arr10.ts, 7.0);
  EXPECT_EQ(arr10.hash, "h");
}

TEST(NodeDecode, Errors) {
  // Each input is paired with a part of its message. prev and the valid-time bounds are absent in
  // the first case, yet only `ts` is reported, because those are optional.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"a","coll":"c","seq":0,"data":1,"caused_by":[]})", "missing field `ts`"},
      {R"({"coll":"c"})", "missing field `id`"},
      {R"({"id":"a","id":"b","coll":"c","seq":0,"data":1,"caused_by":[],"ts":1})",
       "duplicate field `id`"},
      {R"({"id":"a","coll":"c","seq":0,"data":1,"caused_by":[],"ts":null})", "invalid type"},
      {R"({"id":"a","coll":"c","seq":-1,"data":1,"caused_by":[],"ts":1})", "expected u64"},
      {R"({"id":5,"coll":"c","seq":0,"data":1,"caused_by":[],"ts":1})", "expected a string"},
      {R"({"id":"a","coll":"c","seq":0,"data":1,"caused_by":[1],"ts":1})", "expected a string"},
      {R"(["a","c",0,1,null,[],1,null])",
       "invalid length 8, expected struct Node with 10 elements"},
      {R"("node")", "expected struct Node"},
      {R"({"id":"a"} x)", "line 1 column"},
      {"", "line 1 column"},
  };
  for (const auto& [text, needle] : cases) {
    // EXPECT_THROW could not look at the message, hence the try. An exception of another type
    // leaves the loop and fails the test.
    try {
      decode_body(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const json::ParseError& e) {
      EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << text << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(" at line "), std::string::npos) << e.what();
    }
  }
}

TEST(NodeJson, OwnForm) {
  Node n = sample();
  json::value v = to_json(n);
  // Nine members without a hash; the tenth, "hash", appears only once it is set, as below.
  EXPECT_EQ(v.as_object().size(), 9u);
  n.hash = std::string(64, 'a');
  n.ts = std::numeric_limits<double>::infinity();
  std::string text = json::to_string(to_json(n));
  EXPECT_EQ(text, R"({"id":"a","coll":"users","seq":0,"data":{"name":"Ann","age":30},"prev":null,)"
                  R"("caused_by":[],"ts":null,"valid_from":null,"valid_to":null,"hash":")" +
                      std::string(64, 'a') + R"("})");
}

}  // namespace
}  // namespace kelm::store
