/*
 * Checks the workbook writer from its smallest helpers up to the whole package. The helper tests
 * compare exact strings, while the last test writes a real file and has a separate reader parse
 * it, so that a mistake shared by the writer and its expected text would still show.
 */
#include "app/customerfind/xlsx.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/customerfind/readback_test.h"
#include "testing/fixtures/tempdir.h"

namespace app::customerfind {
namespace {

TEST(ColumnLetters, BijectiveBase26) {
  // The cases sit on both sides of each change in length: 26 to 27 and 702 to 703.
  const std::pair<size_t, const char*> cases[] = {{1, "A"}, {9, "I"}, {26, "Z"}, {27, "AA"}, {52, "AZ"},
                                                  {53, "BA"}, {702, "ZZ"}, {703, "AAA"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(columnLetters(n), want) << n;
}

TEST(CellText, FiveEscapesAndTheCharactersXMLForbids) {
  const std::pair<std::string, std::string> cases[] = {
      {"<&'\">", "&lt;&amp;&#39;&#34;&gt;"},
      {"a\nb\tc\rd", "a\nb\tc\rd"},
      {std::string("x\x01y\x1f") + "z", "xyz"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF!", "!"},    // U+FFFE, U+FFFF
      {"bad\xff", "bad\xEF\xBF\xBD"},       // U+FFFD
      {"评论😀", "评论😀"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cellText(in), want) << in;
}

TEST(SheetXML, RowsCellsAndEmptyCells) {
  std::string xml = sheetXML({"h1", "h2"}, {{"a", ""}});
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet "
            "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
            "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>h1</t></is></c><c r=\"B1\" t=\"inlineStr\"><is><t>h2</t>"
            "</is></c></row><row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>a</t></is></c><c r=\"B2\" "
            "t=\"inlineStr\"><is><t></t></is></c></row></sheetData></worksheet>");
}

TEST(ExportTime, WholeSecondsInUTC) {
  EXPECT_EQ(formatExportTime({}), "");
  // The 5 milliseconds and the eight-hour offset must both vanish: local time would read 06:13:20
  // on the next day.
  kit::Time t = kit::Time::FromInstant(kit::Time::Nanos(std::chrono::seconds(1700000000) + std::chrono::milliseconds(5)),
                                       8 * 3600);
  EXPECT_EQ(formatExportTime(t), "2023-11-14T22:13:20Z");
}

// openpyxl reads the package back: five Deflate entries in order with DOS
// time 0 and no extra fields, the sheet "客户", and the cells as written.
TEST(WriteXLSX, AnIndependentReaderSeesTheCells) {
  testing::fixtures::TempDir dir("xlsx");
  // The \x01 after the second line is missing from the expected cell below, since XML 1.0 cannot
  // carry it, while the line break and the five escaped characters come back unchanged.
  auto bytes = writeXLSX({"平台", "评论原文"}, {{"douyin", "<&'\">\n第二行\x01"}, {"xiaohongshu", ""}});
  ASSERT_TRUE(bytes) << bytes.error().message();
  dir.Write("a.xlsx", *bytes);
  auto rb = ReadBackXLSX(dir.Path("a.xlsx"));
  ASSERT_TRUE(rb);
  ASSERT_EQ(rb->entries.size(), 5u);
  const char* names[] = {"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
                         "xl/worksheets/sheet1.xml"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rb->entries[i][0], names[i]);
    EXPECT_EQ(rb->entries[i][1], 8) << "deflate";
    // DOS dates count years from 1980, so zeroed fields read back as year 1980 with month and day
    // 0.
    EXPECT_EQ(rb->entries[i][2], kit::JSON::parse("[1980,0,0,0,0,0]"));
    EXPECT_EQ(rb->entries[i][3], 0) << "extra fields";
  }
  EXPECT_EQ(rb->sheets, std::vector<std::string>{"客户"});
  ASSERT_EQ(rb->rows.size(), 3u);
  EXPECT_EQ(rb->rows[0], (std::vector<std::string>{"平台", "评论原文"}));
  EXPECT_EQ(rb->rows[1], (std::vector<std::string>{"douyin", "<&'\">\n第二行"}));
  EXPECT_EQ(rb->rows[2], (std::vector<std::string>{"xiaohongshu", ""}));
}

}  // namespace
}  // namespace app::customerfind
