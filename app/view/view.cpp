/*
 * Turns the workspace's stored records into JSON objects whose keys come out in the order they are
 * assigned here, so moving an assignment changes the output. Where a view takes a reader, the
 * reader picks the time rule through time() and, for boards, notebooks, pages and profiles, which
 * keys appear. Parents hand their reader down to their children, so a nested record follows the
 * same rule as the record around it. Search hits begin with a record's view or a few picked keys
 * and end with the snippet and the fields that hit. No state is kept between calls.
 */
#include "app/view/view.h"

#include <string>
#include <vector>

#include "app/view/times.h"
#include "internal/httpapi/listing.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace app::view {

namespace {

// A time every record carries, as the reader writes it.
std::string time(const kit::Time& t, Reader r) { return r == Reader::kRoute ? kit::FormatStored(t) : OptionalTime(t); }

// Applies a view to the records in their given order. Starting from an array and not from a null
// value is what makes an empty vector come out as [].
template <typename T, typename F>
kit::OrderedJSON list(const std::vector<T>& records, F&& view) {
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const T& rec : records) out.push_back(view(rec));
  return out;
}

// One item of a profile. The keys both readers see come first, so the tool's item is a plain
// prefix of the route's; a key added after the early return reaches the routes only.
kit::OrderedJSON profileItem(const store::UserProfileItem& it, Reader r) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = it.ID;
  v["kind"] = it.Kind;
  v["title"] = it.Title;
  v["content"] = it.Content;
  v["source"] = it.Source;
  if (r == Reader::kTool) return v;
  v["source_ref"] = it.SourceRef;
  v["enabled"] = it.Enabled;
  v["sort_order"] = it.SortOrder;
  v["created_at"] = time(it.CreatedAt, r);
  v["updated_at"] = time(it.UpdatedAt, r);
  return v;
}

}  // namespace

kit::OrderedJSON ArchiveTag(const store::ArchiveTag& t, Reader r) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = t.ID;
  v["name"] = t.Name;
  v["created_at"] = time(t.CreatedAt, r);
  v["updated_at"] = time(t.UpdatedAt, r);
  return v;
}

kit::OrderedJSON ArchiveEntry(const store::ArchiveEntry& e, Reader r) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = e.ID;
  v["rel_path"] = e.RelPath;
  v["parent_path"] = e.ParentPath;
  v["name"] = e.Name;
  v["is_dir"] = e.IsDir;
  v["size"] = e.Size;
  v["mod_time"] = time(e.ModTime, r);
  v["summary"] = e.Summary;
  v["has_dir_child"] = e.HasDirChild;
  // The lambda carries the reader into the tags, so a zero tag time is written by the same rule as
  // the entry's own times.
  v["tags"] = list(e.Tags, [r](const store::ArchiveTag& t) { return ArchiveTag(t, r); });
  v["color"] = e.Color;
  // An entry may never have been opened, so this is "" when zero for a route too, while a zero
  // created_at on a route reads 0001-01-01T00:00:00Z.
  v["accessed_at"] = OptionalTime(e.AccessedAt);
  v["created_at"] = time(e.CreatedAt, r);
  v["updated_at"] = time(e.UpdatedAt, r);
  return v;
}

// Entries keep the order they were given in, and "entries" is [] when there are none, cancelled or
// not. The local array named list hides the helper of that name inside this function, which is why
// the loop is written out.
kit::OrderedJSON ArchiveImport(bool cancelled, const std::vector<store::ArchiveEntry>& entries) {
  kit::OrderedJSON j;
  j["cancelled"] = cancelled;
  kit::OrderedJSON list = kit::OrderedJSON::array();
  for (const auto& e : entries) list.push_back(ArchiveEntry(e, Reader::kRoute));
  j["entries"] = std::move(list);
  return j;
}

kit::OrderedJSON ArchiveWorkspace(const port::ArchiveWorkspaceState& w) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["root_path"] = w.RootPath;
  // Both times of the workspace go through OptionalTime, so one that is not set yet reads ""
  // although only routes-style views write the stored zero form elsewhere.
  v["last_scanned_at"] = OptionalTime(w.LastScannedAt);
  v["last_scan_error"] = w.LastScanError;
  v["entry_count"] = w.EntryCount;
  v["total_size"] = w.TotalSize;
  v["scanning"] = w.Scanning;
  v["updated_at"] = OptionalTime(w.UpdatedAt);
  // Unlike the lists that are written as [] when empty, "refused" is left out altogether when
  // nothing was skipped, so a reader has to test for the key.
  if (!w.Skipped.empty()) {
    kit::OrderedJSON refused = kit::OrderedJSON::array();
    for (const kit::Refusal& r : w.Skipped) refused.push_back(internal::httpapi::RefusalJSON(r));
    v["refused"] = std::move(refused);
  }
  return v;
}

