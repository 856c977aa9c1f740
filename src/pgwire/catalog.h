// The emulated system catalogue: pg_catalog and information_schema relations
// synthesised on demand from the current shape of a database (one relation
// row per collection, one attribute row per sampled field, fixed rows for the
// types, schemas, the database and its single role). Nothing is cached and
// nothing is written; every call reads the database afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace kelm::db {
class Db;
}

namespace kelm::pgcatalog {

// The OID of a relation name: 64-bit FNV-1a of its bytes, modulo
// 2,000,000,000, plus 16384.
uint32_t relation_oid(std::string_view name);

// The database's live collections as the catalogue lists them: no empty
// name, none beginning with "__", ascending by bytes. Empty without a
// database.
std::vector<std::string> collection_list(const std::shared_ptr<db::Db>& db);

// The fields of a collection found in a sample of up to 200 documents,
// ascending by bytes, each with its type OID (16, 20, 701 or 25).
std::vector<std::pair<std::string, int32_t>> columns_of(const std::shared_ptr<db::Db>& db,
                                                        std::string_view collection);

// A JSON object with the pairs in the given order.
json::value row(std::initializer_list<std::pair<std::string_view, json::value>> pairs);

// Whether `name` (as catalog_name gives it; exact, case-sensitive) is a
// catalogue relation.
bool is_catalog(std::string_view name);

// The rows of the catalogue relation `name`, or nothing when it is none.
std::optional<std::vector<json::value>> rows(std::string_view name,
                                             const std::shared_ptr<db::Db>& db);

}  // namespace kelm::pgcatalog

namespace kelm::pgwire {

// A written relation name as the catalogue knows it: the last dotted part,
// or "information_schema." and the last part when the part before it is
// exactly "information_schema". Case is kept.
std::string catalog_name(std::string_view name);

}  // namespace kelm::pgwire
