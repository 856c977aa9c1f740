// A GoogleTest suite whose tests share one daemon: started before the first
// test, stopped after the last, where it must exit with status 0. `Suite`
// is the deriving class, so that each suite has a daemon of its own; it sets
// `kInMemory` to run the daemon with --memory instead of on a temporary data
// directory, and may add its own set-up after calling the base's.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "support/daemon.h"
#include "support/http_client.h"
#include "support/tempdir.h"

namespace kelm::test {

template <typename Suite>
class DaemonSuite : public ::testing::Test {
 public:
  static constexpr bool kInMemory = false;

 protected:
  static void SetUpTestSuite() {
    if (Suite::kInMemory) {
      daemon_ = Daemon::start({"--memory"}).release();
    } else {
      dir_ = new TempDir();
      daemon_ = Daemon::start({(*dir_ / "data").string()}).release();
    }
  }
  static void TearDownTestSuite() {
    if (daemon_) {
      EXPECT_EQ(daemon_->stop(), 0);
    }
    delete daemon_;
    daemon_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  static uint16_t port() { return daemon_->port(); }
  // One request on a fresh connection; a body is sent as JSON.
  static HttpResponse req(std::string_view method, std::string_view target,
                          std::string_view body = {}) {
    return http(port(), method, target, body, body.empty() ? Headers{} : kJson);
  }

  static inline TempDir* dir_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
};

}  // namespace kelm::test
