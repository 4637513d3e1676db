// Search-phrase planning benchmark (not a test): the CPU time of refining a
// planner answer of N phrases (repeats, echoes of the seed, phrases inside
// longer ones, the cap), and of its containment pass alone, beside the
// pairwise containment search that the pass replaced, on the same phrases.
// Both passes must keep the same phrases. The pairwise search of 100,000
// phrases takes minutes; a second argument of 0 leaves it out. Run on a
// release build:
//   build/release/bench/planning_bench [phrases=100000] [pairwise=1]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/customerfind/planning.h"
#include "kit/text.h"

namespace {

namespace cf = app::customerfind;
using Strings = std::vector<std::string>;

double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Questions as users type them: three to nine words of a small vocabulary,
// so that many phrases share words and some sit inside others.
Strings Phrases(size_t n) {
  const char* words[] = {"留学", "中介", "英国", "美国", "读研", "本科", "申请", "怎么", "选",     "多少钱",
                         "靠谱", "吗",   "孩子", "高二", "来得及", "雅思", "几分", "费用", "一年", "硕士",
                         "值不值得", "读", "自己", "还是", "找",   "哪个", "好",   "流程", "材料", "准备",
                         "签证", "被拒", "怎么办", "推荐", "学校", "排名", "专业", "就业", "回国", "上海"};
  std::mt19937 rng(2024);
  Strings out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string p;
    for (size_t k = 3 + rng() % 7; k > 0; --k) p += words[rng() % std::size(words)];
    out.push_back(std::move(p));
  }
  return out;
}

// The pass as it was: every phrase against every longer one.
Strings Pairwise(std::string_view seed_arg, const Strings& phrases) {
  if (phrases.size() < 2) return phrases;
  std::string_view seed = kit::TrimSpace(seed_arg);
  std::vector<size_t> runes;
  for (const auto& p : phrases) runes.push_back(kit::RuneCount(p));
  Strings out;
  for (size_t i = 0; i < phrases.size(); ++i) {
    bool dropped = false;
    if (runes[i] >= 2 && phrases[i] != seed) {
      for (size_t j = 0; j < phrases.size() && !dropped; ++j) {
        dropped = j != i && runes[j] > runes[i] && phrases[j].find(phrases[i]) != std::string::npos;
      }
    }
    if (!dropped) out.push_back(phrases[i]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  bool pairwise = argc > 2 ? std::atoi(argv[2]) != 0 : true;
  const std::string seed = "留学中介";
  Strings answer = Phrases(n);
  Strings deduped = cf::dedupeExact(answer);

  double t0 = CPUSeconds();
  auto refined = cf::RefineKeywordPlan(seed, 1000, answer);
  double refine_s = CPUSeconds() - t0;
  if (!refined) {
    std::fprintf(stderr, "refine: %s\n", refined.error().message().c_str());
    return 1;
  }

  t0 = CPUSeconds();
  Strings now = cf::dropContainedKeywords(seed, deduped);
  double pass_s = CPUSeconds() - t0;

  std::printf("planner answer of %zu phrases (%zu distinct), %zu kept by the containment pass\n", n, deduped.size(),
              now.size());
  std::printf("%-40s %10.3f s CPU\n", "RefineKeywordPlan, whole", refine_s);
  std::printf("%-40s %10.3f s CPU\n", "containment pass", pass_s);
  if (!pairwise) return 0;
  t0 = CPUSeconds();
  Strings before = Pairwise(seed, deduped);
  double pairwise_s = CPUSeconds() - t0;
  std::printf("%-40s %10.3f s CPU\n", "pairwise search (before)", pairwise_s);
  if (now != before) {
    std::fprintf(stderr, "the two passes keep different phrases\n");
    return 1;
  }
  return 0;
}
