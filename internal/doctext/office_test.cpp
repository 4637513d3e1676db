// Documents made by LibreOffice and pandoc (testdata/README.md), read
// through the real worker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/doctext/doctext.h"
#include "internal/doctext/testfixtures.h"
#include "testing/fixtures/tempdir.h"

namespace internal::doctext {
namespace {

std::string Fixture(const std::string& name) { return std::string(HALVORA_DOCTEXT_TESTDATA) + "/" + name; }

struct MadeCase {
  std::string file;
  std::vector<std::string> has;    // parts of the text, in order
  std::vector<std::string> lacks;  // parts that must not be there
};

void ExpectText(const MadeCase& c) {
  SCOPED_TRACE(c.file);
  auto got = FileText(Fixture(c.file));
  ASSERT_TRUE(got) << got.error().message();
  size_t at = 0;
  for (const auto& part : c.has) {
    size_t found = got->find(part, at);
    EXPECT_NE(found, std::string::npos) << "missing, in order: " << part << "\nin\n" << *got;
    if (found != std::string::npos) at = found + part.size();
  }
  for (const auto& part : c.lacks) EXPECT_EQ(got->find(part), std::string::npos) << part << "\nin\n" << *got;
}

TEST(MadeDocumentsTest, FootnotesAndEndnotesFollowTheBodyByTheirNumbers) {
  const MadeCase cases[] = {
      {"prose-pandoc.docx",
       {"The ferry leaves at noon.[^1] Cargo", "its own ledger.[^2]", "\n\n[^1]: The timetable changes in winter.",
        "\n\n[^2]: The ledger lives in the harbour office, next to the radio."}},
      {"prose-lo.docx", {"noon.[^1] Cargo", "ledger.[^2]", "[^1]: The timetable changes in winter.", "[^2]: The ledger"}},
      {"endnote-lo.docx",
       {"spring.[^1] Results follow in the annex.[^2]", "Gulls", "[^1]: Counted by two observers.",
        "[^2]: The annex is printed separately."}},
      {"endnote-lo.odt",
       {"spring.[^1] Results follow in the annex.[^2]", "Gulls", "[^1]: Counted by two observers.",
        "[^2]: The annex is printed separately."},
       {"spring.Counted"}},
      {"prose-lo.odt", {"noon.[^1] Cargo", "[^1]: The timetable changes in winter."}, {"noon.The"}},
      {"prose-pandoc.odt", {"noon.[^1] Cargo", "[^2]: The ledger lives"}, {"noon.The"}},
  };
  for (const auto& c : cases) ExpectText(c);
}

TEST(MadeDocumentsTest, SpeakerNotesFollowTheirSlide) {
  ExpectText({"talk-lo.pptx",
              {"Quarterly review", "Sales rose in the east", "海运成本下降",
               "> Mention the new depot before the numbers.\n>\n> 备注：先讲仓库。", "---", "Next steps",
               "Hire two drivers", "> Ask finance about the lease."}});
}

TEST(MadeDocumentsTest, PasswordProtectedFilesSayTheyAreEncrypted) {
  for (std::string name : {"prose-pw.docx", "ledger-pw.xlsx", "talk-pw.pptx", "endnote-pw.odt"}) {
    SCOPED_TRACE(name);
    auto got = FileText(Fixture(name));
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), "extract " + Fixture(name) + ": the document is encrypted");
  }
}

TEST(MadeDocumentsTest, MergedTableCellsKeepTheRestOfTheirRowUnderItsHeaders) {
  ExpectText({"merged-lo.docx",
              {"| Region | Site | Warehouse | Count |\n| --- | --- | --- | --- |\n| North coast |  | Dock seven | 120 |\n"
               "| South | Bay | Shed four | 75 |\n|  | Point | Shed nine | 33 |"}});
}

// Hostile spans and merges: a span of 10^9, a negative one, a merge that
// continues nothing, a row that starts after skipped grid columns.
TEST(MadeDocumentsTest, HostileSpansStayWithinTheTable) {
  testing::fixtures::TempDir dir("doctext");
  auto cell = [](std::string_view props, std::string_view text) {
    return fmt::format("<w:tc><w:tcPr>{}</w:tcPr><w:p><w:r><w:t>{}</w:t></w:r></w:p></w:tc>", props, text);
  };
  std::string body =
      "<w:tbl><w:tblGrid><w:gridCol/><w:gridCol/><w:gridCol/></w:tblGrid><w:tr>" + cell("", "a") + cell("", "b") +
      cell("", "c") + "</w:tr><w:tr>" + cell(R"(<w:gridSpan w:val="1000000000"/>)", "wide") + cell("", "after") +
      "</w:tr><w:tr>" + cell(R"(<w:vMerge/>)", "") + cell(R"(<w:gridSpan w:val="-5"/>)", "neg") + cell("", "z") +
      "</w:tr><w:tr><w:trPr><w:gridBefore w:val=\"2\"/></w:trPr>" + cell("", "late") + "</w:tr></w:tbl>";
  testfix::WriteDocx(dir.Path("span.docx"), body);
  auto got = FileText(dir.Path("span.docx"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got,
            "| a | b | c |  |\n| --- | --- | --- | --- |\n| wide |  |  | after |\n|  | neg | z |  |\n|  |  | late |  |");
}

TEST(MadeDocumentsTest, WorkbookCellsShowAsTheSpreadsheetShowsThem) {
  for (std::string name : {"ledger-lo.xlsx", "ledger1904-lo.xlsx"}) {
    ExpectText({name,
                {"## Orders", "| Item | Date | Share | Price | Qty | Total |",
                 "| Rope | 2024-03-15 | 12.50% | $1,234.50 | 12,000 | $14,814,000.00 |",
                 "| Tar | 1 Dec 2023 | 50% | 99.90 € | 1,234,567.89 | 199.80 € |",
                 "| 茶叶 | 29/02/2024 13:45:30 | 3.14 | -¥56.70 | 1.23E+08 | 08:30 |",
                 "| Flags | 1 | 0 | #DIV/0! | 0.1 | Rope and Tar |", "## Plain", "| Note | 42 | 2.5 | 0.0000001 |"}});
  }
}

TEST(MadeDocumentsTest, NumberedListsKeepTheirNumbersAndNesting) {
  const std::string numbered =
      "1. Open the north gate\n\n2. Count the crates\n\n    1. Check the seals\n\n    2. Weigh the pallets\n\n"
      "3. Sign the ledger";
  const std::string bullets = "- Gloves\n\n- Torch\n\n    - Spare batteries";
  for (std::string name : {"prose-pandoc.docx", "prose-lo.docx", "prose-pandoc.odt", "prose-lo.odt", "prose-pandoc.epub"}) {
    ExpectText({name, {numbered, bullets}});
  }
}

}  // namespace
}  // namespace internal::doctext
