// Reads a workbook back with an independent reader: Debian's openpyxl (and
// Python's zipfile for the package's entries), so that tests never judge
// the writer by its own code alone; and LibreOffice's conversion to CSV
// where soffice is installed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kit/json.h"
#include "testing/httptest/process.h"

namespace app::customerfind {

struct ReadBack {
  // Each entry: [name, compression, date_time list, extra length].
  kit::JSON entries;
  std::vector<std::string> sheets;
  std::vector<std::vector<std::string>> rows;
};

inline std::optional<ReadBack> ReadBackXLSX(const std::string& path) {
  static const char* kScript = R"py(
import sys, json, zipfile, warnings
warnings.simplefilter("ignore")
import openpyxl
p = sys.argv[1]
z = zipfile.ZipFile(p)
entries = [[i.filename, i.compress_type, list(i.date_time), len(i.extra)] for i in z.infolist()]
wb = openpyxl.load_workbook(p)
ws = wb.worksheets[0]
rows = [["" if c.value is None else str(c.value) for c in row] for row in ws.iter_rows()]
print("RESULT:" + json.dumps({"entries": entries, "sheets": wb.sheetnames, "rows": rows}))
)py";
  testing::httptest::Child child({"/usr/bin/python3", "-c", kScript, path}, {{"PATH", "/usr/bin:/bin"}}, "/");
  auto status = child.Wait(std::chrono::seconds(120));
  std::string out = child.Output();
  EXPECT_EQ(status, 0) << out;
  auto at = out.find("RESULT:");
  if (at == std::string::npos) {
    ADD_FAILURE() << "openpyxl gave no result: " << out;
    return std::nullopt;
  }
  auto j = kit::ParseJSON(std::string_view(out).substr(at + 7));
  if (!j) {
    ADD_FAILURE() << j.error().message();
    return std::nullopt;
  }
  ReadBack rb;
  rb.entries = (*j)["entries"];
  rb.sheets = (*j)["sheets"].get<std::vector<std::string>>();
  rb.rows = (*j)["rows"].get<std::vector<std::vector<std::string>>>();
  return rb;
}

// The workbook as LibreOffice converts it to CSV, or nothing where soffice
// is not installed.
inline std::optional<std::string> SofficeCSV(const std::string& path) {
  std::string soffice;
  for (const char* p : {"/usr/bin/soffice", "/usr/local/bin/soffice", "/usr/lib/libreoffice/program/soffice"}) {
    if (std::filesystem::exists(p)) soffice = p;
  }
  if (soffice.empty()) return std::nullopt;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  testing::httptest::Child child({soffice, "--headless", "--convert-to", "csv", "--outdir", dir.string(), path},
                                 {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.string()}}, dir.string());
  auto status = child.Wait(std::chrono::seconds(180));
  EXPECT_EQ(status, 0) << child.Output();
  std::ifstream in(std::filesystem::path(path).replace_extension(".csv"), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace app::customerfind