kit::OrderedJSON ArchiveHit(const port::ArchiveHit& h) {
  // The hit is the whole entry view with two keys added, so a key added to ArchiveEntry shows up
  // in the search results as well.
  kit::OrderedJSON v = ArchiveEntry(h.Entry, Reader::kRoute);
  v["snippet"] = h.Snippet;
  // Three outcomes have to stay apart: an unset HitFields gives null, a set but empty one gives
  // [], and a filled one gives its names.
  v["hit_fields"] = h.HitFields ? kit::OrderedJSON(*h.HitFields) : kit::OrderedJSON();
  return v;
}

kit::OrderedJSON KnowledgeNode(const store::KnowledgeNode& n) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = n.ID;
  v["parent_id"] = n.ParentID;
  v["kind"] = n.Kind;
  v["name"] = n.Name;
  v["mime_type"] = n.MimeType;
  v["size"] = n.Size;
  v["color"] = n.Color;
  v["summary"] = n.Summary;
  // The tags go through ArchiveTag bound to the route, so a node's tag has the same four keys and
  // the same time form as an archive entry's tag.
  v["tags"] = list(n.Tags, ForRoute<ArchiveTag>);
  v["created_at"] = time(n.CreatedAt, Reader::kRoute);
  v["updated_at"] = time(n.UpdatedAt, Reader::kRoute);
  return v;
}

kit::OrderedJSON DatasourceCategory(const store::DatasourceCategory& c) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = c.ID;
  v["name"] = c.Name;
  v["sort_order"] = c.SortOrder;
  v["created_at"] = time(c.CreatedAt, Reader::kRoute);
  v["updated_at"] = time(c.UpdatedAt, Reader::kRoute);
  return v;
}

kit::OrderedJSON BriefingItem(const store::BriefingItem& it, Reader r) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = it.ID;
  v["briefing_id"] = it.BriefingID;
  v["body"] = it.Body;
  v["sort_order"] = it.SortOrder;
  v["created_at"] = time(it.CreatedAt, r);
  return v;
}

// Writes a briefing with its items nested in it; a briefing without items has "items" as [].
kit::OrderedJSON Briefing(const store::Briefing& b, Reader r) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = b.ID;
  v["day"] = b.Day;
  v["generated_at"] = time(b.GeneratedAt, r);
  v["items"] = list(b.Items, [r](const store::BriefingItem& it) { return BriefingItem(it, r); });
  v["created_at"] = time(b.CreatedAt, r);
  v["updated_at"] = time(b.UpdatedAt, r);
  return v;
}

kit::OrderedJSON DiscoverFollow(const store::DiscoverFollow& f, Reader r) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = f.ID;
  v["platform"] = f.Platform;
  v["handle"] = f.Handle;
  v["display_name"] = f.DisplayName;
  v["avatar"] = f.Avatar;
  v["url"] = f.URL;
  v["external_id"] = f.ExternalID;
  // The last post may be unknown, so it is "" when zero for both readers; the two times below
  // depend on the reader.
  v["last_post_at"] = OptionalTime(f.LastPostAt);
  v["created_at"] = time(f.CreatedAt, r);
  v["updated_at"] = time(f.UpdatedAt, r);
  return v;
}

kit::OrderedJSON DiscoverHot(const store::DiscoverHot& h, Reader r) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = h.ID;
  v["day"] = h.Day;
  v["platform"] = h.Platform;
  v["rank"] = h.Rank;
  v["title"] = h.Title;
  v["heat"] = h.Heat;
  v["summary"] = h.Summary;
  v["url"] = h.URL;
  v["source_ref"] = h.SourceRef;
  // Unset fetch times are blank for both readers, here and in the news and post views; only
  // created_at follows the reader in these three.
  v["fetched_at"] = OptionalTime(h.FetchedAt);
  v["created_at"] = time(h.CreatedAt, r);
  return v;
}

kit::OrderedJSON DiscoverNews(const store::DiscoverNews& n, Reader r) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = n.ID;
  v["day"] = n.Day;
  v["source"] = n.Source;
  v["region"] = n.Region;
  v["title"] = n.Title;
  v["summary"] = n.Summary;
  v["url"] = n.URL;
  v["cover"] = n.Cover;
  // A source may give no publishing time, and the view then says "" and not the year 1.
  v["published_at"] = OptionalTime(n.PublishedAt);
  v["source_ref"] = n.SourceRef;
  v["fetched_at"] = OptionalTime(n.FetchedAt);
  v["created_at"] = time(n.CreatedAt, r);
  return v;
}

