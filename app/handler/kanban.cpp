// Kanban boards: the category tree, boards on a canvas with their viewport
// and arrange mode, the columns placed on them, the items in each column,
// the search over all three, and the restore of a whole board from a
// snapshot of its content.
#include <type_traits>
#include <variant>
#include <vector>

#include "app/handler/features.h"
#include "app/handler/http.h"
#include "app/kanban/categories.h"
#include "app/kanban/content.h"
#include "app/kanban/service.h"
#include "app/view/view.h"
#include "kit/log.h"

namespace app::handler {

using internal::httpx::Exchange;
using internal::httpapi::Flag;
using internal::httpapi::Int;
using internal::httpapi::Num;

namespace {

// Create and update of a column share this member list. Only the update handler reads version,
// through internal::httpapi::Version; the create handler takes the same body and leaves version
// alone.
kit::Result<kit::JSON> decodeKanbanColumnBody(const internal::httpx::Request& req) {
  return decodeJSON(req, {
    {"title", Field::kString}, {"color", Field::kString},   {"x", Field::kNumber},          {"y", Field::kNumber},
    {"width", Field::kNumber}, {"height", Field::kNumber}, {"show_numbers", Field::kBool}, {"version", Field::kString},
});
}
// The list for a card serves create and update alike, with version again read on update only.
// column_id is not in it, because a card changes column through the move route.
kit::Result<kit::JSON> decodeKanbanItemBody(const internal::httpx::Request& req) {
  return decodeJSON(req, {
    {"title", Field::kString}, {"done", Field::kBool}, {"color", Field::kString}, {"show_numbers", Field::kBool},
    {"version", Field::kString}});
}
// Creating a category uses all three members. Updating one decodes with the same list but takes
// the title alone; colour and parent have routes of their own, each with its own one-member list.
kit::Result<kit::JSON> decodeKanbanCategoryBody(const internal::httpx::Request& req) {
  return decodeJSON(req, {
    {"title", Field::kString}, {"parent_id", Field::kString}, {"color", Field::kString}});
}

// The values fill ColumnInput by position, so their order must follow the struct. x, y, width and
// height are all numbers, and swapping two of them would still compile. Version is not set here:
// the update handler writes it in afterwards. Str, Num and Flag give plain values, so from here on
// a member left out of the body looks the same as one sent with the reader's fallback value.
kanban::ColumnInput kanbanColumnInput(const kit::JSON& b) {
  return {Str(b, "title"), Str(b, "color"), Num(b, "x"), Num(b, "y"), Num(b, "width"), Num(b, "height"),
          Flag(b, "show_numbers")};
}

// Filled by position like the column input: text, flag, text, flag. Exchanging the two texts or
// the two flags would compile and store the wrong values. Version is again left for the update
// handler.
kanban::ItemInput kanbanItemInput(const kit::JSON& b) {
  return {Str(b, "title"), Flag(b, "done"), Str(b, "color"), Flag(b, "show_numbers")};
}

// The member types of a snapshot, checked as the body decoder checks a
// record's: "decode json: json: cannot unmarshal <type> into field <path> of
// type <type>".
kit::Status checkRestoreMember(const kit::JSON& obj, std::string_view path, std::string_view key, Field kind) {
  // A missing member and an explicit null both pass, whatever the kind, so a snapshot may leave
  // out what it does not have. path only serves the message: key "x" under path "columns." holding
  // a text fails with "into field columns.x of type float64".
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  bool fits = true;
  std::string_view want;
  switch (kind) {
    case Field::kString: fits = it->is_string(); want = "string"; break;
    case Field::kBool: fits = it->is_boolean(); want = "bool"; break;
    // An integer kind takes signed and unsigned values but not a number held as a float, while the
    // number kind on the next line takes all of them.
    case Field::kInt: fits = it->is_number_integer() || it->is_number_unsigned(); want = "int64"; break;
    case Field::kNumber: fits = it->is_number(); want = "float64"; break;
    // Every kind not named above lands here and asks for an array. The elements are not looked at,
    // so a caller that cares about them must check them itself, as restoreColumnsOf does for
    // cards.
    default: fits = it->is_array(); want = "array"; break;
  }
  if (fits) return {};
  return kit::Fail(fmt::format("decode json: json: cannot unmarshal {} into field {}{} of type {}",
                               kit::JSONTypeName(*it), path, key, want));
}

// A member of a snapshot's record: its JSON key and the record's field it
// fills; the field's type gives the member's JSON type.
template <typename Record>
struct RecordMember {
  // A view, not a copy: the text must outlive the row. The tables below use string literals, which
  // last for the whole program.
  std::string_view key;
  // The order of the alternatives matters, because kindOf uses the index of the one held to look
  // up the JSON kind. A record field of some other type needs an alternative here, an entry at the
  // same place in kindOf and a branch in readMember.
  std::variant<std::string Record::*, bool Record::*, int64_t Record::*, double Record::*> field;
};

// Maps the C++ type of the field to the JSON kind by position: an int64_t member is the third
// alternative, index 2, and gives Field::kInt. The array must stay as long as the variant and in
// its order, or the check would ask for the wrong type or read past the end.
template <typename Record>
Field kindOf(const RecordMember<Record>& m) {
  constexpr Field kKinds[] = {Field::kString, Field::kBool, Field::kInt, Field::kNumber};
  return kKinds[m.field.index()];
}

// Copies one member from the JSON into the record field its row points at. checkSnapshotMembers
// has to pass on the same object first, since nothing here reports a value of the wrong type.
template <typename Record>
void readMember(const kit::JSON& j, const RecordMember<Record>& m, Record& r) {
  std::visit(
      [&](auto field) {
        using T = std::remove_reference_t<decltype(r.*field)>;
        // Exactly one of the four branches is kept for each field type. They need if constexpr,
        // not a plain if, because the others would have to compile as well, and a text cannot be
        // assigned to a double.
        if constexpr (std::is_same_v<T, std::string>) r.*field = Str(j, m.key);
        if constexpr (std::is_same_v<T, bool>) r.*field = Flag(j, m.key);
        if constexpr (std::is_same_v<T, int64_t>) r.*field = Int(j, m.key);
        if constexpr (std::is_same_v<T, double>) r.*field = Num(j, m.key);
      },
      m.field);
}

// The stored fields of a column and a card as a snapshot names them, in the
// order their types are checked; a field added to the record and sent in a
// snapshot needs its row here, and the restore takes it as it stands.
const RecordMember<kanban::KanbanColumn> kColumnMembers[] = {
    {"id", &kanban::KanbanColumn::ID},          {"title", &kanban::KanbanColumn::Title},
    {"color", &kanban::KanbanColumn::Color},    {"x", &kanban::KanbanColumn::X},
    {"y", &kanban::KanbanColumn::Y},            {"width", &kanban::KanbanColumn::Width},
    {"height", &kanban::KanbanColumn::Height},  {"sort_index", &kanban::KanbanColumn::SortIndex},
    {"show_numbers", &kanban::KanbanColumn::ShowNumbers},
};
// A card is filed under the column whose items array holds it; column_id is read into the record
// as sent and plays no part in that grouping.
const RecordMember<kanban::KanbanItem> kItemMembers[] = {
    {"id", &kanban::KanbanItem::ID},       {"column_id", &kanban::KanbanItem::ColumnID},
    {"title", &kanban::KanbanItem::Title}, {"done", &kanban::KanbanItem::Done},
    {"color", &kanban::KanbanItem::Color}, {"show_numbers", &kanban::KanbanItem::ShowNumbers},
    {"sort_index", &kanban::KanbanItem::SortIndex},
};

// The record's members, then its times as texts (and a column's cards).
template <typename Record, size_t N>
kit::Status checkSnapshotMembers(const kit::JSON& j, std::string_view path, const RecordMember<Record> (&members)[N],
                                 bool with_items) {
  // Stops at the first member that does not fit, so the row order decides which error a client
  // sees when several are wrong. The kind comes from the same row readMember uses later, which
  // keeps the check and the read from drifting apart.
  for (const auto& m : members) {
    if (auto st = checkRestoreMember(j, path, m.key, kindOf(m)); !st) return st;
  }
  // The times have no row in the member tables because they go to CreatedAt and UpdatedAt of the
  // restore input, beside the record and not inside it. Only their being texts is checked here,
  // not their format.
  for (std::string_view key : {"created_at", "updated_at"}) {
    if (auto st = checkRestoreMember(j, path, key, Field::kString); !st) return st;
  }
  // kStrings stands for "some array" here, as checkRestoreMember tests no elements. The cards
  // inside are objects, and restoreColumnsOf checks them one by one.
  if (with_items) return checkRestoreMember(j, path, "items", Field::kStrings);
  return {};
}

// Turns the columns member of a restore body into typed input, checking each record before reading
// it. The first misfit ends the whole conversion with an error, so a caller gets either every
// column or none. An absent or null columns member is no error and gives an empty list.
kit::Result<std::vector<kanban::RestoreColumnInput>> restoreColumnsOf(const kit::JSON& body) {
  std::vector<kanban::RestoreColumnInput> out;
  auto cols = body.find("columns");
  if (cols == body.end() || cols->is_null()) return out;
  if (!cols->is_array()) {
    return kit::Fail(fmt::format("decode json: json: cannot unmarshal {} into field columns of type array",
                                 kit::JSONTypeName(*cols)));
  }
  for (const auto& c : *cols) {
    // A null entry becomes a column with default values instead of being skipped, so the list
    // keeps its length and order: [null, {...}] gives two columns, the second read from the
    // object.
    if (c.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!c.is_object()) {
      return kit::Fail(fmt::format("decode json: json: cannot unmarshal {} into field columns of type object",
                                   kit::JSONTypeName(c)));
    }
    // The column's own members are checked before its cards are visited, so a wrong column title
    // is reported ahead of a wrong card. The true also has items checked for being an array.
    if (auto st = checkSnapshotMembers(c, "columns.", kColumnMembers, true); !st) return kit::Fail(st.error());
    kanban::RestoreColumnInput col;
    for (const auto& m : kColumnMembers) readMember(c, m, col.Column);
    col.CreatedAt = Str(c, "created_at");
    col.UpdatedAt = Str(c, "updated_at");
    // Past the check above, items is absent, null or an array. The first two leave the column with
    // no cards.
    if (auto items = c.find("items"); items != c.end() && items->is_array()) {
      for (const auto& it : *items) {
        kanban::RestoreItemInput item;
        // A null card is kept like a null column: it skips the checks and is added below with
        // default values.
        if (!it.is_null()) {
          if (!it.is_object()) {
            return kit::Fail(fmt::format(
                "decode json: json: cannot unmarshal {} into field columns.items of type object", kit::JSONTypeName(it)));
          }
          // Cards hold no nested list, hence false. The longer path makes the message name the
          // level, as in "columns.items.done".
          if (auto st = checkSnapshotMembers(it, "columns.items.", kItemMembers, false); !st) {
            return kit::Fail(st.error());
          }
          for (const auto& m : kItemMembers) readMember(it, m, item.Item);
          item.CreatedAt = Str(it, "created_at");
          item.UpdatedAt = Str(it, "updated_at");
        }
        col.Items.push_back(std::move(item));
      }
    }
    // The column is moved out only after its cards are in it; col is empty of use after this line
    // and is made anew on the next turn.
    out.push_back(std::move(col));
  }
  return out;
}

// The category tree and the filing of boards in it.
class KanbanCategoryHandler {
 public:
  // Categories is built from the service pointer and kept by value. The handler needs no pointer
  // of its own, as all its calls go through categories_.
  explicit KanbanCategoryHandler(std::shared_ptr<kanban::Service> kanban) : categories_(std::move(kanban)) {}

