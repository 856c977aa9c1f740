/*
 * Runs one set of edge checks against both kinds of GraphStore, on disk and in memory, so the two
 * must give the same answers. The on-disk test then inspects the files those checks leave behind,
 * and its count depends on how many distinct edges check_store adds. The in-memory test makes sure
 * that no file appeared.
 */
#include "engine/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/error.h"
#include "support/tempdir.h"

namespace kelm::graph {
namespace {

namespace fs = std::filesystem;

const std::string A(64, 'a'), B(64, 'b'), C(64, 'c');

// Takes a copy and sorts it, so a comparison doesn't depend on the order in which targets are
// listed.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

void check_store(const GraphStore& g) {
  g.add_edge(A, "caused_by", B);
  g.add_edge(A, "caused_by", B);  // again: harmless
  g.add_edge(A, "caused_by", C);
  g.add_edge(B, "caused_by_rev", A);
  EXPECT_EQ(sorted(g.outgoing(A, "caused_by")), (std::vector<std::string>{B, C}));
  EXPECT_EQ(g.outgoing(B, "caused_by_rev"), std::vector<std::string>{A});
  EXPECT_TRUE(g.outgoing(C, "caused_by").empty());
  EXPECT_TRUE(g.outgoing(A, "other").empty());
  // Texts that are not hashes or names never reach a path.
  for (const std::string& bad :
       {"../" + A.substr(3), std::string(".."), A.substr(1) + "/", std::string(64, 'A')}) {
    // Three of the four texts are 64 characters long, such as "../" plus 61 letters, so length
    // alone can't rule them out. A read answers with nothing where a write throws.
    EXPECT_TRUE(g.outgoing(bad, "caused_by").empty());
    EXPECT_THROW(g.add_edge(bad, "caused_by", B), Error);
    EXPECT_THROW(g.add_edge(A, "caused_by", bad), Error);
  }
  for (const std::string bad : {"..", "a/b", "", " x"}) {
    EXPECT_TRUE(g.outgoing(A, bad).empty());
    EXPECT_THROW(g.add_edge(A, bad, B), Error);
  }
}

TEST(GraphStore, OnDisk) {
  kelm::test::TempDir d;
  GraphStore g = GraphStore::on_disk(d.path() / "graph");
  check_store(g);
  fs::path edge = d.path() / "graph" / A / "caused_by" / B;
  EXPECT_TRUE(fs::is_regular_file(edge));
  EXPECT_EQ(fs::file_size(edge), 0u);
  // Four add_edge calls succeed but one repeats A to B, which leaves three files: A to B, A to C
  // and B to A. The refused calls must add none.
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(d.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
}

TEST(GraphStore, InMemoryWritesNoFile) {
  kelm::test::TempDir d;
  auto cwd = fs::current_path();
  // Moves into the empty folder so that a file written under a relative path would show up in the
  // check below.
  fs::current_path(d.path());
  GraphStore g = GraphStore::in_memory();
  check_store(g);
  EXPECT_TRUE(fs::is_empty(d.path()));
  fs::current_path(cwd);
}

}  // namespace
}  // namespace kelm::graph