kit::OrderedJSON DiscoverFollowPost(const store::DiscoverFollowPost& p, Reader r) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = p.ID;
  v["day"] = p.Day;
  v["follow_id"] = p.FollowID;
  v["text"] = p.Text;
  v["media_hint"] = p.MediaHint;
  v["url"] = p.URL;
  v["likes"] = p.Likes;
  v["published_at"] = OptionalTime(p.PublishedAt);
  v["source_ref"] = p.SourceRef;
  v["fetched_at"] = OptionalTime(p.FetchedAt);
  v["created_at"] = time(p.CreatedAt, r);
  return v;
}

kit::OrderedJSON KanbanItem(const store::KanbanItem& it, Reader r) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = it.ID;
  v["column_id"] = it.ColumnID;
  v["title"] = it.Title;
  v["done"] = it.Done;
  v["color"] = it.Color;
  v["show_numbers"] = it.ShowNumbers;
  v["sort_index"] = it.SortIndex;
  v["created_at"] = time(it.CreatedAt, r);
  v["updated_at"] = time(it.UpdatedAt, r);
  return v;
}

// The middle level of a board: KanbanBoard calls it for its columns, and it calls KanbanItem for
// its items, with the reader passed through all three.
kit::OrderedJSON KanbanColumn(const store::KanbanColumn& c, Reader r) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = c.ID;
  v["board_id"] = c.BoardID;
  v["title"] = c.Title;
  v["color"] = c.Color;
  v["x"] = c.X;
  v["y"] = c.Y;
  v["width"] = c.Width;
  v["height"] = c.Height;
  v["sort_index"] = c.SortIndex;
  v["show_numbers"] = c.ShowNumbers;
  v["items"] = list(c.Items, [r](const store::KanbanItem& it) { return KanbanItem(it, r); });
  v["created_at"] = time(c.CreatedAt, r);
  v["updated_at"] = time(c.UpdatedAt, r);
  return v;
}

kit::OrderedJSON KanbanBoard(const store::KanbanBoard& b, Reader r) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = b.ID;
  // The check sits here and not at the end because the route expects the key straight after "id".
  if (r == Reader::kRoute) v["category_id"] = b.CategoryID;
  v["title"] = b.Title;
  v["color"] = b.Color;
  v["viewport_x"] = b.ViewportX;
  v["viewport_y"] = b.ViewportY;
  v["viewport_zoom"] = b.ViewportZoom;
  v["arrange_mode"] = b.ArrangeMode;
  // Columns come out in the order the record holds them; sort_index is written but not used to
  // sort here.
  v["columns"] = list(b.Columns, [r](const store::KanbanColumn& c) { return KanbanColumn(c, r); });
  v["created_at"] = time(b.CreatedAt, r);
  v["updated_at"] = time(b.UpdatedAt, r);
  return v;
}

kit::OrderedJSON KanbanBoardListed(const store::KanbanBoard& b, Reader r) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = b.ID;
  if (r == Reader::kRoute) v["category_id"] = b.CategoryID;
  v["title"] = b.Title;
  v["color"] = b.Color;
  // The count is the record's own ColumnCount, not the size of Columns, so a board read without
  // its columns still shows the right number if that field is filled. For example, ColumnCount 2
  // with an empty Columns gives 2.
  v["column_count"] = b.ColumnCount;
  v["arrange_mode"] = b.ArrangeMode;
  v["created_at"] = time(b.CreatedAt, r);
  v["updated_at"] = time(b.UpdatedAt, r);
  return v;
}

kit::OrderedJSON KanbanCategory(const store::KanbanCategory& c) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = c.ID;
  v["parent_id"] = c.ParentID;
  v["title"] = c.Title;
  v["color"] = c.Color;
  v["created_at"] = time(c.CreatedAt, Reader::kRoute);
  v["updated_at"] = time(c.UpdatedAt, Reader::kRoute);
  return v;
}

// Kind picks the shape: "item" and "column" get a few keys that tell where the hit lies, and any
// other value is treated as a board. Snippet and hit_fields are added after the branches so that
// the three shapes end alike.
kit::OrderedJSON KanbanHit(const port::KanbanHit& h) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  if (h.Kind == "item") {
    v["kind"] = "item";
    // Only the id and title of the item are taken; the board and column around it are named by the
    // hit's own fields, not looked up.
    v["id"] = h.Item.ID;
    v["board_id"] = h.BoardID;
    v["board_title"] = h.BoardTitle;
    v["column_title"] = h.ColumnTitle;
    v["title"] = h.Item.Title;
  } else if (h.Kind == "column") {
    v["kind"] = "column";
    v["id"] = h.Column.ID;
    v["board_id"] = h.BoardID;
    v["board_title"] = h.BoardTitle;
    v["title"] = h.Column.Title;
  } else {
    // The assignment replaces the whole object, so "kind" must be set after it or it would be
    // lost. That is also why a board's kind follows its other keys while an item's or a column's
    // comes first.
    v = KanbanBoardListed(h.Board, Reader::kRoute);
    v["kind"] = "board";
  }
  v["snippet"] = h.Snippet;
  // An empty field list is written as [], and not as null the way an archive hit without a query
  // is.
  v["hit_fields"] = h.Fields;
  return v;
}

