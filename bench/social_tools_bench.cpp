// Start-up cost of the social data's agent tools (not a test): building the
// 33 Douyin tools, the 79 platform gateway tools and the transcript tool and
// registering them in a fresh registry, as the composition does once; and
// one full tool listing over them, as the settings page asks. Median wall
// time of the runs. Run on a release build:
//   social_tools_bench [runs=200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/port/douyin_account.h"
#include "internal/shopapi/gateway.h"
#include "app/tool/douyin.h"
#include "app/tool/platform.h"
#include "app/tool/transcript.h"
#include "harness/tool/registry.h"

namespace {

using Clock = std::chrono::steady_clock;

double MedianMicros(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void RegisterAll(harness::tool::Registry& reg) {
  for (auto& t : app::tool::DouyinAccountTools(nullptr)) {
    if (!reg.RegisterApp(t, app::tool::kDouyinGroup)) std::abort();
  }
  for (auto& t : app::tool::PlatformGatewayTools(nullptr)) {
    if (!reg.RegisterApp(t, t->Spec().Group)) std::abort();
  }
  if (!reg.RegisterApp(app::tool::NewExtractTranscript(nullptr), app::tool::kTranscriptGroup)) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  if (runs < 1) runs = 1;
  std::vector<double> start, list;
  size_t n = 0;
  for (int i = 0; i <= runs; ++i) {
    auto reg = harness::tool::NewRegistry();
    auto t0 = Clock::now();
    RegisterAll(*reg);
    auto t1 = Clock::now();
    n = reg->ListAll().size();
    auto t2 = Clock::now();
    if (i == 0) continue;  // the first run builds the catalogue and the chart table
    start.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    list.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  std::printf("tools=%zu runs=%d build+register median=%.1f us  list-all median=%.1f us\n", n, runs,
              MedianMicros(start), MedianMicros(list));
  return 0;
}
