// Skill benchmark (not a test). Two figures, each on a fresh agent.db and
// skills folder in a temp folder:
//   1. the prompt catalogue plus the copy into a workspace, as every agent
//      run does them, with 50 enabled package skills of 400 files each,
//      beside `rm -rf` + `cp -a` of the same tree;
//   2. importing one package of 32 MiB: time, and the peak resident memory
//      the import adds (VmHWM after resetting it through clear_refs).
// Run on a release build:
//   skills_bench [skills=50] [files=400] [file_bytes=2048] [rounds=10]
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "harness/persist/engine.h"
#include "harness/persist/skills.h"
#include "harness/skill/service.h"
#include "kit/id.h"
#include "kit/timefmt.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Millis(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

struct Bench {
  fs::path dir;
  std::shared_ptr<harness::persist::Engine> engine;
  std::shared_ptr<harness::skill::Service> skills;
  explicit Bench(const std::string& tag) {
    dir = fs::temp_directory_path() / ("skills_bench_" + tag + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto e = harness::persist::Open("", (dir / "data" / "agent.db").string());
    if (!e) Die("open: " + e.error().message());
    engine = *e;
    auto s = harness::skill::New(engine->Skills(), (dir / "data").string());
    if (!s) Die("skills: " + s.error().message());
    skills = *s;
  }
  ~Bench() {
    (void)engine->Close();
    fs::remove_all(dir);
  }
};

long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}


// A stored zip of about size bytes: SKILL.md and random files.
std::string PackageOf(size_t size, const fs::path& tmp) {
  std::mt19937_64 rng(7);
  std::vector<std::string> data;
  size_t files = 300;
  size_t each = (size - 64 * 1024) / files;
  std::string md = "---\nname: big\ndescription: a large package\n---\nUse the files.\n";
  std::string path = (tmp / "big.zip").string();
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) Die("zip_open");
  data.reserve(files + 1);
  data.push_back(md);
  zip_file_add(za, "big/SKILL.md", zip_source_buffer(za, data.back().data(), data.back().size(), 0), 0);
  for (size_t i = 0; i < files; ++i) {
    std::string d(each, '\0');
    for (auto& c : d) c = char(rng());
    data.push_back(std::move(d));
    std::string name = "big/data/" + std::to_string(i) + ".bin";
    zip_int64_t idx = zip_file_add(za, name.c_str(), zip_source_buffer(za, data.back().data(), data.back().size(), 0), 0);
    zip_set_file_compression(za, zip_uint64_t(idx), ZIP_CM_STORE, 0);
  }
  if (zip_close(za) != 0) Die("zip_close");
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// One import of the package in file into a fresh store below dir; prints
// its time and the peak resident memory it added to the bytes read.
int ImportOnce(const std::string& file, const std::string& dir) {
  // Read in one piece, so that the baseline holds the package once.
  std::string pkg(fs::file_size(file), '\0');
  std::ifstream(file, std::ios::binary).read(pkg.data(), std::streamsize(pkg.size()));
  auto e = harness::persist::Open("", dir + "/data/agent.db");
  if (!e) Die("open: " + e.error().message());
  auto s = harness::skill::New((*e)->Skills(), dir + "/data");
  if (!s) Die("skills: " + s.error().message());
  kit::Context ctx = kit::Context::Background();
  long base = PeakKiB();
  auto t0 = Clock::now();
  auto item = (*s)->ImportZip(ctx, pkg, "", true, "");
  double ms = Millis(t0);
  if (!item) Die(item.error().message());
  std::printf("  ImportZip: %8.2f ms, %zu files, peak resident %ld KiB (%ld KiB above the loaded package)\n", ms,
              item->files.size(), PeakKiB(), PeakKiB() - base);
  (void)(*e)->Close();
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "import-file") return ImportOnce(argv[2], argv[3]);
  int n_skills = argc > 1 ? std::atoi(argv[1]) : 50;
  int n_files = argc > 2 ? std::atoi(argv[2]) : 400;
  int file_bytes = argc > 3 ? std::atoi(argv[3]) : 2048;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 10;
  kit::Context ctx = kit::Context::Background();

  {
    Bench b("sync");
    std::string blob(size_t(file_bytes), 'x');
    for (int i = 0; i < n_skills; ++i) {
      harness::persist::Skill s{kit::NewID(), "skill-" + std::to_string(i), "does thing " + std::to_string(i), "body",
                                "skill-" + std::to_string(i), "global", true, "app", kit::Now().UTC(),
                                kit::Now().UTC()};
      if (auto st = b.engine->Skills()->Create(ctx, s); !st) Die(st.error().message());
      fs::path root = fs::path(b.skills->root()) / s.id;
      for (int f = 0; f < n_files; ++f) {
        fs::path p = root / ("dir" + std::to_string(f % 10)) / ("file" + std::to_string(f) + ".txt");
        fs::create_directories(p.parent_path());
        std::ofstream(p) << blob;
      }
    }
    std::string ws = (b.dir / "ws").string();
    fs::create_directories(ws);
    std::vector<double> ours, list_only, cp;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      auto p = b.skills->Prompt(ctx);
      if (!p) Die(p.error().message());
      list_only.push_back(Millis(t0));
      if (auto st = b.skills->SyncWorkspace(ctx, ws); !st) Die(st.error().message());
      ours.push_back(Millis(t0));

      std::string cmd = "rm -rf '" + (b.dir / "cp").string() + "' && cp -a '" + b.skills->root() + "' '" +
                        (b.dir / "cp").string() + "'";
      auto t1 = Clock::now();
      if (std::system(cmd.c_str()) != 0) Die("cp -a failed");
      cp.push_back(Millis(t1));
    }
    std::printf("skills=%d files/skill=%d bytes/file=%d rounds=%d\n", n_skills, n_files, file_bytes, rounds);
    std::printf("  Prompt alone (list + walk):       median %8.2f ms\n", Median(list_only));
    std::printf("  Prompt + SyncWorkspace:           median %8.2f ms\n", Median(ours));
    std::printf("  rm -rf + cp -a of the same tree:  median %8.2f ms\n", Median(cp));
  }

  {
    // The import runs in a process of its own, so that no memory this
    // program touched before counts towards its peak.
    Bench b("import");
    std::string pkg = PackageOf(harness::skill::kMaxZipBytes - 4096, b.dir);
    std::string file = (b.dir / "big.zip").string();
    std::printf("import: package of %zu bytes\n", pkg.size());
    std::fflush(stdout);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    for (int r = 0; r < 3; ++r) {
      std::string cmd = "'" + self + "' import-file '" + file + "' '" + (b.dir / ("run" + std::to_string(r))).string() + "'";
      if (std::system(cmd.c_str()) != 0) Die("import run failed");
    }
  }
  return 0;
}
