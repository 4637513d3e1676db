// Searching and annotating entries.
#include "app/archive/catalog.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "app/archive/paths.h"
#include "app/store/errors.h"
#include "app/store/search.h"
#include "internal/platform/syserror.h"
#include "kit/id.h"
#include "kit/log.h"
#include "kit/text.h"

namespace app::archive {

using internal::platform::PathError;

namespace {

// The system's table, with a few types that every desktop knows first.
const std::unordered_map<std::string, std::string>& metaMimeTable() {
  // Built on the first call, which the language makes happen once even with several threads. The
  // map is never freed, so code that runs during shutdown can still use it, and after the building
  // it is only read, so lookups need no lock.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, std::string>{
        {".pdf", "application/pdf"},   {".png", "image/png"},        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},        {".webp", "image/webp"},
        {".svg", "image/svg+xml"},     {".txt", "text/plain; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"},
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".json", "application/json"}, {".csv", "text/csv; charset=utf-8"},
        {".mp4", "video/mp4"},         {".mp3", "audio/mpeg"},       {".wav", "audio/wav"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    };
    filetree::AddSystemMimeTypes(*t);
    return t;
  }();
  return *table;
}

// Lowers only hay, so needle must come in lower case already; metaHitFields lowers the query once
// for all its fields.
bool metaContains(std::string_view hay, std::string_view needle) {
  return kit::ToLower(hay).find(needle) != std::string::npos;
}

// Lists the fields that hold the query, ignoring case. For "tax", an entry named "Tax 2020" with
// the tags "taxes" and "tax office" gives name and tag, with tag listed once. An empty query would
// be found in every text, so it returns early with no fields.
std::vector<std::string> metaHitFields(std::string_view query, const ArchiveEntry& e) {
  std::vector<std::string> out;
  if (query.empty()) return out;
  std::string q = kit::ToLower(query);
  if (metaContains(e.Name, q)) out.push_back("name");
  if (metaContains(e.Summary, q)) out.push_back("summary");
  for (const ArchiveTag& t : e.Tags) {
    if (metaContains(t.Name, q)) {
      out.push_back("tag");
      break;
    }
  }
  return out;
}

// The list is created with its first field, so a hit that matched no field keeps it unset. A field
// already present is not added again, as happens when the index returns several hits for one
// entry.
void metaAddField(SearchHit& hit, const std::string& field) {
  if (!hit.HitFields) hit.HitFields.emplace();
  if (std::find(hit.HitFields->begin(), hit.HitFields->end(), field) == hit.HitFields->end()) {
    hit.HitFields->push_back(field);
  }
}

// The cause goes into the log and into the message, while the error is built on ErrContentIndex so
// that callers can tell this kind of failure.
kit::Error metaIndexFailure(const kit::Error& cause) {
  kit::Log("search archive content: {}", cause);
  return kit::Error(fmt::format("{}: {}", ErrContentIndex.message(), cause.message()), {ErrContentIndex});
}

kit::Error metaNoIndex() { return wrapDetail(ErrContentIndex, "content index is not configured"); }

}  // namespace

// Goes by the text from the last dot on, in lower case: "Report.PDF" is looked up as ".pdf", and
// "a.tar.gz" as ".gz". A name without a dot, or with an unknown ending, gets the general binary
// type.
std::string MimeByName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto it = metaMimeTable().find(kit::AsciiLower(name.substr(dot)));
  return it == metaMimeTable().end() ? "application/octet-stream" : it->second;
}

