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

#include "internal/doctext/doctext.h"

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
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

std::vector<std::string> Corpus(const fs::path& dir) {
  std::vector<std::string> files;
  fs::create_directories(dir);
  for (int i = 0; i < 200; ++i) {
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
  wait4(pid, &status, 0, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  internal::doctext::RunWorkerIfAsked(argc, argv);
  fs::path dir = argc > 1 ? argv[1] : "/tmp/doctext_bench_corpus";
  auto t0 = Clock::now();
  std::vector<std::string> files = Corpus(dir);
  fs::path big = dir / "big_1000p.pdf";
  if (!fs::exists(big)) WritePDF(big.string(), 1000);
  std::printf("corpus: %zu files + 1 of 1000 pages in %s (%.1fs to check or make)\n", files.size(), dir.c_str(),
              Seconds(t0));

  // FileText first, so that the children's peak RSS is the workers' alone.
  size_t chars = 0;
  auto t1 = Clock::now();
  for (const auto& f : files) {
    auto text = internal::doctext::FileText(f);
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().message().c_str());
      return 1;
    }
    chars += text->size();
  }
  double ours = Seconds(t1);
  auto t2 = Clock::now();
  auto big_text = internal::doctext::FileText(big.string());
  double ours_big = Seconds(t2);
  if (!big_text) {
    std::fprintf(stderr, "%s\n", big_text.error().message().c_str());
    return 1;
  }
  struct rusage children {};
  getrusage(RUSAGE_CHILDREN, &children);
  struct rusage self {};
  getrusage(RUSAGE_SELF, &self);

  long ref_rss = 0;
  auto t3 = Clock::now();
  for (const auto& f : files) ref_rss = std::max(ref_rss, RunPdftotext(f));
  double ref = Seconds(t3);
  auto t4 = Clock::now();
  long ref_big_rss = RunPdftotext(big.string());
  double ref_big = Seconds(t4);

  std::printf("200 files: FileText %.2fs, pdftotext %.2fs, ratio %.2f (%.1f MB of text)\n", ours, ref, ours / ref,
              chars / 1e6);
  std::printf("1000 pages: FileText %.2fs, pdftotext %.2fs, ratio %.2f\n", ours_big, ref_big, ours_big / ref_big);
  std::printf("peak RSS: worker %ld KiB, caller %ld KiB; pdftotext %ld KiB (1000 pages: %ld KiB)\n",
              children.ru_maxrss, self.ru_maxrss, ref_rss, ref_big_rss);
  return 0;
}
