// The knowledge base's project_* tables: sqliteKnowledge for node reads and
// writes, search, the subtree query and the tag links; sqliteKnowledgeTags
// for the tags; sqliteKnowledgeTrash for the trash records.
#include <optional>
#include <set>

#include <fmt/format.h>

#include "app/store/errors.h"
#include "app/store/knowledge.h"
#include "app/store/search.h"
#include "app/store/sqlite_support.h"
#include "app/store/sqlite_filetree.h"
#include "kit/text.h"

namespace app::store {

namespace {

// Keeps a tree of folders and files as rows that name their parent by id, with tags joined through
// a link table and trash records in a table of their own. Queries that return a list of nodes
// drain their rows first and then fetch the tags for all those nodes in one further lookup by id.
// Single updates go straight to the connection, while bulk creation and deletion run in a
// transaction that is rolled back when a statement fails. The three repositories share one
// connection, and migrateKnowledge has to create the tables before any of them is used.
constexpr const char* kKnowledgeSchema[] = {
    R"sql(CREATE TABLE IF NOT EXISTS project_nodes (
  id TEXT PRIMARY KEY,
  parent_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  mime_type TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  rel_path TEXT NOT NULL DEFAULT '',
  color TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (parent_id, name)
))sql",
    "CREATE INDEX IF NOT EXISTS project_nodes_parent ON project_nodes (parent_id, kind, name)",
    R"sql(CREATE TABLE IF NOT EXISTS project_tags (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS project_node_tags (
  node_id TEXT NOT NULL,
  tag_id TEXT NOT NULL,
  PRIMARY KEY (node_id, tag_id)
))sql",
    "CREATE INDEX IF NOT EXISTS project_node_tags_tag ON project_node_tags (tag_id)",
    R"sql(CREATE TABLE IF NOT EXISTS project_trash (
  id TEXT PRIMARY KEY,
  trash_dir TEXT NOT NULL,
  root_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  deleted_at TEXT NOT NULL
))sql",
};

// The order is a contract: scanKnowledgeNode reads these eleven columns by position, and the
// INSERT statements bind eleven values in the same order. A new column has to be added in all of
// those places at once.
constexpr const char* kKnowledgeNodeColumns =
    "id, parent_id, kind, name, mime_type, size, rel_path, color, summary, created_at, updated_at";
// The same columns in the same order, qualified with n. The recursive join in ListSubtree needs
// the prefix, because both sides of that join have columns of these names and a bare one would be
// ambiguous.
constexpr const char* kKnowledgeNodeColumnsN =
    "n.id, n.parent_id, n.kind, n.name, n.mime_type, n.size, n.rel_path, n.color, n.summary, n.created_at, "
    "n.updated_at";
// Folders get key 0 and everything else 1, so a folder "zoo" comes before a file "Abc". Names then
// compare without regard to ASCII case, and the id settles ties such as "a" and "A", which may
// both exist under one parent. The query must alias project_nodes as n.
constexpr const char* kKnowledgeChildrenOrder = "CASE n.kind WHEN 'folder' THEN 0 ELSE 1 END, n.name COLLATE NOCASE, n.id";

// Fills every stored field but leaves Tags empty, since tags live in other tables and are attached
// by Get or scanAndAttach.
kit::Result<KnowledgeNode> scanKnowledgeNode(const Row& row) {
  KnowledgeNode n;
  n.ID = row.Text(0);
  n.ParentID = row.Text(1);
  n.Kind = row.Text(2);
  n.Name = row.Text(3);
  n.MimeType = row.Text(4);
  n.Size = row.Int64(5);
  n.RelPath = row.Text(6);
  n.Color = row.Text(7);
  n.Summary = row.Text(8);
  // 9 is the position of created_at in the column list, with updated_at right after it at 10. A
  // stamp that cannot be read fails the whole node.
  if (auto st = scanStamps(row, 9, "knowledge node", n.CreatedAt, n.UpdatedAt); !st) return kit::Fail(st.error());
  return n;
}

// Takes ownership of the rows and reads them to the end. One row that fails to scan discards the
// nodes gathered so far, so a caller gets the full list or an error.
kit::Result<std::vector<KnowledgeNode>> scanKnowledgeNodes(Rows rows) {
  std::vector<KnowledgeNode> out;
  while (true) {
    // Next has three outcomes: an error, false when the rows have run out, and true when row()
    // holds a record.
    auto next = rows.Next();
    if (!next) return kit::Fail(Logged(next.error(), "iterate knowledge nodes"));
    if (!*next) break;
    auto n = scanKnowledgeNode(rows.row());
    if (!n) return kit::Fail(n.error());
    out.push_back(std::move(*n));
  }
  rows.Close();
  return out;
}

