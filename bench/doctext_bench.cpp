// Document text extraction benchmark (not a test): PDF text through
// FileText, one worker process per file, against pdftotext on the same
// files, one process per file as well. The corpus is made once with
// cairo's PDF surface: 200 PDFs of 1 to 200 pages of Latin and CJK text,
// and one of 1,000 pages. Run on a release build:
//   doctext_bench [corpus folder=/tmp/doctext_bench_corpus]
#include <cairo-pdf.h>
#include <fcntl.h>
#include <cairo.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/doctext/doctext.h"

// Times two extractors over the same PDFs and prints their times and memory side by side. The
// default run makes any missing corpus file, then starts this same executable twice through a
// shell pipe with --phase, once for FileText and once for pdftotext. Each phase prints one line of
// figures, which the parent parses back and sets against the other. The corpus must exist before a
// phase starts, since a phase only rebuilds the file names and opens them.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const char* const kLatin[] = {
    "Quarterly revenue grew across every region while costs stayed flat.",
    "The committee approved the budget and asked for a review in spring.",
    "Shipping times fell after the new warehouse opened near the harbour.",
};
const char* const kCJK[] = {
    "本季度合同条款已经更新，请各部门在月底前完成审核。",
    "产品路线图显示，新版本将在第三季度发布并支持更多语言。",
    "会议纪要已经整理完毕，相关负责人请及时跟进落实。",
};

// Latin and CJK lines alternate, and adding the page number shifts the choice: page 0 starts with
// kLatin[0], kCJK[1], kLatin[2], page 1 with kLatin[1], kCJK[2], kLatin[0]. The last of the 40
// baselines is at 60 + 39 * 18 = 762, inside the 842 point page height.
void WritePDF(const std::string& path, int pages) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "Noto Sans CJK SC", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 11);
  for (int p = 0; p < pages; ++p) {
    for (int line = 0; line < 40; ++line) {
      cairo_move_to(cr, 40, 60 + line * 18);
      const char* text = (line % 2 == 0) ? kLatin[(p + line) % 3] : kCJK[(p + line) % 3];
      cairo_show_text(cr, text);
    }
    // Emits the page and leaves a blank one for the next round.
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing the surface writes out the rest of the PDF, so the file is complete when this
  // returns.
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

// A file is reused if its name exists, whatever it holds, so a change to the sample text or layout
// shows up only after the folder is emptied.
std::vector<std::string> Corpus(const fs::path& dir) {
  std::vector<std::string> files;
  fs::create_directories(dir);
  for (int i = 0; i < 200; ++i) {
    // Works out to i + 1, so doc0 has 1 page and doc199 has 200. The phase branch in main builds
    // the same names from i + 1 and must change along with this.
    int pages = 1 + (i * 199) / 199;
    fs::path p = dir / ("doc" + std::to_string(i) + "_" + std::to_string(pages) + "p.pdf");
    if (!fs::exists(p)) WritePDF(p.string(), pages);
    files.push_back(p.string());
  }
  return files;
}

// Runs pdftotext on path; its peak RSS in KiB.
long RunPdftotext(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The "-" argument sends the text to standard output, which goes to /dev/null here: extraction
  // is timed without disk writes, and the text can't mix with the figures the phase prints on its
  // own output.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string exe = "pdftotext", enc = "-enc", utf8 = "UTF-8", file = path, out = "-";
  char* argv[] = {exe.data(), enc.data(), utf8.data(), file.data(), out.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "pdftotext", &fa, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start pdftotext\n");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  struct rusage ru {};
  // wait4 reports the usage of this one child, where RUSAGE_CHILDREN would give the highest peak
  // of all children waited for so far.
  wait4(pid, &status, 0, &ru);
  return ru.ru_maxrss;
}

}  // namespace

// One phase in a fresh process of its own, so that the peak RSS of its
// children (which counts what a child shares with its parent at the fork)
// is not that of the corpus maker: "ours" runs FileText, "ref" pdftotext.
int RunPhase(const std::string& phase, const std::vector<std::string>& files, const std::string& big) {
  double all = 0, one = 0;
  long rss = 0, big_rss = 0;
  size_t chars = 0;
  if (phase == "ours") {
    auto t1 = Clock::now();
    for (const auto& f : files) {
      auto text = internal::doctext::FileText(f);
      if (!text) {
        std::fprintf(stderr, "%s\n", text.error().message().c_str());
        return 1;
      }
      chars += text->size();
    }
    all = Seconds(t1);
    // RUSAGE_CHILDREN holds the largest peak among the children already waited for, so this has to
    // be read before the big file is run.
    struct rusage before {};
    getrusage(RUSAGE_CHILDREN, &before);
    rss = before.ru_maxrss;
    auto t2 = Clock::now();
    auto text = internal::doctext::FileText(big);
    one = Seconds(t2);
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().message().c_str());
      return 1;
    }
    struct rusage after {};
    getrusage(RUSAGE_CHILDREN, &after);
    // The peak never falls between the two readings, so this covers the 200 files as well as the
    // big one. In the other branch big_rss is for the big file alone.
    big_rss = after.ru_maxrss;
  } else {
    auto t1 = Clock::now();
    for (const auto& f : files) rss = std::max(rss, RunPdftotext(f));
    all = Seconds(t1);
    auto t2 = Clock::now();
    big_rss = RunPdftotext(big);
    one = Seconds(t2);
  }
  struct rusage self {};
  getrusage(RUSAGE_SELF, &self);
  // SpawnPhase reads these seven fields by position, so their order and types must match its
  // fscanf. The count of text bytes stays 0 for pdftotext.
  std::printf("%s %.3f %.3f %ld %ld %ld %zu\n", phase.c_str(), all, one, rss, big_rss, self.ru_maxrss, chars);
  return 0;
}

