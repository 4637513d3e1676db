#include "app/tool/kanban.h"

#include <optional>
#include <utility>

#include "app/tool/util.h"
#include "app/view/view.h"

namespace app::tool {

namespace core = harness::core;

namespace {

struct KanbanFamily {
  static constexpr char kMissing[] = "kanban service is not configured";
};

const std::vector<std::string> kCardColorEnum = {"white", "sky",  "mint", "peach",  "lemon", "lilac", "rose",  "sand",
                                                 "fog",   "coral", "teal", "indigo", "amber", "blush", "ocean", "sage"};

Param cardColor(std::string description) { return {"color", "string", std::move(description), kCardColorEnum}; }
Param boardIDParam() { return {"board_id", "string", "看板 id"}; }
Param columnIDParam() { return {"column_id", "string", "卡片 id"}; }
Param itemIDParam() { return {"item_id", "string", "条目 id"}; }

struct BoardIDArgs {
  std::string board_id;
  void Fields(ArgFields& f) { f("board_id", board_id); }
};
struct BoardTitleArgs {
  std::string board_id, title;
  void Fields(ArgFields& f) {
    f("board_id", board_id);
    f("title", title);
  }
};
struct ArrangeArgs {
  std::string board_id, mode;
  void Fields(ArgFields& f) {
    f("board_id", board_id);
    f("mode", mode);
  }
};
// The fields of a column and of a card as the tools take them, in one list
// that the create and the update tool share: plainly for a create, each
// optional for an update (absent: unchanged). Each names a field's key, its
// argument, and the members of the input and of the stored record it stands
// for.
template <typename T>
using Plain = T;

template <template <typename> class F>
struct ColumnFields {
  F<std::string> title{}, color{};
  F<double> x{}, y{}, width{}, height{};
  F<bool> show_numbers{};
  template <typename Self, typename Fn>
  static void Each(Self& self, Fn&& fn) {
    using In = port::KanbanColumnInput;
    using Rec = store::KanbanColumn;
    fn("title", self.title, &In::Title, &Rec::Title);
    fn("color", self.color, &In::Color, &Rec::Color);
    fn("x", self.x, &In::X, &Rec::X);
    fn("y", self.y, &In::Y, &Rec::Y);
    fn("width", self.width, &In::Width, &Rec::Width);
    fn("height", self.height, &In::Height, &Rec::Height);
    fn("show_numbers", self.show_numbers, &In::ShowNumbers, &Rec::ShowNumbers);
  }
};

template <template <typename> class F>
struct ItemFields {
  F<std::string> title{}, color{};
  F<bool> done{}, show_numbers{};
  template <typename Self, typename Fn>
  static void Each(Self& self, Fn&& fn) {
    using In = port::KanbanItemInput;
    using Rec = store::KanbanItem;
    fn("title", self.title, &In::Title, &Rec::Title);
    fn("color", self.color, &In::Color, &Rec::Color);
    fn("done", self.done, &In::Done, &Rec::Done);
    fn("show_numbers", self.show_numbers, &In::ShowNumbers, &Rec::ShowNumbers);
  }
};

// The arguments of a create or update tool: the id of what it acts on, then
// the shared fields.
template <typename FieldList>
struct WriteArgs {
  const char* id_key;
  std::string id;
  FieldList fields;
  void Fields(ArgFields& f) {
    f(id_key, id);
    FieldList::Each(fields, [&](const char* key, auto& arg, auto, auto) { f(key, arg); });
  }
};

// A create's input: every field as given.
template <typename In, typename FieldList>
In createInput(const FieldList& given) {
  In in;
  FieldList::Each(given, [&](const char*, const auto& arg, auto member, auto) { in.*member = arg; });
  return in;
}

template <typename FieldList>
bool anyFieldGiven(const FieldList& given) {
  bool any = false;
  FieldList::Each(given, [&](const char*, const auto& arg, auto, auto) { any = any || arg.has_value(); });
  return any;
}

// An update's input: the stored record with the given fields over it.
template <typename In, typename Rec, typename FieldList>
In updateInput(const Rec& current, const FieldList& given) {
  In in;
  FieldList::Each(given, [&](const char*, const auto& arg, auto member, auto stored) {
    in.*member = current.*stored;
    overlay(in.*member, arg);
  });
  return in;
}

using CreateColumnArgs = WriteArgs<ColumnFields<Plain>>;
using UpdateColumnArgs = WriteArgs<ColumnFields<std::optional>>;
struct ColumnIDArgs {
  std::string column_id;
  void Fields(ArgFields& f) { f("column_id", column_id); }
};
using CreateItemArgs = WriteArgs<ItemFields<Plain>>;
using UpdateItemArgs = WriteArgs<ItemFields<std::optional>>;
struct MoveItemArgs {
  std::string item_id, column_id;
  int64_t sort_index = 0;
  void Fields(ArgFields& f) {
    f("item_id", item_id);
    f("column_id", column_id);
    f("sort_index", sort_index);
  }
};
struct ItemIDArgs {
  std::string item_id;
  void Fields(ArgFields& f) { f("item_id", item_id); }
};

struct ListKanbanBoardsDef {
  static constexpr char kName[] = "ListKanbanBoards";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() { return objectSchema({}); }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    NoArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    return itemsResult(kName, api.List(ctx), view::ForTool<view::KanbanBoardListed>);
  }
};

struct GetKanbanBoardDef {
  static constexpr char kName[] = "GetKanbanBoard";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() { return objectSchema({boardIDParam()}, {"board_id"}); }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    BoardIDArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"board_id", a.board_id}}); !st) return kit::Fail(st.error());
    return viewResult(kName, api.Load(ctx, a.board_id), view::ForTool<view::KanbanBoard>);
  }
};

