// The filled data folder that start-up and footprint benchmarks share: a
// file library of small notes, notebook pages made through the notebook
// routes, and the Douyin analyses and customer-finding leads that
// social_bench writes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/httptest/client.h"

namespace bench {

// n small text files in folders of 100, each with a word of its own.
inline void MakeArchiveFolder(const std::string& root, int files) {
  for (int i = 0; i < files; ++i) {
    std::string folder = root + "/folder-" + std::to_string(i / 100);
    if (i % 100 == 0) std::filesystem::create_directories(folder);
    std::ofstream f(folder + "/note-" + std::to_string(i) + ".md");
    f << "# Note " << i << "\n\nword" << i << " appears here once.\n";
    for (int line = 0; line < 12; ++line) f << "A line of plain text that fills the note to about a kilobyte.\n";
  }
}

// The string member key of a flat JSON answer; empty when absent.
inline std::string JSONMember(const std::string& body, const std::string& key) {
  std::string want = "\"" + key + "\":";
  auto at = body.find(want);
  if (at == std::string::npos) return "";
  at += want.size();
  if (at < body.size() && body[at] == '"') {
    auto end = body.find('"', at + 1);
    return end == std::string::npos ? "" : body.substr(at + 1, end - at - 1);
  }
  auto end = body.find_first_of(",}", at);
  return body.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

inline testing::httptest::Response Call(uint16_t port, const std::string& token, const std::string& method,
                                        const std::string& target, const std::string& body) {
  return testing::httptest::Do(
      port, testing::httptest::RequestSpec{
                method, target, {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, body});
}

// pages notebook pages in notebooks of 100, through the notebook routes.
inline bool MakePages(uint16_t port, const std::string& token, int pages) {
  std::string notebook;
  for (int i = 0; i < pages; ++i) {
    if (i % 100 == 0) {
      auto r = Call(port, token, "POST", "/api/notebooks", "{\"title\":\"Notebook " + std::to_string(i / 100) + "\"}");
      notebook = JSONMember(r.body, "id");
      if (r.status != 200 || notebook.empty()) {
        std::fprintf(stderr, "create notebook: %d %s\n", r.status, r.body.c_str());
        return false;
      }
    }
    auto r = Call(port, token, "POST", "/api/notebooks/" + notebook + "/pages",
                  "{\"title\":\"Page " + std::to_string(i) + "\",\"body\":\"page" + std::to_string(i) +
                      " holds a few lines of text.\\nAnd a second line.\"}");
    if (r.status != 200) {
      std::fprintf(stderr, "create page: %d %s\n", r.status, r.body.c_str());
      return false;
    }
  }
  return true;
}

// Writes analyses of 200 works each and leads into the stores of data
// through social_bench beside this program; says what it wrote.
inline std::string FillSocial(const std::string& data, int analyses, int leads) {
  std::string fill = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/social_bench";
  if (!std::filesystem::exists(fill)) return "no analyses or leads: social_bench not built";
  std::string cmd =
      "'" + fill + "' --fill '" + data + "/app.db' " + std::to_string(analyses) + " " + std::to_string(leads);
  if (std::system(cmd.c_str()) != 0) return "no analyses or leads: social_bench --fill failed";
  return std::to_string(analyses) + " analyses of 200 works, " + std::to_string(leads) + " leads";
}

}  // namespace bench
