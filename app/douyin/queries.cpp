// The analysis queries of agents: narrow, read-only answers from one saved
// analysis, in compact form. A missing analysis or part is an error in
// Chinese that tells the agent the page has not analysed it yet.
#include <algorithm>

#include "app/douyin/analyses.h"
#include "app/douyin/compact.h"
#include "app/douyin/payload.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/text.h"

namespace app::douyin {

namespace {

using kit::JSON;
using kit::OrderedJSON;

constexpr int64_t kWorksPage = 10;

const OrderedJSON& Get(const OrderedJSON& rec, std::string_view key) {
  static const OrderedJSON kNull;
  if (!rec.is_object()) return kNull;
  auto it = rec.find(std::string(key));
  return it == rec.end() ? kNull : *it;
}

kit::Error Missing(std::string_view label, std::string_view sec_uid) {
  return kit::Error::NotFound(fmt::format("{}数据不存在 sec_uid={}", label, sec_uid));
}

// A stored part: absent, the empty marker, or the part read into the view.
kit::Result<OrderedJSON> decodeStoredJSON(std::string_view doc, std::string_view label, std::string_view sec_uid,
                                          Layout view) {
  std::string_view t = kit::TrimSpace(doc);
  if (t.empty() || t == "null") return kit::Fail(Missing(label, sec_uid));
  auto fail = [&](const kit::Error& err) {
    kit::Log("decode {} sec_uid={}: {}", label, sec_uid, err);
    return kit::Fail(kit::Wrap(err, "decode {} sec_uid={}", label, sec_uid));
  };
  auto parsed = kit::ParseJSON(t);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object() && !parsed->is_null()) {
    return fail(kit::Errorf("json: cannot unmarshal {} into a stored part of type object",
                            kit::JSONTypeName(*parsed)));
  }
  if (parsed->is_object()) {
    if (auto it = parsed->find("empty"); it != parsed->end()) {
      if (!it->is_null() && !it->is_boolean()) {
        return fail(kit::Errorf("json: cannot unmarshal {} into field empty of type bool", kit::JSONTypeName(*it)));
      }
      if (it->is_boolean() && it->get<bool>()) return kit::Fail(Missing(label, sec_uid));
    }
  }
  auto rec = ReadLayout(*parsed, view);
  if (!rec) return fail(rec.error());
  return rec;
}

// The fan portrait as chart name to its list (null for a chart saved
// without a list).
kit::Result<std::map<std::string, OrderedJSON>> decodeFans(std::string_view doc, std::string_view sec_uid) {
  constexpr std::string_view kLabel = "粉丝画像";
  auto marker = decodeStoredJSON(doc, kLabel, sec_uid, Layout::kShare);
  if (!marker) return kit::Fail(marker.error());
  auto fail = [&](const kit::Error& err) {
    kit::Log("decode {} sec_uid={}: {}", kLabel, sec_uid, err);
    return kit::Fail(kit::Wrap(err, "decode {} sec_uid={}", kLabel, sec_uid));
  };
  auto parsed = kit::ParseJSON(kit::TrimSpace(doc));
  if (!parsed) return fail(parsed.error());
  std::map<std::string, OrderedJSON> out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (it.key() == "empty") continue;
    const JSON& v = it.value();
    if (v.is_null()) {
      out[it.key()] = nullptr;
      continue;
    }
    if (!v.is_array()) {
      return fail(kit::Errorf("json: cannot unmarshal {} into field {} of type array", kit::JSONTypeName(v),
                              it.key()));
    }
    OrderedJSON list = OrderedJSON::array();
    for (const JSON& e : v) {
      auto share = ReadLayout(e, Layout::kShare);
      if (!share) return fail(share.error());
      list.push_back(std::move(*share));
    }
    out[it.key()] = std::move(list);
  }
  return out;
}

bool EmptyList(const OrderedJSON& v) { return !v.is_array() || v.empty(); }

JSON Floats(const OrderedJSON& rec, std::initializer_list<std::pair<std::string_view, std::string_view>> m) {
  JSON out = JSON::object();
  for (auto [as, key] : m) out[std::string(as)] = FloatOf(rec, key);
  return out;
}

