// The tables the file trees have alike: tags, the links from the tagged
// records to them, and trash records.
#include "app/store/sqlite_filetree.h"

#include <fmt/format.h>

#include "app/store/errors.h"
#include "app/store/search.h"
#include "kit/snippet.h"
#include "kit/text.h"

namespace app::store {

namespace {

// Runs the tag, link and trash statements for either file tree: table and column names from a
// tagTables value are formatted into the SQL text, while ids, names and stamps are bound as
// arguments. Tag reads end in scanTag, which works by position and so depends on the column order
// fixed here. Deleting a tag and replacing a record's links take several statements, so these two
// open a transaction and undo it on a failed step. buildMetaSearch runs nothing; it grows a
// statement and its argument list side by side, and the two must stay in step. No state is kept
// between calls.
constexpr const char* kTagColumns = "id, name, created_at, updated_at";

// A tag from four columns of row, the first at first.
kit::Result<filetree::Tag> scanTag(const Row& row, int first, const tagTables& t) {
  filetree::Tag tag;
  tag.ID = row.Text(first);
  tag.Name = row.Text(first + 1);
  // The stamps are read from first + 2 and first + 3. In tagsByOwners first is 1, so the id is
  // column 1, the name 2 and the stamps 3 and 4. A stamp that can't be read fails the whole tag.
  if (auto st = scanStamps(row, first + 2, fmt::format("{} tag", t.noun), tag.CreatedAt, tag.UpdatedAt); !st) {
    return kit::Fail(st.error());
  }
  return tag;
}

}  // namespace

// The values are matched to the fields by position, and seven of them are plain strings, so two
// swapped ones still compile and show up only as wrong SQL or messages. Just the address of the
// error is taken, which doesn't depend on the error being constructed yet.
const tagTables kArchiveTags{"archive_tags", "archive_entry_tags", "entry_id", "archive",
                             "entry",        "entries",            " ",        &ErrArchiveTagNotFound};
// With this separator a failed link of node n1 to tag t1 is logged as n1/t1; the archive's blank
// gives "e1 t1".
const tagTables kKnowledgeTags{"project_tags", "project_node_tags", "node_id", "knowledge",
                               "node",         "nodes",             "/",       &ErrKnowledgeTagNotFound};

// EXISTS rather than a join keeps a record with several matching tags to one row. Inside the
// subquery l and t are taken, and a bare id would mean the tag's own, so id_column should carry
// the outer table's alias.
std::string tagNameLike(const tagTables& t, std::string_view id_column) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM {} l JOIN {} t ON t.id = l.tag_id WHERE l.{} = {} AND t.name LIKE ? ESCAPE '\\')",
      t.links, t.tags, t.owner, id_column);
}

// The link row already holds the tag's id, so the tags table isn't joined.
std::string hasTag(const tagTables& t, std::string_view id_column) {
  return fmt::format("EXISTS (SELECT 1 FROM {} l WHERE l.{} = {} AND l.tag_id = ?)", t.links, t.owner, id_column);
}

kit::Result<metaSearch> buildMetaSearch(const metaSearchSQL& m, const tagTables& t, std::string_view raw_query,
                                        std::string_view tag_id, std::string_view name_pattern,
                                        const metaQuery& on_query) {
  // The pattern is parsed first, so a bad one fails before any SQL is built.
  auto pattern = ParseArchiveNamePattern(name_pattern);
  if (!pattern) return kit::Fail(pattern.error());
  // WHERE 1=1 lets each later filter start with AND, whether or not another came before it.
  metaSearch out{fmt::format("{} WHERE 1=1", m.select), {}, std::move(*pattern), false};
  std::string_view query = kit::TrimSpace(raw_query);
  if (!query.empty()) {
    // on_query appends its arguments here, ahead of the tag and the pattern, because placeholders
    // are filled from left to right. Its text is joined without brackets, so a condition with OR
    // must bring its own.
    out.sql += " AND " + on_query(kit::LikeContains(query), out.args);
  } else if (tag_id.empty() && m.only_files) {
    // A query of blanks was trimmed to nothing and lands here too. If a name pattern follows, the
    // file condition stands twice, which changes nothing.
    out.sql += fmt::format(" AND {}", m.file);
  }
  if (!tag_id.empty()) {
    out.sql += " AND " + hasTag(t, m.id);
    out.args.emplace_back(tag_id);
  }
  if (!out.pattern.SQL.empty()) {
    // GLOB is case-sensitive, so the name is lowered and the pattern's letters must be lower case
    // to match.
    out.sql += fmt::format(" AND {} AND lower({}) GLOB ?", m.file, m.name);
    out.args.emplace_back(out.pattern.SQL);
  } else if (out.pattern.Regexp) {
    out.sql += fmt::format(" AND {}", m.file);
    // The caller still has to drop rows whose names fail the expression, so a LIMIT added to this
    // statement would count rows that are dropped later.
    out.by_regexp = true;
  }
  out.sql += fmt::format(" ORDER BY {}", m.order);
  return out;
}