class sqliteKnowledge final : public KnowledgeRepository {
 public:
  explicit sqliteKnowledge(std::shared_ptr<Conn> db) : db_(std::move(db)) {}

  // An empty parent_id selects the nodes stored without a parent, as the column uses '' and not
  // NULL for that. A parent that does not exist gives an empty list, not an error.
  kit::Result<std::vector<KnowledgeNode>> ListChildren(const kit::Context& ctx, std::string_view parent_id) override {
    auto rows = db_->Query(ctx,
                           fmt::format("SELECT {} FROM project_nodes n WHERE n.parent_id = ? ORDER BY {}",
                                       kKnowledgeNodeColumnsN, kKnowledgeChildrenOrder),
                           {parent_id});
    if (!rows) return kit::Fail(Logged(rows.error(), "list knowledge children {}", parent_id));
    return scanAndAttach(ctx, std::move(*rows));
  }

  // Searches files only, through the kind condition handed to buildMetaSearch. Text and tag
  // filters become SQL, while a regular expression is applied to the names here after the rows
  // have been read.
  kit::Result<std::vector<KnowledgeNode>> Search(const kit::Context& ctx, const KnowledgeSearch& search) override {
    // Held in a named local because columns receives a pointer into it, which has to stay valid
    // until buildMetaSearch returns.
    std::string select = fmt::format("SELECT {} FROM project_nodes n", kKnowledgeNodeColumnsN);
    metaSearchSQL columns{select.c_str(), "n.id", "n.name", "n.kind = 'file'", kKnowledgeChildrenOrder, false};
    auto built = buildMetaSearch(columns, kKnowledgeTags, search.Query, search.TagID, search.NamePattern,
                                 [](const std::string& like, Args& args) {
                                   // One copy of the pattern for each placeholder in the condition
                                   // below: name, summary, and the one inside tagNameLike. The
                                   // count must change together with the condition, or the later
                                   // arguments bind to the wrong placeholders.
                                   for (int i = 0; i < 3; ++i) args.emplace_back(like);
                                   return fmt::format(
                                       "(n.name LIKE ? ESCAPE '\\' OR n.summary LIKE ? ESCAPE '\\' OR {})",
                                       tagNameLike(kKnowledgeTags, "n.id"));
                                 });
    if (!built) return kit::Fail(built.error());
    auto rows = db_->Query(ctx, built->sql, built->args);
    if (!rows) return kit::Fail(Logged(rows.error(), "search knowledge"));
    auto out = scanAndAttach(ctx, std::move(*rows));
    if (!out) return out;
    // The SQL result is still too wide when a regular expression is in use, so nodes whose name
    // does not match are dropped here. The order of the remaining nodes is kept.
    if (built->by_regexp) std::erase_if(*out, [&](const KnowledgeNode& n) { return !built->pattern.Match(n.Name); });
    return out;
  }

  // Returns folders from every level of the tree as one flat list. The sort needs no kind key
  // because all rows are folders.
  kit::Result<std::vector<KnowledgeNode>> ListFolders(const kit::Context& ctx) override {
    auto rows = db_->Query(ctx,
                           fmt::format("SELECT {} FROM project_nodes n WHERE n.kind = ? "
                                       "ORDER BY n.name COLLATE NOCASE, n.id",
                                       kKnowledgeNodeColumnsN),
                           {"folder"});
    if (!rows) return kit::Fail(Logged(rows.error(), "list knowledge folders"));
    return scanAndAttach(ctx, std::move(*rows));
  }

  // COUNT(*) yields a row even for an empty table, so the callback runs and the result is 0, not a
  // missing record.
  kit::Result<int64_t> CountFiles(const kit::Context& ctx) override {
    int64_t n = 0;
    auto st = db_->QueryRow(ctx, "SELECT COUNT(*) FROM project_nodes WHERE kind = ?", {"file"},
                            [&](const Row& row) -> kit::Status {
                              n = row.Int64(0);
                              return {};
                            });
    if (!st) return kit::Fail(Logged(st.error(), "count knowledge files"));
    return n;
  }

