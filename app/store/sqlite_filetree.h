// Private to app/store: the tables that the two file trees have alike (the
// tags, their links, the trash records), read and written by one
// implementation that each tree's repository configures with its table
// names and the words of its messages. Holds nothing; the connection is the
// caller's and may be shared between threads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/sqlite_support.h"
#include "app/filetree/repository.h"
#include "app/store/search.h"

namespace app::store {

// One tree's tag tables. The names are constants of this package, never
// input, so they may stand in SQL text.
struct tagTables {
  const char* tags;      // the tags: id, name, created_at, updated_at
  const char* links;     // the links: <owner column>, tag_id
  const char* owner;     // the links' column of the tagged record
  const char* noun;      // the tree in messages: "archive"
  const char* member;    // a tagged record in messages: "entry"
  const char* members;   // their plural: "entries"
  const char* id_sep;    // between the two ids of a link in messages
  const kit::Error* not_found;
};

// The tag tables of the file library and of the knowledge base.
extern const tagTables kArchiveTags;
extern const tagTables kKnowledgeTags;

// SQL conditions on the record whose id is the column id_column: that one
// of its tags has a name LIKE the next argument (escaped with "\"), and
// that it carries the tag whose id is the next argument.
std::string tagNameLike(const tagTables& t, std::string_view id_column);
std::string hasTag(const tagTables& t, std::string_view id_column);

// A search of one tree's records by their metadata, as SQL. The filters
// come in one order: the query (its condition is the tree's own, given the
// LIKE text, and appends its arguments), the tag, then the name pattern,
// which keeps files only: its glob runs in SQL, an expression alone is left
// to the caller (by_regexp). With neither query nor tag, only_files keeps
// files only too.
struct metaSearchSQL {
  const char* select;      // "SELECT <columns> FROM <table> <alias>"
  const char* id;          // the records' id column
  const char* name;        // their name column
  const char* file;        // the condition that a record is a file
  const char* order;       // the ORDER BY terms
  bool only_files = false;
};
struct metaSearch {
  std::string sql;
  Args args;
  ArchiveNamePattern pattern;
  bool by_regexp = false;
};
// The query's condition over the LIKE text of the query; appends the
// condition's arguments to args.
using metaQuery = std::function<std::string(const std::string& like, Args& args)>;
kit::Result<metaSearch> buildMetaSearch(const metaSearchSQL& m, const tagTables& t, std::string_view query,
                                        std::string_view tag_id, std::string_view name_pattern,
                                        const metaQuery& on_query);

kit::Result<std::vector<filetree::Tag>> listTags(Conn& db, const kit::Context& ctx, const tagTables& t);
// The tag whose column ("id" or "name") holds value; a failed query is
// logged as "<what> <value>: <cause>".
kit::Result<filetree::Tag> queryTag(Conn& db, const kit::Context& ctx, const tagTables& t, std::string_view column,
                              std::string_view value, std::string_view what);
kit::Status createTag(Conn& db, const kit::Context& ctx, const tagTables& t, const filetree::Tag& tag);
kit::Status updateTag(Conn& db, const kit::Context& ctx, const tagTables& t, const filetree::Tag& tag);
// The tag and its links, in one transaction.
kit::Status deleteTag(Conn& db, const kit::Context& ctx, const tagTables& t, std::string_view id);
// The record's links become exactly tag_ids, in one transaction.
kit::Status replaceLinks(Conn& db, const kit::Context& ctx, const tagTables& t, std::string_view owner_id,
                         const std::vector<std::string>& tag_ids);
// The tags of each record in name order; records without tags have no key.
kit::Result<std::map<std::string, std::vector<filetree::Tag>>> tagsByOwners(Conn& db, const kit::Context& ctx,
                                                                      const tagTables& t,
                                                                      const std::vector<std::string>& owner_ids);

// Deletes the trash record of the trimmed id from table: "<noun> trash id
// is required" for a blank one, not_found when there is no such record.
kit::Status deleteTrashRecord(Conn& db, const kit::Context& ctx, const char* table, const char* noun,
                              const kit::Error& not_found, std::string_view id);

}  // namespace app::store
