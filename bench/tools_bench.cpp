// Workspace search benchmark (not a test): the Glob and Grep tools against
// find and ripgrep over the same generated tree, warm cache, as a ratio of
// wall times (median of the runs). The reference programs write to
// /dev/null; the tools build their output as the model would get it. Run on
// a release build:
//   tools_bench [files=100000] [runs=5] [tree_dir]
// Without tree_dir the tree is made in a temp folder and removed afterwards.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "harness/core/instance.h"
#include "harness/core/tool.h"
#include "harness/tool/builtin/search.h"
#include "kit/context.h"
#include "kit/log.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median wall seconds of fn over runs, after one warm-up run.
double Time(int runs, const std::function<void()>& fn) {
  fn();
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return Median(t);
}

// Runs argv with standard output to /dev/null and waits for it.
void RunQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
}

// files spread over 100 folders of 10 sub-folders; a quarter are .go files.
// Each file holds about 30 lines of code-like text; one file in 1000 holds
// the rare word.
void MakeTree(const fs::path& root, int files) {
  const int per_leaf = std::max(1, files / 1000);
  int made = 0;
  for (int a = 0; made < files; ++a) {
    for (int b = 0; b < 10 && made < files; ++b) {
      fs::path dir = root / ("pkg" + std::to_string(a)) / ("sub" + std::to_string(b));
      fs::create_directories(dir);
      for (int c = 0; c < per_leaf && made < files; ++c, ++made) {
        const char* ext = made % 4 == 0 ? ".go" : made % 4 == 1 ? ".md" : made % 4 == 2 ? ".txt" : ".js";
        std::ofstream out(dir / ("file" + std::to_string(c) + ext), std::ios::binary);
        out << "// file " << made << " of the generated tree\n";
        for (int l = 0; l < 28; ++l) {
          out << "func helper" << l << "(value int) int { return value * " << l << " + " << made % 97 << " }\n";
        }
        if (made % 1000 == 7) out << "the rare needle" << made << " sits here\n";
        out << "end of file\n";
      }
    }
  }
}

struct Row {
  std::string name;
  double ours;
  double ref;
  std::string ref_name;
};

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  bool own_tree = argc <= 3;
  fs::path root = own_tree ? fs::temp_directory_path() / ("tools_bench_" + std::to_string(::getpid())) : fs::path(argv[3]);
  kit::SetLogSink([](std::string_view) {});

  if (own_tree || !fs::exists(root)) {
    auto start = Clock::now();
    MakeTree(root, files);
    std::printf("tree: %d files in %s (made in %.1fs)\n", files, root.c_str(),
                std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::string dir = root.string();

  auto glob = harness::tool::builtin::NewGlob();
  auto grep = harness::tool::builtin::NewGrep();
  kit::Context ctx = harness::core::WithEnv(kit::Context::Background(),
                                            harness::core::ExecEnv{"bench", dir, 0, harness::core::kRoleMain});
  auto call = [&](harness::core::Tool& tool, const std::string& args) {
    return [&tool, &ctx, args] {
      auto r = tool.Execute(ctx, args);
      if (!r) {
        std::fprintf(stderr, "tool failed: %s\n", r.error().message().c_str());
        std::exit(1);
      }
    };
  };

  std::vector<Row> rows;
  auto add = [&](const std::string& name, const std::function<void()>& ours, const std::vector<std::string>& ref,
                 const std::string& ref_name) {
    double a = Time(runs, ours);
    double b = Time(runs, [&] { RunQuiet(ref); });
    rows.push_back(Row{name, a, b, ref_name});
    std::printf("%-34s ours %8.1f ms  %-22s %8.1f ms  ratio %5.2f\n", name.c_str(), a * 1e3, ref_name.c_str(),
                b * 1e3, a / b);
    std::fflush(stdout);
  };

  add("Glob **/*.go", call(*glob, R"({"pattern":"**/*.go"})"), {"find", dir, "-type", "f", "-name", "*.go"},
      "find -name '*.go'");
  add("Glob pkg1*/sub3/*", call(*glob, R"({"pattern":"pkg1*/sub3/*"})"),
      {"find", dir, "-type", "f", "-path", dir + "/pkg1*/sub3/*"}, "find -path");
  add("Grep rare needle[0-9]+", call(*grep, R"({"pattern":"needle[0-9]+"})"),
      {"rg", "-uu", "-n", "--no-heading", "needle[0-9]+", dir}, "rg -uu");
  add("Grep rare needle[0-9]+ (rg -j1)", call(*grep, R"({"pattern":"needle[0-9]+"})"),
      {"rg", "-uu", "-j1", "-n", "--no-heading", "needle[0-9]+", dir}, "rg -uu -j1");
  add("Grep needle, glob *.go", call(*grep, R"({"pattern":"needle[0-9]+","glob":"*.go"})"),
      {"rg", "-uu", "-n", "--no-heading", "-g", "*.go", "needle[0-9]+", dir}, "rg -uu -g '*.go'");
  add("Grep common helper1[0-9] (cut)", call(*grep, R"({"pattern":"helper1[0-9]"})"),
      {"rg", "-uu", "-n", "--no-heading", "helper1[0-9]", dir}, "rg -uu (all hits)");
  add("Grep (?i)END OF FILE", call(*grep, R"({"pattern":"(?i)END OF FILE$"})"),
      {"rg", "-uu", "-n", "--no-heading", "(?i)END OF FILE$", dir}, "rg -uu");

  if (own_tree) fs::remove_all(root);
  return 0;
}
