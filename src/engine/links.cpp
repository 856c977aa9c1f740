/*
 * Creates links and follows them one step. Linking checks that both ends are in the id index, then
 * stores the three texts as fields of one document through put. Following reads those fields back,
 * not the link's id, and looks the far end up in the index again.
 */
#include "engine/links.h"

#include <fmt/format.h>

#include "engine/db.h"

namespace kelm::db {

std::optional<std::pair<std::string_view, std::string_view>> split_link_end(std::string_view end) {
  size_t colon = end.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Both parts are views into `end`, so its text must outlive them: "a:b:c" gives "a" and "b:c".
  return std::pair{end.substr(0, colon), end.substr(colon + 1)};
}

std::string link_id(std::string_view frm, std::string_view rel, std::string_view to) {
  return fmt::format("{}|{}|{}", frm, rel, to);
}

store::Node Db::link(std::string_view frm, std::string_view rel, std::string_view to) {
  auto from_end = split_link_end(frm);
  if (!from_end) throw Error(fmt::format("link frm must be 'coll:id', got: {}", frm));
  auto to_end = split_link_end(to);
  if (!to_end) throw Error(fmt::format("link to must be 'coll:id', got: {}", to));
  // The id index answers nothing for a collection name that breaks the name
  // rules, so such an end reads as not found.
  if (!ids_.get(from_end->first, from_end->second))
    throw Error(fmt::format("link: frm not found: {}", frm));
  if (!ids_.get(to_end->first, to_end->second))
    throw Error(fmt::format("link: to not found: {}", to));

  json::object data;
  data.reserve(3);
  data.emplace("_from", frm);
  data.emplace("_rel", rel);
  data.emplace("_to", to);
  // The id depends only on the three texts, so repeating a link writes to the same id instead of
  // adding a second edge.
  return put(kLinks, link_id(frm, rel, to), std::move(data));
}

std::vector<store::Node> Db::neighbors(std::string_view from, std::string_view relation) const {
  std::vector<store::Node> out;
  // Reads every link document, so the cost follows the number of all links, not of matches.
  for (const std::string& link : ids_.list_ids(kLinks)) {
    std::optional<std::string> h = ids_.get(kLinks, link);
    // Another thread may have removed the link since the listing.
    if (!h) continue;
    std::optional<store::Node> node = read_node(*h);
    if (!node) continue;
    const json::object* o = node->data.if_object();
    if (!o) continue;
    const json::value* f = o->if_contains("_from");
    const json::value* r = o->if_contains("_rel");
    if (!f || !f->is_string() || f->get_string() != from) continue;
    if (!r || !r->is_string() || r->get_string() != relation) continue;
    const json::value* t = o->if_contains("_to");
    if (!t || !t->is_string()) continue;
    auto target = split_link_end(t->get_string());
    if (!target) continue;
    std::optional<std::string> th = ids_.get(target->first, target->second);
    // A link whose target is no longer in the index is skipped, not reported.
    if (!th) continue;
    if (std::optional<store::Node> n = read_node(*th)) out.push_back(std::move(*n));
  }
  return out;
}

}  // namespace kelm::db