  void ListKanbanCategories(Exchange& ex);    // GET /kanban/categories
  void CreateKanbanCategory(Exchange& ex);    // POST /kanban/categories
  void UpdateKanbanCategory(Exchange& ex);    // PATCH /kanban/categories/:id
  void SetKanbanCategoryColor(Exchange& ex);  // PUT /kanban/categories/:id/color
  void MoveKanbanCategory(Exchange& ex);      // POST /kanban/categories/:id/move
  void DeleteKanbanCategory(Exchange& ex);    // DELETE /kanban/categories/:id
  // Filing a board sits with the categories and not with KanbanBoardHandler, because the call
  // behind it is Categories::MoveBoard.
  void MoveKanbanBoard(Exchange& ex);         // POST /kanban/boards/:id/move

 private:
  kanban::Categories categories_;
};

// The boards, their search and their restore.
class KanbanBoardHandler {
 public:
  // The pointer is first copied into kanban_ and then moved into content_. Members are initialised
  // in the order they are declared, not in the order written here, so this works because kanban_
  // is declared first.
  explicit KanbanBoardHandler(std::shared_ptr<kanban::Service> kanban)
      : kanban_(kanban), content_(std::move(kanban)) {}

  void SearchKanban(Exchange& ex);         // GET /kanban/search
  void ListKanbanBoards(Exchange& ex);     // GET /kanban/boards
  void CreateKanbanBoard(Exchange& ex);    // POST /kanban/boards
  void GetKanban(Exchange& ex);            // GET /kanban/boards/:id
  void UpdateKanbanBoard(Exchange& ex);    // PATCH /kanban/boards/:id
  void SetKanbanBoardColor(Exchange& ex);  // PUT /kanban/boards/:id/color
  void DeleteKanbanBoard(Exchange& ex);    // DELETE /kanban/boards/:id
  void SaveKanbanViewport(Exchange& ex);   // PATCH /kanban/boards/:id/viewport
  void SaveKanbanArrange(Exchange& ex);    // PATCH /kanban/boards/:id/arrange
  void RestoreKanban(Exchange& ex);        // PUT /kanban/boards/:id/restore

