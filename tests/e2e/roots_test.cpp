// The state-root and verification routes over real sockets: the current
// root, storing and listing roots, verifying a stored root, and the check of
// every stored object against its hash (with a damaged object file).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json.h"
#include "support/daemon.h"
#include "support/daemon_suite.h"
#include "support/http_client.h"
#include "support/shape.h"
#include "support/tempdir.h"

namespace kelm::test {
namespace {

// Drives the state-root and verification routes over HTTP and compares the answers with each
// other, with fixed text or with a shape where hashes vary. Each test makes a database under a
// name of its own, so the sequence numbers and object counts it expects do not depend on the other
// tests. create() has to come before the first put(), since it waits until the new database
// accepts writes. The hash that put() returns also leads the last test to the object's file on
// disk.
class Roots : public DaemonSuite<Roots> {
 protected:
  // A status other than 200 is recorded and parsing goes on, because ASSERT macros only work in
  // functions that return void.
  static json::object ok_json(std::string_view method, std::string_view target) {
    auto r = req(method, target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse(r.body).as_object();
  }
  static std::string put(std::string_view db, std::string_view id, std::string_view doc) {
    // The id and the document are pasted in unescaped: the id must need no JSON escaping, and doc
    // must be JSON itself.
    std::string body =
        R"({"coll":"c","id":")" + std::string(id) + R"(","doc":)" + std::string(doc) + "}";
    auto r = req("POST", "/v1/databases/" + std::string(db) + "/put", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(
        json::parse(r.body).as_object().at("doc").as_object().at("_hash").as_string());
  }
  // ASSERT and FAIL leave only this function, so a calling test carries on after a failure here.
  static void create(std::string_view db) {
    auto r = req("POST", "/v1/databases", R"({"name":")" + std::string(db) + R"("})");
    ASSERT_EQ(r.status, 201) << r.body;
    // A new folder still runs its (short) start-up scan; writes wait for it.
    for (int i = 0; i < 500; ++i) {
      auto s = req("GET", "/v1/databases/" + std::string(db) + "/status");
      if (s.body.find(R"("scan_complete":true)") != std::string::npos) return;
      // 500 tries with 10 ms between them give the scan about five seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "scan of " << db << " did not finish";
  }
  // The six state-root keys of a root record.
  static json::object root_part(json::object rec) {
    // The record is taken by value, so the caller's copy keeps its at_seq. Without that key a
    // stored root can be compared with the current root, which has none.
    rec.erase("at_seq");
    return rec;
  }
};

TEST_F(Roots, EmptyDatabaseRootStoredAndListed) {
  create("r0");
  json::object cur = ok_json("GET", "/v1/databases/r0/root");
  // The same route is read again for its raw text, since the shape check works on the body as
  // sent.
  auto r = req("GET", "/v1/databases/r0/root");
  EXPECT_TRUE(matches_shape(
      r.body,
      R"({"version":"state_root_v1","namespace_root":"@H","records_root":"@H","state_root":"@H","collection_count":0,"record_count":0})"))
      << r.body;

  // Nothing has been written yet, so the root is stored at number 0.
  json::object stored = ok_json("POST", "/v1/databases/r0/root");
  EXPECT_EQ(stored.at("at_seq").as_uint64(), 0u);
  EXPECT_EQ(json::value(root_part(stored)), json::value(cur));
  EXPECT_EQ(stored.begin()->key(), "at_seq");

  json::object list = ok_json("GET", "/v1/databases/r0/roots");
  ASSERT_EQ(list.at("roots").as_array().size(), 1u);
  EXPECT_EQ(json::value(list.at("roots").as_array()[0]), json::value(stored));
  EXPECT_EQ(list.at("history_floor").as_uint64(), 0u);
  EXPECT_EQ((list.end() - 1)->key(), "history_floor");
}

TEST_F(Roots, AtParameter) {
  create("ra");
  put("ra", "a", R"({"n":1})");
  struct Case {
    std::string_view query;
    int status;
    uint64_t at_seq;
  } cases[] = {
      {"?at=5", 200, 5},
      {"?at=%2B5", 200, 5},
      {"?at=18446744073709551615", 200, 18446744073709551615u},
      {"?at=-1", 400, 0},
      {"?at=", 400, 0},
      {"?at=5x", 400, 0},
      {"?at=1.0", 400, 0},
      {"?at=%2B%2B5", 400, 0},
      {"?at=18446744073709551616", 400, 0},
  };
  for (const Case& c : cases) {
    auto r = req("POST", "/v1/databases/ra/root" + std::string(c.query));
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(r.body).as_object().at("at_seq").as_uint64(), c.at_seq) << c.query;
    } else {
      EXPECT_EQ(r.body, R"({"error":"at must be a sequence number"})") << c.query;
    }
  }
}

TEST_F(Roots, StoringTwiceTakesTwoNumbersWithEqualRoots) {
  create("rt");
  put("rt", "a", R"({"n":1})");
  put("rt", "b", R"({"n":2})");
  json::object first = ok_json("POST", "/v1/databases/rt/root");
  json::object second = ok_json("POST", "/v1/databases/rt/root");
  EXPECT_EQ(first.at("at_seq").as_uint64(), 2u);
  // Storing a root takes a number itself, so the second lies above the 2 left by the two writes.
  // How far above is left open.
  EXPECT_GT(second.at("at_seq").as_uint64(), 2u);
  EXPECT_EQ(json::value(root_part(first)), json::value(root_part(second)));
  // The current root is the same content's root.
  EXPECT_EQ(json::value(ok_json("GET", "/v1/databases/rt/root")), json::value(root_part(first)));
}

TEST_F(Roots, Verify) {
  create("rv");
  put("rv", "a", R"({"n":1})");
  json::object stored = ok_json("POST", "/v1/databases/rv/root");
  // Later writes do not change the content as of the stored number.
  put("rv", "a", R"({"n":2})");
  put("rv", "b", R"({"n":3})");
  const std::string at = std::to_string(stored.at("at_seq").as_uint64());
  auto r = req("GET", "/v1/databases/rv/roots/" + at + "/verify");
  ASSERT_EQ(r.status, 200);
  json::object v = json::parse(r.body).as_object();
  EXPECT_EQ(v.at("verified"), true) << r.body;
  EXPECT_EQ(v.at("mismatch"), false);
  EXPECT_EQ(v.at("exit_code").to_number<int64_t>(), 0);
  const json::object& result = v.at("result").as_object();
  EXPECT_EQ(json::value(result.at("record")), json::parse(R"({"status":"valid"})"));
  EXPECT_EQ(json::value(result.at("recomputation")), json::parse(R"({"outcome":"matches"})"));
  // The recomputed root has to equal the one stored when "a" held n = 1 and "b" did not exist, so
  // neither later write may count.
  EXPECT_EQ(json::value(result.at("recomputed")), json::value(root_part(stored)));

  // A number without a stored root is still answered with 200. It is neither verified nor a
  // mismatch, and exit_code 4 with status "missing" tells it apart.
  r = req("GET", "/v1/databases/rv/roots/7777/verify");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"verified":false,"mismatch":false,"exit_code":4,"result":{"at_seq":7777,)"
      R"("record":{"status":"missing"},"recomputation":{"outcome":"not_attempted"},"recomputed":null}})");

