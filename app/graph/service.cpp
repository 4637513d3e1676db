// The relation graph: a page's explicit links, and the graph composed from
// all links and plan references with its kind filter, neighbourhood walk,
// caps and resolved titles.
#include "app/graph/service.h"

#include <deque>
#include <optional>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "app/store/errors.h"
#include "app/store/leads.h"
#include "kit/id.h"
#include "kit/log.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace app::graph {

namespace {

// Identity of a graph object. aux takes part in it, so the same page id under two notebooks makes
// two distinct nodes. The order lets it key the sets and maps below; equality lets the walk in
// Read pick the far end of an edge.
struct nodeKey {
  std::string kind;
  std::string id;
  std::string aux;
  friend bool operator<(const nodeKey& a, const nodeKey& b) {
    return std::tie(a.kind, a.id, a.aux) < std::tie(b.kind, b.id, b.aux);
  }
  friend bool operator==(const nodeKey& a, const nodeKey& b) = default;
};

// Working form of an edge while Read filters, walks and caps. The ends stay full keys, aux
// included, and become "kind:id" strings only when the result is built.
struct rawEdge {
  std::string id;
  nodeKey from;
  nodeKey to;
  std::string source;
  std::string label;
};

std::string nodeID(const nodeKey& k) { return k.kind + ":" + k.id; }

// Tells a deleted object from a failed lookup. Wrapped errors count too: an archive error wrapped
// as "get entry" still gives the deleted title.
bool isStoreNotFound(const kit::Error& err) {
  return kit::Is(err, store::ErrNoteNotFound) || kit::Is(err, store::ErrNotebookNotFound) ||
         kit::Is(err, store::ErrLeadBoardNotFound) || kit::Is(err, store::ErrArchiveEntryNotFound) ||
         kit::Is(err, store::ErrPlanItemNotFound);
}

// The edges kept within max nodes and max edges, and their node set.
std::pair<std::vector<rawEdge>, std::set<nodeKey>> capGraph(const std::vector<rawEdge>& edges) {
  std::vector<rawEdge> kept;
  std::set<nodeKey> nodes;
  for (const auto& e : edges) {
    if (kept.size() >= kMaxEdges) break;
    // Counts the ends not yet kept. With 300 nodes held, an edge between two of them adds 0 and
    // fits, while one to a new node would make 301 and is passed over.
    size_t fresh = 0;
    if (!nodes.contains(e.from)) ++fresh;
    if (!nodes.contains(e.to)) ++fresh;
    // Goes on instead of stopping, since a later edge may join nodes already kept. The edge limit
    // above can stop the loop, as nothing after it could fit.
    if (nodes.size() + fresh > kMaxNodes) continue;
    nodes.insert(e.from);
    nodes.insert(e.to);
    kept.push_back(e);
  }
  return {std::move(kept), std::move(nodes)};
}

}  // namespace

bool IsNodeKind(std::string_view kind) {
  return kind == kKindPage || kind == kKindArchive || kind == kKindPlan || kind == kKindLeadBoard;
}

// Checks the collaborators in a fixed order, so the first missing one names the error. A null
// clock is accepted, because the constructor puts the real clock in its place.
kit::Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<store::GraphRepository> links,
                                                   std::shared_ptr<Notes> notes, std::shared_ptr<Archive> archive,
                                                   std::shared_ptr<Plans> plans,
                                                   std::shared_ptr<const kit::WallClock> clock) {
  if (!links) return kit::Fail("graph repository is required");
  if (!notes) return kit::Fail("note service is required");
  if (!archive) return kit::Fail("archive service is required");
  if (!plans) return kit::Fail("plan service is required");
  return std::make_shared<Service>(std::move(links), std::move(notes), std::move(archive), std::move(plans),
                                   std::move(clock));
}

