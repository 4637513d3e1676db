// The entity links of the relation graph in app.db: undirected links between
// two workspace objects, each end a (kind, id, aux) triple. Links are stored
// in the canonical form of NormalizeEntityEnds, so that the unique index over
// the six end columns holds one row per pair; the store neither tests nor
// restores that form. Callers supply every id and time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sqlite/conn.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::store {

extern const kit::Error ErrEntityLinkExists;    // "entity link already exists"
extern const kit::Error ErrEntityLinkSelf;      // "entity link cannot connect an object to itself"
// Declared for the relation graph's not-found handling; no store operation
// returns it.
extern const kit::Error ErrEntityLinkNotFound;  // "entity link not found"

struct EntityLink {
  std::string ID;
  std::string AKind;
  std::string AID;
  std::string AAux;
  std::string BKind;
  std::string BID;
  std::string BAux;
  std::string Label;
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

// The canonical ends of a link between the end given first and the end given
// second: all six texts trimmed, the end whose key kind NUL id NUL aux is
// smaller by bytes as A. Only the six end fields are set. A blank kind or id
// is "entity link ends are required"; two equal ends are ErrEntityLinkSelf.
// On failure the record is empty. Pure.
kit::Result<EntityLink> NormalizeEntityEnds(std::string_view a_kind, std::string_view a_id, std::string_view a_aux,
                                            std::string_view b_kind, std::string_view b_id, std::string_view b_aux);

class GraphRepository {
 public:
  virtual ~GraphRepository() = default;

  // Oldest first, ties by id.
  virtual kit::Result<std::vector<EntityLink>> ListLinks(const kit::Context& ctx) = 0;
  // The links with either end exactly (kind, id, aux), in the same order.
  virtual kit::Result<std::vector<EntityLink>> ListLinksForNode(const kit::Context& ctx, std::string_view kind,
                                                                std::string_view id, std::string_view aux) = 0;
  // Every link of the end replaced by the given ones, in one transaction; a
  // unique violation is ErrEntityLinkExists.
  virtual kit::Status ReplaceLinksForNode(const kit::Context& ctx, std::string_view kind, std::string_view id,
                                          std::string_view aux, const std::vector<EntityLink>& links) = 0;
  // The aux of every end (kind, id, old aux) set to new aux, on both sides,
  // in one transaction; nothing else of a link changes.
  virtual kit::Status RetargetAux(const kit::Context& ctx, std::string_view kind, std::string_view id,
                                  std::string_view old_aux, std::string_view new_aux) = 0;
};

std::shared_ptr<GraphRepository> NewSQLiteGraph(std::shared_ptr<internal::sqlite::Conn> db);

}  // namespace app::store