JSON NamedShareChart(std::string_view chart, const OrderedJSON& list) {
  return JSON{{"chart", std::string(chart)}, {"unit", "占比"}, {"items", namedValues(list)}};
}

}  // namespace

// The saved analysis of sec_uid (an analysis id or an account's sec_uid).
static kit::Result<DouyinAnalysis> requireAccountAnalysis(Analyses& s, const kit::Context& ctx,
                                                          std::string_view sec_uid) {
  std::string_view id = kit::TrimSpace(sec_uid);
  if (id.empty()) return kit::Fail(kit::Error::Invalid("sec_uid is required"));
  auto a = s.GetAnalysis(ctx, id);
  if (!a) {
    kit::Log("douyin account analysis sec_uid={}: {}", id, a.error());
    return kit::Fail(kit::Wrap(a.error(), "本地没有该帐号的分析结果，请先在页面分析 sec_uid={}", id));
  }
  return a;
}

kit::Result<JSON> Analyses::AccountProfile(const kit::Context& ctx, std::string_view sec_uid) {
  auto a = requireAccountAnalysis(*this, ctx, sec_uid);
  if (!a) return kit::Fail(a.error());
  auto author = decodeAuthor(a->AuthorJSON);
  if (!author) {
    kit::Log("douyin account profile author sec_uid={}: {}", sec_uid, author.error());
    return kit::Fail(kit::Wrap(author.error(), "douyin account profile author sec_uid={}", sec_uid));
  }
  return compactAuthor(*author);
}

kit::Result<JSON> Analyses::AccountOps30d(const kit::Context& ctx, std::string_view sec_uid) {
  auto a = requireAccountAnalysis(*this, ctx, sec_uid);
  if (!a) return kit::Fail(a.error());
  auto t = decodeStoredJSON(a->TrendCompareJSON, "近30天运营", sec_uid, Layout::kTrendView);
  if (!t) return kit::Fail(t.error());
  JSON out = Floats(*t, {{"new_fans", "newFans"},
                         {"new_fans_change", "newFansChange"},
                         {"new_likes", "newLikes"},
                         {"new_likes_change", "newLikesChange"},
                         {"new_posts", "newPosts"},
                         {"new_posts_change", "newPostsChange"},
                         {"new_comments", "newComments"},
                         {"new_comments_change", "newCommentsChange"},
                         {"new_shares", "newShares"},
                         {"new_shares_change", "newSharesChange"},
                         {"avg_fans", "avgFans"},
                         {"avg_fans_change", "avgFansChange"},
                         {"avg_likes", "avgLikes"},
                         {"avg_likes_change", "avgLikesChange"},
                         {"avg_comments", "avgComments"},
                         {"avg_comments_change", "avgCommentsChange"},
                         {"avg_shares", "avgShares"},
                         {"avg_shares_change", "avgSharesChange"}});
  if (double days = FloatOf(*t, "days"); days > 0) out["days"] = days;
  return out;
}

kit::Result<JSON> Analyses::AccountCore(const kit::Context& ctx, std::string_view sec_uid) {
  auto a = requireAccountAnalysis(*this, ctx, sec_uid);
  if (!a) return kit::Fail(a.error());
  auto core = decodeStoredJSON(a->CoreJSON, "周/月核心", sec_uid, Layout::kCore);
  if (!core) return kit::Fail(core.error());
  const OrderedJSON& kpis = Get(*core, "kpis");
  const OrderedJSON& chart = Get(*core, "chart");
  if (EmptyList(kpis) && EmptyList(chart)) {
    return kit::Fail(kit::Error::NotFound(fmt::format("周/月核心数据不存在 sec_uid={}", sec_uid)));
  }
  JSON k = JSON::array(), c = JSON::array();
  if (kpis.is_array()) {
    for (const auto& kpi : kpis) {
      JSON e = Floats(kpi, {{"week", "week"},
                            {"month", "month"},
                            {"week_change", "weekChange"},
                            {"month_change", "monthChange"}});
      PutText(e, "name", kpi, "name");
      k.push_back(std::move(e));
    }
  }
  if (chart.is_array()) {
    for (const auto& bar : chart) {
      JSON e = Floats(bar, {{"week", "week"}, {"month", "month"}});
      PutText(e, "name", bar, "name");
      c.push_back(std::move(e));
    }
  }
  return JSON{{"kpis", std::move(k)}, {"chart", std::move(c)}};
}

