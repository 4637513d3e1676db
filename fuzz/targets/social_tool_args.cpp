// The argument readers of the Douyin, platform gateway and transcript
// tools: the first byte picks one of the 113 tools, the rest is the raw
// arguments of one call. The services behind them answer at once and send
// nothing anywhere. A call either fails with a message or answers JSON
// (the platform tools answer the gateway's body, here always an object).
// Also the query text of the first argument value, which never keeps an
// exponent or surrounding white space.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/port/douyin_account.h"
#include "internal/shopapi/gateway.h"
#include "app/tool/douyin.h"
#include "app/tool/platform.h"
#include "app/tool/transcript.h"
#include "fuzz/fuzz.h"
#include "kit/json.h"
#include "kit/text.h"

namespace {

class QuietDouyin : public app::port::DouyinAccount {
 public:
  kit::Result<kit::JSON> AccountCore(const kit::Context&, std::string_view) override { return obj(); }
  kit::Result<kit::JSON> AccountOps30d(const kit::Context&, std::string_view) override { return obj(); }
  kit::Result<kit::JSON> AccountProfile(const kit::Context&, std::string_view) override { return obj(); }
  kit::Result<kit::JSON> AccountWork(const kit::Context&, std::string_view, std::string_view) override { return obj(); }
  kit::Result<kit::JSON> AccountWorks(const kit::Context&, std::string_view, int64_t, int64_t) override { return obj(); }
  kit::Result<std::vector<kit::JSON>> FansChart(const kit::Context&, std::string_view, std::string_view) override {
    return std::vector<kit::JSON>{obj()};
  }
  kit::Result<kit::JSON> HotCreatorVideos(const kit::Context&, bool) override { return obj(); }
  kit::Result<kit::JSON> HotSearch(const kit::Context&, bool) override { return obj(); }
  kit::Result<kit::JSON> HotTopics(const kit::Context&, bool) override { return obj(); }
  kit::Result<std::vector<kit::JSON>> LookupUsers(const kit::Context&, std::string_view name) override {
    return std::vector<kit::JSON>{kit::JSON{{"nickname", std::string(name)}}};
  }
  kit::Result<kit::JSON> SimilarAccounts(const kit::Context&, std::string_view) override { return obj(); }
  kit::Result<kit::JSON> VideoComments(const kit::Context&, std::string_view a, std::string_view c, int64_t) override {
    return kit::JSON{{"aweme_id", std::string(a)}, {"cursor", std::string(c)}};
  }
  kit::Result<kit::JSON> WorkAudience(const kit::Context&, std::string_view, std::string_view) override { return obj(); }
  kit::Result<kit::JSON> WorkCompare(const kit::Context&, std::string_view, std::string_view) override { return obj(); }
  kit::Result<kit::JSON> WorkIndex(const kit::Context&, std::string_view, std::string_view) override { return obj(); }
  kit::Result<kit::JSON> WorkInfo(const kit::Context&, std::string_view, std::string_view) override { return obj(); }

 private:
  static kit::JSON obj() { return kit::JSON{{"title", "x"}}; }
};

class QuietTranscripts : public app::transcript::Transcripts {
 public:
  kit::Result<app::transcript::Result> Extract(const kit::Context&, const app::transcript::Input& in) override {
    if (in.URL.empty() && in.AwemeID.empty()) std::abort();  // the tool checks this first
    return app::transcript::Result{.AwemeID = in.URL.empty() ? in.AwemeID : "", .URL = in.URL, .Text = "t"};
  }
};

// Echoes the query as a JSON body, so the answer must parse.
class Echo : public internal::shopapi::Gateway {
 public:
  internal::shopapi::Reply Platform(const kit::Context&, std::string_view method, std::string_view, std::string_view,
                                    const internal::shopapi::Query& query, std::string_view body) const override {
    kit::JSON out = kit::JSON::object();
    for (const auto& [k, v] : query) out[k] = v;
    if (method == "POST" && !kit::ParseJSON(body)) std::abort();
    return {.body = kit::Dump(out), .status = 200};
  }
  internal::shopapi::Reply DouyinHot(const kit::Context&) const override { return {.body = "{}", .status = 200}; }
};

const std::vector<std::shared_ptr<harness::core::Tool>>& Tools() {
  static const auto tools = [] {
    auto all = app::tool::DouyinAccountTools(std::make_shared<QuietDouyin>());
    for (auto& t : app::tool::PlatformGatewayTools(std::make_shared<Echo>())) all.push_back(t);
    all.push_back(app::tool::NewExtractTranscript(std::make_shared<QuietTranscripts>()));
    return all;
  }();
  return tools;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const auto& tools = Tools();
  auto& tool = tools[in.Byte() % tools.size()];
  std::string_view raw = in.Rest();
  auto r = tool->Execute(kit::Context::Background(), raw);
  if (!r) {
    if (r.error().message().empty()) std::abort();
  } else if (!kit::ParseJSON(r->Output)) {
    std::abort();
  }

  if (auto parsed = kit::ParseJSON(raw); parsed && parsed->is_object() && !parsed->empty()) {
    std::string q = app::tool::queryValue(parsed->begin().value());
    if (q != kit::TrimSpace(q)) std::abort();
    if (parsed->begin().value().is_number() && q.find_first_of("eE") != std::string::npos) std::abort();
  }
  return 0;
}