// Turns a raw filter into the form that the searches use: text trimmed, pattern checked, tag
// resolved to its id. An id is preferred to a name when both are given. A tag that cannot be found
// is an error, not an empty result.
kit::Result<ArchiveSearch> Catalog::prepareArchiveSearch(const kit::Context& ctx, const ArchiveSearch& filter) {
  ArchiveSearch out;
  out.Query = std::string(kit::TrimSpace(filter.Query));
  out.NamePattern = std::string(kit::TrimSpace(filter.NamePattern));
  out.TagName = filter.TagName;
  // Parsed only to refuse a bad pattern early; the result is not kept, and SearchWithContent
  // parses again for its own matching.
  if (auto p = store::ParseArchiveNamePattern(out.NamePattern); !p) return kit::Fail(p.error());
  std::string tag_id(kit::TrimSpace(filter.TagID));
  std::string tag_name(kit::TrimSpace(filter.TagName));
  if (!tag_id.empty()) {
    auto t = repo_->GetTag(ctx, tag_id);
    if (!t) return kit::Fail(t.error());
    out.TagID = t->ID;
  } else if (!tag_name.empty()) {
    auto t = repo_->GetTagByName(ctx, tag_name);
    if (!t) return kit::Fail(t.error());
    out.TagID = t->ID;
  }
  return out;
}

kit::Result<std::vector<ArchiveEntry>> Catalog::Search(const kit::Context& ctx, const ArchiveSearch& filter) {
  if (auto ws = core_->requireWorkspace(ctx); !ws) return kit::Fail(ws.error());
  auto prepared = prepareArchiveSearch(ctx, filter);
  if (!prepared) return kit::Fail(prepared.error());
  return repo_->SearchEntries(ctx, *prepared);
}

// Joins a search of the records and a search of the content index into one list with one hit per
// entry. An entry found by both keeps its place from the first and gains the content field and a
// snippet.
kit::Result<std::vector<SearchHit>> Catalog::SearchWithContent(const kit::Context& ctx, const ArchiveSearch& filter,
                                                               std::string_view raw_scope) {
  if (auto ws = core_->requireWorkspace(ctx); !ws) return kit::Fail(ws.error());
  auto prepared = prepareArchiveSearch(ctx, filter);
  if (!prepared) return kit::Fail(prepared.error());
  // Case and outer blanks do not matter, and nothing at all means both searches: " META " is taken
  // as meta, "" as all.
  std::string scope = kit::ToLower(kit::TrimSpace(raw_scope));
  if (scope.empty()) scope = "all";
  if (scope != "meta" && scope != "content" && scope != "all") {
    return kit::Fail("search scope must be meta, content, or all");
  }
  // The index is asked with the words alone, so the name pattern and the tag have to be applied to
  // its hits by hand further down.
  auto pattern = store::ParseArchiveNamePattern(prepared->NamePattern);
  if (!pattern) return kit::Fail(pattern.error());
  // Hits in the order they were first found, with an index by entry id; the
  // entries read are moved in, as a search without words returns them all.
  std::vector<SearchHit> out;
  // Holds positions in out rather than pointers, since the vector may move its elements as it
  // grows.
  std::unordered_map<std::string, size_t> at;
  // Offers the next free position for the id. A new id takes it and the entry is moved in; a known
  // id yields the hit already there and leaves e alone. The returned reference is good only until
  // the next call, which may grow the vector.
  auto hitFor = [&](ArchiveEntry&& e) -> SearchHit& {
    auto [it, added] = at.try_emplace(e.ID, out.size());
    if (added) out.push_back(SearchHit{std::move(e), "", std::nullopt});
    return out[it->second];
  };
  const std::string& q = prepared->Query;
  if (scope != "content") {
    auto entries = repo_->SearchEntries(ctx, *prepared);
    if (!entries) return kit::Fail(entries.error());
    out.reserve(entries->size());
    at.reserve(entries->size());
    for (ArchiveEntry& e : *entries) {
      if (q.empty()) {
        hitFor(std::move(e));
        continue;
      }
      // Worked out before hitFor, which may move the entry's contents away.
      auto fields = metaHitFields(q, e);
      // An entry that the repository returned is left out when none of these fields holds the
      // whole query.
      if (fields.empty()) continue;
      SearchHit& hit = hitFor(std::move(e));
      for (const std::string& f : fields) metaAddField(hit, f);
    }
  }
  // Without words the index is not asked, so an empty query with the content scope gives an empty
  // list, and with all it needs no index.
  if (scope != "meta" && !q.empty()) {
    if (!core_->index) return kit::Fail(metaNoIndex());
    // The limit applies before the tag and name filters below, so fewer than 80 may remain even
    // when more entries would match.
    auto found = core_->index->Search(ctx, q, 80);
    if (!found) return kit::Fail(metaIndexFailure(found.error()));
    auto live = liveEntries(ctx, *found);
    if (!live) return kit::Fail(live.error());
    for (auto& [e, ch] : *live) {
      if (!prepared->TagID.empty() &&
          std::none_of(e.Tags.begin(), e.Tags.end(), [&](const ArchiveTag& t) { return t.ID == prepared->TagID; })) {
        continue;
      }
      if (!pattern->Match(e.Name)) continue;
      SearchHit& hit = hitFor(std::move(e));
      metaAddField(hit, "content");
      // The first snippet that is not empty stays; later hits of the same entry do not replace it.
      if (hit.Snippet.empty() && !ch.Snippet.empty()) hit.Snippet = ch.Snippet;
    }
  }
  return out;
}