kit::Result<std::vector<filetree::Tag>> listTags(Conn& db, const kit::Context& ctx, const tagTables& t) {
  auto rows = db.Query(ctx, fmt::format("SELECT {} FROM {} ORDER BY name COLLATE NOCASE ASC", kTagColumns, t.tags));
  if (!rows) return kit::Fail(Logged(rows.error(), "list {} tags", t.noun));
  std::vector<filetree::Tag> out;
  while (true) {
    auto next = rows->Next();
    // An error in next is a failed step; a false value inside it is the normal end of the rows.
    if (!next) return kit::Fail(Logged(next.error(), "iterate {} tags", t.noun));
    if (!*next) break;
    auto tag = scanTag(rows->row(), 0, t);
    if (!tag) return kit::Fail(tag.error());
    out.push_back(std::move(*tag));
  }
  return out;
}

kit::Result<filetree::Tag> queryTag(Conn& db, const kit::Context& ctx, const tagTables& t, std::string_view column,
                              std::string_view value, std::string_view what) {
  // column becomes part of the SQL text, so callers must pass a fixed column name; value is bound.
  return queryRecord<filetree::Tag>(
      db, ctx, fmt::format("SELECT {} FROM {} WHERE {} = ?", kTagColumns, t.tags, column), {value},
      [&](const Row& row) { return scanTag(row, 0, t); }, *t.not_found, "{} {}", what, value);
}

kit::Status createTag(Conn& db, const kit::Context& ctx, const tagTables& t, const filetree::Tag& tag) {
  auto res = db.Exec(ctx, fmt::format("INSERT INTO {} (id, name, created_at, updated_at) VALUES (?, ?, ?, ?)", t.tags),
                     {tag.ID, tag.Name, kit::FormatStored(tag.CreatedAt), kit::FormatStored(tag.UpdatedAt)});
  if (!res) return kit::Fail(Logged(res.error(), "create {} tag", t.noun));
  return {};
}

kit::Status updateTag(Conn& db, const kit::Context& ctx, const tagTables& t, const filetree::Tag& tag) {
  // The creation stamp isn't written, so whatever tag.CreatedAt holds is ignored.
  auto res = db.Exec(ctx, fmt::format("UPDATE {} SET name = ?, updated_at = ? WHERE id = ?", t.tags),
                     {tag.Name, kit::FormatStored(tag.UpdatedAt), tag.ID});
  if (!res) return kit::Fail(Logged(res.error(), "update {} tag {}", t.noun, tag.ID));
  // SQLite counts matched rows even when the values stay the same, so zero means that no tag has
  // this id.
  if (res->changes == 0) return kit::Fail(*t.not_found);
  return {};
}