struct CreateKanbanBoardDef {
  static constexpr char kName[] = "CreateKanbanBoard";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() { return objectSchema({{"title", "string", "看板名称"}}, {"title"}); }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    BoardTitleArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    return viewResult(kName, api.Create(ctx, a.title), view::ForTool<view::KanbanBoard>);
  }
};

struct UpdateKanbanBoardDef {
  static constexpr char kName[] = "UpdateKanbanBoard";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema({boardIDParam(), {"title", "string", "看板名称"}}, {"board_id", "title"});
  }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    BoardTitleArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"board_id", a.board_id}}); !st) return kit::Fail(st.error());
    return viewResult(kName, api.UpdateTitle(ctx, a.board_id, a.title), view::ForTool<view::KanbanBoard>);
  }
};

struct DeleteKanbanBoardDef {
  static constexpr char kName[] = "DeleteKanbanBoard";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() { return objectSchema({boardIDParam()}, {"board_id"}); }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    BoardIDArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"board_id", a.board_id}}); !st) return kit::Fail(st.error());
    if (auto st = api.Delete(ctx, a.board_id); !st) return kit::Fail(st.error());
    return okResult(kName, {{"board_id", a.board_id}});
  }
};

struct ArrangeKanbanBoardDef {
  static constexpr char kName[] = "ArrangeKanbanBoard";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema({boardIDParam(), {"mode", "string", "natural 自然排列 / order 顺序排列", {"natural", "order"}}},
                        {"board_id", "mode"});
  }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    ArrangeArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"board_id", a.board_id}}); !st) return kit::Fail(st.error());
    return viewResult(kName, api.SaveArrange(ctx, a.board_id, a.mode), view::ForTool<view::KanbanBoard>);
  }
};

struct CreateKanbanColumnDef {
  static constexpr char kName[] = "CreateKanbanColumn";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema(
        {
            boardIDParam(),
            {"title", "string", "卡片标题"},
            cardColor("卡片颜色"),
            {"x", "number", "画布 X；与 y 都省略时自动排到右侧"},
            {"y", "number", "画布 Y"},
            {"width", "number", "卡片宽度；省略则为 300"},
            {"height", "number", "卡片高度；省略则随内容"},
            {"show_numbers", "boolean", "是否显示条目编号"},
        },
        {"board_id", "title", "color"});
  }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    CreateColumnArgs a{"board_id"};
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"board_id", a.id}}); !st) return kit::Fail(st.error());
    auto in = createInput<port::KanbanColumnInput>(a.fields);
    return viewResult(kName, api.CreateColumn(ctx, a.id, in), view::ForTool<view::KanbanColumn>);
  }
};

struct UpdateKanbanColumnDef {
  static constexpr char kName[] = "UpdateKanbanColumn";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema(
        {
            columnIDParam(),
            {"title", "string", "卡片标题；省略则不变"},
            cardColor("卡片颜色；省略则不变"),
            {"x", "number", "画布 X；省略则不变"},
            {"y", "number", "画布 Y；省略则不变"},
            {"width", "number", "卡片宽度；省略则不变"},
            {"height", "number", "卡片高度；省略则不变"},
            {"show_numbers", "boolean", "是否显示条目编号；省略则不变"},
        },
        {"column_id"});
  }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    UpdateColumnArgs a{"column_id"};
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"column_id", a.id}}); !st) return kit::Fail(st.error());
    if (!anyFieldGiven(a.fields)) return kit::Fail("at least one field is required to update");
    auto cur = api.GetColumn(ctx, a.id);
    if (!cur) return kit::Fail(cur.error());
    auto in = updateInput<port::KanbanColumnInput>(*cur, a.fields);
    return viewResult(kName, api.UpdateColumn(ctx, a.id, in), view::ForTool<view::KanbanColumn>);
  }
};

