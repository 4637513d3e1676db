// The file library's content index and content search at many small files,
// through the server (a fresh data folder for each size), each beside its
// reference in the same run:
// - index: from setting the library root to the last file's word found by
//   content search (polled every 100 ms, or ten times as long as a search
//   takes when that is longer), beside `rg -l` of that word over
//   the same folder (the median of three runs on a warm cache);
// - search: 20 queries of at least three characters (words in one file, in
//   1% and 2% of the files, CJK phrases, misses) through
//   GET /api/archives/search?scope=content, each the median of seven
//   rounds, beside the sqlite3 shell running the same LIKE queries, in the
//   same order and limit, on an FTS5 trigram table of the same texts (the
//   mean of 40 runs, as the shell times to the millisecond);
// - the content index file's size, its trigram index's part, and the texts.
// Files are about 200 bytes, 1,000 to a folder. Run on a release build:
//   library_index_bench <HalvoraCore> [--files 10000,100000] [--rounds 7]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/core.h"
#include "bench/storebench.h"
#include "kit/json.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"

namespace {

namespace fs = std::filesystem;
namespace ht = testing::httptest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kToken = "library-index-bench-token-0123456789abcdef";

const char* const kWords[] = {"river", "stone", "market", "window", "garden", "letter", "engine", "silver",
                              "harbor", "meadow", "candle", "bridge", "forest", "ladder", "pocket", "signal"};
const char* const kPhrases[] = {"合同书", "路线图", "季度会", "蝴蝶标", "审阅稿", "年度表", "产品线", "客户群",
                                "预算案", "供应链", "会议纪", "研究报", "数据集", "销售额", "项目组", "开发者",
                                "说明书", "市场部", "工作流", "知识库", "设计稿", "用户群", "测试集", "版本号",
                                "招聘会", "培训课", "合作方", "投资人", "董事会", "财务部", "人力部", "法务部",
                                "运营部", "技术栈", "服务器", "数据库", "客服部", "采购单", "发货单", "对账单",
                                "报价单", "合同号", "订单号", "物流单", "仓库区", "门店群", "分公司", "总部楼",
                                "展会场", "发布会"};

std::string UniqueWord(int i) { return fmt::format("u{:06}x", i); }

// The text of file i: ordinary words, one word of its own, a word shared
// with 1% of the files and a phrase shared with 2%.
std::string FileText(int i, std::mt19937& rng) {
  std::string out;
  for (int w = 0; w < 24; ++w) {
    out += kWords[rng() % std::size(kWords)];
    out += w == 11 ? fmt::format(" {} ", UniqueWord(i)) : " ";
  }
  out += fmt::format("tag{:02}z {}\n", i % 100, kPhrases[i % std::size(kPhrases)]);
  return out;
}

std::string Rel(int i) { return fmt::format("d{:03}/f{:06}.txt", i / 1000, i); }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The number of hits of a content search, -1 on a failed call.
int Hits(uint16_t port, const std::string& query) {
  auto r = ht::DoWithToken(port, kToken, "GET", "/api/archives/search?scope=content&q=" + Escape(query));
  if (r.status != 200) return -1;
  auto [status, body] = ht::StatusAndJSON(r);
  return body.is_array() ? static_cast<int>(body.size()) : -1;
}

double RgMs(const std::string& word, const std::string& lib) {
  std::vector<double> runs;
  std::string cmd = fmt::format("rg -l --no-messages '{}' '{}' > /dev/null", word, lib);
  for (int i = 0; i < 4; ++i) {
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) == -1) return -1;
    if (i > 0) runs.push_back(Ms(Clock::now() - t0));  // the first warms the cache
  }
  return storebench::Median(runs);
}

