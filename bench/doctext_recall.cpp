// Document text recall (not a test): what FileText gives for documents
// made by LibreOffice and pandoc, against what the reference readers give
// for the same files (pandoc's plain text, pdftotext, LibreOffice's text and
// its "as shown" CSV), committed beside them. Both texts become words (CJK
// characters one each, table cells apart, Markdown marks and punctuation at
// word ends dropped); recall is the share of the reference's words found in
// ours, precision the share of ours found in the reference, counted with
// repeats. Prints one row per file and per format.
//   doctext_recall [-v] [testdata folder=internal/doctext/testdata of the source tree]
// -v also lists the reference's words that ours lack, and ours that it lacks.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/doctext/doctext.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The cells of a CSV text, joined by " | " within a row.
std::string CsvCells(const std::string& csv) {
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < csv.size(); ++i) {
    char c = csv[i];
    if (quoted) {
      if (c == '"' && i + 1 < csv.size() && csv[i + 1] == '"') {
        out += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        out += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out += " | ";
    } else {
      out += c;
    }
  }
  return out;
}

bool IsCJK(char32_t c) {
  return (c >= 0x3000 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
         (c >= 0x20000 && c <= 0x2FFFF);
}

// Decodes one UTF-8 sequence at s[i]; its length in n.
char32_t Next(const std::string& s, size_t i, size_t& n) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + static_cast<size_t>(len) > s.size()) len = 1;
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  n = static_cast<size_t>(len);
  return c;
}

std::map<std::string, int> Words(const std::string& text) {
  std::map<std::string, int> out;
  auto add = [&](std::string w) {
    const std::string trim = ".,;:!?()[]{}*_`'\"^#-=+|";
    size_t a = w.find_first_not_of(trim);
    if (a == std::string::npos) return;
    size_t b = w.find_last_not_of(trim);
    w = w.substr(a, b - a + 1);
    bool has_alnum = std::any_of(w.begin(), w.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
    });
    if (has_alnum) ++out[w];
  };
  std::string word;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    char32_t c = Next(text, i, n);
    // Note marks ("[1]", "[^1]") stand apart from the word they follow.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '|' || c == '\f' || c == 0xA0 || c == '[' ||
        c == ']') {
      add(std::move(word));
      word.clear();
    } else if (IsCJK(c)) {
      add(std::move(word));
      word.clear();
      // CJK punctuation is no word.
      if (!(c >= 0x3000 && c <= 0x303F) && !(c >= 0xFF00 && c <= 0xFF0F) && !(c >= 0xFF1A && c <= 0xFF20)) {
        add(text.substr(i, n));
      }
    } else {
      word += text.substr(i, n);
    }
    i += n;
  }
  add(std::move(word));
  return out;
}

struct Score {
  long ref = 0, got = 0, common = 0;
};

Score Compare(const std::map<std::string, int>& ref, const std::map<std::string, int>& got) {
  Score s;
  for (const auto& [w, n] : ref) {
    s.ref += n;
    if (auto it = got.find(w); it != got.end()) s.common += std::min(n, it->second);
  }
  for (const auto& [w, n] : got) s.got += n;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  internal::doctext::RunWorkerIfAsked(argc, argv);
  bool verbose = argc > 1 && std::string_view(argv[1]) == "-v";
  int arg = verbose ? 2 : 1;
  fs::path dir = argc > arg ? fs::path(argv[arg]) : fs::path(HALVORA_SOURCE_DIR) / "internal/doctext/testdata";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::map<std::string, Score> by_format;
  fmt::print("{:<24} {:>7} {:>9}  {}\n", "file", "recall", "precision", "words (ref/ours)");
  for (const auto& f : files) {
    std::string name = f.filename().string();
    std::string ref;
    if (fs::exists(dir / "ref" / (name + ".txt"))) {
      ref = ReadFile(dir / "ref" / (name + ".txt"));
    } else {
      for (int n = 1; fs::exists(dir / "ref" / fmt::format("{}.{}.csv", name, n)); ++n) {
        ref += CsvCells(ReadFile(dir / "ref" / fmt::format("{}.{}.csv", name, n))) + "\n";
      }
    }
    if (ref.empty()) continue;
    auto text = internal::doctext::FileText(f.string());
    std::string got = text ? *text : "";
    auto ref_words = Words(ref);
    auto got_words = Words(got);
    Score s = Compare(ref_words, got_words);
    std::string ext = f.extension().string();
    Score& t = by_format[ext];
    t.ref += s.ref;
    t.got += s.got;
    t.common += s.common;
    fmt::print("{:<24} {:>7.3f} {:>9.3f}  {}/{}{}\n", name, double(s.common) / double(s.ref),
               s.got ? double(s.common) / double(s.got) : 0.0, s.ref, s.got,
               text ? "" : "  (" + text.error().message() + ")");
    if (verbose) {
      auto lacking = [](const std::map<std::string, int>& a, const std::map<std::string, int>& b) {
        std::string out;
        for (const auto& [w, n] : a) {
          auto it = b.find(w);
          int have = it == b.end() ? 0 : it->second;
          if (have < n) out += fmt::format(" {}x{}", w, n - have);
        }
        return out;
      };
      fmt::print("    ours lack:{}\n    the reference lacks:{}\n", lacking(ref_words, got_words),
                 lacking(got_words, ref_words));
    }
  }
  fmt::print("\n{:<8} {:>7} {:>9}\n", "format", "recall", "precision");
  for (const auto& [ext, s] : by_format) {
    fmt::print("{:<8} {:>7.3f} {:>9.3f}\n", ext, double(s.common) / double(s.ref),
               s.got ? double(s.common) / double(s.got) : 0.0);
  }
  return 0;
}
