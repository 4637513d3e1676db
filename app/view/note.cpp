#include "app/view/note.h"

namespace app::view {

kit::OrderedJSON PageLink(const graph::PageLink& l) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["kind"] = l.Kind;
  v["id"] = l.ID;
  v["aux"] = l.Aux;
  v["label"] = l.Label;
  v["title"] = l.Title;
  v["stale"] = l.Stale;
  return v;
}

kit::OrderedJSON RoutePage(const store::NotebookPage& p, PageForm form, const std::vector<graph::PageLink>& links) {
  kit::OrderedJSON list = kit::OrderedJSON::array();
  for (const auto& l : links) list.push_back(PageLink(l));
  return NotebookPage(p, Reader::kRoute, form, std::move(list));
}

}  // namespace app::view
