// Checks the sorted-index invariant after writes: every live document of a
// collection whose data has the field is listed exactly once, under its
// current version, and the index lists nothing else. Header-only, so that
// test binaries without the engine do not link it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "engine/db.h"

namespace kelm::test {

inline void expect_index_exact(const db::Db& db, std::string_view coll, std::string_view field) {
  size_t with_field = 0;
  for (const store::Node& n : db.list(coll)) {
    const json::object* o = n.data.if_object();
    if (!o || !o->contains(field)) continue;
    ++with_field;
    std::vector<std::string> listed = db.sorted().lookup(coll, field, o->at(field));
    EXPECT_EQ(std::count(listed.begin(), listed.end(), n.hash), 1) << field << " " << n.id;
  }
  EXPECT_EQ(db.sorted().range_len(coll, field, nullptr, nullptr, true, true), with_field) << field;
}

}  // namespace kelm::test
