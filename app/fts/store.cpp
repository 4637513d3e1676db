/*
 * Keeps extracted text in two SQLite tables matched by source kind and id: one holds the body, the
 * other the fingerprint, parent and extraction error. Opening checks its arguments, makes the
 * folder, connects and migrates the schema before a Store exists. Upserts and deletions change
 * both tables in one transaction; with the trigram index on, they also withdraw the old body from
 * it before deleting that body, and add the new one after inserting it. Searches run LIKE over the
 * bodies, through the index when the query suits it, and cut the snippets afterwards.
 */
#include "app/fts/store.h"

#include <errno.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"
#include "internal/sqlite/conn.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/snippet.h"
#include "kit/text.h"

namespace app::fts {

namespace {

using internal::sqlite::Args;

// Both tables are keyed by kind and id, so several kinds can share a file and a source has at most
// one row in each. Neither is WITHOUT ROWID, so extracted_body has the implicit rowid that the
// trigram index refers to.
constexpr std::string_view kFtsSchema[] = {
    "CREATE TABLE IF NOT EXISTS fts_documents ("
    " source_kind TEXT NOT NULL,"
    " source_id TEXT NOT NULL,"
    " source_aux TEXT NOT NULL DEFAULT '',"
    " title TEXT NOT NULL DEFAULT '',"
    " fingerprint TEXT NOT NULL,"
    " truncated INTEGER NOT NULL DEFAULT 0,"
    " indexed_at TEXT NOT NULL,"
    " error TEXT NOT NULL DEFAULT '',"
    " PRIMARY KEY (source_kind, source_id))",
    "CREATE TABLE IF NOT EXISTS extracted_body ("
    " source_kind TEXT NOT NULL,"
    " source_id TEXT NOT NULL,"
    " source_aux TEXT NOT NULL DEFAULT '',"
    " body TEXT NOT NULL DEFAULT '',"
    " PRIMARY KEY (source_kind, source_id))",
};

// A cancelled caller is no failure of the store.
bool FtsCancelled(const kit::Error& err) { return err.Is(kit::ErrCanceled) || err.Is(kit::ErrDeadlineExceeded); }

// The error with its words logged, as every store failure is.
kit::Error FtsLogged(kit::Error err) {
  // A cancellation still reaches the caller as an error; it just leaves no log line.
  if (!FtsCancelled(err)) kit::LogLine(err.message());
  return err;
}

// The open errors of the shared connection, in this store's words.
kit::Error FtsOpenError(const kit::Error& err, const std::string& dsn) {
  struct Rename {
    std::string from;
    std::string to;
  };
  // Each from ends in ": " and each to does not, because the return below adds it back. With dsn
  // "a.db" and no recorded cause, "open sqlite a.db: no access" becomes "open fts sqlite a.db: no
  // access".
  const Rename renames[] = {
      {fmt::format("open sqlite {}: ", dsn), fmt::format("open fts sqlite {}", dsn)},
      {fmt::format("ping sqlite {}: ", dsn), fmt::format("ping fts sqlite {}", dsn)},
      {"pragma busy_timeout: ", "fts pragma busy_timeout"},
      {"pragma journal_mode: ", "fts pragma journal_mode"},
  };
  const std::string& msg = err.message();
  for (const auto& r : renames) {
    if (kit::HasPrefix(msg, r.from)) {
      // The first recorded cause is preferred to the cut-off text, so that the new error carries
      // the underlying error itself and not just its words.
      kit::Error cause = err.causes().empty() ? kit::Error(msg.substr(r.from.size())) : err.causes().front();
      return kit::Error(r.to + ": " + cause.message(), {cause});
    }
  }
  // An error with none of these prefixes keeps its whole message behind the general one.
  return kit::Wrap(err, "open fts sqlite {}", dsn);
}

// Makes dir and its missing parents with mode 0755; existing folders keep
// their mode.
kit::Status FtsMkdirAll(const std::string& dir) {
  if (auto made = internal::platform::MakeFolders(dir, internal::platform::ProcessMode(0755)); !made) return made;
  // The path is looked at again after MakeFolders, so that a plain file standing where the folder
  // belongs gives ENOTDIR here and not a vaguer failure when the database is opened.
  struct stat st;
  if (internal::platform::Stat(dir, st) != 0) return kit::Fail(internal::platform::PathError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return kit::Fail(internal::platform::PathError("mkdir", dir, ENOTDIR));
  return {};
}

// The trigram index over extracted_body: made and filled when wanted and
// missing, dropped when not wanted, since it is only kept up to date by
// stores that use it.
kit::Status FtsPrepareTrigram(internal::sqlite::Tx& tx, bool wanted) {
  kit::Context bg = kit::Context::Background();
  if (!wanted) {
    if (auto r = tx.Exec(bg, "DROP TABLE IF EXISTS extracted_body_trigram"); !r) return kit::Fail(r.error());
    return {};
  }
  int64_t present = 0;
  // count(*) gives one row even when nothing matches, so a missing index reads as 0 and not as
  // ErrNoRows.
  auto st = tx.QueryRow(bg, "SELECT count(*) FROM sqlite_master WHERE name = 'extracted_body_trigram'", {},
                        [&](const internal::sqlite::Row& row) -> kit::Status {
                          present = row.Int64(0);
                          return {};
                        });
  if (!st) return st;
  // An index found here is taken as current without a check. That rests on the branch above: a
  // store that would not maintain it drops it on opening.
  if (present > 0) return {};
  // With content= the index holds trigrams and rowids but no copy of the bodies, which it reads
  // from extracted_body. SQLite does not keep the two in step by itself, so the methods that
  // insert or delete bodies must send the index a matching statement.
  if (auto r = tx.Exec(bg,
                       "CREATE VIRTUAL TABLE extracted_body_trigram USING fts5(body, content='extracted_body', "
                       "content_rowid='rowid', tokenize='trigram')");
      !r) {
    return kit::Fail(r.error());
  }
  // A new external content index starts empty even if extracted_body has rows. 'rebuild' fills it
  // from the whole table, rows of other kinds included.
  if (auto r = tx.Exec(bg, "INSERT INTO extracted_body_trigram(extracted_body_trigram) VALUES ('rebuild')"); !r) {
    return kit::Fail(r.error());
  }
  return {};
}

// The tables and the trigram index in one transaction, so that a new store
// reaches disk in one commit and a failed step leaves the file as it was.
kit::Status FtsMigrate(internal::sqlite::Conn& db, bool trigram) {
  kit::Context bg = kit::Context::Background();
  auto tx = db.Begin(bg);
  if (!tx) return kit::Fail(tx.error());
  // The tables must exist before the trigram step, whose rebuild reads extracted_body. On a file
  // that already has them these statements change nothing.
  for (std::string_view stmt : kFtsSchema) {
    if (auto r = tx->Exec(bg, stmt); !r) return kit::Fail(r.error());
  }
  if (auto st = FtsPrepareTrigram(*tx, trigram); !st) return st;
  return tx->Commit();
}

// A query the trigram index can narrow down: 3 code points or more, and no
// LIKE wildcard or escape, so that the pattern needs no ESCAPE clause.
bool FtsTrigramQuery(std::string_view query) {
  // The length counts code points, not bytes: "合同" takes 6 bytes but has 2 code points and is
  // refused, "路线图" has 3 and passes. "50%" is long enough but is refused for its wildcard.
  return kit::RuneCount(query) >= 3 && query.find_first_of("%_\\") == std::string_view::npos;
}

// The FTS5 'delete' command needs the rowid and the exact text that were indexed, and takes them
// here from extracted_body. It must therefore run before the body row is deleted; afterwards the
// SELECT finds nothing and the old trigrams stay. For an id without a body it does nothing.
constexpr std::string_view kTrigramForget =
    "INSERT INTO extracted_body_trigram(extracted_body_trigram, rowid, body) "
    "SELECT 'delete', rowid, body FROM extracted_body WHERE source_kind = ? AND source_id = ?";

}  // namespace

kit::Result<std::shared_ptr<Store>> Store::Open(const std::string& dsn) { return OpenKind(dsn, kArchiveKind); }

// Nothing on disk is touched until kind and dsn have passed the blank checks. The Store is made
// last, so a caller never holds one whose tables were not set up.
kit::Result<std::shared_ptr<Store>> Store::OpenKind(const std::string& dsn, const std::string& kind,
                                                    const StoreOptions& options) {
  std::string k(kit::TrimSpace(kind));
  if (k.empty()) return kit::Fail("fts source kind is required");
  if (kit::TrimSpace(dsn).empty()) return kit::Fail("fts database DSN is required");
  // A bare name such as "fts.db" has an empty parent and needs no folder; "a/b/app_fts.db" gives
  // "a/b".
  std::string dir = std::filesystem::path(dsn).parent_path().string();
  if (!dir.empty()) {
    if (auto st = FtsMkdirAll(dir); !st) {
      return kit::Fail(FtsLogged(kit::Wrap(st.error(), "mkdir fts sqlite dir {}", dir)));
    }
  }
  // A statement that meets another connection's lock waits up to 5000 ms before it fails as busy.
  // In WAL mode readers do not block the writer, nor the writer them.
  auto conn = internal::sqlite::Conn::Open(dsn, {.busy_timeout_ms = 5000, .wal = true, .empty_image = options.empty_image});
  if (!conn) return kit::Fail(FtsLogged(FtsOpenError(conn.error(), dsn)));
  if (auto st = FtsMigrate(**conn, options.trigram); !st) {
    (void)(*conn)->Close();
    // The result of closing is dropped so that the caller gets the migration error, which came
    // first.
    return kit::Fail(FtsLogged(kit::Wrap(st.error(), "migrate fts")));
  }
  // make_shared can't reach the private constructor, hence the plain new. The trimmed kind is
  // stored, so " knowledge_node " and "knowledge_node" address the same rows.
  return std::shared_ptr<Store>(new Store(std::move(*conn), std::move(k), options.trigram));
}

kit::Status Store::Close() {
  if (auto st = db_->Close(); !st) return kit::Fail(FtsLogged(kit::Wrap(st.error(), "close fts sqlite")));
  return {};
}

// An id without a document row is a normal answer: the call succeeds with Found false and empty
// strings. Callers must test Found as well as the result.
kit::Result<StoredFingerprint> Store::FingerprintOf(const kit::Context& ctx, const std::string& id) {
  StoredFingerprint out;
  auto st = db_->QueryRow(ctx, "SELECT fingerprint, source_aux FROM fts_documents WHERE source_kind = ? AND source_id = ?",
                          {kind_, id}, [&](const internal::sqlite::Row& row) -> kit::Status {
                            out.Found = true;
                            out.Fingerprint = row.Text(0);
                            out.Aux = row.Text(1);
                            return {};
                          });
  if (!st) {
    if (st.error().Is(internal::sqlite::ErrNoRows)) return StoredFingerprint{};
    return kit::Fail(FtsLogged(kit::Wrap(st.error(), "get fts fingerprint {}", id)));
  }
  return out;
}

// A failure midway returns the error and drops what was read so far, so that sources left out of a
// partial map are not mistaken for unindexed ones.
kit::Result<std::unordered_map<std::string, StoredFingerprint>> Store::Fingerprints(const kit::Context& ctx) {
  auto rows = db_->Query(ctx, "SELECT source_id, fingerprint, source_aux FROM fts_documents WHERE source_kind = ?",
                         {kind_});
  if (!rows) return kit::Fail(FtsLogged(kit::Wrap(rows.error(), "list fts fingerprints")));
  std::unordered_map<std::string, StoredFingerprint> out;
  for (;;) {
    auto next = rows->Next();
    if (!next) return kit::Fail(FtsLogged(kit::Wrap(next.error(), "iterate fts fingerprints")));
    if (!*next) break;
    out.emplace(rows->row().Text(0), StoredFingerprint{true, rows->row().Text(1), rows->row().Text(2)});
  }
  return out;
}

// The batch method does the work, so single and batch writes follow the same steps. The span
// points at the local copy, which outlives the call.
kit::Status Store::UpsertIndexed(const kit::Context& ctx, const std::string& text, const IndexedDocument& doc) {
  IndexedText one{text, doc};
  return UpsertIndexedMany(ctx, std::span<const IndexedText>(&one, 1));
}

// Documents are written in order, each seeing the rows of those before it, so an id given twice
// ends with its later text. The rows are filed under the store's own kind_; doc.SourceKind is not
// read. A failure on one document undoes the whole batch.
kit::Status Store::UpsertIndexedMany(const kit::Context& ctx, std::span<const IndexedText> docs) {
  if (docs.empty()) return {};
  // A batch is named by its first document in errors.
  const std::string& first = docs.front().Doc.SourceID;
  auto tx = db_->Begin(ctx);
  if (!tx) return kit::Fail(FtsLogged(kit::Wrap(tx.error(), "begin fts upsert {}", first)));
  // A failed rollback is only logged, so that it can't replace the error that caused it.
  auto fail = [&](kit::Error err) -> kit::Status {
    (void)FtsLogged(err);
    if (auto rb = tx->Rollback(); !rb) kit::Log("rollback fts upsert {}: {}", first, rb.error().message());
    return kit::Fail(std::move(err));
  };
  for (const IndexedText& one : docs) {
    const IndexedDocument& doc = one.Doc;
    // Runs first for each document, while the old body row is still there to be read.
    if (trigram_) {
      if (auto r = tx->Exec(ctx, kTrigramForget, {kind_, doc.SourceID}); !r) {
        return fail(kit::Wrap(r.error(), "delete extracted body {}", doc.SourceID));
      }
    }
    // The old body goes even when no new one follows: a source whose extraction now fails must not
    // be found by its former text.
    if (auto r =
            tx->Exec(ctx, "DELETE FROM extracted_body WHERE source_kind = ? AND source_id = ?", {kind_, doc.SourceID});
        !r) {
      return fail(kit::Wrap(r.error(), "delete extracted body {}", doc.SourceID));
    }
    // An error made of white space alone counts as none. With a real error one.Text is ignored,
    // and the document row below records the error and fingerprint without a body.
    if (kit::TrimSpace(doc.Error).empty()) {
      auto inserted = tx->Exec(ctx,
                               "INSERT INTO extracted_body (source_kind, source_id, source_aux, body) "
                               "VALUES (?, ?, ?, ?)",
                               {kind_, doc.SourceID, doc.Aux, one.Text});
      if (!inserted) return fail(kit::Wrap(inserted.error(), "insert extracted body {}", doc.SourceID));
      if (trigram_) {
        // The index row must carry the rowid of the body just inserted, since that is how a match
        // leads back to extracted_body. The deleted row's rowid can't be assumed to be reused.
        if (auto r = tx->Exec(ctx, "INSERT INTO extracted_body_trigram(rowid, body) VALUES (?, ?)",
                              {inserted->last_insert_id, one.Text});
            !r) {
          return fail(kit::Wrap(r.error(), "insert extracted body {}", doc.SourceID));
        }
      }
    }
    // Unlike the body, this row is updated in place on a repeated id. It is written for failed
    // extractions too, so that their fingerprint is known next time.
    if (auto r = tx->Exec(ctx,
                          "INSERT INTO fts_documents (source_kind, source_id, source_aux, title, fingerprint, "
                          "truncated, indexed_at, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                          "ON CONFLICT (source_kind, source_id) DO UPDATE SET source_aux = excluded.source_aux, "
                          "title = excluded.title, fingerprint = excluded.fingerprint, truncated = excluded.truncated, "
                          "indexed_at = excluded.indexed_at, error = excluded.error",
                          {kind_, doc.SourceID, doc.Aux, doc.Title, doc.Fingerprint, doc.Truncated ? 1 : 0,
                           kit::FormatStored(doc.IndexedAt), doc.Error});
        !r) {
      return fail(kit::Wrap(r.error(), "upsert fts document {}", doc.SourceID));
    }
  }
  if (auto st = tx->Commit(); !st) return fail(kit::Wrap(st.error(), "commit fts upsert {}", first));
  return {};
}

// Moves sources to new parents without touching their text or fingerprint. An id without a
// document row matches nothing and is passed over without an error.
kit::Status Store::UpdateArchiveAuxMany(const kit::Context& ctx,
                                        std::span<const std::pair<std::string, std::string>> updates) {
  if (updates.empty()) return {};
  auto tx = db_->Begin(ctx);
  if (!tx) return kit::Fail(FtsLogged(kit::Wrap(tx.error(), "begin fts archive aux")));
  for (const auto& [id, aux] : updates) {
    // The source_aux of extracted_body keeps its old value. The parents read by this store come
    // from fts_documents, and Search does not look at the column.
    auto r = tx->Exec(ctx, "UPDATE fts_documents SET source_aux = ? WHERE source_kind = ? AND source_id = ?",
                      {aux, kind_, id});
    if (!r) {
      kit::Error err = FtsLogged(kit::Wrap(r.error(), "update fts archive aux {}", id));
      if (auto rb = tx->Rollback(); !rb) kit::Log("rollback fts archive aux: {}", rb.error().message());
      return kit::Fail(std::move(err));
    }
  }
  if (auto st = tx->Commit(); !st) return kit::Fail(FtsLogged(kit::Wrap(st.error(), "commit fts archive aux")));
  return {};
}

kit::Status Store::UpdateArchiveAux(const kit::Context& ctx, const std::string& id, const std::string& aux) {
  auto r = db_->Exec(ctx, "UPDATE fts_documents SET source_aux = ? WHERE source_kind = ? AND source_id = ?",
                     {aux, kind_, id});
  if (!r) return kit::Fail(FtsLogged(kit::Wrap(r.error(), "update fts archive aux {}", id)));
  return {};
}

// Ids that are not stored are passed over, since their statements match no rows. An empty list
// returns before a transaction is begun.
kit::Status Store::DeleteIDs(const kit::Context& ctx, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  auto tx = db_->Begin(ctx);
  if (!tx) return kit::Fail(FtsLogged(kit::Wrap(tx.error(), "begin fts delete")));
  auto fail = [&](kit::Error err) -> kit::Status {
    (void)FtsLogged(err);
    if (auto rb = tx->Rollback(); !rb) kit::Log("rollback fts delete: {}", rb.error().message());
    return kit::Fail(std::move(err));
  };
  for (const auto& id : ids) {
    if (trigram_) {
      if (auto r = tx->Exec(ctx, kTrigramForget, {kind_, id}); !r) {
        return fail(kit::Wrap(r.error(), "delete extracted body {}", id));
      }
    }
    if (auto r = tx->Exec(ctx, "DELETE FROM extracted_body WHERE source_kind = ? AND source_id = ?", {kind_, id}); !r) {
      return fail(kit::Wrap(r.error(), "delete extracted body {}", id));
    }
    if (auto r = tx->Exec(ctx, "DELETE FROM fts_documents WHERE source_kind = ? AND source_id = ?", {kind_, id}); !r) {
      return fail(kit::Wrap(r.error(), "delete fts document {}", id));
    }
  }
  if (auto st = tx->Commit(); !st) return fail(kit::Wrap(st.error(), "commit fts delete"));
  return {};
}

kit::Status Store::DeleteKind(const kit::Context& ctx) {
  // One transaction, so that no document row outlives its text: such a row
  // would keep its fingerprint and never be extracted again.
  auto tx = db_->Begin(ctx);
  if (!tx) return kit::Fail(FtsLogged(kit::Wrap(tx.error(), "begin fts delete kind")));
  auto fail = [&](kit::Error err) -> kit::Status {
    (void)FtsLogged(err);
    if (auto rb = tx->Rollback(); !rb) kit::Log("rollback fts delete kind: {}", rb.error().message());
    return kit::Fail(std::move(err));
  };
  // The same withdrawal as kTrigramForget, for the whole kind at once, and likewise needed before
  // the bodies are deleted. Rows of other kinds stay indexed.
  if (trigram_) {
    if (auto r = tx->Exec(ctx,
                          "INSERT INTO extracted_body_trigram(extracted_body_trigram, rowid, body) "
                          "SELECT 'delete', rowid, body FROM extracted_body WHERE source_kind = ?",
                          {kind_});
        !r) {
      return fail(kit::Wrap(r.error(), "delete extracted body kind"));
    }
  }
  if (auto r = tx->Exec(ctx, "DELETE FROM extracted_body WHERE source_kind = ?", {kind_}); !r) {
    return fail(kit::Wrap(r.error(), "delete extracted body kind"));
  }
  if (auto r = tx->Exec(ctx, "DELETE FROM fts_documents WHERE source_kind = ?", {kind_}); !r) {
    return fail(kit::Wrap(r.error(), "delete fts documents kind"));
  }
  if (auto st = tx->Commit(); !st) return fail(kit::Wrap(st.error(), "commit fts delete kind"));
  return {};
}

// An absent parent and an empty one differ: nullopt lists the whole kind, while "" lists the
// sources whose parent is the empty string. The match is exact, so "docs" does not bring in
// sources under "docs/x". The order of the ids is not fixed.
kit::Result<std::vector<std::string>> Store::ListArchiveIDs(const kit::Context& ctx,
                                                            const std::optional<std::string>& parent) {
  auto rows = parent ? db_->Query(ctx, "SELECT source_id FROM fts_documents WHERE source_kind = ? AND source_aux = ?",
                                  {kind_, *parent})
                     : db_->Query(ctx, "SELECT source_id FROM fts_documents WHERE source_kind = ?", {kind_});
  if (!rows) return kit::Fail(FtsLogged(kit::Wrap(rows.error(), "list fts archive ids")));
  std::vector<std::string> ids;
  for (;;) {
    auto next = rows->Next();
    if (!next) return kit::Fail(FtsLogged(kit::Wrap(next.error(), "iterate fts archive ids")));
    if (!*next) break;
    ids.push_back(rows->row().Text(0));
  }
  return ids;
}

kit::Result<std::vector<Hit>> Store::Search(const kit::Context& ctx, const std::string& query, int64_t limit) {
  // Both forms yield rows in source_id order (the plain scan walks the
  // primary key), so that a limit takes the same rows whichever serves.
  std::string pattern = kit::LikeContains(query);
  // The inner LIKE finds candidate rowids in the index, and the outer LIKE on the body has the
  // last word, so case is treated as in the plain scan. The unary plus keeps SQLite from using the
  // primary key for the kind, which leaves the rowid list to drive the lookup. Numbered parameters
  // let one bound pattern serve twice.
  auto rows = trigram_ && FtsTrigramQuery(query)
                  ? db_->Query(ctx,
                               "SELECT source_id, body FROM extracted_body WHERE rowid IN (SELECT rowid FROM "
                               "extracted_body_trigram WHERE body LIKE ?2) AND +source_kind = ?1 AND body LIKE ?2 "
                               "ORDER BY source_id LIMIT ?3",
                               {kind_, pattern, limit})
                  : db_->Query(ctx,
                               "SELECT source_id, body FROM extracted_body WHERE source_kind = ? AND body LIKE ? "
                               "ESCAPE '\\' ORDER BY source_id LIMIT ?",
                               {kind_, pattern, limit});
  if (!rows) {
    // The query appears in the log line but not in the returned error.
    if (!FtsCancelled(rows.error())) kit::Log("search extracted body {}: {}", query, rows.error().message());
    return kit::Fail(kit::Wrap(rows.error(), "search extracted body"));
  }
  std::vector<Hit> hits;
  for (;;) {
    auto next = rows->Next();
    if (!next) return kit::Fail(FtsLogged(kit::Wrap(next.error(), "iterate extracted body hits")));
    if (!*next) break;
    std::string body = rows->row().Text(1);
    // The snippet is cut from the full body with the query as typed, not with the LIKE pattern.
    hits.push_back(Hit{rows->row().Text(0), kit::SnippetAround(body, query)});
  }
  return hits;
}

}  // namespace app::fts