 private:
  // Must stay above content_: with the two swapped, content_ would take the constructor's pointer
  // first and kanban_ would be left null.
  std::shared_ptr<kanban::Service> kanban_;
  kanban::Content content_;
};

// The columns on a board and the cards in them.
class KanbanCardHandler {
 public:
  explicit KanbanCardHandler(std::shared_ptr<kanban::Service> kanban) : kanban_(std::move(kanban)) {}

  void CreateKanbanColumn(Exchange& ex);  // POST /kanban/boards/:id/columns
  void UpdateKanbanColumn(Exchange& ex);  // PATCH /kanban/columns/:id
  void DeleteKanbanColumn(Exchange& ex);  // DELETE /kanban/columns/:id
  void CreateKanbanItem(Exchange& ex);    // POST /kanban/columns/:id/items
  void UpdateKanbanItem(Exchange& ex);    // PATCH /kanban/items/:id
  void MoveKanbanItem(Exchange& ex);      // POST /kanban/items/:id/move
  void DeleteKanbanItem(Exchange& ex);    // DELETE /kanban/items/:id

 private:
  std::shared_ptr<kanban::Service> kanban_;
};

}  // namespace

// Without a limit the search asks for 80 hits, and queryLimit holds a given one to 1 to 100. An
// absent q is passed on as an empty text, so what an empty search finds is up to Content::Search.
void KanbanBoardHandler::SearchKanban(Exchange& ex) {
  auto limit = queryLimit(ex.req, 80);
  if (!limit) {
    // The handlers here keep one split: a fault found in the request before the service is called
    // goes through kRefused, and an error the service returns goes through kAppStatuses.
    fail(ex, limit.error(), kRefused);
    return;
  }
  auto hits = content_.Search(ex.req.ctx, ex.req.Query("q").value_or(""), *limit);
  if (!hits) {
    fail(ex, hits.error(), kAppStatuses);
    return;
  }
  // Started as an explicit array so that no hits are answered with [] and not with null, which is
  // what a default JSON value would give. The other lists do the same.
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& h : *hits) out.push_back(view::KanbanHit(h));
  reply(ex, out);
}

