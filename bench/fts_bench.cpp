// Content search benchmark (not a test): Search of the content index store
// over 10,000 documents of 1,000 to 200,000 code points (log-uniform) of
// mixed CJK and ASCII text. The corpus is written once into a store file
// and reused. Figures: median and p99 of each query kind, and the file
// sizes. Run on a release build:
//   fts_bench [folder=/tmp/fts_bench] [documents=10000] [runs=11]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/fts/store.h"
#include "kit/text.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Writes a random but repeatable corpus into a store file, or reuses the file if it exists, and
// times four fixed queries on it. Word draws from this table, Document joins words and plants the
// searched terms, and Measure turns repeated searches into figures. The same queries then run on a
// second file, copied from the first and opened with the trigram option. The first store is closed
// before the copy, because only the main file is copied and not the -wal file beside it.
const char32_t kHan[] =
    U"的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可也你能而子那得"
    U"于着下自之年过发后作里用道行所然家种事成方多经么去法学如都同现当没动面起看定天分还进好小部其些主样理心她本前开但因只从想实";

// One draw in three gives an ASCII word of 3 to 9 letters and a space. The others give 1 to 3 Han
// characters with no separator, so Han text runs on unbroken.
std::string Word(std::mt19937_64& rng) {
  std::string w;
  if (rng() % 3 == 0) {
    int n = 3 + static_cast<int>(rng() % 7);
    for (int i = 0; i < n; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
    w.push_back(' ');
  } else {
    int n = 1 + static_cast<int>(rng() % 3);
    // std::size also counts the closing null of the literal, so one is subtracted to keep it from
    // being drawn.
    for (int i = 0; i < n; ++i) kit::AppendRune(w, static_cast<int32_t>(kHan[rng() % (std::size(kHan) - 1)]));
  }
  return w;
}

// A document of about n code points; the planted words occur with the
// given chances.
std::string Document(std::mt19937_64& rng, size_t n) {
  std::string out;
  size_t count = 0;
  // Drawn once per document, before its words. In 10,000 documents about 200 get the first term,
  // 100 the phrase and 200 the ASCII word.
  bool contract = rng() % 100 < 2, phrase = rng() % 100 < 1, ascii = rng() % 100 < 2;
  size_t plant_at = n / 2;
  while (count < n) {
    // Plants the chosen terms once, about halfway through; setting plant_at to 0 marks it done.
    // Planted text isn't added to count.
    if (count >= plant_at && plant_at != 0) {
      if (contract) out += "合同";
      if (phrase) out += "产品路线图";
      if (ascii) out += " roadmap ";
      plant_at = 0;
    }
    std::string w = Word(rng);
    // Counts code points, not bytes, since a Han character takes three bytes in UTF-8. The last
    // word may carry the count up to 9 past n.
    count += kit::RuneCount(w);
    out += w;
  }
  return out;
}

struct Figures {
  double median_ms;
  double p99_ms;
  size_t hits;
};

Figures Measure(app::fts::Store& store, const std::string& query, int runs) {
  std::vector<double> ms;
  size_t hits = 0;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    auto r = store.Search(kit::Context::Background(), query, 80);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (!r) {
      std::fprintf(stderr, "search: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    hits = r->size();
  }
  std::sort(ms.begin(), ms.end());
  // Nearest rank, turned into an index: 11 runs give ceil(10.89) - 1 = 10, the slowest run. With
  // so few runs the p99 is simply the maximum.
  size_t p99 = std::min(ms.size() - 1, static_cast<size_t>(std::ceil(0.99 * ms.size())) - 1);
  return {ms[ms.size() / 2], ms[p99], hits};
}

// An error gives 0, so a -wal file that doesn't exist prints as 0.0 MB.
uintmax_t SizeOf(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each figure appear as soon as it is printed, even when the output goes to
  // a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fs::path dir = argc > 1 ? argv[1] : "/tmp/fts_bench";
  int docs = argc > 2 ? std::atoi(argv[2]) : 10000;
  int runs = argc > 3 ? std::atoi(argv[3]) : 11;
  fs::path dsn = dir / ("app_fts_" + std::to_string(docs) + ".db");
  // Must be asked before the store is opened, since opening may create the file and the corpus
  // would then never be written.
  bool fresh = !fs::exists(dsn);
  auto store = app::fts::Store::Open(dsn.string());
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
    return 1;
  }
  if (fresh) {
    auto t = Clock::now();
    // The fixed seed makes each newly written corpus of a given size the same, so figures stay
    // comparable.
    std::mt19937_64 rng(42);
    std::uint64_t chars = 0;
    for (int i = 0; i < docs; ++i) {
      double u = std::uniform_real_distribution<double>(0, 1)(rng);
      // Equal steps of u multiply the length equally: 0 gives 1,000 code points, 0.5 about 14,142,
      // and values near 1 just under 200,000.
      size_t n = static_cast<size_t>(1000.0 * std::pow(200.0, u));
      std::string body = Document(rng, n);
      chars += n;
      app::fts::IndexedDocument d{app::fts::kArchiveKind, "doc" + std::to_string(i), "", "d.txt", "1:x", false,
                                  kit::Time{}, ""};
      if (auto st = (*store)->UpsertIndexed(kit::Context::Background(), body, d); !st) {
        std::fprintf(stderr, "upsert: %s\n", st.error().message().c_str());
        return 1;
      }
    }
    std::printf("corpus: %d documents, %.1f M code points, written in %.1fs\n", docs, chars / 1e6,
                std::chrono::duration<double>(Clock::now() - t).count());
  }
  std::printf("file sizes: %s %.1f MB, -wal %.1f MB\n", dsn.filename().c_str(), SizeOf(dsn) / 1e6,
              SizeOf(dsn.string() + "-wal") / 1e6);
  const std::pair<const char*, std::string> queries[] = {
      {"2-character CJK word", "合同"},
      {"5-character phrase", "产品路线图"},
      {"ASCII word", "roadmap"},
      {"no hits", "zzqxj不存在"},
  };
  auto report = [&](app::fts::Store& s) {
    for (const auto& [label, q] : queries) {
      Figures f = Measure(s, q, runs);
      std::printf("  %-22s median %8.1f ms  p99 %8.1f ms  (%zu hits, %d runs)\n", label, f.median_ms, f.p99_ms,
                  f.hits, runs);
    }
  };
  std::printf("LIKE scan:\n");
  report(**store);
  (void)(*store)->Close();

  // The same corpus with the trigram prefilter, in a copy of the file.
  fs::path tri = dir / ("app_fts_" + std::to_string(docs) + "_trigram.db");
  // A copy from an earlier run is kept, so the opening time below covers building the index only
  // when the copy is new.
  if (!fs::exists(tri)) fs::copy_file(dsn, tri);
  auto t = Clock::now();
  auto tstore = app::fts::Store::OpenKind(tri.string(), app::fts::kArchiveKind, {.trigram = true});
  if (!tstore) {
    std::fprintf(stderr, "open: %s\n", tstore.error().message().c_str());
    return 1;
  }
  std::printf("trigram prefilter: opened (index built or found) in %.1fs; %s %.1f MB, -wal %.1f MB\n",
              std::chrono::duration<double>(Clock::now() - t).count(), tri.filename().c_str(), SizeOf(tri) / 1e6,
              SizeOf(tri.string() + "-wal") / 1e6);
  report(**tstore);
  (void)(*tstore)->Close();
  return 0;
}