uint64_t FileSize(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The first line the sqlite3 shell prints for sql on file.
std::string ShellLine(const std::string& file, const std::string& sql) {
  std::string cmd = fmt::format("sqlite3 '{}' \"{}\" 2>&1", file, sql);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char line[256] = {0};
  if (std::fgets(line, sizeof line, p) == nullptr) line[0] = 0;
  ::pclose(p);
  std::string out(line);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

int RunSize(const std::string& core, int n, int rounds) {
  std::string dir = ht::TempDir();
  std::string lib = dir + "/lib";
  std::mt19937 rng(42);
  std::string all_texts_sql = dir + "/ref.sql";
  uint64_t text_bytes = 0;
  {
    std::ofstream sql(all_texts_sql);
    sql << "PRAGMA journal_mode=WAL; BEGIN;\n"
           "CREATE VIRTUAL TABLE ref USING fts5(id UNINDEXED, body, tokenize='trigram');\n";
    for (int i = 0; i < n; ++i) {
      fs::path p = fs::path(lib) / Rel(i);
      if (i % 1000 == 0) fs::create_directories(p.parent_path());
      std::string text = FileText(i, rng);
      text_bytes += text.size();
      std::ofstream(p, std::ios::binary) << text;
      sql << fmt::format("INSERT INTO ref(id, body) VALUES ('{:06}', '{}');\n", i, text);
    }
    sql << "COMMIT;\n";
  }
  std::string ref_db = dir + "/ref.db";
  if (std::system(fmt::format("sqlite3 '{}' < '{}' > /dev/null", ref_db, all_texts_sql).c_str()) != 0) {
    std::fprintf(stderr, "sqlite3 could not build the reference\n");
    return 1;
  }
  fs::remove(all_texts_sql);
  const std::string last_word = UniqueWord(n - 1);
  double rg_ms = RgMs(last_word, lib);

  bool healthy = false;
  bench::Core c = bench::StartCore(core, dir, kToken, &healthy);
  if (!healthy) {
    std::fprintf(stderr, "the server did not answer:\n%s\n", c.child->Output().c_str());
    return 1;
  }
  auto t0 = Clock::now();
  auto put = ht::DoWithToken(c.port, kToken, "PUT", "/api/archives/workspace", kit::Dump(kit::JSON{{"root_path", lib}}));
  if (put.status != 200) {
    std::fprintf(stderr, "set the library: %d %s\n", put.status, put.body.c_str());
    return 1;
  }
  double set_ms = Ms(Clock::now() - t0);
  double found_ms = -1;
  // Polled every 100 ms, or ten times as long as the last search took, so
  // that the searches take at most a tenth of the store's time.
  while (Clock::now() - t0 < 1800s) {
    auto s0 = Clock::now();
    if (Hits(c.port, last_word) == 1) {
      found_ms = Ms(Clock::now() - t0);
      break;
    }
    std::this_thread::sleep_for(std::max<Clock::duration>(100ms, 10 * (Clock::now() - s0)));
  }
  if (found_ms < 0) {
    std::fprintf(stderr, "the last file's word was not found within 30 minutes\n");
    return 1;
  }
  // Every file's word: a sample of 200 is found once the last one is.
  int missing = 0;
  for (int k = 0; k < 200; ++k) {
    if (Hits(c.port, UniqueWord(static_cast<int>(rng() % static_cast<unsigned>(n)))) != 1) ++missing;
  }

  std::vector<std::string> queries;
  for (int k = 0; k < 5; ++k) queries.push_back(UniqueWord(static_cast<int>(rng() % static_cast<unsigned>(n))));
  for (int k = 0; k < 5; ++k) queries.push_back(fmt::format("tag{:02}z", (k * 37) % 100));
  for (int k = 0; k < 5; ++k) queries.push_back(kPhrases[(k * 11) % std::size(kPhrases)]);
  for (int k = 0; k < 5; ++k) queries.push_back(fmt::format("zq{}xj", k));
  std::vector<std::vector<double>> server(queries.size());
  for (int r = 0; r < rounds + 1; ++r) {
    for (size_t q = 0; q < queries.size(); ++q) {
      auto s0 = Clock::now();
      if (Hits(c.port, queries[q]) < 0) {
        std::fprintf(stderr, "search %s failed\n", queries[q].c_str());
        return 1;
      }
      if (r > 0) server[q].push_back(Ms(Clock::now() - s0));  // the first round warms up
    }
  }
  std::vector<std::string> statements;
  for (const auto& q : queries) {
    statements.push_back(fmt::format("SELECT id FROM ref WHERE body LIKE '%{}%' ORDER BY id LIMIT 80", q));
  }
  // The shell times to the millisecond: each query's figure is its mean
  // over many runs.
  const int shell_runs = 40;
  storebench::ShellTimes shell = storebench::ShellEach(ref_db, shell_runs, statements);
  std::vector<double> ours, theirs;
  for (size_t q = 0; q < queries.size(); ++q) {
    ours.push_back(storebench::Median(server[q]));
    double sum = 0;
    int count = 0;
    for (const auto& run : shell.real) {
      if (q < run.size()) {
        sum += run[q];
        ++count;
      }
    }
    theirs.push_back(count > 0 ? sum / count : 0);
  }

  fs::path fts;
  for (const auto& e : fs::recursive_directory_iterator(dir + "/data")) {
    if (e.path().filename() == "app_fts.db") fts = e.path();
  }
  uint64_t fts_bytes = FileSize(fts) + FileSize(fts.string() + "-wal");
  std::string trigram_pages = ShellLine(
      fts.string(), "SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name LIKE 'extracted_body_trigram%'");

  double rg_ratio = rg_ms > 0 ? found_ms / rg_ms : 0;
  double med = storebench::Median(ours), p99 = Percentile(ours, 0.99);
  double ref_med = storebench::Median(theirs), ref_p99 = Percentile(theirs, 0.99);
  std::printf("n=%d files (%.1f MB of text); load:", n, static_cast<double>(text_bytes) / 1e6);
  std::fflush(stdout);
  (void)std::system("uptime");
  std::printf("  index to the last word found: %9.0f ms (library set in %.0f ms) | rg -l %7.1f ms | %6.1fx; "
              "%d of 200 sampled words missing then\n",
              found_ms, set_ms, rg_ms, rg_ratio, missing);
  std::printf("  content search over %zu queries: median %7.2f ms p99 %7.2f ms | sqlite3 FTS5 trigram median %7.2f "
              "ms p99 %7.2f ms | %5.1fx %5.1fx\n",
              queries.size(), med, p99, ref_med, ref_p99, ref_med > 0 ? med / ref_med : 0,
              ref_p99 > 0 ? p99 / ref_p99 : 0);
  for (size_t q = 0; q < queries.size(); ++q) {
    std::printf("    %-10s server %7.2f ms | sqlite3 %7.2f ms\n", queries[q].c_str(), ours[q], theirs[q]);
  }
  std::printf("  app_fts.db %.1f MB (its trigram index %.1f MB), reference %.1f MB\n",
              static_cast<double>(fts_bytes) / 1e6, std::atof(trigram_pages.c_str()) / 1e6,
              static_cast<double>(FileSize(ref_db) + FileSize(ref_db + "-wal")) / 1e6);
  std::fflush(stdout);
  c.child->Signal(SIGTERM);
  (void)c.child->Wait(30s);
  c.child.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <HalvoraCore> [--files 10000,100000] [--rounds 7]\n", argv[0]);
    return 2;
  }
  std::vector<int> sizes{10000, 100000};
  int rounds = 7;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) {
      sizes.clear();
      std::istringstream in(argv[++i]);
      for (std::string s; std::getline(in, s, ',');) sizes.push_back(std::atoi(s.c_str()));
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    }
  }
  std::string core = fs::absolute(argv[1]).string();
  for (int n : sizes) {
    if (int rc = RunSize(core, n, rounds); rc != 0) return rc;
  }
  return 0;
}
