/*
 * Writes what the relation graph keeps as JSON for the routes. RoutePage turns the links into an
 * array first and hands it to NotebookPage, which puts it at its place among the page's keys;
 * Graph copies a subgraph's nodes and edges into two arrays and adds whether the read was cut
 * short.
 */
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
  // In the listed form NotebookPage leaves the links out, so the array built here shows only in
  // full.
  return NotebookPage(p, Reader::kRoute, form, std::move(list));
}

kit::OrderedJSON Graph(const graph::Subgraph& g) {
  kit::OrderedJSON nodes = kit::OrderedJSON::array();
  for (const auto& n : g.Nodes) {
    kit::OrderedJSON v = kit::OrderedJSON::object();
    v["id"] = n.ID;
    v["kind"] = n.Kind;
    v["ref_id"] = n.RefID;
    v["aux"] = n.Aux;
    v["title"] = n.Title;
    v["sub"] = n.Sub;
    v["stale"] = n.Stale;
    v["degree"] = n.Degree;
    nodes.push_back(std::move(v));
  }
  kit::OrderedJSON edges = kit::OrderedJSON::array();
  for (const auto& e : g.Edges) {
    kit::OrderedJSON v = kit::OrderedJSON::object();
    v["id"] = e.ID;
    v["from"] = e.From;
    v["to"] = e.To;
    v["edge_source"] = e.Source;
    v["label"] = e.Label;
    edges.push_back(std::move(v));
  }
  kit::OrderedJSON out = kit::OrderedJSON::object();
  out["nodes"] = std::move(nodes);
  out["edges"] = std::move(edges);
  out["truncated"] = g.Truncated;
  // A reason kept in a subgraph that was not truncated is held back; the key itself stays, as "".
  out["truncate_reason"] = g.Truncated ? g.Reason : std::string();
  return out;
}

}  // namespace app::view
