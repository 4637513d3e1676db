// The content index store: the extracted text of one kind of source (files
// of the file library, or of the knowledge base) in a SQLite file of its
// own, with the fingerprint each text was taken at, and LIKE searches over
// it that answer with a snippet. One connection per file: statements of
// all callers run one at a time. Safe to share between threads; after
// Close every call fails with "database is closed".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/port/content_index.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace internal::sqlite {
class Conn;
}

namespace app::fts {

inline constexpr const char* kArchiveKind = "archive_entry";
inline constexpr const char* kKnowledgeKind = "knowledge_node";

// One search hit.
using Hit = port::ContentHit;

// What the indexer writes for one source.
struct IndexedDocument {
  std::string SourceKind;
  std::string SourceID;
  std::string Aux;  // the parent: folder path or parent node id
  std::string Title;
  std::string Fingerprint;
  bool Truncated = false;
  kit::Time IndexedAt;
  std::string Error;  // empty after a successful extraction
};

// One document with its text, for a batch.
struct IndexedText {
  std::string Text;
  IndexedDocument Doc;
};

// The stored fingerprint and parent of a source.
struct StoredFingerprint {
  bool Found = false;
  std::string Fingerprint;
  std::string Aux;
};

struct StoreOptions {
  // Keep an FTS5 trigram index beside the texts, which narrows down the
  // rows that a search of 3 or more code points (without "%", "_" or "\")
  // tests with LIKE; results are the same. The index is derived: opening
  // with it builds what is missing, opening without it drops it.
  bool trigram = false;
  // The prepared empty database (internal/sqlite/image.h) that a missing
  // file starts as, before the migration runs.
  std::span<const unsigned char> empty_image;
};

class Store {
 public:
  // Opens (creating folder, file and tables as needed) the database named
  // by dsn for the kind.
  static kit::Result<std::shared_ptr<Store>> OpenKind(const std::string& dsn, const std::string& kind,
                                                      const StoreOptions& options = {});
  // OpenKind with the kind "archive_entry".
  static kit::Result<std::shared_ptr<Store>> Open(const std::string& dsn);

  kit::Status Close();
  const std::string& kind() const { return kind_; }

  kit::Result<StoredFingerprint> FingerprintOf(const kit::Context& ctx, const std::string& id);
  // The stored fingerprint and parent of every source of the kind, by id.
  kit::Result<std::unordered_map<std::string, StoredFingerprint>> Fingerprints(const kit::Context& ctx);
  // Writes the document row and, when its error is empty, the text; one
  // transaction.
  kit::Status UpsertIndexed(const kit::Context& ctx, const std::string& text, const IndexedDocument& doc);
  // UpsertIndexed of each, all in one transaction.
  kit::Status UpsertIndexedMany(const kit::Context& ctx, std::span<const IndexedText> docs);
  kit::Status UpdateArchiveAux(const kit::Context& ctx, const std::string& id, const std::string& aux);
  // UpdateArchiveAux of each (id, parent), all in one transaction.
  kit::Status UpdateArchiveAuxMany(const kit::Context& ctx,
                                   std::span<const std::pair<std::string, std::string>> updates);
  // Both rows of each id, all or none.
  kit::Status DeleteIDs(const kit::Context& ctx, const std::vector<std::string>& ids);
  // Every row of the kind, all or none.
  kit::Status DeleteKind(const kit::Context& ctx);
  // The ids of the kind; with a parent, only those whose parent it is.
  kit::Result<std::vector<std::string>> ListArchiveIDs(const kit::Context& ctx, const std::optional<std::string>& parent);
  // Up to limit sources whose text holds query (ASCII letters in either
  // case, other characters exactly), in the order of their ids, each with
  // the snippet around its first match.
  kit::Result<std::vector<Hit>> Search(const kit::Context& ctx, const std::string& query, int64_t limit);

 private:
  Store(std::shared_ptr<internal::sqlite::Conn> db, std::string kind, bool trigram)
      : db_(std::move(db)), kind_(std::move(kind)), trigram_(trigram) {}
  std::shared_ptr<internal::sqlite::Conn> db_;
  std::string kind_;
  bool trigram_ = false;
};

}  // namespace app::fts