kit::Result<std::vector<SearchHit>> Catalog::SearchContent(const kit::Context& ctx, std::string_view raw_query,
                                                           int limit) {
  if (auto ws = core_->requireWorkspace(ctx); !ws) return kit::Fail(ws.error());
  std::string q(kit::TrimSpace(raw_query));
  // Answered before the index is looked for, so a blank query is no error even when none is
  // configured.
  if (q.empty()) return std::vector<SearchHit>{};
  if (!core_->index) return kit::Fail(metaNoIndex());
  // Anything outside 1 to 40 becomes 40: 0, -5 and 100 all ask for 40 hits, while 10 stays 10.
  if (limit <= 0 || limit > 40) limit = 40;
  auto found = core_->index->Search(ctx, q, limit);
  if (!found) return kit::Fail(metaIndexFailure(found.error()));
  auto live = liveEntries(ctx, *found);
  if (!live) return kit::Fail(live.error());
  std::vector<SearchHit> out;
  for (auto& [e, ch] : *live) out.push_back(SearchHit{std::move(e), ch.Snippet, std::vector<std::string>{"content"}});
  return out;
}

// Pairs index hits with their entries for both content searches, since the index may still name
// entries whose records are gone.
kit::Result<std::vector<std::pair<ArchiveEntry, ContentHit>>> Catalog::liveEntries(const kit::Context& ctx,
                                                                                 const std::vector<ContentHit>& hits) {
  // Every hit's record in one read; those not found are gone.
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (const auto& h : hits) ids.push_back(h.SourceID);
  auto found = repo_->GetEntries(ctx, ids);
  if (!found) return kit::Fail(found.error());
  // LiveHits looks entries up here instead of reading the repository once per hit. An id missing
  // from the map is answered with the same error that is passed as the last argument, which tells
  // LiveHits what a vanished entry looks like.
  std::unordered_map<std::string, ArchiveEntry> by_id;
  for (auto& e : *found) by_id.emplace(e.ID, std::move(e));
  return port::LiveHits<ArchiveEntry>(
      *core_->index, hits,
      [&](const std::string& id) -> kit::Result<ArchiveEntry> {
        auto it = by_id.find(id);
        if (it == by_id.end()) return kit::Fail(store::ErrArchiveEntryNotFound);
        return std::move(it->second);
      },
      store::ErrArchiveEntryNotFound);
}

