// The relation graph of the workspace objects: notebook pages, library files,
// plan items and legacy lead boards. Its edges are the entity links that a
// page keeps and the references of plan items. It keeps a page's links (and
// follows a page that moved), lists a page's links with resolved titles, and
// composes the whole graph or the neighbourhood of one object, filtered by
// kind and capped at 300 nodes and 500 edges. No state and no lock of its
// own: safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/graph.h"
#include "app/store/archive.h"
#include "app/store/graph.h"
#include "app/store/notes.h"
#include "app/store/plans.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::graph {

inline constexpr const char* kKindPage = "notebook_page";
inline constexpr const char* kKindArchive = "archive_entry";
inline constexpr const char* kKindPlan = "plan_item";
inline constexpr const char* kKindLeadBoard = "lead_board";
inline constexpr size_t kMaxNodes = 300;
inline constexpr size_t kMaxEdges = 500;
inline constexpr int kMaxHops = 3;

bool IsNodeKind(std::string_view kind);

// What the graph reads of the notebook service.
using Notes = port::NotebookReader;
// What the graph reads of the file library.
using Archive = port::ArchiveReader;
// What the graph uses of the plan service.
using Plans = port::PlanRefs;

struct Node {
  std::string ID;  // kind ":" ref id
  std::string Kind;
  std::string RefID;
  std::string Aux;
  std::string Title;
  std::string Sub;
  bool Stale = false;
  int64_t Degree = 0;
};

struct Edge {
  std::string ID;
  std::string From;  // node ids
  std::string To;
  std::string Source;  // "explicit" or "plan_ref"
  std::string Label;
};

// The other end of one of a page's links.
struct PageLink {
  std::string Kind;
  std::string ID;
  std::string Aux;
  std::string Label;
  std::string Title;
  bool Stale = false;
};

struct PageLinkInput {
  std::string Kind;
  std::string ID;
  std::string Aux;
  std::string Label;
};

// What a read gives: the nodes and edges it reached, and whether (and why)
// it stopped at a limit.
struct Subgraph {
  std::vector<Node> Nodes;  // in no defined order
  std::vector<Edge> Edges;
  bool Truncated = false;
  std::string Reason;
};

class Service {
 public:
  // "graph repository is required", "note service is required", "archive
  // service is required", "plan service is required", in that order.
  static kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<store::GraphRepository> links,
                                                   std::shared_ptr<Notes> notes, std::shared_ptr<Archive> archive,
                                                   std::shared_ptr<Plans> plans,
                                                   std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

  kit::Result<std::vector<PageLink>> PageLinks(const kit::Context& ctx, std::string_view notebook_id,
                                               std::string_view page_id);
  // The checks of ReplacePageLinks that need no storage: the page id, the
  // ends of each link ("entity link ends are required", the self link), the
  // kinds and duplicates. Run before a page is stored with a link list.
  kit::Status CheckPageLinks(std::string_view notebook_id, std::string_view page_id,
                             const std::vector<PageLinkInput>& links) const;
  // Every explicit link of the page replaced by the given ones; the page must
  // exist in that notebook.
  kit::Status ReplacePageLinks(const kit::Context& ctx, std::string_view notebook_id, std::string_view page_id,
                               const std::vector<PageLinkInput>& links);
  // Follows a page into another notebook: its links and the plan references
  // naming it take the new notebook as aux.
  kit::Status RetargetPage(const kit::Context& ctx, std::string_view page_id, std::string_view old_notebook_id,
                           std::string_view new_notebook_id);
  // The graph, or the neighbourhood of the seed within hops (1 to 3; 0 or
  // less is 2) when a seed kind or id is given; kinds empty means all four.
  kit::Result<Subgraph> Read(const kit::Context& ctx, std::string_view seed_kind, std::string_view seed_id,
                         std::string_view seed_aux, int hops, const std::vector<std::string>& kinds);

  Service(std::shared_ptr<store::GraphRepository> links, std::shared_ptr<Notes> notes,
          std::shared_ptr<Archive> archive, std::shared_ptr<Plans> plans,
          std::shared_ptr<const kit::WallClock> clock = kit::RealClock())
      : links_(std::move(links)),
        notes_(std::move(notes)),
        archive_(std::move(archive)),
        plans_(std::move(plans)),
        clock_(clock ? std::move(clock) : kit::RealClock()) {}

 private:
  struct Resolved {
    std::string Title;
    std::string Sub;
    bool Stale = false;
  };
  Resolved resolve(const kit::Context& ctx, const std::string& kind, const std::string& id, const std::string& aux);
  // The canonical links of the inputs, ids and times not yet set.
  kit::Result<std::vector<store::EntityLink>> buildLinks(std::string_view notebook_id, std::string_view page_id,
                                                         const std::vector<PageLinkInput>& links) const;

  std::shared_ptr<store::GraphRepository> links_;
  std::shared_ptr<Notes> notes_;
  std::shared_ptr<Archive> archive_;
  std::shared_ptr<Plans> plans_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the links
};

}  // namespace app::graph