kit::Result<JSON> Analyses::AccountWorks(const kit::Context& ctx, std::string_view sec_uid, int64_t offset,
                                         int64_t limit) {
  auto a = requireAccountAnalysis(*this, ctx, sec_uid);
  if (!a) return kit::Fail(a.error());
  if (offset < 0) return kit::Fail(kit::Error::Invalid("offset must be >= 0"));
  if (limit == 0) limit = kWorksPage;
  if (limit < 1 || limit > kWorksPage) return kit::Fail(kit::Errorf(kit::ErrorKind::kInvalid, "limit must be 1..{}", kWorksPage));
  auto videos = decodeVideos(a->VideosJSON);
  if (!videos) {
    kit::Log("douyin account works sec_uid={}: {}", sec_uid, videos.error());
    return kit::Fail(kit::Wrap(videos.error(), "douyin account works sec_uid={}", sec_uid));
  }
  const int64_t total = static_cast<int64_t>(videos->size());
  JSON items = JSON::array();
  int64_t end = offset;
  if (offset < total) {
    end = std::min(total, offset + limit);
    for (int64_t i = offset; i < end; ++i) items.push_back(compactWork((*videos)[static_cast<size_t>(i)]));
  }
  return JSON{{"sec_uid", a->SecUID}, {"total", total},      {"offset", offset},
              {"limit", limit},       {"has_more", end < total}, {"items", std::move(items)}};
}

kit::Result<JSON> Analyses::AccountWork(const kit::Context& ctx, std::string_view sec_uid, std::string_view aweme_id) {
  auto a = requireAccountAnalysis(*this, ctx, sec_uid);
  if (!a) return kit::Fail(a.error());
  std::string_view id = kit::TrimSpace(aweme_id);
  if (id.empty()) return kit::Fail(kit::Error::Invalid("aweme_id is required"));
  auto videos = decodeVideos(a->VideosJSON);
  if (!videos) {
    kit::Log("douyin account work sec_uid={} aweme_id={}: {}", sec_uid, id, videos.error());
    return kit::Fail(kit::Wrap(videos.error(), "douyin account work sec_uid={} aweme_id={}", sec_uid, id));
  }
  for (const auto& v : *videos) {
    if (Text(v, "awemeId") == id) return compactWork(v);
  }
  return kit::Fail(kit::Error::NotFound(fmt::format("作品不存在 sec_uid={} aweme_id={}", a->SecUID, id)));
}

kit::Result<JSON> Analyses::SimilarAccounts(const kit::Context& ctx, std::string_view sec_uid) {
  auto a = requireAccountAnalysis(*this, ctx, sec_uid);
  if (!a) return kit::Fail(a.error());
  auto similar = decodeStoredJSON(a->SimilarJSON, "对标帐号", sec_uid, Layout::kSimilarView);
  if (!similar) return kit::Fail(similar.error());
  const OrderedJSON& list = Get(*similar, "list");
  if (EmptyList(list)) return kit::Fail(Missing("对标帐号", sec_uid));
  JSON items = JSON::array();
  for (const auto& c : list) {
    JSON e = Floats(c, {{"followers", "followers"}, {"likes", "likes"}, {"works", "works"}, {"rank", "rank"}});
    for (auto [as, key] : {std::pair<std::string_view, std::string_view>{"user_id", "userId"},
                           {"name", "name"},
                           {"first_tag", "firstTag"},
                           {"second_tag", "secondTag"}}) {
      PutText(e, as, c, key);
    }
    items.push_back(std::move(e));
  }
  return JSON{{"items", std::move(items)}};
}

