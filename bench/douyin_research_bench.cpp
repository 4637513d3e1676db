// Douyin research benchmark (not a test): saving an analysis of 200 works
// whose avatar and covers come from the fake account service's media at
// 50 ms per picture, and the p95 of a fan-chart query on a 300-work
// analysis with 20 analyses stored. Run on a release build:
//   douyin_research_bench [runs=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/douyin/payload.h"
#include "app/douyin/analyses.h"
#include "app/douyin/douyin.h"
#include "app/store/store.h"
#include "internal/shopauth/service.h"
#include "testing/fakeaccount/fakeaccount.h"

namespace {

namespace fs = std::filesystem;
namespace fa = testing::fakeaccount;
using Clock = std::chrono::steady_clock;
using Nl = nlohmann::json;

// Times two operations of the analysis service: saving analyses whose pictures must be fetched,
// then reading one fan chart back. Analysis builds the JSON input for both, with picture URLs for
// the saves and without them for the queries. The saves come first, each under a new author id,
// and the query data is seeded only afterwards. Every fallible step goes through Must, which
// prints the error and exits, so no failed call enters the figures.
template <typename T>
T Must(kit::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each field is a JSON text built here and dumped to a string. Work ids join the author id and a
// four-digit index, so work 7 of "save0" is "save00007". An empty media leaves the avatar and
// cover URLs empty.
app::douyin::DouyinAnalysisInput Analysis(const std::string& sec_uid, int works, const std::string& media) {
  app::douyin::DouyinAnalysisInput in;
  in.Author = Nl{{"secUid", sec_uid}, {"nickname", "店"}, {"avatar", media.empty() ? "" : media + "avatar"}}.dump();
  Nl videos = Nl::array(), details = Nl::object();
  for (int i = 0; i < works; ++i) {
    std::string id = fmt::format("{}{:04}", sec_uid, i);
    videos.push_back({{"awemeId", id},
                      {"desc", "作品描述 #话题"},
                      {"cover", media.empty() ? "" : media + std::to_string(i)},
                      {"stats", {{"play", 1000 + i}, {"digg", i}}}});
    // Only the first 20 works get a details entry; the rest appear in the video list alone.
    if (i < 20) details[id] = {{"video", {{"awemeId", id}}}, {"aweme", {{"ratio", "9:16"}}}};
  }
  in.Videos = videos.dump();
  Nl fans = Nl::object();
  // Each chart gets twelve rows with values from 0 to 5.5, so the one queried later is as large as
  // its neighbours.
  for (auto chart : app::douyin::kFansCharts) {
    Nl list = Nl::array();
    for (int i = 0; i < 12; ++i) list.push_back({{"name", fmt::format("项{}", i)}, {"value", i * 0.5}});
    fans[std::string(chart)] = list;
  }
  in.Fans = fans.dump();
  in.Details = details.dump();
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  fs::path dir = fs::temp_directory_path() / fmt::format("douyin-research-bench-{}", ::getpid());
  fs::create_directories(dir / "data");
  auto fake = Must(fa::Server::Start(), "fake");
  for (int i = 0; i < 200; ++i) fake->ServeFile("/m/" + std::to_string(i), std::string(20000, 'x'));
  fake->ServeFile("/m/avatar", std::string(20000, 'a'));
  // Together with the avatar this makes 201 delayed pictures. Fetched one after another they would
  // take at least 10,050 ms, so the 5,000 ms goal can be met only by overlapping fetches.
  for (int i = 0; i < 200; ++i) fake->SetDelay("/m/" + std::to_string(i), std::chrono::milliseconds(50));
  fake->SetDelay("/m/avatar", std::chrono::milliseconds(50));
  auto store = Must(app::store::Open("sqlite", (dir / "data/app.db").string()), "store");
  auto shop = Must(internal::shopauth::Service::NewService((dir / "data").string(), fake->base_url(), fake->secret(), ""),
                   "shop");
  auto svc = Must(app::douyin::New(store->DouyinDownloads(), store->DouyinAnalyses(), store->DouyinHotCache(),
                                   shop, [](const std::string&) { return kit::Status{}; },
                                   (dir / "data/downloads").string(), nullptr),
                  "douyin")
                 .analyses;
  kit::Context ctx = kit::Context::Background();

  std::vector<double> saves;
  for (int r = 0; r < runs; ++r) {
    // Clears the media folder before the clock starts, so pictures kept there by the previous run
    // can't shorten this one.
    fs::remove_all(dir / "data/douyin-media");
    auto start = Clock::now();
    Must(svc->SaveAnalysis(ctx, Analysis("save" + std::to_string(r), 200, fake->url("/m/"))), "save");
    saves.push_back(Ms(Clock::now() - start));
  }
  std::sort(saves.begin(), saves.end());
  std::printf("analysis save, 200 works, 201 pictures at 50 ms each: median %.0f ms (min %.0f, max %.0f; goal < 5000)\n",
              saves[saves.size() / 2], saves.front(), saves.back());

  // Nineteen analyses plus the target make the 20 of the second measurement. They carry no picture
  // URLs, so seeding doesn't wait on the delayed media.
  for (int i = 0; i < 19; ++i) Must(svc->SaveAnalysis(ctx, Analysis("other" + std::to_string(i), 300, "")), "seed");
  Must(svc->SaveAnalysis(ctx, Analysis("target", 300, "")), "target");
  std::vector<double> queries;
  // The default of 5 runs gives 1,000 queries, so the p95 below is the sorted value at index 950.
  for (int i = 0; i < 200 * runs; ++i) {
    auto start = Clock::now();
    Must(svc->FansChart(ctx, "target", "genderTgi"), "fans chart");
    queries.push_back(Ms(Clock::now() - start));
  }
  std::sort(queries.begin(), queries.end());
  std::printf("fan-chart query, 300-work analysis, 20 stored: p50 %.2f ms, p95 %.2f ms (goal < 20)\n",
              queries[queries.size() / 2], queries[queries.size() * 95 / 100]);
  (void)store->Close();
  fs::remove_all(dir);
  return 0;
}
