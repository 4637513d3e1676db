// sqliteGraph: the entity_links table, and the canonical form of a link's
// ends.
#include <fmt/format.h>

#include "app/store/content_support.h"
#include "app/store/graph.h"

namespace app::store {

// Stores links between pairs of objects, one row per link, with the two ends in a fixed order so
// that a pair looks the same whichever end is named first. NormalizeEntityEnds produces that
// order, and the repository writes ends as it gets them, so links must be normalised before they
// are stored for the unique index to catch a reversed pair. A node is addressed by kind, id and
// aux and is looked for on both sides of a link. migrateGraph has to create the table before the
// repository's statements can run.
const kit::Error ErrEntityLinkExists(kit::ErrorKind::kConflict, "entity link already exists");
const kit::Error ErrEntityLinkSelf(kit::ErrorKind::kInvalid, "entity link cannot connect an object to itself");
const kit::Error ErrEntityLinkNotFound(kit::ErrorKind::kNotFound, "entity link not found");

// Trims the six parts, then puts the end with the smaller key first. Ends (note, 2) and (card, 9)
// come back as A = card 9 and B = note 2, since "card" sorts before "note"; given the other way
// round they come back the same.
kit::Result<EntityLink> NormalizeEntityEnds(std::string_view a_kind, std::string_view a_id, std::string_view a_aux,
                                            std::string_view b_kind, std::string_view b_id, std::string_view b_aux) {
  std::string ak(kit::TrimSpace(a_kind)), ai(kit::TrimSpace(a_id)), aa(kit::TrimSpace(a_aux));
  std::string bk(kit::TrimSpace(b_kind)), bi(kit::TrimSpace(b_id)), ba(kit::TrimSpace(b_aux));
  // Kind and id are needed on both ends; aux may be empty.
  if (ak.empty() || ai.empty() || bk.empty() || bi.empty()) return kit::Fail("entity link ends are required");
  // Compared after trimming and with aux included, so two different aux values of one object may
  // be linked.
  if (ak == bk && ai == bi && aa == ba) return kit::Fail(ErrEntityLinkSelf);
  // The zero bytes keep the parts apart: without them kind "ab" with id "c" and kind "a" with id
  // "bc" would give the same key. They also sort below other bytes, so a shorter kind comes before
  // a longer one that starts with it.
  auto key = [](const std::string& k, const std::string& i, const std::string& a) {
    std::string out = k;
    out.push_back('\0');
    out += i;
    out.push_back('\0');
    out += a;
    return out;
  };
  // std::string compares char_traits<char>, which orders as unsigned bytes.
  if (key(ak, ai, aa) > key(bk, bi, ba)) {
    // The three parts of an end move together, or a kind would end up with the other end's id.
    std::swap(ak, bk);
    std::swap(ai, bi);
    std::swap(aa, ba);
  }
  // Just the ends are filled in; the link's own id, label and stamps are left to the caller.
  EntityLink link;
  link.AKind = std::move(ak);
  link.AID = std::move(ai);
  link.AAux = std::move(aa);
  link.BKind = std::move(bk);
  link.BID = std::move(bi);
  link.BAux = std::move(ba);
  return link;
}

namespace {

// IF NOT EXISTS lets the list run again on a database that already has the table, but it won't
// alter that table. The unique index compares the ends in their stored order, so A-B and B-A count
// as different rows. The last two indexes serve lookups from either side.
constexpr const char* kGraphSchema[] = {
    R"sql(CREATE TABLE IF NOT EXISTS entity_links (
  id TEXT PRIMARY KEY,
  a_kind TEXT NOT NULL,
  a_id TEXT NOT NULL,
  a_aux TEXT NOT NULL DEFAULT '',
  b_kind TEXT NOT NULL,
  b_id TEXT NOT NULL,
  b_aux TEXT NOT NULL DEFAULT '',
  label TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    "CREATE UNIQUE INDEX IF NOT EXISTS entity_links_ends ON entity_links (a_kind, a_id, a_aux, b_kind, b_id, b_aux)",
    "CREATE INDEX IF NOT EXISTS entity_links_a ON entity_links (a_kind, a_id, a_aux)",
    "CREATE INDEX IF NOT EXISTS entity_links_b ON entity_links (b_kind, b_id, b_aux)",
};

// scanEntityLink reads by these positions, and the insert binds its values in the same order.
constexpr const char* kEntityLinkColumns =
    "id, a_kind, a_id, a_aux, b_kind, b_id, b_aux, label, created_at, updated_at";
// Numbered parameters let three bound values serve both halves. The OR has no outer brackets, so
// another condition joined with AND would apply to the second half alone.
constexpr const char* kEntityLinkEitherEnd =
    "(a_kind = ?1 AND a_id = ?2 AND a_aux = ?3) OR (b_kind = ?1 AND b_id = ?2 AND b_aux = ?3)";

kit::Result<EntityLink> scanEntityLink(const Row& row) {
  EntityLink l;
  l.ID = row.Text(0);
  l.AKind = row.Text(1);
  l.AID = row.Text(2);
  l.AAux = row.Text(3);
  l.BKind = row.Text(4);
  l.BID = row.Text(5);
  l.BAux = row.Text(6);
  l.Label = row.Text(7);
  // A stamp that doesn't parse fails the link instead of leaving a default time in it.
  auto c = parseContentTime(row.Text(8), "entity link created_at");
  if (!c) return kit::Fail(c.error());
  auto u = parseContentTime(row.Text(9), "entity link updated_at");
  if (!u) return kit::Fail(u.error());
  l.CreatedAt = *c;
  l.UpdatedAt = *u;
  return l;
}

// Has no state beyond the shared connection; the methods that write several statements use a
// transaction of their own.
class sqliteGraph final : public GraphRepository {
 public:
  explicit sqliteGraph(std::shared_ptr<Conn> db) : db_(std::move(db)) {}