kit::Result<std::vector<JSON>> Analyses::FansChart(const kit::Context& ctx, std::string_view sec_uid,
                                                   std::string_view chart) {
  auto a = requireAccountAnalysis(*this, ctx, sec_uid);
  if (!a) return kit::Fail(a.error());
  std::string name(kit::TrimSpace(chart));
  if (name.empty()) return kit::Fail(kit::Error::Invalid("fans chart is required"));
  auto fans = decodeFans(a->FansJSON, sec_uid);
  if (!fans) return kit::Fail(fans.error());
  auto it = fans->find(name);
  if (it == fans->end()) {
    return kit::Fail(kit::Error::NotFound(fmt::format("粉丝画像没有字段 {} sec_uid={}", name, sec_uid)));
  }
  if (EmptyList(it->second)) {
    return kit::Fail(kit::Error::NotFound(fmt::format("粉丝画像 {} 数据不存在 sec_uid={}", name, sec_uid)));
  }
  std::vector<JSON> out;
  for (auto& v : namedValues(it->second)) out.push_back(std::move(v));
  return out;
}

// The stored detail parts of one work.
static kit::Result<OrderedJSON> requireWorkDetail(Analyses& s, const kit::Context& ctx, std::string_view sec_uid,
                                                  std::string_view aweme_id) {
  auto a = requireAccountAnalysis(s, ctx, sec_uid);
  if (!a) return kit::Fail(a.error());
  std::string id(kit::TrimSpace(aweme_id));
  if (id.empty()) return kit::Fail(kit::Error::Invalid("aweme_id is required"));
  constexpr std::string_view kLabel = "作品详情";
  std::string_view doc = kit::TrimSpace(a->DetailsJSON);
  if (doc.empty() || doc == "null") return kit::Fail(Missing(kLabel, sec_uid));
  auto fail = [&](const kit::Error& err) {
    kit::Log("decode {} sec_uid={}: {}", kLabel, sec_uid, err);
    return kit::Fail(kit::Wrap(err, "decode {} sec_uid={}", kLabel, sec_uid));
  };
  // The marker check of every stored part first, then the entries.
  if (auto marker = decodeStoredJSON(doc, kLabel, sec_uid, Layout::kShare); !marker) return kit::Fail(marker.error());
  auto parsed = kit::ParseJSON(doc);
  if (!parsed) return fail(parsed.error());
  const JSON* entry = nullptr;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (it.key() == "empty") continue;
    if (!it.value().is_null() && !it.value().is_object()) {
      return fail(kit::Errorf("json: cannot unmarshal {} into field {} of type object",
                              kit::JSONTypeName(it.value()), it.key()));
    }
    if (it.key() == id) entry = &it.value();
  }
  if (entry == nullptr) {
    return kit::Fail(kit::Error::NotFound(fmt::format("作品深度数据不存在 sec_uid={} aweme_id={}", a->SecUID, id)));
  }
  auto view = ReadLayout(*entry, Layout::kWorkDetailView);
  if (!view) return fail(view.error());
  return view;
}

kit::Result<JSON> Analyses::WorkAudience(const kit::Context& ctx, std::string_view sec_uid, std::string_view aweme_id) {
  auto d = requireWorkDetail(*this, ctx, sec_uid, aweme_id);
  if (!d) return kit::Fail(d.error());
  const OrderedJSON& au = Get(*d, "audience");
  if (!au.is_object() || BoolOf(au, "empty")) {
    return kit::Fail(kit::Error::NotFound(
        fmt::format("作品观众画像数据不存在 sec_uid={} aweme_id={}", sec_uid, aweme_id)));
  }
  return JSON{{"title", "作品观众画像"},
              {"unit", "占比"},
              {"gender", NamedShareChart("观众性别", Get(au, "gender"))},
              {"age", NamedShareChart("观众年龄", Get(au, "age"))},
              {"province", NamedShareChart("观众省份", Get(au, "province"))}};
}

kit::Result<JSON> Analyses::WorkIndex(const kit::Context& ctx, std::string_view sec_uid, std::string_view aweme_id) {
  auto d = requireWorkDetail(*this, ctx, sec_uid, aweme_id);
  if (!d) return kit::Fail(d.error());
  const OrderedJSON& ix = Get(*d, "index");
  if (!ix.is_object() || BoolOf(ix, "empty")) {
    return kit::Fail(
        kit::Error::NotFound(fmt::format("作品指数数据不存在 sec_uid={} aweme_id={}", sec_uid, aweme_id)));
  }
  return JSON{{"title", "作品指数趋势"},
              {"counts", {{"title", "播放与互动量"}, {"unit", "数量"}, {"series", workTrendMaps(Get(ix, "counts"))}}},
              {"rates", {{"title", "完播与互动率"}, {"unit", "比率"}, {"series", workTrendMaps(Get(ix, "rates"))}}}};
}

