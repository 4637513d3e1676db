// Private to app/store: the tables that the two file trees have alike (the
// tags, their links, the trash records), read and written by one
// implementation that each tree's repository configures with its table
// names and the words of its messages. Holds nothing; the connection is the
// caller's and may be shared between threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/sqlite_support.h"
#include "app/store/filetree.h"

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

kit::Result<std::vector<FileTag>> listTags(Conn& db, const kit::Context& ctx, const tagTables& t);
// The tag whose column ("id" or "name") holds value; a failed query is
// logged as "<what> <value>: <cause>".
kit::Result<FileTag> queryTag(Conn& db, const kit::Context& ctx, const tagTables& t, std::string_view column,
                              std::string_view value, std::string_view what);
kit::Status createTag(Conn& db, const kit::Context& ctx, const tagTables& t, const FileTag& tag);
kit::Status updateTag(Conn& db, const kit::Context& ctx, const tagTables& t, const FileTag& tag);
// The tag and its links, in one transaction.
kit::Status deleteTag(Conn& db, const kit::Context& ctx, const tagTables& t, std::string_view id);
// The record's links become exactly tag_ids, in one transaction.
kit::Status replaceLinks(Conn& db, const kit::Context& ctx, const tagTables& t, std::string_view owner_id,
                         const std::vector<std::string>& tag_ids);
// The tags of each record in name order; records without tags have no key.
kit::Result<std::map<std::string, std::vector<FileTag>>> tagsByOwners(Conn& db, const kit::Context& ctx,
                                                                      const tagTables& t,
                                                                      const std::vector<std::string>& owner_ids);

// Deletes the trash record of the trimmed id from table: "<noun> trash id
// is required" for a blank one, not_found when there is no such record.
kit::Status deleteTrashRecord(Conn& db, const kit::Context& ctx, const char* table, const char* noun,
                              const kit::Error& not_found, std::string_view id);

}  // namespace app::store
