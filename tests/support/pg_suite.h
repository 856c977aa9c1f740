// A GoogleTest suite whose tests share one in-memory daemon serving the
// PostgreSQL endpoint on a free port. `Suite` is the deriving class; it names
// the bearer token (`kToken`, also the endpoint's password) and the databases
// to create before the first test (`kDatabases`), and may name extra
// environment for the daemon (`static Env env()`).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/daemon.h"
#include "support/http_client.h"

namespace kelm::test {

// The two paths a collection SELECT can take: translated into KELMQL, or run
// by the SQL evaluator (KELMD_SQL_ENGINE=1). Suites typed over both run each
// test against a daemon of each kind.
struct TranslatedPath {
  static constexpr bool kEvaluator = false;
};
struct EvaluatorPath {
  static constexpr bool kEvaluator = true;
};
using StatementPaths = ::testing::Types<TranslatedPath, EvaluatorPath>;
struct StatementPathName {
  template <typename Path>
  static std::string GetName(int) {
    return Path::kEvaluator ? "Evaluator" : "Translated";
  }
};
// The daemon environment that selects the path.
inline Env path_env(bool evaluator) {
  if (evaluator) return {{"KELMD_SQL_ENGINE", "1"}};
  return {};
}
template <typename Path>
Env path_env() {
  return path_env(Path::kEvaluator);
}
// Names the instances of a suite parameterised by the path (true: evaluator).
inline std::string path_name(const ::testing::TestParamInfo<bool>& p) {
  return p.param ? "Evaluator" : "Translated";
}

template <typename Suite>
class PgSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = free_port();
    Env env;
    if constexpr (requires { Suite::env(); }) env = Suite::env();
    daemon_ =
        Daemon::start({"--memory", "--token", Suite::kToken, "--pg-port", std::to_string(pg_)}, env)
            .release();
    ASSERT_TRUE(daemon_->wait_out("postgres endpoint on"));
    const Headers h{{"Content-Type", "application/json"},
                    {"Authorization", std::string("Bearer ") + Suite::kToken}};
    for (const char* db : Suite::kDatabases) {
      ASSERT_EQ(http(daemon_->port(), "POST", "/v1/databases",
                     std::string(R"({"name":")") + db + "\"}", h)
                    .status,
                201)
          << db;
    }
  }
  static void TearDownTestSuite() {
    if (daemon_) {
      EXPECT_EQ(daemon_->stop(), 0);
    }
    delete daemon_;
    daemon_ = nullptr;
  }

  static inline Daemon* daemon_ = nullptr;
  static inline uint16_t pg_ = 0;
};

}  // namespace kelm::test