struct DeleteKanbanColumnDef {
  static constexpr char kName[] = "DeleteKanbanColumn";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() { return objectSchema({columnIDParam()}, {"column_id"}); }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    ColumnIDArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"column_id", a.column_id}}); !st) return kit::Fail(st.error());
    if (auto st = api.DeleteColumn(ctx, a.column_id); !st) return kit::Fail(st.error());
    return okResult(kName, {{"column_id", a.column_id}});
  }
};

struct CreateKanbanItemDef {
  static constexpr char kName[] = "CreateKanbanItem";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema(
        {
            columnIDParam(),
            {"title", "string", "条目标题"},
            cardColor("条目颜色"),
            {"done", "boolean", "是否划掉"},
            {"show_numbers", "boolean", "是否显示编号"},
        },
        {"column_id", "title", "color"});
  }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    CreateItemArgs a{"column_id"};
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"column_id", a.id}}); !st) return kit::Fail(st.error());
    auto in = createInput<port::KanbanItemInput>(a.fields);
    return viewResult(kName, api.CreateItem(ctx, a.id, in), view::ForTool<view::KanbanItem>);
  }
};

struct UpdateKanbanItemDef {
  static constexpr char kName[] = "UpdateKanbanItem";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema(
        {
            itemIDParam(),
            {"title", "string", "条目标题；省略则不变"},
            cardColor("条目颜色；省略则不变"),
            {"done", "boolean", "是否划掉；省略则不变"},
            {"show_numbers", "boolean", "是否显示编号；省略则不变"},
        },
        {"item_id"});
  }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    UpdateItemArgs a{"item_id"};
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"item_id", a.id}}); !st) return kit::Fail(st.error());
    if (!anyFieldGiven(a.fields)) return kit::Fail("at least one field is required to update");
    auto cur = api.GetItem(ctx, a.id);
    if (!cur) return kit::Fail(cur.error());
    auto in = updateInput<port::KanbanItemInput>(*cur, a.fields);
    return viewResult(kName, api.UpdateItem(ctx, a.id, in), view::ForTool<view::KanbanItem>);
  }
};

struct MoveKanbanItemDef {
  static constexpr char kName[] = "MoveKanbanItem";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema(
        {
            itemIDParam(),
            {"column_id", "string", "目标卡片 id"},
            {"sort_index", "integer", "目标卡片中的位置，从 0 起"},
        },
        {"item_id", "column_id", "sort_index"});
  }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    MoveItemArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"item_id", a.item_id}, {"column_id", a.column_id}}); !st) return kit::Fail(st.error());
    return viewResult(kName, api.MoveItem(ctx, a.item_id, a.column_id, a.sort_index), view::ForTool<view::KanbanItem>);
  }
};

struct DeleteKanbanItemDef {
  static constexpr char kName[] = "DeleteKanbanItem";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() { return objectSchema({itemIDParam()}, {"item_id"}); }
  static kit::Result<core::ToolResult> Run(port::Kanbans& api, const kit::Context& ctx, std::string_view raw) {
    ItemIDArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"item_id", a.item_id}}); !st) return kit::Fail(st.error());
    if (auto st = api.DeleteItem(ctx, a.item_id); !st) return kit::Fail(st.error());
    return okResult(kName, {{"item_id", a.item_id}});
  }
};

}  // namespace

std::vector<std::shared_ptr<core::Tool>> KanbanTools(std::shared_ptr<port::Kanbans> api) {
  return familyTools<port::Kanbans, KanbanFamily, ListKanbanBoardsDef, GetKanbanBoardDef, CreateKanbanBoardDef,
                     UpdateKanbanBoardDef, DeleteKanbanBoardDef, ArrangeKanbanBoardDef, CreateKanbanColumnDef,
                     UpdateKanbanColumnDef, DeleteKanbanColumnDef, CreateKanbanItemDef, UpdateKanbanItemDef,
                     MoveKanbanItemDef, DeleteKanbanItemDef>(api);
}

}  // namespace app::tool