  kit::Result<std::vector<EntityLink>> ListLinks(const kit::Context& ctx) override {
    // The id settles the order of links created at the same time, so repeated calls agree.
    auto rows = db_->Query(ctx, fmt::format("SELECT {} FROM entity_links ORDER BY created_at ASC, id ASC",
                                            kEntityLinkColumns));
    if (!rows) return kit::Fail(Logged(rows.error(), "list entity links"));
    return collectContentRows<EntityLink>(std::move(*rows), scanEntityLink, "iterate entity links");
  }

  kit::Result<std::vector<EntityLink>> ListLinksForNode(const kit::Context& ctx, std::string_view kind,
                                                        std::string_view id, std::string_view aux) override {
    // The parts are compared exactly as given, without the trimming that NormalizeEntityEnds does.
    auto rows = db_->Query(ctx,
                           fmt::format("SELECT {} FROM entity_links WHERE {} ORDER BY created_at ASC, id ASC",
                                       kEntityLinkColumns, kEntityLinkEitherEnd),
                           {kind, id, aux});
    if (!rows) return kit::Fail(Logged(rows.error(), "list entity links for {}:{}", kind, id));
    return collectContentRows<EntityLink>(std::move(*rows), scanEntityLink,
                                          fmt::format("iterate entity links for {}:{}", kind, id));
  }

  kit::Status ReplaceLinksForNode(const kit::Context& ctx, std::string_view kind, std::string_view id,
                                  std::string_view aux, const std::vector<EntityLink>& links) override {
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin replace entity links {}:{}", kind, id));
    // Removes the node's links whichever side it is on, including those made from the other end.
    // The caller must therefore pass the full new set; an empty one leaves the node without links.
    auto del = tx->Exec(ctx, fmt::format("DELETE FROM entity_links WHERE {}", kEntityLinkEitherEnd), {kind, id, aux});
    if (!del) {
      (void)tx->Rollback();
      return kit::Fail(Logged(del.error(), "delete entity links {}:{}", kind, id));
    }
    // The links are inserted as given, and nothing here checks that they touch this node.
    for (const auto& l : links) {
      auto ins = tx->Exec(ctx,
                          fmt::format("INSERT INTO entity_links ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                      kEntityLinkColumns),
                          {l.ID, l.AKind, l.AID, l.AAux, l.BKind, l.BID, l.BAux, l.Label, contentTime(l.CreatedAt),
                           contentTime(l.UpdatedAt)});
      if (!ins) {
        (void)tx->Rollback();
        // Two equal links in the list are enough to get here. The rollback has already restored
        // the deleted links.
        if (isUniqueViolation(ins.error())) return kit::Fail(ErrEntityLinkExists);
        return kit::Fail(Logged(ins.error(), "insert entity link {}", l.ID));
      }
    }
    if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit replace entity links {}:{}", kind, id));
    return {};
  }

  kit::Status RetargetAux(const kit::Context& ctx, std::string_view kind, std::string_view id,
                          std::string_view old_aux, std::string_view new_aux) override {
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin retarget entity links {}:{}", kind, id));
    // The node may be on either side, and the sides are separate columns, hence two updates in one
    // transaction. Matching no row is not an error.
    auto a = tx->Exec(ctx, "UPDATE entity_links SET a_aux = ? WHERE a_kind = ? AND a_id = ? AND a_aux = ?",
                      {new_aux, kind, id, old_aux});
    if (!a) {
      (void)tx->Rollback();
      return kit::Fail(Logged(a.error(), "retarget entity links a {}:{}", kind, id));
    }
    auto b = tx->Exec(ctx, "UPDATE entity_links SET b_aux = ? WHERE b_kind = ? AND b_id = ? AND b_aux = ?",
                      {new_aux, kind, id, old_aux});
    if (!b) {
      (void)tx->Rollback();
      return kit::Fail(Logged(b.error(), "retarget entity links b {}:{}", kind, id));
    }
    if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit retarget entity links {}:{}", kind, id));
    return {};
  }

 private:
  std::shared_ptr<Conn> db_;
};

}  // namespace

// Must succeed before a repository from NewSQLiteGraph is used, as that function creates no
// tables.
kit::Status migrateGraph(const std::shared_ptr<Conn>& db) {
  return runContentSchema(db, kGraphSchema, "migrate graph");
}

std::shared_ptr<GraphRepository> NewSQLiteGraph(std::shared_ptr<Conn> db) {
  return std::make_shared<sqliteGraph>(std::move(db));
}

}  // namespace app::store