  // Unlike the list queries, a missing id is an error here, ErrKnowledgeNodeNotFound. Tags come
  // from a second query, and a node absent from the tag map simply keeps an empty list.
  kit::Result<KnowledgeNode> Get(const kit::Context& ctx, std::string_view id) override {
    std::string sql = fmt::format("SELECT {} FROM project_nodes WHERE id = ?", kKnowledgeNodeColumns);
    auto node = queryRecord<KnowledgeNode>(*db_, ctx, sql, {id}, scanKnowledgeNode, ErrKnowledgeNodeNotFound,
                                           "get knowledge node {}", id);
    if (!node) return node;
    auto tags = TagsByNodeIDs(ctx, {node->ID});
    if (!tags) return kit::Fail(tags.error());
    if (auto it = tags->find(node->ID); it != tags->end()) node->Tags = std::move(it->second);
    return node;
  }

  // Writes the node row alone: n.Tags is not stored, in contrast to CreateAll. A name already used
  // under the same parent violates UNIQUE (parent_id, name) and comes back as an error.
  kit::Status Create(const kit::Context& ctx, const KnowledgeNode& n) override {
    auto res = db_->Exec(ctx,
                         fmt::format("INSERT INTO project_nodes ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                     kKnowledgeNodeColumns),
                         {n.ID, n.ParentID, n.Kind, n.Name, n.MimeType, n.Size, n.RelPath, n.Color, n.Summary,
                          kit::FormatStored(n.CreatedAt), kit::FormatStored(n.UpdatedAt)});
    if (!res) return kit::Fail(Logged(res.error(), "create knowledge node"));
    return {};
  }

  // Stores all the nodes with their tag links or none of them. An empty list succeeds without
  // opening a transaction.
  kit::Status CreateAll(const kit::Context& ctx, const std::vector<KnowledgeNode>& nodes) override {
    if (nodes.empty()) return {};
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin create knowledge nodes"));
    // Every failure between Begin and Commit has to leave through this helper, so that the
    // transaction is rolled back before the error is returned.
    auto fail = [&](kit::Error err) -> kit::Status {
      RollbackLogged(*tx, "rollback create knowledge nodes");
      return kit::Fail(std::move(err));
    };
    const std::string insert =
        fmt::format("INSERT INTO project_nodes ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kKnowledgeNodeColumns);
    for (const KnowledgeNode& n : nodes) {
      auto res = tx->Exec(ctx, insert,
                          {n.ID, n.ParentID, n.Kind, n.Name, n.MimeType, n.Size, n.RelPath, n.Color, n.Summary,
                           kit::FormatStored(n.CreatedAt), kit::FormatStored(n.UpdatedAt)});
      if (!res) return fail(Logged(res.error(), "create knowledge node {}", n.ID));
      for (const KnowledgeTag& t : n.Tags) {
        // The primary key is the pair of ids, so a tag listed twice on one node makes the second
        // insert fail and undoes the whole batch.
        auto link = tx->Exec(ctx, "INSERT INTO project_node_tags (node_id, tag_id) VALUES (?, ?)", {n.ID, t.ID});
        if (!link) return fail(Logged(link.error(), "insert knowledge node tag {}/{}", n.ID, t.ID));
      }
    }
    if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit create knowledge nodes"));
    return {};
  }

  // Changes this one row. The rel_path values of nodes below it stay as stored, and the caller
  // supplies the new path for the node itself.
  kit::Status Rename(const kit::Context& ctx, std::string_view id, std::string_view name, std::string_view rel_path,
                     const kit::Time& at) override {
    return updateOne(ctx, "UPDATE project_nodes SET name = ?, rel_path = ?, updated_at = ? WHERE id = ?",
                     {name, rel_path, kit::FormatStored(at), id}, fmt::format("rename knowledge node {}", id),
                     fmt::format("rename knowledge node {} rows", id));
  }

  // Moves the node by its parent link only and leaves rel_path alone. Descendants follow without
  // being written, since they point to this node's id. The move fails if the new parent already
  // has a child with the same name.
  kit::Status SetParent(const kit::Context& ctx, std::string_view id, std::string_view parent_id,
                        const kit::Time& at) override {
    return updateOne(ctx, "UPDATE project_nodes SET parent_id = ?, updated_at = ? WHERE id = ?",
                     {parent_id, kit::FormatStored(at), id}, fmt::format("set knowledge parent {}", id),
                     fmt::format("set knowledge parent {} rows", id));
  }

  kit::Status SetColor(const kit::Context& ctx, std::string_view id, std::string_view color,
                       const kit::Time& at) override {
    return updateOne(ctx, "UPDATE project_nodes SET color = ?, updated_at = ? WHERE id = ?",
                     {color, kit::FormatStored(at), id}, fmt::format("set knowledge color {}", id),
                     fmt::format("set knowledge color {} rows", id));
  }

  // The summary is the only field written here besides the time stamp.
  kit::Status UpdateMeta(const kit::Context& ctx, std::string_view id, std::string_view summary,
                         const kit::Time& at) override {
    return updateOne(ctx, "UPDATE project_nodes SET summary = ?, updated_at = ? WHERE id = ?",
                     {summary, kit::FormatStored(at), id}, fmt::format("update knowledge meta {}", id),
                     fmt::format("update knowledge meta {} rows", id));
  }

  // The result includes the starting node. With A holding B and B holding C, the first SELECT
  // gives A, the next step adds B and the one after adds C. An unknown id gives an empty list, and
  // no order is promised because the final SELECT has no ORDER BY.
  kit::Result<std::vector<KnowledgeNode>> ListSubtree(const kit::Context& ctx, std::string_view id) override {
    // UNION, not UNION ALL: a row met again (a cycle of parent links in the
    // stored rows) is not followed again, so the query always ends.
    auto rows = db_->Query(ctx,
                           fmt::format("WITH RECURSIVE tree AS (SELECT {0} FROM project_nodes WHERE id = ? "
                                       "UNION SELECT {1} FROM project_nodes n INNER JOIN tree t ON n.parent_id = t.id) "
                                       "SELECT {0} FROM tree",
                                       kKnowledgeNodeColumns, kKnowledgeNodeColumnsN),
                           {id});
    if (!rows) return kit::Fail(Logged(rows.error(), "list knowledge subtree {}", id));
    return scanAndAttach(ctx, std::move(*rows));
  }

  // Deletes exactly the listed nodes. Children are not looked up, so to remove a folder with its
  // contents the caller has to pass the ids of the whole subtree.
  kit::Status DeleteIDs(const kit::Context& ctx, const std::vector<std::string>& ids) override {
    if (ids.empty()) return kit::Fail("knowledge delete ids are required");
    // Both statements and every batch in one transaction: a failure leaves
    // every node with its tag links.
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin delete knowledge nodes"));
    auto fail = [&](kit::Error err) -> kit::Status {
      RollbackLogged(*tx, "rollback delete knowledge nodes");
      return kit::Fail(std::move(err));
    };
    int64_t removed = 0;
    // Splits the ids so that no statement binds more than kStoreIDBatch values. If that were 100,
    // 250 ids would run as batches of 100, 100 and 50, starting at 0, 100 and 200.
    for (size_t from = 0; from < ids.size(); from += kStoreIDBatch) {
      size_t n = std::min(kStoreIDBatch, ids.size() - from);
      Args args(ids.begin() + static_cast<std::ptrdiff_t>(from), ids.begin() + static_cast<std::ptrdiff_t>(from + n));
      std::string in = StorePlaceholders(n);
      // The schema declares no foreign keys, so links do not vanish with their node and have to be
      // deleted explicitly. Both statements use the same placeholders and arguments.
      if (auto res = tx->Exec(ctx, fmt::format("DELETE FROM project_node_tags WHERE node_id IN ({})", in), args); !res) {
        return fail(Logged(res.error(), "delete knowledge node tags"));
      }
      auto res = tx->Exec(ctx, fmt::format("DELETE FROM project_nodes WHERE id IN ({})", in), args);
      if (!res) return fail(Logged(res.error(), "delete knowledge nodes"));
      // Counts node rows only, not links, and adds up over all batches. Ids that match nothing are
      // therefore tolerated as long as at least one node was deleted.
      removed += res->changes;
    }
    // Goes through fail so that the open transaction is ended, which also restores any links
    // removed for ids that have no node row.
    if (removed == 0) return fail(ErrKnowledgeNodeNotFound);
    if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit delete knowledge nodes"));
    return {};
  }

  // Compares names exactly, as the UNIQUE constraint does: "Report" does not clash with "report",
  // although the listings sort them as equal. A node's own current name also counts as existing.
  kit::Result<bool> NameExists(const kit::Context& ctx, std::string_view parent_id, std::string_view name) override {
    int64_t n = 0;
    auto st = db_->QueryRow(ctx, "SELECT COUNT(*) FROM project_nodes WHERE parent_id = ? AND name = ?",
                            {parent_id, name}, [&](const Row& row) -> kit::Status {
                              n = row.Int64(0);
                              return {};
                            });
    if (!st) return kit::Fail(Logged(st.error(), "knowledge name exists {}/{}", parent_id, name));
    return n > 0;
  }

  kit::Status ReplaceNodeTags(const kit::Context& ctx, std::string_view node_id,
                              const std::vector<std::string>& tag_ids) override {
    return replaceLinks(*db_, ctx, kKnowledgeTags, node_id, tag_ids);
  }

  // Callers must look ids up with find and treat an absent one as a node without tags, as Get and
  // scanAndAttach do.
  kit::Result<std::map<std::string, std::vector<KnowledgeTag>>> TagsByNodeIDs(
      const kit::Context& ctx, const std::vector<std::string>& node_ids) override {
    return tagsByOwners(*db_, ctx, kKnowledgeTags, node_ids);
  }

 private:
  // Common tail of the list queries. It collects the ids and asks for their tags in one call
  // instead of one per node, then fills Tags in place so that the order of the query is kept.
  kit::Result<std::vector<KnowledgeNode>> scanAndAttach(const kit::Context& ctx, Rows rows) {
    auto nodes = scanKnowledgeNodes(std::move(rows));
    if (!nodes) return nodes;
    if (nodes->empty()) return nodes;
    std::vector<std::string> ids;
    ids.reserve(nodes->size());
    for (const auto& n : *nodes) ids.push_back(n.ID);
    auto tags = TagsByNodeIDs(ctx, ids);
    if (!tags) return kit::Fail(tags.error());
    for (auto& n : *nodes) {
      if (auto it = tags->find(n.ID); it != tags->end()) n.Tags = it->second;
    }
    return nodes;
  }

  // Common path of the single-row updates. The SQL must match on the id, because zero changed rows
  // is reported as ErrKnowledgeNodeNotFound. SQLite counts a matched row even when the new value
  // equals the old, so saving the same colour twice still succeeds.
  kit::Status updateOne(const kit::Context& ctx, std::string_view sql, const Args& args, const std::string& words,
                        const std::string& rows_words) {
    auto res = db_->Exec(ctx, sql, args);
    // The text is already formatted and may contain an id, so it is passed as an argument. Used as
    // the format string itself, a brace in the id would be parsed as a field.
    if (!res) return kit::Fail(Logged(res.error(), "{}", words));
    if (res->changes == 0) return kit::Fail(ErrKnowledgeNodeNotFound);
    return {};
  }

  // Shared with the tag and trash repositories, so the connection object lives at least as long as
  // the last of them.
  std::shared_ptr<Conn> db_;
};

// Holds no SQL of its own. Each call goes to the shared tag functions with kKnowledgeTags, the
// same descriptor the node repository passes for tag links and tag search, which keeps both on the
// same tables.
class sqliteKnowledgeTags final : public filetree::TagRepository {
 public:
  explicit sqliteKnowledgeTags(std::shared_ptr<Conn> db) : db_(std::move(db)) {}

  kit::Result<std::vector<KnowledgeTag>> ListTags(const kit::Context& ctx) override {
    return listTags(*db_, ctx, kKnowledgeTags);
  }

  kit::Result<KnowledgeTag> GetTagByName(const kit::Context& ctx, std::string_view name) override {
    // The column to match is passed by name. Tag names are UNIQUE in the schema, so at most one
    // row can match.
    return queryTag(*db_, ctx, kKnowledgeTags, "name", name, "get knowledge tag by name");
  }

  kit::Status CreateTag(const kit::Context& ctx, const KnowledgeTag& t) override {
    return createTag(*db_, ctx, kKnowledgeTags, t);
  }

 private:
  std::shared_ptr<Conn> db_;
};

// Keeps the records of deleted items. The payload is stored and returned as text without being
// interpreted, and the node rows themselves are left to the caller.
class sqliteKnowledgeTrash final : public KnowledgeTrashRepository {
 public:
  explicit sqliteKnowledgeTrash(std::shared_ptr<Conn> db) : db_(std::move(db)) {}

  // Refuses a record with a blank field or a zero deletion time before touching the database. Only
  // the id is stored trimmed, so " t1 " is saved as "t1"; the other fields are trimmed for the
  // check and stored as given.
  kit::Status InsertTrash(const kit::Context& ctx, const KnowledgeTrash& t) override {
    std::string_view id = kit::TrimSpace(t.ID);
    if (id.empty()) return kit::Fail("knowledge trash id is required");
    if (kit::TrimSpace(t.TrashDir).empty()) return kit::Fail("knowledge trash dir is required");
    if (kit::TrimSpace(t.RootID).empty()) return kit::Fail("knowledge trash root id is required");
    if (kit::TrimSpace(t.Payload).empty()) return kit::Fail("knowledge trash payload is required");
    if (t.DeletedAt.IsZero()) return kit::Fail("knowledge trash deleted_at is required");
    auto res = db_->Exec(ctx, "INSERT INTO project_trash (id, trash_dir, root_id, payload, deleted_at) VALUES (?, ?, ?, ?, ?)",
                         {id, t.TrashDir, t.RootID, t.Payload, formatTime(t.DeletedAt)});
    if (!res) return kit::Fail(Logged(res.error(), "insert knowledge trash {}", id));
    return {};
  }

  kit::Result<KnowledgeTrash> GetTrash(const kit::Context& ctx, std::string_view id_in) override {
    // Trims in the same way as InsertTrash, so an id with stray spaces still finds its record.
    std::string_view id = kit::TrimSpace(id_in);
    if (id.empty()) return kit::Fail("knowledge trash id is required");
    return queryRecord<KnowledgeTrash>(*db_, ctx, fmt::format("SELECT {} FROM project_trash WHERE id = ?", kColumns),
                                       {id}, scan, ErrKnowledgeTrashNotFound, "get knowledge trash {}", id);
  }

  // Lists records by deletion time, with the id deciding between equal times. Payload is empty in
  // the results, and GetTrash has to be called to obtain it.
  kit::Result<std::vector<KnowledgeTrash>> ListTrash(const kit::Context& ctx) override {
    // The literal '' stands in the payload position so that scan finds deleted_at at index 4 here
    // too. Removing it would shift the columns.
    auto rows = db_->Query(ctx, "SELECT id, trash_dir, root_id, '', deleted_at FROM project_trash ORDER BY deleted_at, id");
    if (!rows) return kit::Fail(Logged(rows.error(), "list knowledge trash"));
    std::vector<KnowledgeTrash> out;
    while (true) {
      auto next = rows->Next();
      if (!next) return kit::Fail(Logged(next.error(), "iterate knowledge trash"));
      if (!*next) break;
      auto t = scan(rows->row());
      if (!t) return kit::Fail(t.error());
      out.push_back(std::move(*t));
    }
    rows->Close();
    return out;
  }

  kit::Status DeleteTrash(const kit::Context& ctx, std::string_view id) override {
    return deleteTrashRecord(*db_, ctx, "project_trash", "knowledge", ErrKnowledgeTrashNotFound, id);
  }

 private:
  // The order must match the indexes in scan, which also serves the hand-written column list in
  // ListTrash.
  static constexpr const char* kColumns = "id, trash_dir, root_id, payload, deleted_at";
  static kit::Result<KnowledgeTrash> scan(const Row& row) {
    auto d = parseRequiredTime(row.Text(4), "knowledge trash deleted_at");
    if (!d) return kit::Fail(d.error());
    // The fields are filled by position, and the first four are all text. Reordering them in
    // KnowledgeTrash would still compile but put values in the wrong fields.
    return KnowledgeTrash{row.Text(0), row.Text(1), row.Text(2), row.Text(3), *d};
  }

  std::shared_ptr<Conn> db_;
};

}  // namespace

// Can be run again on an existing database, since every statement says IF NOT EXISTS. For the same
// reason, editing a CREATE TABLE text does not change a table that already exists; that needs a
// statement of its own.
kit::Status migrateKnowledge(const std::shared_ptr<Conn>& db) {
  // Runs in array order, which matters because each index needs its table to exist first. The
  // first error stops the loop.
  for (const char* sql : kKnowledgeSchema) {
    if (auto st = db->ExecScript(kit::Context::Background(), sql); !st) {
      return kit::Fail(Logged(st.error(), "migrate project"));
    }
  }
  return {};
}

KnowledgeRepositories NewSQLiteKnowledge(std::shared_ptr<Conn> db) {
  // The elements of a braced list are evaluated from left to right, so the first two repositories
  // copy db before the last one moves it. Moving it earlier would hand the later ones an empty
  // pointer.
  return {std::make_shared<sqliteKnowledge>(db), std::make_shared<sqliteKnowledgeTags>(db),
          std::make_shared<sqliteKnowledgeTrash>(std::move(db))};
}

}  // namespace app::store