// Gives a display title for any key and never fails: a lookup that goes wrong becomes a
// placeholder with the stale flag set, so one lost object can't fail a whole read or link list.
Service::Resolved Service::resolve(const kit::Context& ctx, const std::string& kind, const std::string& id,
                                   const std::string& aux) {
  // Logs each failed lookup with its cause. The caller's "deleted" title is used only for a
  // not-found error; anything else, such as a disk error, gets the neutral "can't resolve" title,
  // so a passing failure isn't shown as a deletion.
  auto staleTitle = [&](const kit::Error& err, const char* title) {
    kit::Log("graph resolve {} {}: {}", kind, id, err);
    if (isStoreNotFound(err)) return Resolved{title, "", true};
    return Resolved{"无法解析", "", true};
  };
  if (kind == kKindPlan) {
    auto item = plans_->Get(ctx, id);
    if (!item) return staleTitle(item.error(), "已删除的计划");
    return Resolved{item->Title, "计划", false};
  }
  if (kind == kKindPage) {
    std::string_view nb = kit::TrimSpace(aux);
    // A page is looked up by notebook and id together, so with a blank notebook id the note
    // service isn't asked at all.
    if (nb.empty()) {
      kit::Log("graph resolve notebook_page {}: notebook id is missing", id);
      return Resolved{"无法解析", "笔记", true};
    }
    auto page = notes_->GetPage(ctx, nb, id);
    if (!page) return staleTitle(page.error(), "已删除的笔记");
    std::string title(kit::TrimSpace(page->Title));
    if (title.empty()) title = "未命名页";
    // The notebook only supplies the subtitle. If it can't be read, the page keeps its own title,
    // takes the generic subtitle and isn't stale.
    auto notebook = notes_->GetNotebook(ctx, page->NotebookID);
    return Resolved{std::move(title), notebook ? notebook->Title : std::string("笔记"), false};
  }
  if (kind == kKindArchive) {
    auto entry = archive_->Get(ctx, id);
    if (!entry) return staleTitle(entry.error(), "已删除的工作空间文件");
    return Resolved{entry->Name, entry->ParentPath, false};
  }
  // Lead boards are reported as deleted without any lookup, so a link to one is stale by
  // definition.
  if (kind == kKindLeadBoard) return Resolved{"已删除的思维画布", "思维画布", true};
  // A plan reference may carry a kind outside the four; its raw kind becomes the subtitle so that
  // the node can still be told apart.
  return Resolved{"无法解析", kind, true};
}

kit::Result<std::vector<PageLink>> Service::PageLinks(const kit::Context& ctx, std::string_view notebook_id,
                                                      std::string_view page_id) {
  std::string nb(kit::TrimSpace(notebook_id));
  std::string page(kit::TrimSpace(page_id));
  if (page.empty()) return kit::Fail(kit::Error::Invalid("page id is required"));
  auto links = links_->ListLinksForNode(ctx, kKindPage, page, nb);
  if (!links) return kit::Fail(links.error());
  std::vector<PageLink> out;
  out.reserve(links->size());
  for (const auto& l : *links) {
    // The page may be stored at either end, so the full key, notebook included, decides which side
    // is its own; the other side is returned.
    bool aIsPage = l.AKind == kKindPage && l.AID == page && l.AAux == nb;
    PageLink pl;
    pl.Kind = aIsPage ? l.BKind : l.AKind;
    pl.ID = aIsPage ? l.BID : l.AID;
    pl.Aux = aIsPage ? l.BAux : l.AAux;
    pl.Label = l.Label;
    // One lookup for each link. A link whose target is gone stays in the list, marked stale,
    // rather than being left out.
    Resolved r = resolve(ctx, pl.Kind, pl.ID, pl.Aux);
    pl.Title = std::move(r.Title);
    pl.Stale = r.Stale;
    out.push_back(std::move(pl));
  }
  return out;
}

// Shared by CheckPageLinks and ReplacePageLinks, so both refuse the same lists with the same
// messages. The first bad link ends it and no partial list is returned.
kit::Result<std::vector<store::EntityLink>> Service::buildLinks(std::string_view notebook_id,
                                                                std::string_view page_id,
                                                                const std::vector<PageLinkInput>& links) const {
  std::string_view nb = kit::TrimSpace(notebook_id);
  std::string_view page = kit::TrimSpace(page_id);
  if (page.empty()) return kit::Fail(kit::Error::Invalid("page id is required"));
  std::vector<store::EntityLink> out;
  out.reserve(links.size());
  std::set<std::string> seen;
  for (const auto& in : links) {
    // Runs before the kind check, so a blank kind is reported as a missing end and not as an
    // unsupported kind.
    auto l = store::NormalizeEntityEnds(kKindPage, page, nb, in.Kind, in.ID, in.Aux);
    if (!l) return kit::Fail(l.error());
    for (const std::string* k : {&l->AKind, &l->BKind}) {
      if (!IsNodeKind(kit::TrimSpace(*k))) {
        return kit::Failf(kit::ErrorKind::kInvalid, "unsupported node kind {}", kit::Quote(*k));
      }
    }
    // The key covers both ends but not the label, so two links to one target with different labels
    // are duplicates. The zero byte between parts keeps "a","bc" apart from "ab","c".
    std::string key = l->AKind;
    for (const std::string* part : {&l->AID, &l->AAux, &l->BKind, &l->BID, &l->BAux}) {
      key.push_back('\0');
      key += *part;
    }
    if (!seen.insert(std::move(key)).second) {
      return kit::Failf(kit::ErrorKind::kInvalid, "duplicate link to {} {}", kit::TrimSpace(in.Kind),
                        kit::TrimSpace(in.ID));
    }
    l->Label = std::string(kit::TrimSpace(in.Label));
    out.push_back(std::move(*l));
  }
  return out;
}

