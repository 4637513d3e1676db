// The port of a content index (the file library's and the knowledge
// base's): the one record in which a mirrored file tree hands its files to
// the index, the index's hits, the interface an index serves, and the
// reading of hits back into a tree's records. The records and LiveHits are
// plain and safe from any thread; an index states its own thread safety.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::port {

// One file handed to a content index.
struct ContentFile {
  std::string ID;
  std::string RelPath;     // below the tree's root, "/" between parts
  std::string ParentPath;  // the parent as the tree names it (folder path or parent id), stored as aux
  std::string Title;
  int64_t Size = 0;
  kit::Time ModTime;
};

// One search hit: the file's id and the text around its first match.
struct ContentHit {
  std::string SourceID;
  std::string Snippet;
};

// A content index of one tree. Reconcile and Upsert only queue; Remove and
// Drop work at once and report nothing.
class ContentIndex {
 public:
  virtual ~ContentIndex() = default;
  // Index the files, then forget the tree's files that are not among them:
  // every one when folder is absent, else those directly in folder.
  virtual void Reconcile(const std::string& root, const std::vector<ContentFile>& files,
                         const std::optional<std::string>& folder) = 0;
  virtual void Upsert(const std::string& root, const std::vector<ContentFile>& files) = 0;
  virtual void Remove(const std::vector<std::string>& ids) = 0;
  // Forget every file of the tree.
  virtual void Drop() = 0;
  // Up to limit (80 for 0 or less) files whose text holds the trimmed
  // query; none for a blank query.
  virtual kit::Result<std::vector<ContentHit>> Search(const kit::Context& ctx, std::string_view query, int limit) = 0;
};

// The records of hits, in hit order. get reads a hit's record; a record
// that is gone (get fails with not_found) is removed from the index and
// left out, any other failure ends the call. A hit that skip accepts is
// left out unread.
template <typename Record>
kit::Result<std::vector<std::pair<Record, ContentHit>>> LiveHits(
    ContentIndex& index, const std::vector<ContentHit>& hits,
    const std::function<kit::Result<Record>(const std::string& id)>& get, const kit::Error& not_found,
    const std::function<bool(const std::string& id)>& skip = {}) {
  std::vector<std::pair<Record, ContentHit>> out;
  for (const ContentHit& hit : hits) {
    if (skip && skip(hit.SourceID)) continue;
    auto record = get(hit.SourceID);
    if (!record) {
      if (record.error().Is(not_found)) {
        index.Remove({hit.SourceID});
        continue;
      }
      return kit::Fail(record.error());
    }
    out.emplace_back(std::move(*record), hit);
  }
  return out;
}

}  // namespace app::port