kit::Status deleteTag(Conn& db, const kit::Context& ctx, const tagTables& t, std::string_view id) {
  auto tx = db.Begin(ctx);
  if (!tx) return kit::Fail(Logged(tx.error(), "begin delete {} tag {}", t.noun, id));
  // Rolls back first, then returns the error that caused it; a failing rollback doesn't replace
  // that error.
  auto fail = [&](kit::Error err) -> kit::Status {
    RollbackLogged(*tx, "rollback delete {} tag {}", t.noun, id);
    return kit::Fail(std::move(err));
  };
  // The links go before the tag, so none is left pointing at a tag that is gone.
  if (auto res = tx->Exec(ctx, fmt::format("DELETE FROM {} WHERE tag_id = ?", t.links), {id}); !res) {
    return fail(Logged(res.error(), "delete {} tag bindings {}", t.noun, id));
  }
  auto res = tx->Exec(ctx, fmt::format("DELETE FROM {} WHERE id = ?", t.tags), {id});
  if (!res) return fail(Logged(res.error(), "delete {} tag {}", t.noun, id));
  // An unknown id undoes the link deletion above as well.
  if (res->changes == 0) return fail(*t.not_found);
  if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit delete {} tag {}", t.noun, id));
  return {};
}

kit::Status replaceLinks(Conn& db, const kit::Context& ctx, const tagTables& t, std::string_view owner_id,
                         const std::vector<std::string>& tag_ids) {
  auto tx = db.Begin(ctx);
  if (!tx) return kit::Fail(Logged(tx.error(), "begin replace {} {} tags", t.noun, t.member));
  auto fail = [&](kit::Error err) -> kit::Status {
    RollbackLogged(*tx, "rollback replace {} {} tags", t.noun, t.member);
    return kit::Fail(std::move(err));
  };
  // Clearing first means that an empty tag_ids simply leaves the record without tags.
  if (auto res = tx->Exec(ctx, fmt::format("DELETE FROM {} WHERE {} = ?", t.links, t.owner), {owner_id}); !res) {
    return fail(Logged(res.error(), "clear {} {} tags {}", t.noun, t.member, owner_id));
  }
  std::string insert = fmt::format("INSERT INTO {} ({}, tag_id) VALUES (?, ?)", t.links, t.owner);
  for (const auto& tag_id : tag_ids) {
    // One failed insert rolls back the clearing too, so the record keeps its old links.
    if (auto res = tx->Exec(ctx, insert, {owner_id, tag_id}); !res) {
      return fail(Logged(res.error(), "insert {} {} tag {}{}{}", t.noun, t.member, owner_id, t.id_sep, tag_id));
    }
  }
  if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit replace {} {} tags", t.noun, t.member));
  return {};
}

kit::Result<std::map<std::string, std::vector<filetree::Tag>>> tagsByOwners(Conn& db, const kit::Context& ctx,
                                                                      const tagTables& t,
                                                                      const std::vector<std::string>& owner_ids) {
  std::map<std::string, std::vector<filetree::Tag>> out;
  // The record's id, then the tag's four columns.
  std::string query = fmt::format(
      "SELECT l.{0}, t.id, t.name, t.created_at, t.updated_at FROM {1} l JOIN {2} t ON t.id = l.tag_id "
      "WHERE l.{0} IN ({{}}) ORDER BY t.name COLLATE NOCASE ASC",
      t.owner, t.links, t.tags);
  // The doubled braces in the query come out of fmt as a plain {}, left for QueryByIDBatches to
  // fill with the ids.
  auto st = QueryByIDBatches(ctx, db, owner_ids, query, fmt::format("{} tags by {}", t.noun, t.members),
                             [&](const Row& row) -> kit::Status {
                               auto tag = scanTag(row, 1, t);
                               if (!tag) return kit::Fail(tag.error());
                               // The key appears with the record's first row, and appending keeps
                               // the order in which the rows arrive.
                               out[row.Text(0)].push_back(std::move(*tag));
                               return {};
                             });
  if (!st) return kit::Fail(st.error());
  return out;
}

kit::Status deleteTrashRecord(Conn& db, const kit::Context& ctx, const char* table, const char* noun,
                              const kit::Error& not_found, std::string_view id_in) {
  std::string_view id = kit::TrimSpace(id_in);
  // Refused before the database is touched, so a blank id isn't reported as not found.
  if (id.empty()) return kit::Failf("{} trash id is required", noun);
  auto res = db.Exec(ctx, fmt::format("DELETE FROM {} WHERE id = ?", table), {id});
  if (!res) return kit::Fail(Logged(res.error(), "delete {} trash {}", noun, id));
  if (res->changes == 0) return kit::Fail(not_found);
  return {};
}

}  // namespace app::store