kit::Result<JSON> Analyses::WorkCompare(const kit::Context& ctx, std::string_view sec_uid, std::string_view aweme_id) {
  auto d = requireWorkDetail(*this, ctx, sec_uid, aweme_id);
  if (!d) return kit::Fail(d.error());
  const OrderedJSON& cmp = Get(*d, "compare");
  if (!cmp.is_object() || BoolOf(cmp, "empty")) {
    return kit::Fail(
        kit::Error::NotFound(fmt::format("作品对比数据不存在 sec_uid={} aweme_id={}", sec_uid, aweme_id)));
  }
  JSON summary = JSON::array();
  if (const auto& list = Get(cmp, "summary"); list.is_array()) {
    for (const auto& s : list) {
      JSON e = Floats(s, {{"value", "value"}, {"diff", "diff"}});
      PutText(e, "title", s, "title");
      summary.push_back(std::move(e));
    }
  }
  JSON panels = JSON::array();
  if (const auto& list = Get(cmp, "comparisons"); list.is_array()) {
    for (const auto& p : list) {
      JSON e{{"mine", FloatOf(p, "mine")},
             {"avg_items", namedValues(Get(p, "avgItems"))},
             {"max_items", namedValues(Get(p, "maxItems"))}};
      PutText(e, "title", p, "title");
      if (const auto& vs = Get(p, "vsAvg"); vs.is_array() && !vs.empty()) {
        JSON ratios = JSON::array();
        for (const auto& r : vs) {
          JSON re{{"ratio", FloatOf(r, "ratio")}};
          PutText(re, "name", r, "name");
          ratios.push_back(std::move(re));
        }
        e["vs_avg"] = std::move(ratios);
      }
      panels.push_back(std::move(e));
    }
  }
  return JSON{{"title", "作品对比"},
              {"summary", std::move(summary)},
              {"comparisons", std::move(panels)},
              {"daily_trends", workTrendMaps(Get(cmp, "dailyTrends"))},
              {"acc_trends", workTrendMaps(Get(cmp, "accTrends"))},
              {"avgs", namedValues(Get(cmp, "avgs"))}};
}

kit::Result<JSON> Analyses::WorkInfo(const kit::Context& ctx, std::string_view sec_uid, std::string_view aweme_id) {
  auto a = requireAccountAnalysis(*this, ctx, sec_uid);
  if (!a) return kit::Fail(a.error());
  std::string id(kit::TrimSpace(aweme_id));
  if (id.empty()) return kit::Fail(kit::Error::Invalid("aweme_id is required"));
  std::string_view doc = kit::TrimSpace(a->DetailsJSON);
  std::optional<OrderedJSON> detail;
  if (!doc.empty() && doc != "null") {
    auto parsed = kit::ParseJSON(doc);
    if (!parsed) return kit::Fail(kit::Wrap(parsed.error(), "decode details"));
    if (!parsed->is_object()) {
      return kit::Fail(kit::Errorf("decode details: json: cannot unmarshal {} into the details of type object",
                                   kit::JSONTypeName(*parsed)));
    }
    // Every entry is read, as a decode of the whole object would.
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      auto rec = ReadLayout(it.value(), Layout::kDetail);
      if (!rec) return kit::Fail(kit::Wrap(rec.error(), "decode details"));
      if (it.key() == id) detail = std::move(*rec);
    }
  }
  auto missing = [&] {
    return kit::Fail(kit::Error::NotFound(fmt::format(
        "作品 video_info 数据不存在，请先在页面分析该作品 sec_uid={} aweme_id={}", a->SecUID, id)));
  };
  if (!detail) return missing();
  const OrderedJSON& video = Get(*detail, "video");
  const OrderedJSON& aweme = Get(*detail, "aweme");
  if (kit::TrimSpace(Text(video, "awemeId")).empty() || !aweme.is_object()) return missing();
  return compactVideoInfo(video, aweme);
}

}  // namespace app::douyin
