// Reads a workbook back with independent readers: Debian's openpyxl (and
// Python's zipfile for the package's entries), so that tests never judge
// the writer by its own code alone; and LibreOffice's conversion to CSV,
// the reader of the people who open the workbook.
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

// The workbook as LibreOffice converts it to CSV: commas, double quotes and
// UTF-8 asked for in the filter's options, so that the text does not
// depend on the machine's locale; a profile of its own beside the file, so
// that conversions of tests run at once do not share one. Bootstrap
// installs LibreOffice; nothing when its conversion fails.
inline std::optional<std::string> SofficeCSV(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path soffice = "/usr/bin/soffice";
  if (!fs::exists(soffice)) {
    ADD_FAILURE() << soffice << " is missing: scripts/bootstrap installs libreoffice-calc-nogui";
    return std::nullopt;
  }
  fs::path dir = fs::path(path).parent_path();
  fs::path out = dir / "soffice-csv";
  fs::create_directories(out);
  testing::httptest::Child child({soffice.string(), "-env:UserInstallation=file://" + (dir / "soffice-profile").string(),
                                  "--headless", "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76", "--outdir",
                                  out.string(), path},
                                 {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.string()}}, dir.string());
  auto status = child.Wait(std::chrono::seconds(180));
  EXPECT_EQ(status, 0) << child.Output();
  std::ifstream in(out / fs::path(path).filename().replace_extension(".csv"), std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "LibreOffice wrote no CSV: " << child.Output();
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace app::customerfind