kit::Status Service::CheckPageLinks(std::string_view notebook_id, std::string_view page_id,
                                    const std::vector<PageLinkInput>& links) const {
  if (auto built = buildLinks(notebook_id, page_id, links); !built) return kit::Fail(built.error());
  return {};
}

kit::Status Service::ReplacePageLinks(const kit::Context& ctx, std::string_view notebook_id,
                                      std::string_view page_id, const std::vector<PageLinkInput>& links) {
  std::string nb(kit::TrimSpace(notebook_id));
  std::string page(kit::TrimSpace(page_id));
  if (page.empty()) return kit::Fail(kit::Error::Invalid("page id is required"));
  // Comes before the links are checked, so a page missing from that notebook is reported first,
  // even when the list is bad too.
  if (auto p = notes_->GetPage(ctx, nb, page); !p) return kit::Fail(p.error());
  // Read once, so the links of one call share the same instant, both as creation and as update
  // time.
  kit::Time now = clock_->Now().UTC();
  // The whole list is built before storage is touched; a single bad link leaves the stored links
  // as they were. An empty list is valid and clears them.
  auto built = buildLinks(nb, page, links);
  if (!built) return kit::Fail(built.error());
  for (auto& l : *built) {
    l.ID = kit::NewID();
    l.CreatedAt = now;
    l.UpdatedAt = now;
  }
  return links_->ReplaceLinksForNode(ctx, kKindPage, page, nb, *built);
}

kit::Status Service::RetargetPage(const kit::Context& ctx, std::string_view page_id, std::string_view old_notebook_id,
                                  std::string_view new_notebook_id) {
  if (page_id.empty()) return kit::Fail(kit::Error::Invalid("page id is required"));
  // Within one notebook the aux doesn't change, so neither store is called.
  if (old_notebook_id == new_notebook_id) return {};
  if (auto st = links_->RetargetAux(ctx, kKindPage, page_id, old_notebook_id, new_notebook_id); !st) {
    kit::Log("retarget page {}: {}", page_id, st.error());
    return st;
  }
  // The plan references naming the page follow it too, or they would show
  // the moved page as deleted.
  if (auto st = plans_->RetargetRefs(ctx, kKindPage, page_id, old_notebook_id, new_notebook_id); !st) {
    kit::Log("retarget page {}: {}", page_id, st.error());
    return st;
  }
  return {};
}