void KanbanCategoryHandler::ListKanbanCategories(Exchange& ex) {
  auto list = categories_.ListCategories(ex.req.ctx);
  if (!list) {
    fail(ex, list.error(), kAppStatuses);
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& c : *list) out.push_back(view::KanbanCategory(c));
  reply(ex, out);
}

void KanbanCategoryHandler::CreateKanbanCategory(Exchange& ex) {
  auto body = decodeKanbanCategoryBody(ex.req);
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // The parent goes first, ahead of title and colour. All three are texts, so a wrong order would
  // compile.
  auto c = categories_.CreateCategory(ex.req.ctx, Str(*body, "parent_id"), Str(*body, "title"), Str(*body, "color"));
  if (!c) {
    fail(ex, c.error(), kAppStatuses);
    return;
  }
  reply(ex, view::KanbanCategory(*c));
}

void KanbanCategoryHandler::UpdateKanbanCategory(Exchange& ex) {
  auto body = decodeKanbanCategoryBody(ex.req);
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // The category is named by the path and only its title is taken from the body. RenameCategory is
  // called whether or not the body had a title.
  auto c = categories_.RenameCategory(ex.req.ctx, ex.req.Param("id"), Str(*body, "title"));
  if (!c) {
    fail(ex, c.error(), kAppStatuses);
    return;
  }
  reply(ex, view::KanbanCategory(*c));
}