// Times are in seconds and memory in KiB; "all" is the run over the 200 files, "one" the 1000-page
// file.
struct PhaseFigures {
  double all = 0, one = 0;
  long rss = 0, big_rss = 0, caller_rss = 0;
  size_t chars = 0;
};

PhaseFigures SpawnPhase(const char* self_exe, const std::string& phase, const std::string& dir) {
  std::string cmd = fmt::format("'{}' --phase {} '{}'", self_exe, phase, dir);
  FILE* p = ::popen(cmd.c_str(), "r");
  PhaseFigures f;
  char name[16];
  // A phase that fails prints no figures, so fewer than seven fields are read and the whole
  // benchmark stops. The width 15 leaves room in name for the terminating null.
  if (p == nullptr || std::fscanf(p, "%15s %lf %lf %ld %ld %ld %zu", name, &f.all, &f.one, &f.rss, &f.big_rss,
                                  &f.caller_rss, &f.chars) != 7) {
    std::fprintf(stderr, "phase %s failed\n", phase.c_str());
    std::exit(1);
  }
  ::pclose(p);
  return f;
}


int main(int argc, char** argv) {
  // Comes before the program reads its own arguments, so that a worker launch isn't taken for a
  // corpus folder.
  internal::doctext::RunWorkerIfAsked(argc, argv);
  if (argc == 4 && std::string(argv[1]) == "--phase") {
    fs::path dir = argv[3];
    std::vector<std::string> files;
    for (int i = 0; i < 200; ++i) files.push_back((dir / ("doc" + std::to_string(i) + "_" + std::to_string(i + 1) + "p.pdf")).string());
    return RunPhase(argv[2], files, (dir / "big_1000p.pdf").string());
  }
  fs::path dir = argc > 1 ? argv[1] : "/tmp/doctext_bench_corpus";
  auto t0 = Clock::now();
  std::vector<std::string> files = Corpus(dir);
  fs::path big = dir / "big_1000p.pdf";
  if (!fs::exists(big)) WritePDF(big.string(), 1000);
  std::printf("corpus: %zu files + 1 of 1000 pages in %s (%.1fs to check or make)\n", files.size(), dir.c_str(),
              Seconds(t0));
  // The phases run one after the other, as SpawnPhase waits for its child to end, so they don't
  // compete for the processor.
  PhaseFigures ours = SpawnPhase(argv[0], "ours", dir.string());
  PhaseFigures ref = SpawnPhase(argv[0], "ref", dir.string());
  // A ratio above 1 means FileText was slower: 3.0s against 2.0s gives 1.50.
  std::printf("200 files: FileText %.2fs, pdftotext %.2fs, ratio %.2f (%.1f MB of text)\n", ours.all, ref.all,
              ours.all / ref.all, ours.chars / 1e6);
  std::printf("1000 pages: FileText %.2fs, pdftotext %.2fs, ratio %.2f\n", ours.one, ref.one, ours.one / ref.one);
  std::printf("peak RSS of one worker: %ld KiB over the 200 files, %ld KiB with the 1000 pages (caller %ld KiB)\n",
              ours.rss, ours.big_rss, ours.caller_rss);
  std::printf("peak RSS of one pdftotext: %ld KiB over the 200 files, %ld KiB for the 1000 pages (caller %ld KiB)\n",
              ref.rss, ref.big_rss, ref.caller_rss);
  return 0;
}
