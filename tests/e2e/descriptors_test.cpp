// Running short of file descriptors: a crowd of idle clients must not lock
// others out, and a daemon that cannot list its objects must not call its
// store clean.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/daemon.h"
#include "support/http_client.h"
#include "support/tempdir.h"

namespace kelm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the daemon with the soft descriptor limit of this process lowered to
// `soft` (the hard limit stays); the limit is restored before returning.
std::unique_ptr<Daemon> start_with_soft_limit(rlim_t soft, std::vector<std::string> args) {
  rlimit old{};
  if (::getrlimit(RLIMIT_NOFILE, &old) != 0) throw std::runtime_error("getrlimit");
  rlimit low = old;
  low.rlim_cur = std::min(soft, old.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) throw std::runtime_error("setrlimit");
  std::unique_ptr<Daemon> d;
  try {
    d = Daemon::start(std::move(args));
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &old);
    throw;
  }
  ::setrlimit(RLIMIT_NOFILE, &old);
  return d;
}

TEST(Descriptors, IdleCrowdAboveTheSoftLimitDoesNotLockOthersOut) {
  rlimit cur{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &cur), 0);
  constexpr rlim_t kSoft = 128;
  constexpr int kIdle = 400;
  if (cur.rlim_max < kSoft * 8) GTEST_SKIP() << "hard descriptor limit too low";
  TempDir tmp;
  auto d = start_with_soft_limit(kSoft, {(tmp / "data").string()});

  // Idle clients well past the limit the daemon was started with.
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<HttpClient>(d->port()));

  HttpClient late(d->port(), false, 20s);
  HttpResponse r =
      late.request("POST", "/v1/databases/m/put", R"({"coll":"c","id":"a","doc":{"x":1}})", kJson);
  EXPECT_EQ(r.status, 200) << r.body;
  r = late.request("GET", "/v1/databases/m/verify");
  ASSERT_EQ(r.status, 200) << r.body;
  json::value v = json::parse(r.body);
  EXPECT_TRUE(v.at("ok").as_bool());
  EXPECT_EQ(v.at("objects_checked").as_uint64(), 2u) << r.body;  // the collection record too
  idle.clear();
  EXPECT_EQ(d->stop(), 0) << d->err();
}

// Running out of descriptors shows first as folders that cannot be opened.
// The same failure is made here by a folder that can never be opened (under
// the undefined-behaviour checker a daemon without a descriptor to spare
// cannot run at all): verification answers it as a failure with its reason.
TEST(Descriptors, VerificationThatCannotListObjectsIsAFailure) {
  TempDir tmp;
  auto d = Daemon::start({(tmp / "data").string()});
  HttpClient keep(d->port());
  HttpResponse r =
      keep.request("POST", "/v1/databases/m/put", R"({"coll":"c","id":"a","doc":{"x":1}})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;

  const fs::path objects = tmp / "data" / "m" / "objects", saved = tmp / "objects.saved";
  fs::rename(objects, saved);
  fs::create_directory_symlink(objects, objects);  // opening it loops
  r = keep.request("GET", "/v1/databases/m/verify");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(
      r.body,
      R"x({"error":"cannot list the stored objects: Too many levels of symbolic links (os error 40)"})x");

  fs::remove(objects);
  fs::rename(saved, objects);
  r = keep.request("GET", "/v1/databases/m/verify");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body).at("objects_checked").as_uint64(), 2u) << r.body;
  EXPECT_EQ(d->stop(), 0) << d->err();
}

}  // namespace
}  // namespace kelm::test