kit::Result<Subgraph> Service::Read(const kit::Context& ctx, std::string_view seed_kind, std::string_view seed_id,
                                std::string_view seed_aux, int hops, const std::vector<std::string>& kinds) {
  // Both lists are loaded in full before any title is resolved, and a failure of either fails the
  // read instead of giving a partial graph.
  auto links = links_->ListLinks(ctx);
  if (!links) return kit::Fail(links.error());
  auto refs = plans_->ListAllRefs(ctx);
  if (!refs) return kit::Fail(refs.error());

  std::vector<rawEdge> edges;
  edges.reserve(links->size() + refs->size());
  for (auto& l : *links) {
    edges.push_back(rawEdge{std::move(l.ID), nodeKey{std::move(l.AKind), std::move(l.AID), std::move(l.AAux)},
                            nodeKey{std::move(l.BKind), std::move(l.BID), std::move(l.BAux)}, "explicit",
                            std::move(l.Label)});
  }
  for (auto& r : *refs) {
    // The prefix marks an edge as a plan reference and keeps its id apart from a link's: reference
    // "r0" becomes "plan_ref:r0".
    edges.push_back(rawEdge{"plan_ref:" + r.ID, nodeKey{kKindPlan, std::move(r.PlanItemID), ""},
                            nodeKey{std::move(r.RefKind), std::move(r.RefID), std::move(r.RefAux)}, "plan_ref", ""});
  }

  std::set<std::string, std::less<>> kindSet;
  // Only a truly empty list means all four kinds. A list holding nothing but blanks leaves the set
  // empty and so drops every edge.
  if (kinds.empty()) {
    kindSet = {kKindPage, kKindArchive, kKindPlan, kKindLeadBoard};
  } else {
    for (const auto& k : kinds) {
      std::string_view t = kit::TrimSpace(k);
      if (!t.empty()) kindSet.emplace(t);
    }
  }
  // Both ends must be wanted. Plan references start at a plan item, so asking for their target's
  // kind alone doesn't show them.
  std::erase_if(edges, [&](const rawEdge& e) { return !kindSet.contains(e.from.kind) || !kindSet.contains(e.to.kind); });

  std::optional<nodeKey> seed;
  std::string sk(kit::TrimSpace(seed_kind));
  std::string si(kit::TrimSpace(seed_id));
  // Either a kind or an id asks for a neighbourhood, so half a seed is an error and not the whole
  // graph. Without a seed, hops is neither used nor checked.
  if (!sk.empty() || !si.empty()) {
    if (!IsNodeKind(sk)) return kit::Failf(kit::ErrorKind::kInvalid, "unsupported node kind {}", kit::Quote(sk));
    if (si.empty()) return kit::Fail(kit::Error::Invalid("seed_id is required"));
    if (hops <= 0) hops = 2;
    if (hops > kMaxHops) return kit::Failf(kit::ErrorKind::kInvalid, "hops must be at most {}", kMaxHops);
    // The aux is part of the key: a page seed meets its edges only if the notebook id given
    // matches theirs.
    seed = nodeKey{sk, si, std::string(kit::TrimSpace(seed_aux))};

    // Holds positions in edges, so that vector must not change until the walk is over; the erase
    // comes after it.
    std::map<nodeKey, std::vector<size_t>> adjacency;
    for (size_t i = 0; i < edges.size(); ++i) {
      adjacency[edges[i].from].push_back(i);
      adjacency[edges[i].to].push_back(i);
    }
    std::map<nodeKey, int> dist{{*seed, 0}};
    std::deque<nodeKey> queue{*seed};
    while (!queue.empty()) {
      nodeKey n = std::move(queue.front());
      queue.pop_front();
      int d = dist[n];
      // A node at the last hop is kept but not expanded.
      if (d >= hops) continue;
      auto it = adjacency.find(n);
      if (it == adjacency.end()) continue;
      for (size_t i : it->second) {
        const rawEdge& e = edges[i];
        const nodeKey& next = e.to == n ? e.from : e.to;
        // Only the first visit is recorded and queued. The queue runs in order of distance, so
        // that first visit is the shortest way, and cycles end.
        if (dist.emplace(next, d + 1).second) queue.push_back(next);
      }
    }
    // Keeps every edge between reached nodes, also one the walk didn't need: with a joined to both
    // b and x, one hop from a still shows b - x.
    std::erase_if(edges, [&](const rawEdge& e) { return !dist.contains(e.from) || !dist.contains(e.to); });
  }

  std::set<nodeKey> nodeSet;
  for (const auto& e : edges) {
    nodeSet.insert(e.from);
    nodeSet.insert(e.to);
  }
  // A seed without edges, or with all of them filtered out, still appears as a single node.
  if (seed) nodeSet.insert(*seed);

  Subgraph sub;
  // The limits are inclusive: 300 nodes and 500 edges pass whole, and one more of either starts
  // the cut. Explicit links stand before plan references, so they take the room first.
  if (nodeSet.size() > kMaxNodes || edges.size() > kMaxEdges) {
    sub.Truncated = true;
    sub.Reason = fmt::format("超过 {} 个关联对象或 {} 条边，请筛选类型或从某一项打开图谱", kMaxNodes, kMaxEdges);
    auto capped = capGraph(edges);
    edges = std::move(capped.first);
    nodeSet = std::move(capped.second);
  }

  // Counted after filtering and capping, so a degree is the number of edges shown and not of all
  // stored ones.
  std::map<nodeKey, int64_t> degree;
  for (const auto& e : edges) {
    ++degree[e.from];
    ++degree[e.to];
  }
  sub.Nodes.reserve(nodeSet.size());
  // Titles are resolved only now, after the cap, which holds the lookups to one for each of at
  // most 300 nodes.
  for (const auto& k : nodeSet) {
    Resolved r = resolve(ctx, k.kind, k.id, k.aux);
    auto d = degree.find(k);
    sub.Nodes.push_back(Node{nodeID(k), k.kind, k.id, k.aux, std::move(r.Title), std::move(r.Sub), r.Stale,
                              d == degree.end() ? 0 : d->second});
  }
  sub.Edges.reserve(edges.size());
  for (auto& e : edges) {
    sub.Edges.push_back(Edge{std::move(e.id), nodeID(e.from), nodeID(e.to), std::move(e.source), std::move(e.label)});
  }
  return sub;
}

}  // namespace app::graph