// Unlike the searches, this gives an empty list when no workspace is set. A limit outside 1 to 100
// is refused rather than adjusted, and that check comes first, so it applies without a workspace
// too.
kit::Result<std::vector<ArchiveEntry>> Catalog::ListRecent(const kit::Context& ctx, int limit) {
  if (limit <= 0) return kit::Fail("limit must be > 0");
  if (limit > 100) return kit::Fail("limit must be <= 100");
  if (auto ws = core_->requireWorkspace(ctx); !ws) {
    if (ws.error().Is(store::ErrArchiveWorkspaceNotSet)) return std::vector<ArchiveEntry>{};
    return kit::Fail(ws.error());
  }
  return repo_->ListRecentAccessed(ctx, limit);
}

kit::Result<ArchiveEntry> Catalog::UpdateMeta(const kit::Context& ctx, std::string_view id, const MetaInput& meta) {
  return core_->updateMeta(ctx, id, meta);
}

kit::Result<ArchiveEntry> Catalog::SetColor(const kit::Context& ctx, std::string_view id, std::string_view raw) {
  if (id.empty()) return kit::Fail("archive entry id is required");
  std::string color(kit::TrimSpace(raw));
  if (!filetree::IsColor(color)) return kit::Failf("unknown archive color {}", color);
  // Read before the change, so an unknown id returns the lookup's error, and read again after it,
  // so the caller gets the entry as stored.
  auto e = repo_->GetEntry(ctx, id);
  if (!e) return kit::Fail(e.error());
  if (auto s = repo_->SetColor(ctx, e->ID, color, core_->clock->Now().UTC()); !s) return kit::Fail(s.error());
  return repo_->GetEntry(ctx, id);
}

kit::Result<std::vector<ArchiveTag>> Catalog::ListTags(const kit::Context& ctx) { return repo_->ListTags(ctx); }

kit::Result<ArchiveTag> Catalog::CreateTag(const kit::Context& ctx, std::string_view raw) {
  std::string name(kit::TrimSpace(raw));
  if (name.empty()) return kit::Fail("archive tag name is required");
  auto t = repo_->GetTagByName(ctx, name);
  if (t) return kit::Failf("archive tag {} already exists", kit::Quote(name));
  // The name is free only if the lookup failed with not-found; after any other error nothing is
  // known about it, so no tag is made.
  if (!t.error().Is(store::ErrArchiveTagNotFound)) return kit::Fail(t.error());
  kit::Time now = core_->clock->Now().UTC();
  ArchiveTag tag{kit::NewID(), name, now, now};
  if (auto s = repo_->CreateTag(ctx, tag); !s) return kit::Fail(s.error());
  return tag;
}

kit::Result<ArchiveTag> Catalog::UpdateTag(const kit::Context& ctx, std::string_view id, std::string_view raw) {
  if (id.empty()) return kit::Fail("archive tag id is required");
  std::string name(kit::TrimSpace(raw));
  if (name.empty()) return kit::Fail("archive tag name is required");
  auto tag = repo_->GetTag(ctx, id);
  if (!tag) return kit::Fail(tag.error());
  auto other = repo_->GetTagByName(ctx, name);
  // The lookup may find the tag itself, as when it is saved under its present name. Only a
  // different id is a clash.
  if (other && other->ID != tag->ID) return kit::Failf("archive tag {} already exists", kit::Quote(name));
  if (!other && !other.error().Is(store::ErrArchiveTagNotFound)) return kit::Fail(other.error());
  tag->Name = name;
  tag->UpdatedAt = core_->clock->Now().UTC();
  if (auto s = repo_->UpdateTag(ctx, *tag); !s) return kit::Fail(s.error());
  return *tag;
}

kit::Status Catalog::DeleteTag(const kit::Context& ctx, std::string_view id) {
  if (id.empty()) return kit::Fail("archive tag id is required");
  // Looked up first so that an unknown id is reported as an error.
  if (auto t = repo_->GetTag(ctx, id); !t) return kit::Fail(t.error());
  return repo_->DeleteTag(ctx, id);
}

}  // namespace app::archive