  EXPECT_EQ(req("GET", "/v1/databases/rv/roots/abc/verify").status, 400);
  EXPECT_EQ(req("GET", "/v1/databases/nope/roots/1/verify").status, 404);
  EXPECT_EQ(req("GET", "/v1/databases/nope/roots").status, 404);
  EXPECT_EQ(req("POST", "/v1/databases/nope/root").status, 404);
}

TEST_F(Roots, VerificationFindsADamagedObjectFile) {
  create("vt");
  put("vt", "a", R"({"n":1})");
  const std::string victim = put("vt", "b", R"({"n":2})");
  put("vt", "c", R"({"n":3})");

  json::object before = ok_json("GET", "/v1/databases/vt/verify");
  EXPECT_EQ(before.at("ok"), true);
  EXPECT_EQ(before.at("objects_checked").as_uint64(), 4u);  // three documents and a record
  EXPECT_EQ(before.at("tamper_evident"), true);

  std::filesystem::path file;
  for (const auto& e : std::filesystem::recursive_directory_iterator(*dir_ / "data")) {
    // An object lies in a folder named after the first two characters of its hash, in a file named
    // after the rest: "ab12..." is ab/12.... The "vt" check matters because another test also
    // writes "b" with n = 2, and its database may hold an object of the same hash.
    if (e.path().filename() == victim.substr(2) &&
        e.path().parent_path().filename() == victim.substr(0, 2) &&
        e.path().string().find("vt") != std::string::npos) {
      file = e.path();
    }
  }
  ASSERT_FALSE(file.empty()) << "no loose object file for " << victim;
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(bytes.empty());
  // Flipping one bit always changes the byte but keeps the file's length, so the damage shows in
  // the content alone.
  bytes[bytes.size() / 2] ^= 0x01;
  // Adds the owner's write permission and keeps the other bits, as a read-only file could not be
  // reopened for writing below.
  std::filesystem::permissions(file, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  {
    // The inner scope closes the stream, so the damaged bytes are written out before the daemon is
    // asked to verify.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  auto r = req("GET", "/v1/databases/vt/verify");
  ASSERT_EQ(r.status, 200);
  // The damaged object is listed under "tampered" and not counted as checked, so the 4 from before
  // becomes 3. The request itself still succeeds with 200; only "ok" turns false.
  EXPECT_TRUE(matches_shape(
      r.body,
      R"({"ok":false,"seq":4,"head":"@H","tamper_evident":true,"objects_checked":3,"tampered":[")" +
          victim + R"("]})"))
      << r.body;
}

}  // namespace
}  // namespace kelm::test