kit::OrderedJSON Notebook(const store::Notebook& n, Reader r) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = n.ID;
  if (r == Reader::kRoute) v["parent_id"] = n.ParentID;
  v["title"] = n.Title;
  v["description"] = n.Description;
  v["color"] = n.Color;
  v["mark_color"] = n.MarkColor;
  v["pinned"] = n.Pinned;
  v["page_count"] = n.PageCount;
  v["created_at"] = time(n.CreatedAt, r);
  v["updated_at"] = time(n.UpdatedAt, r);
  return v;
}

// Reader and form together give four shapes. Links are taken by value and moved into the object,
// and they are dropped unless a route asks for the full page; a caller may therefore pass them in
// any case.
kit::OrderedJSON NotebookPage(const store::NotebookPage& p, Reader r, PageForm form, kit::OrderedJSON links) {
  bool full = form == PageForm::kFull;
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = p.ID;
  v["notebook_id"] = p.NotebookID;
  v["title"] = p.Title;
  if (full) v["body"] = p.Body;
  v["color"] = p.Color;
  v["sort_order"] = p.SortOrder;
  // A tool's full page adds nothing here, since the body is already in it. A tool's listed page
  // gets the size instead, so it can judge a page before reading it: a body of "né" counts 3.
  if (r == Reader::kRoute) {
    if (full) v["links"] = std::move(links);
    v["accessed_at"] = OptionalTime(p.AccessedAt);
    v["notebook_title"] = p.NotebookTitle;
    v["notebook_color"] = p.NotebookColor;
  } else if (!full) {
    // Bytes of the UTF-8 text, not characters.
    v["body_len"] = p.Body.size();
  }
  v["created_at"] = time(p.CreatedAt, r);
  v["updated_at"] = time(p.UpdatedAt, r);
  return v;
}

// Plan views take no reader: their times are "" when zero, creation and update times included,
// unlike the route views that go through time().
kit::OrderedJSON PlanItemRef(const store::PlanItemRef& ref) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = ref.ID;
  v["plan_item_id"] = ref.PlanItemID;
  v["ref_kind"] = ref.RefKind;
  v["ref_id"] = ref.RefID;
  v["ref_aux"] = ref.RefAux;
  v["created_at"] = OptionalTime(ref.CreatedAt);
  return v;
}

kit::OrderedJSON PlanItem(const store::PlanItem& it) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = it.ID;
  v["title"] = it.Title;
  v["notes"] = it.Notes;
  v["start_at"] = OptionalTime(it.StartAt);
  v["end_at"] = OptionalTime(it.EndAt);
  v["all_day"] = it.AllDay;
  v["status"] = it.Status;
  // PlanItemRef takes the record alone, so it can be passed to list() as it is, without binding a
  // reader.
  v["refs"] = list(it.Refs, PlanItemRef);
  v["created_at"] = OptionalTime(it.CreatedAt);
  v["updated_at"] = OptionalTime(it.UpdatedAt);
  return v;
}

kit::OrderedJSON PlanHit(const port::PlanHit& h) {
  // Built on the full item view, refs included, with the two search keys after it.
  kit::OrderedJSON v = PlanItem(h.Item);
  v["snippet"] = h.Snippet;
  v["hit_fields"] = h.Fields;
  return v;
}

kit::OrderedJSON UserProfile(const store::UserProfile& p, Reader r) {
  kit::OrderedJSON items = kit::OrderedJSON::array();
  for (const store::UserProfileItem& it : p.Items) {
    // A route sees disabled items too, so they can be shown with their "enabled" flag; a tool's
    // items carry no such flag and are filtered instead. With three items of which one is
    // disabled, a route gets three and a tool two.
    if (r == Reader::kRoute || it.Enabled) items.push_back(profileItem(it, r));
  }
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["display_name"] = p.DisplayName;
  v["summary"] = p.Summary;
  // Empty counts the disabled items too.
  v["empty"] = kit::TrimSpace(p.DisplayName).empty() && kit::TrimSpace(p.Summary).empty() && p.Items.empty();
  v["items"] = std::move(items);
  // The creation time is for routes only; the update time goes to both.
  if (r == Reader::kRoute) v["created_at"] = time(p.CreatedAt, r);
  v["updated_at"] = time(p.UpdatedAt, r);
  return v;
}

}  // namespace app::view