void KanbanCategoryHandler::SetKanbanCategoryColor(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"color", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  auto c = categories_.SetCategoryColor(ex.req.ctx, ex.req.Param("id"), Str(*body, "color"));
  if (!c) {
    fail(ex, c.error(), kAppStatuses);
    return;
  }
  reply(ex, view::KanbanCategory(*c));
}

void KanbanCategoryHandler::MoveKanbanCategory(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"parent_id", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // The path names the category that moves, the body the parent it moves under. Whether that
  // parent is allowed is decided in MoveCategory, whose error is passed on.
  auto c = categories_.MoveCategory(ex.req.ctx, ex.req.Param("id"), Str(*body, "parent_id"));
  if (!c) {
    fail(ex, c.error(), kAppStatuses);
    return;
  }
  reply(ex, view::KanbanCategory(*c));
}

void KanbanCategoryHandler::DeleteKanbanCategory(Exchange& ex) {
  if (auto st = categories_.DeleteCategory(ex.req.ctx, ex.req.Param("id")); !st) {
    fail(ex, st.error(), kAppStatuses);
    return;
  }
  ok(ex);
}

void KanbanBoardHandler::ListKanbanBoards(Exchange& ex) {
  auto list = kanban_->List(ex.req.ctx);
  if (!list) {
    fail(ex, list.error(), kAppStatuses);
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  // The list uses its own view, KanbanBoardListed, while the routes that answer with a single
  // board use KanbanBoard. A member added to one does not appear in the other.
  for (const auto& b : *list) out.push_back(view::ForRoute<view::KanbanBoardListed>(b));
  reply(ex, out);
}

void KanbanBoardHandler::CreateKanbanBoard(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"title", Field::kString}, {"category_id", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  auto b = kanban_->CreateIn(ex.req.ctx, Str(*body, "title"), Str(*body, "category_id"));
  if (!b) {
    fail(ex, b.error(), kAppStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::KanbanBoard>(*b));
}

void KanbanCategoryHandler::MoveKanbanBoard(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"category_id", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // MoveBoard gives back a status and no board, so the reply is a plain ok; a client that wants
  // the board after the move has to fetch it.
  if (auto st = categories_.MoveBoard(ex.req.ctx, ex.req.Param("id"), Str(*body, "category_id")); !st) {
    fail(ex, st.error(), kAppStatuses);
    return;
  }
  ok(ex);
}

void KanbanBoardHandler::GetKanban(Exchange& ex) {
  auto b = kanban_->Load(ex.req.ctx, ex.req.Param("id"));
  if (!b) {
    fail(ex, b.error(), kAppStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::KanbanBoard>(*b));
}

void KanbanBoardHandler::UpdateKanbanBoard(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"title", Field::kString}, {"category_id", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // Changes the title only. A board is moved to another category by POST /kanban/boards/:id/move,
  // not through this route.
  auto b = kanban_->UpdateTitle(ex.req.ctx, ex.req.Param("id"), Str(*body, "title"));
  if (!b) {
    fail(ex, b.error(), kAppStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::KanbanBoard>(*b));
}

void KanbanBoardHandler::SetKanbanBoardColor(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"color", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  auto b = kanban_->SetColor(ex.req.ctx, ex.req.Param("id"), Str(*body, "color"));
  if (!b) {
    fail(ex, b.error(), kAppStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::KanbanBoard>(*b));
}

void KanbanBoardHandler::DeleteKanbanBoard(Exchange& ex) {
  if (auto st = kanban_->Delete(ex.req.ctx, ex.req.Param("id")); !st) {
    fail(ex, st.error(), kAppStatuses);
    return;
  }
  ok(ex);
}

void KanbanBoardHandler::SaveKanbanViewport(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"x", Field::kNumber}, {"y", Field::kNumber}, {"zoom", Field::kNumber}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // The three numbers are saved in one call, and each is read with Num whether it was sent or not.
  // A client that changes only the zoom should therefore send x and y as well.
  auto b = kanban_->SaveViewport(ex.req.ctx, ex.req.Param("id"), Num(*body, "x"), Num(*body, "y"),
                                      Num(*body, "zoom"));
  if (!b) {
    fail(ex, b.error(), kAppStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::KanbanBoard>(*b));
}

void KanbanBoardHandler::SaveKanbanArrange(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"mode", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  auto b = kanban_->SaveArrange(ex.req.ctx, ex.req.Param("id"), Str(*body, "mode"));
  if (!b) {
    fail(ex, b.error(), kAppStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::KanbanBoard>(*b));
}

void KanbanBoardHandler::RestoreKanban(Exchange& ex) {
  // columns is taken as kAny because the flat member list cannot describe records within records;
  // restoreColumnsOf does that checking afterwards.
  auto body = decodeJSON(ex.req, {{"arrange_mode", Field::kString}, {"columns", Field::kAny}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  auto columns = restoreColumnsOf(*body);
  if (!columns) {
    // This error arises outside decodeJSON, so it is logged here, with the path to tell which
    // request it came from.
    kit::Log("decode json {}: {}", ex.req.path, columns.error());
    fail(ex, columns.error(), kRefused);
    return;
  }
  // Reached only once every column and card has been converted, so a snapshot with one misfit
  // member never gets as far as the stored board.
  auto b = content_.Restore(ex.req.ctx, ex.req.Param("id"), Str(*body, "arrange_mode"), *columns);
  if (!b) {
    fail(ex, b.error(), kAppStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::KanbanBoard>(*b));
}

void KanbanCardHandler::CreateKanbanColumn(Exchange& ex) {
  auto body = decodeKanbanColumnBody(ex.req);
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // The id in the path is the board's here, while the update and delete routes below take the
  // column's own id.
  auto c = kanban_->CreateColumn(ex.req.ctx, ex.req.Param("id"), kanbanColumnInput(*body));
  if (!c) {
    fail(ex, c.error(), kAppStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::KanbanColumn>(*c));
}

void KanbanCardHandler::UpdateKanbanColumn(Exchange& ex) {
  auto body = decodeKanbanColumnBody(ex.req);
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // The version is read before the service is called, so a body whose version is not accepted is
  // refused without touching the column.
  auto version = internal::httpapi::Version(*body);
  if (!version) {
    fail(ex, version.error(), kRefused);
    return;
  }
  auto in = kanbanColumnInput(*body);
  // kanbanColumnInput leaves Version unset, so this line must come before UpdateColumn for the
  // service to learn which state of the column the client edited.
  in.Version = *version;
  auto c = kanban_->UpdateColumn(ex.req.ctx, ex.req.Param("id"), in);
  if (!c) {
    // failSave gets the error together with a way to read the column as it is stored now, in the
    // same view a successful save answers with. The read costs nothing when the save succeeds. The
    // lambda captures by reference, so it may run only while this call is still active.
    failSave(ex, c.error(), kAppStatuses, [&]() -> kit::Result<kit::OrderedJSON> {
      auto now = kanban_->GetColumn(ex.req.ctx, ex.req.Param("id"));
      if (!now) return kit::Fail(now.error());
      return view::ForRoute<view::KanbanColumn>(*now);
    });
    return;
  }
  reply(ex, view::ForRoute<view::KanbanColumn>(*c));
}

void KanbanCardHandler::DeleteKanbanColumn(Exchange& ex) {
  if (auto st = kanban_->DeleteColumn(ex.req.ctx, ex.req.Param("id")); !st) {
    fail(ex, st.error(), kAppStatuses);
    return;
  }
  ok(ex);
}

void KanbanCardHandler::CreateKanbanItem(Exchange& ex) {
  auto body = decodeKanbanItemBody(ex.req);
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // The id in the path is the column the new card goes into.
  auto it = kanban_->CreateItem(ex.req.ctx, ex.req.Param("id"), kanbanItemInput(*body));
  if (!it) {
    fail(ex, it.error(), kAppStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::KanbanItem>(*it));
}

void KanbanCardHandler::UpdateKanbanItem(Exchange& ex) {
  auto body = decodeKanbanItemBody(ex.req);
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // The same sequence as for a column: decode, read the version, build the input, add the version,
  // save. The two handlers should be changed together.
  auto version = internal::httpapi::Version(*body);
  if (!version) {
    fail(ex, version.error(), kRefused);
    return;
  }
  auto in = kanbanItemInput(*body);
  in.Version = *version;
  auto it = kanban_->UpdateItem(ex.req.ctx, ex.req.Param("id"), in);
  if (!it) {
    // On a failed save the callback reads the card again by the same id. If that read fails too,
    // for instance because the card is gone, its error is handed to failSave in place of a card.
    failSave(ex, it.error(), kAppStatuses, [&]() -> kit::Result<kit::OrderedJSON> {
      auto now = kanban_->GetItem(ex.req.ctx, ex.req.Param("id"));
      if (!now) return kit::Fail(now.error());
      return view::ForRoute<view::KanbanItem>(*now);
    });
    return;
  }
  reply(ex, view::ForRoute<view::KanbanItem>(*it));
}

void KanbanCardHandler::MoveKanbanItem(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"column_id", Field::kString}, {"sort_index", Field::kInt}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // Target column and position travel in one call, so a card never has to be moved and then
  // ordered in a second request. sort_index is decoded as an integer, unlike the coordinates of a
  // column.
  auto it = kanban_->MoveItem(ex.req.ctx, ex.req.Param("id"), Str(*body, "column_id"), Int(*body, "sort_index"));
  if (!it) {
    fail(ex, it.error(), kAppStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::KanbanItem>(*it));
}

void KanbanCardHandler::DeleteKanbanItem(Exchange& ex) {
  if (auto st = kanban_->DeleteItem(ex.req.ctx, ex.req.Param("id")); !st) {
    fail(ex, st.error(), kAppStatuses);
    return;
  }
  ok(ex);
}

// The handler classes are local to this source, so this function is the way to reach them from
// outside. It builds one of each, all sharing the same service, and these serve every request;
// they should hold nothing that belongs to a single request.
internal::httpx::Routes KanbanRoutes(std::shared_ptr<kanban::Service> kanban) {
  using internal::httpx::Bind;
  auto cats = std::make_shared<KanbanCategoryHandler>(kanban);
  auto boards = std::make_shared<KanbanBoardHandler>(kanban);
  auto cards = std::make_shared<KanbanCardHandler>(kanban);
  // A handler method answers only if it has a row here, and the route notes beside the
  // declarations have to be kept in step by hand. /kanban/live takes the result of KanbanLive
  // directly instead of a bound method, and the board move goes to cats, not boards.
  return {
      {"GET", "/kanban/live", KanbanLive(kanban)},
      {"GET", "/kanban/search", Bind(boards, &KanbanBoardHandler::SearchKanban)},
      {"GET", "/kanban/categories", Bind(cats, &KanbanCategoryHandler::ListKanbanCategories)},
      {"POST", "/kanban/categories", Bind(cats, &KanbanCategoryHandler::CreateKanbanCategory)},
      {"PATCH", "/kanban/categories/:id", Bind(cats, &KanbanCategoryHandler::UpdateKanbanCategory)},
      {"PUT", "/kanban/categories/:id/color", Bind(cats, &KanbanCategoryHandler::SetKanbanCategoryColor)},
      {"POST", "/kanban/categories/:id/move", Bind(cats, &KanbanCategoryHandler::MoveKanbanCategory)},
      {"DELETE", "/kanban/categories/:id", Bind(cats, &KanbanCategoryHandler::DeleteKanbanCategory)},
      {"GET", "/kanban/boards", Bind(boards, &KanbanBoardHandler::ListKanbanBoards)},
      {"POST", "/kanban/boards", Bind(boards, &KanbanBoardHandler::CreateKanbanBoard)},
      {"POST", "/kanban/boards/:id/move", Bind(cats, &KanbanCategoryHandler::MoveKanbanBoard)},
      {"GET", "/kanban/boards/:id", Bind(boards, &KanbanBoardHandler::GetKanban)},
      {"PATCH", "/kanban/boards/:id", Bind(boards, &KanbanBoardHandler::UpdateKanbanBoard)},
      {"PUT", "/kanban/boards/:id/color", Bind(boards, &KanbanBoardHandler::SetKanbanBoardColor)},
      {"DELETE", "/kanban/boards/:id", Bind(boards, &KanbanBoardHandler::DeleteKanbanBoard)},
      {"PATCH", "/kanban/boards/:id/viewport", Bind(boards, &KanbanBoardHandler::SaveKanbanViewport)},
      {"PATCH", "/kanban/boards/:id/arrange", Bind(boards, &KanbanBoardHandler::SaveKanbanArrange)},
      {"PUT", "/kanban/boards/:id/restore", Bind(boards, &KanbanBoardHandler::RestoreKanban)},
      {"POST", "/kanban/boards/:id/columns", Bind(cards, &KanbanCardHandler::CreateKanbanColumn)},
      {"PATCH", "/kanban/columns/:id", Bind(cards, &KanbanCardHandler::UpdateKanbanColumn)},
      {"DELETE", "/kanban/columns/:id", Bind(cards, &KanbanCardHandler::DeleteKanbanColumn)},
      {"POST", "/kanban/columns/:id/items", Bind(cards, &KanbanCardHandler::CreateKanbanItem)},
      {"PATCH", "/kanban/items/:id", Bind(cards, &KanbanCardHandler::UpdateKanbanItem)},
      {"POST", "/kanban/items/:id/move", Bind(cards, &KanbanCardHandler::MoveKanbanItem)},
      {"DELETE", "/kanban/items/:id", Bind(cards, &KanbanCardHandler::DeleteKanbanItem)},
  };
}

}  // namespace app::handler
