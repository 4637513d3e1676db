/*
 * Builds the Douyin tools as rows of data and joins them into one fixed list. Each maker fills a
 * douyinToolDef with a name, description, schema and run function; a douyinTool pairs such a row
 * with an account port. A call enters douyinTool::Run, which checks the port, then a saved row's
 * run decodes the arguments, checks the ids, asks one port operation and writes its answer as
 * JSON. DouyinAccountTools places the live rows among the saved ones by position, so the order
 * inside those lists matters. Rows hold no account, so sets of tools can share them.
 */
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/tool/douyin.h"
#include "app/tool/douyin_frame.h"

namespace app::tool {

namespace {

using harness::core::ToolResult;

// The sentence that closes every account-level description.
constexpr std::string_view kLocalOnly = "只读本地 analysis；没有数据说明页面还没分析过该帐号。";

// One row of the fan-portrait charts: the tool, the chart key handed to
// FansChart, and the title and unit written into the answer.
struct douyinFansChartSpec {
  std::string Name;
  // Passed to the port as it stands and not shown in the answer, which carries Title instead.
  std::string Chart;
  std::string Title;
  std::string Unit;
  std::string Description;
};

// The doubled braces are fmt's escape for literal ones, so the only slot is the first {}, filled
// with the chart's title. A single brace in the JSON sample would be read as a slot and make the
// formatting fail.
constexpr std::string_view kShareFormat =
    "读取{}。返回 {{chart, unit:占比, items:[{{name,value}}]}}。只读本地 analysis；没有数据说明页面还没分析过该帐号。";
constexpr std::string_view kTGIFormat =
    "读取{} TGI。返回 {{chart, unit:TGI, items:[{{name,value}}]}}。TGI 以 100 为平台均值，高于 100 "
    "表示该群体更集中。只读本地 analysis；没有数据说明页面还没分析过该帐号。";

// The eighteen charts in their fixed order: nine shares, then the same
// nine as TGI.
const std::vector<douyinFansChartSpec>& douyinFansCharts() {
  // Built on first use and kept until the program ends, so the reference handed out stays valid.
  // C++ makes this first initialization safe when several threads arrive together.
  static const std::vector<douyinFansChartSpec> rows = [] {
    // Only the share charts are written out; the TGI rows are derived from them below, so a chart
    // added here yields two tools.
    const struct {
      const char* name;
      const char* chart;
      const char* title;
    } shares[] = {
        {"GetDouyinFansGender", "gender", "粉丝性别"},
        {"GetDouyinFansAge", "age", "粉丝年龄"},
        {"GetDouyinFansCityTier", "cityLabel", "粉丝城市等级"},
        {"GetDouyinFansDeviceBrand", "deviceBrand", "粉丝手机品牌"},
        {"GetDouyinFansDevicePrice", "devicePrice", "粉丝手机价位"},
        {"GetDouyinFansProvince", "province", "粉丝省份"},
        {"GetDouyinFansCity", "city", "粉丝城市"},
        {"GetDouyinFansInterest", "firstTag", "粉丝兴趣标签"},
        {"GetDouyinFansInterestL2", "secondTag", "粉丝兴趣二级标签"},
    };
    std::vector<douyinFansChartSpec> out;
    for (const auto& s : shares) {
      out.push_back({s.name, s.chart, s.title, "占比", fmt::format(fmt::runtime(kShareFormat), s.title)});
    }
    // A second pass rather than a second push in the first loop, so that all the shares come
    // before the TGI rows. The suffix goes on both the tool name and the chart key:
    // GetDouyinFansCityTier with cityLabel becomes GetDouyinFansCityTierTgi with cityLabelTgi. The
    // title stays the same, so in the answers only the unit tells the two apart.
    for (const auto& s : shares) {
      out.push_back({std::string(s.name) + "Tgi", std::string(s.chart) + "Tgi", s.title, "TGI",
                     fmt::format(fmt::runtime(kTGIFormat), s.title)});
    }
    return out;
  }();
  return rows;
}

// The meanings GetDouyinAccountOps30d attaches to its figures.
const kit::JSON& douyinOpsLabels() {
  // Nineteen entries: days, then nine figures each paired with its _change.
  static const kit::JSON labels = {
      {"days", "统计天数"},
      {"new_fans", "新增粉丝"},         {"new_fans_change", "新增粉丝环比"},
      {"new_likes", "新增点赞"},        {"new_likes_change", "新增点赞环比"},
      {"new_posts", "新增作品"},        {"new_posts_change", "新增作品环比"},
      {"new_comments", "新增评论"},     {"new_comments_change", "新增评论环比"},
      {"new_shares", "新增分享"},       {"new_shares_change", "新增分享环比"},
      {"avg_fans", "日均涨粉"},         {"avg_fans_change", "日均涨粉环比"},
      {"avg_likes", "日均点赞"},        {"avg_likes_change", "日均点赞环比"},
      {"avg_comments", "日均评论"},     {"avg_comments_change", "日均评论环比"},
      {"avg_shares", "日均分享"},       {"avg_shares_change", "日均分享环比"},
  };
  return labels;
}

// The meanings GetDouyinAccountCore attaches.
const kit::JSON& douyinCoreLabels() {
  static const kit::JSON labels = {
      {"week", "近7天"}, {"month", "近30天"}, {"week_change", "周环比"}, {"month_change", "月环比"}};
  return labels;
}

// A sec_uid absent from the arguments stays empty, which requireToolSecUID then reports as
// missing.
struct SecUIDArgs {
  std::string sec_uid;
  void Fields(ArgFields& f) { f("sec_uid", sec_uid); }
};

// An absent offset or limit reaches the operation as 0, so there it looks the same as an explicit
// 0.
struct WorksArgs {
  std::string sec_uid;
  int64_t offset = 0;
  int64_t limit = 0;
  void Fields(ArgFields& f) {
    f("sec_uid", sec_uid);
    f("offset", offset);
    f("limit", limit);
  }
};

struct WorkArgs {
  std::string sec_uid;
  std::string aweme_id;
  void Fields(ArgFields& f) {
    f("sec_uid", sec_uid);
    f("aweme_id", aweme_id);
  }
};

using AccountReader = kit::Result<kit::JSON> (DouyinAccount::*)(const kit::Context&, std::string_view);
using WorkReader = kit::Result<kit::JSON> (DouyinAccount::*)(const kit::Context&, std::string_view,
                                                            std::string_view);

// Runs reader only once the id has passed the check, and hands it the trimmed text. The view given
// to reader points into the local id, so it is valid only while reader runs.
template <typename F>
kit::Result<kit::JSON> readAccountMap(const kit::Context& ctx, std::string_view sec_uid, F&& reader) {
  auto id = requireToolSecUID(sec_uid);
  if (!id) return kit::Fail(id.error());
  return reader(ctx, *id);
}

// The chart counterpart of readAccountMap: the same id check, but the operation gives a list of
// items rather than one object.
kit::Result<std::vector<kit::JSON>> readAccountCharts(const kit::Context& ctx, DouyinAccount& account,
                                                     std::string_view sec_uid, std::string_view chart) {
  auto id = requireToolSecUID(sec_uid);
  if (!id) return kit::Fail(id.error());
  return account.FansChart(ctx, *id, chart);
}

// The ids are checked in a fixed order, so a call that lacks both is told about sec_uid. The port
// is asked only when both are present, and gets them trimmed.
kit::Result<kit::JSON> readWorkMap(const kit::Context& ctx, DouyinAccount& account, std::string_view sec_uid,
                                   std::string_view aweme_id, WorkReader reader) {
  auto sec = requireToolSecUID(sec_uid);
  if (!sec) return kit::Fail(sec.error());
  auto aweme = requireToolAwemeID(aweme_id);
  if (!aweme) return kit::Fail(aweme.error());
  return (account.*reader)(ctx, *sec, *aweme);
}

// The object an operation gave, as the tool's answer; shape may add to it.
kit::Result<ToolResult> answer(std::string_view name, kit::Result<kit::JSON> got,
                               void (*shape)(kit::JSON&) = nullptr) {
  if (!got) return kit::Fail(got.error());
  if (shape) {
    // shape writes members by key, which needs an object. Any other kind of value is dropped here,
    // so a list from the operation would leave an answer holding just what shape adds. Without a
    // shape the value is passed on as it came.
    if (!got->is_object()) *got = kit::JSON::object();
    shape(*got);
  }
  return marshalResult(name, *got);
}

// The second list names the required properties.
kit::JSON secUIDSchema() { return objectSchema({secUIDParam()}, {"sec_uid"}); }
kit::JSON workSchema() { return objectSchema({secUIDParam(), awemeIDParam()}, {"sec_uid", "aweme_id"}); }

// A tool of one sec_uid over reader, its answer shaped by shape.
std::shared_ptr<const douyinToolDef> accountTool(std::string name, std::string description, AccountReader reader,
                                                 void (*shape)(kit::JSON&) = nullptr) {
  auto def = std::make_shared<douyinToolDef>();
  // Copied, not moved, because the run function below captures name as well and uses it after this
  // maker has returned.
  def->name = name;
  def->description = std::move(description);
  def->schema = secUIDSchema();
  // Everything is captured by value, since the row outlives this call. The account comes in as a
  // parameter instead, which lets one row serve tools over different accounts.
  def->run = [name, reader, shape](DouyinAccount& api, const kit::Context& ctx, std::string_view raw) {
    SecUIDArgs args;
    // The result type is spelled out because the lambda declares none: both returns must deduce to
    // the same type, and a bare kit::Fail would not match answer's.
    if (auto st = decodeArgs(raw, args); !st) return kit::Result<ToolResult>(kit::Fail(st.error()));
    // Capturing by reference is fine for this inner lambda, because readAccountMap calls it before
    // returning and doesn't keep it.
    auto got = readAccountMap(ctx, args.sec_uid,
                              [&](const kit::Context& c, std::string_view id) { return (api.*reader)(c, id); });
    return answer(name, std::move(got), shape);
  };
  return def;
}

// executeDouyinWork: a tool of one work over reader.
std::shared_ptr<const douyinToolDef> workTool(std::string name, std::string description, WorkReader reader) {
  auto def = std::make_shared<douyinToolDef>();
  def->name = name;
  def->description = std::move(description);
  def->schema = workSchema();
  // As in accountTool, but with both ids checked by readWorkMap and no shaping, so the operation's
  // answer is written out unchanged.
  def->run = [name, reader](DouyinAccount& api, const kit::Context& ctx, std::string_view raw) {
    WorkArgs args;
    if (auto st = decodeArgs(raw, args); !st) return kit::Result<ToolResult>(kit::Fail(st.error()));
    return answer(name, readWorkMap(ctx, api, args.sec_uid, args.aweme_id, reader));
  };
  return def;
}

// Not made by accountTool, because AccountWorks takes a page besides the sec_uid and so doesn't
// fit AccountReader.
std::shared_ptr<const douyinToolDef> worksTool() {
  auto def = std::make_shared<douyinToolDef>();
  def->name = "ListDouyinAccountWorks";
  def->description = fmt::format(
      "分页读取帐号的作品列表卡片，默认每页 10 条，最多 10 条。单个作品用 GetDouyinAccountWork 读取。"
      "不含深度分析、播放地址、图片、音乐和重复的作者信息。{}",
      kLocalOnly);
  def->schema = objectSchema({secUIDParam(),
                              {.key = "offset", .type = "integer", .description = "跳过条数，从 0 开始"},
                              {.key = "limit", .type = "integer", .description = "本页条数，默认 10，最大 10"}},
                             {"sec_uid"});
  def->run = [](DouyinAccount& api, const kit::Context& ctx, std::string_view raw) {
    WorksArgs args;
    if (auto st = decodeArgs(raw, args); !st) return kit::Result<ToolResult>(kit::Fail(st.error()));
    // Offset and limit go as decoded: the default page and the bounds are
    // the operation's.
    auto got = readAccountMap(ctx, args.sec_uid, [&](const kit::Context& c, std::string_view id) {
      return api.AccountWorks(c, id, args.offset, args.limit);
    });
    return answer("ListDouyinAccountWorks", std::move(got));
  };
  return def;
}

std::shared_ptr<const douyinToolDef> fansChartTool(const douyinFansChartSpec& row) {
  auto def = std::make_shared<douyinToolDef>();
  def->name = row.Name;
  def->description = row.Description;
  def->schema = secUIDSchema();
  // The row is copied into the function, so the tool doesn't depend on the table it was made from.
  def->run = [row](DouyinAccount& api, const kit::Context& ctx, std::string_view raw) {
    SecUIDArgs args;
    if (auto st = decodeArgs(raw, args); !st) return kit::Result<ToolResult>(kit::Fail(st.error()));
    auto items = readAccountCharts(ctx, api, args.sec_uid, row.Chart);
    if (!items) return kit::Result<ToolResult>(kit::Fail(items.error()));
    // The answer's chart is the title, not the key sent to the port: the city tier tool asks for
    // cityLabel and answers with 粉丝城市等级. items starts as an array, so a chart without entries
    // gives [] rather than null.
    kit::JSON out = {{"chart", row.Title}, {"unit", row.Unit}, {"items", kit::JSON::array()}};
    for (auto& item : *items) out["items"].push_back(std::move(item));
    return marshalResult(row.Name, out);
  };
  return def;
}

}  // namespace

// An empty Status means success.
kit::Status requireDouyinAccount(const DouyinAccount* account) {
  if (!account) return kit::Fail("douyin account service is not configured");
  return {};
}

// Text of nothing but blanks counts as missing. The result is an owned copy, so it doesn't depend
// on the decoded arguments.
kit::Result<std::string> requireToolSecUID(std::string_view text) {
  std::string s = trimmed(text);
  if (s.empty()) return kit::Fail("sec_uid is required");
  return s;
}

kit::Result<std::string> requireToolAwemeID(std::string_view text) {
  std::string s = trimmed(text);
  if (s.empty()) return kit::Fail("aweme_id is required");
  return s;
}

Param secUIDParam() {
  return {.key = "sec_uid",
          .type = "string",
          .description = "抖音帐号 sec_uid。取自当前页上下文或 GetDouyinAccountProfile 返回值，不要编造。"};
}

Param awemeIDParam() {
  return {.key = "aweme_id",
          .type = "string",
          .description = "作品 aweme_id。取自作品列表、当前页上下文或 GetDouyinVideoInfo 返回值，不要编造。"};
}

namespace {

// Every Douyin tool is marked parallel, which rests on run functions that keep no state between
// calls. The timeout stays 0 unless the row sets one, as the live rows do.
harness::core::ToolSpec douyinSpec(const douyinToolDef& def) {
  return harness::tool::builtin::DeclaredSpec(
      {.name = def.name, .description = def.description, .parallel = true, .timeout = def.timeout}, def.schema);
}

}  // namespace

// def must not be null, as it is read here. The base is initialized before the members, so the
// spec is built from *def before def is moved into def_.
douyinTool::douyinTool(std::shared_ptr<DouyinAccount> api, std::shared_ptr<const douyinToolDef> def)
    : DeclaredRow(douyinSpec(*def)), api_(std::move(api)), def_(std::move(def)) {}

// The port is checked before the arguments are looked at, so without an account even malformed
// arguments give the configuration error. It also lets the row's run take a reference.
kit::Result<ToolResult> douyinTool::Run(const kit::Context& ctx, std::string_view args) {
  if (auto st = requireDouyinAccount(api_.get()); !st) return kit::Fail(st.error());
  return def_->run(*api_, ctx, args);
}

// The order is part of the contract with DouyinAccountTools, which splits this list after the
// sixth row, GetDouyinVideoInfo. A row added or moved before that point shifts where the comments
// tool lands.
std::vector<std::shared_ptr<const douyinToolDef>> accountToolDefs() {
  return {
      accountTool("GetDouyinAccountProfile",
                  fmt::format("读取抖音帐号资料（不含头像/封面）。{}", kLocalOnly), &DouyinAccount::AccountProfile),
      accountTool("GetDouyinAccountOps30d",
                  fmt::format("读取帐号近30天的运营对比。返回 title、labels（各字段的中文含义）以及 new_fans 等字段。"
                              "以 _change 结尾的字段是与上一周期相比的环比。{}",
                              kLocalOnly),
                  &DouyinAccount::AccountOps30d,
                  [](kit::JSON& o) {
                    // Assigned after the operation has answered, so these replace a title or
                    // labels it may have sent.
                    o["title"] = "近30天运营对比";
                    o["labels"] = douyinOpsLabels();
                  }),
      accountTool("GetDouyinAccountCore",
                  fmt::format("读取帐号周/月核心KPI和对比图。返回 title 和 labels：week 是近7天，month 是近30天，"
                              "*_change 是与上一周期相比的环比。{}",
                              kLocalOnly),
                  &DouyinAccount::AccountCore,
                  [](kit::JSON& o) {
                    o["title"] = "周/月核心KPI";
                    o["labels"] = douyinCoreLabels();
                  }),
      worksTool(),
      workTool("GetDouyinAccountWork",
               fmt::format("按 aweme_id 读取帐号作品列表里的一张作品卡片。趋势、观众画像和同类对比分别用 "
                           "GetDouyinWorkIndex、GetDouyinWorkAudience 和 GetDouyinWorkCompare 读取。{}",
                           kLocalOnly),
               &DouyinAccount::AccountWork),
      workTool("GetDouyinVideoInfo",
               "读取作品 video_info：文案、互动、话题、标签、音乐名等（不含播放地址和图片）。只读本地 "
               "details；没有数据说明页面还没分析过该作品。",
               &DouyinAccount::WorkInfo),
      accountTool("ListDouyinSimilarAccounts",
                  fmt::format("读取对标帐号列表（不含头像和作品链接）。{}", kLocalOnly),
                  &DouyinAccount::SimilarAccounts),
      workTool("GetDouyinWorkAudience",
               "读取作品观众画像（性别/年龄/省份占比）。只读本地作品详情；没有数据说明页面还没分析过该作品。",
               &DouyinAccount::WorkAudience),
      workTool("GetDouyinWorkIndex",
               "读取作品指数趋势（播放/互动量与完播率等）。只读本地作品详情；没有数据说明页面还没分析过该作品。",
               &DouyinAccount::WorkIndex),
      workTool("GetDouyinWorkCompare",
               "读取作品与同类对比（累计/日均、对照帐号）。只读本地作品详情；没有数据说明页面还没分析过该作品。",
               &DouyinAccount::WorkCompare),
  };
}

std::vector<std::shared_ptr<const douyinToolDef>> fansChartToolDefs() {
  std::vector<std::shared_ptr<const douyinToolDef>> out;
  for (const auto& row : douyinFansCharts()) out.push_back(fansChartTool(row));
  return out;
}

std::vector<std::shared_ptr<harness::core::Tool>> DouyinAccountTools(std::shared_ptr<DouyinAccount> account) {
  // The rows are fixed: made once, shared by every set of tools.
  static const std::vector<std::shared_ptr<const douyinToolDef>> order = [] {
    // The lists are cut by position: live[0] to live[3], saved[0] to saved[5], live[4], the other
    // four saved rows, then the charts. That gives 4 + 6 + 1 + 4 + 18 = 33, with the comments tool
    // right after GetDouyinVideoInfo.
    auto live = liveToolDefs();      // search, three hot lists, comments
    auto saved = accountToolDefs();  // six account and work readers, then four
    std::vector<std::shared_ptr<const douyinToolDef>> out;
    out.insert(out.end(), live.begin(), live.begin() + 4);
    out.insert(out.end(), saved.begin(), saved.begin() + 6);
    out.push_back(live[4]);
    out.insert(out.end(), saved.begin() + 6, saved.end());
    for (auto& def : fansChartToolDefs()) out.push_back(std::move(def));
    return out;
  }();

  std::vector<std::shared_ptr<harness::core::Tool>> tools;
  tools.reserve(order.size());
  // Each tool holds its own share of the account, so the port lives as long as any tool made here.
  // A null account is accepted and only reported when a tool is called.
  for (const auto& def : order) tools.push_back(std::make_shared<douyinTool>(account, def));
  return tools;
}

}  // namespace app::tool
