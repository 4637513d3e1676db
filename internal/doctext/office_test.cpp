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

// The directory comes from a macro. The joined path must stay exactly the string handed to
// FileText, because the encryption test rebuilds its expected error message from the same call.
std::string Fixture(const std::string& name) { return std::string(HALVORA_DOCTEXT_TESTDATA) + "/" + name; }

// Cases are filled by position, so the order of these members matters. A case that leaves out the
// last list gets an empty one, and its check then has nothing to loop over.
struct MadeCase {
  std::string file;
  std::vector<std::string> has;    // parts of the text, in order
  std::vector<std::string> lacks;  // parts that must not be there
};

void ExpectText(const MadeCase& c) {
  SCOPED_TRACE(c.file);
  auto got = FileText(Fixture(c.file));
  // ASSERT leaves only this helper, so a caller looping over files still goes on to the next one.
  // It must stand before the first use of *got, which has no text after an error.
  ASSERT_TRUE(got) << got.error().message();
  // Search position: each part is looked for only after the end of the one before it, so the parts
  // must appear in order and without overlap.
  size_t at = 0;
  for (const auto& part : c.has) {
    size_t found = got->find(part, at);
    EXPECT_NE(found, std::string::npos) << "missing, in order: " << part << "\nin\n" << *got;
    // A missing part leaves the position where it was, so the later parts are still checked and
    // one failure does not hide the others.
    if (found != std::string::npos) at = found + part.size();
  }
  // Unwanted parts are searched for from the start of the text, wherever the ordered search ended.
  for (const auto& part : c.lacks) EXPECT_EQ(got->find(part), std::string::npos) << part << "\nin\n" << *got;
}

// The ordered search proves the layout: "Gulls" comes after both references and before "[^1]:", so
// the notes must follow the whole body. ODF nests a note inside the sentence that cites it, so the
// ODT cases also rule out joins such as "spring.Counted", where the note has spilled into the
// body.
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

// The notes must come before the "---" that parts the slides, or they would read as belonging to
// the next one. The empty line between two note paragraphs keeps its ">", which holds both in a
// single quote block.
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
    // The streamed *got is evaluated only when the assertion fails, which is just when there is
    // text to show. A failure here ends the whole test, so the remaining files are not tried.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), "extract " + Fixture(name) + ": the document is encrypted");
  }
}

// A cell covered by a merge must come out blank rather than vanish. "North coast" spans two
// columns, so a blank follows it and 120 still stands under Count; the row below "South" starts
// with a blank, which keeps "Point" under Site.
TEST(MadeDocumentsTest, MergedTableCellsKeepTheRestOfTheirRowUnderItsHeaders) {
  ExpectText({"merged-lo.docx",
              {"| Region | Site | Warehouse | Count |\n| --- | --- | --- | --- |\n| North coast |  | Dock seven | 120 |\n"
               "| South | Bay | Shed four | 75 |\n|  | Point | Shed nine | 33 |"}});
}

// Hostile spans and merges: a span of 10^9, a negative one, a merge that
// continues nothing, a row that starts after skipped grid columns.
TEST(MadeDocumentsTest, HostileSpansStayWithinTheTable) {
  testing::fixtures::TempDir dir("doctext");
  // The properties go in as raw XML, so one helper makes plain, spanning and merged cells alike.
  auto cell = [](std::string_view props, std::string_view text) {
    return fmt::format("<w:tc><w:tcPr>{}</w:tcPr><w:p><w:r><w:t>{}</w:t></w:r></w:p></w:tc>", props, text);
  };
  // The grid declares three columns, and each row after the first bends one rule: an oversized
  // span, a merge mark with a negative span beside it, and a start two columns in.
  std::string body =
      "<w:tbl><w:tblGrid><w:gridCol/><w:gridCol/><w:gridCol/></w:tblGrid><w:tr>" + cell("", "a") + cell("", "b") +
      cell("", "c") + "</w:tr><w:tr>" + cell(R"(<w:gridSpan w:val="1000000000"/>)", "wide") + cell("", "after") +
      "</w:tr><w:tr>" + cell(R"(<w:vMerge/>)", "") + cell(R"(<w:gridSpan w:val="-5"/>)", "neg") + cell("", "z") +
      "</w:tr><w:tr><w:trPr><w:gridBefore w:val=\"2\"/></w:trPr>" + cell("", "late") + "</w:tr></w:tbl>";
  testfix::WriteDocx(dir.Path("span.docx"), body);
  auto got = FileText(dir.Path("span.docx"));
  ASSERT_TRUE(got) << got.error().message();
  // The huge span counts as three columns, the size of the grid, so "after" lands in a fourth and
  // every other row is padded to four. The merge mark leaves a blank, the span of -5 counts as one
  // column, which puts "z" third, and "late" comes after two skipped columns.
  EXPECT_EQ(*got,
            "| a | b | c |  |\n| --- | --- | --- | --- |\n| wide |  |  | after |\n|  | neg | z |  |\n|  |  | late |  |");
}

TEST(MadeDocumentsTest, WorkbookCellsShowAsTheSpreadsheetShowsThem) {
  // Both workbooks are held to one expectation, so a date such as 2024-03-15 must come out the
  // same from either.
  for (std::string name : {"ledger-lo.xlsx", "ledger1904-lo.xlsx"}) {
    // Rows are matched whole, so a lost or shifted cell fails as surely as a wrong format. An
    // error value appears as its text, and 0.0000001 must stay in plain decimals, while 1.23E+08
    // keeps its exponent.
    ExpectText({name,
                {"## Orders", "| Item | Date | Share | Price | Qty | Total |",
                 "| Rope | 2024-03-15 | 12.50% | $1,234.50 | 12,000 | $14,814,000.00 |",
                 "| Tar | 1 Dec 2023 | 50% | 99.90 € | 1,234,567.89 | 199.80 € |",
                 "| 茶叶 | 29/02/2024 13:45:30 | 3.14 | -¥56.70 | 1.23E+08 | 08:30 |",
                 "| Flags | 1 | 0 | #DIV/0! | 0.1 | Rope and Tar |", "## Plain", "| Note | 42 | 2.5 | 0.0000001 |"}});
  }
}

TEST(MadeDocumentsTest, NumberedListsKeepTheirNumbersAndNesting) {
  // The nested items count from 1 again and are indented by four spaces, and the outer list then
  // resumes at 3, so each level needs a counter of its own.
  const std::string numbered =
      "1. Open the north gate\n\n2. Count the crates\n\n    1. Check the seals\n\n    2. Weigh the pallets\n\n"
      "3. Sign the ledger";
  const std::string bullets = "- Gloves\n\n- Torch\n\n    - Spare batteries";
  // Five files from different writers and formats must give the same list text, with the numbered
  // list before the bullets.
  for (std::string name : {"prose-pandoc.docx", "prose-lo.docx", "prose-pandoc.odt", "prose-lo.odt", "prose-pandoc.epub"}) {
    ExpectText({name, {numbered, bullets}});
  }
}

// Notes as PowerPoint writes them: placeholders of the slide's image and
// number beside the notes' body; a second slide's notes part is missing.
TEST(MadeDocumentsTest, SpeakerNotesLeaveOutTheSlidesImageAndNumber) {
  testing::fixtures::TempDir dir("doctext");
  // The slide and notes parts bind the real namespace addresses, while presentation.xml below
  // binds its prefixes to bare letters. The test passes only if the reader accepts both.
  const std::string ns =
      R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")";
  // The shapes differ in nothing but placeholder type and text, so leaving out "picture" and "7"
  // has to rest on the type.
  auto shape = [](std::string_view ph, std::string_view text) {
    return fmt::format(R"(<p:sp><p:nvSpPr><p:nvPr><p:ph type="{}"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>{}</a:t></a:r></a:p></p:txBody></p:sp>)",
                       ph, text);
  };
  // A target is resolved from the folder of the part that owns the relationship: from ppt/slides,
  // "../notesSlides/notesSlide1.xml" means ppt/notesSlides/notesSlide1.xml.
  auto rels = [](std::string_view target) {
    return fmt::format(R"(<Relationships><Relationship Id="n" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/notesSlide" Target="{}"/></Relationships>)",
                       target);
  };
  // The slides are reached by links: the root relationship names the presentation, its slide list
  // gives ids a and b, and the relationships turn these into slide1.xml and slide2.xml. No entry
  // is written for gone.xml, which the second slide names as its notes.
  testfix::WriteZip(
      dir.Path("deck.pptx"),
      {
          {"_rels/.rels",
           R"(<Relationships><Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="ppt/presentation.xml"/></Relationships>)"},
          {"ppt/presentation.xml",
           R"(<p:presentation xmlns:p="p" xmlns:r="r"><p:sldIdLst><p:sldId id="256" r:id="a"/><p:sldId id="257" r:id="b"/></p:sldIdLst></p:presentation>)"},
          {"ppt/_rels/presentation.xml.rels",
           R"(<Relationships><Relationship Id="a" Type="slide" Target="slides/slide1.xml"/><Relationship Id="b" Type="slide" Target="slides/slide2.xml"/></Relationships>)"},
          {"ppt/slides/slide1.xml", fmt::format("<p:sld {}><p:cSld><p:spTree>{}</p:spTree></p:cSld></p:sld>", ns, shape("title", "Budget"))},
          {"ppt/slides/_rels/slide1.xml.rels", rels("../notesSlides/notesSlide1.xml")},
          {"ppt/notesSlides/notesSlide1.xml",
           fmt::format("<p:notes {}><p:cSld><p:spTree>{}{}{}</p:spTree></p:cSld></p:notes>", ns, shape("sldImg", "picture"),
                       shape("body", "Say the total twice"), shape("sldNum", "7"))},
          {"ppt/slides/slide2.xml", fmt::format("<p:sld {}><p:cSld><p:spTree>{}</p:spTree></p:cSld></p:sld>", ns, shape("title", "End"))},
          {"ppt/slides/_rels/slide2.xml.rels", rels("../notesSlides/gone.xml")},
      });
  auto got = FileText(dir.Path("deck.pptx"));
  ASSERT_TRUE(got) << got.error().message();
  // The whole text is compared, so the missing notes part must cause neither an error nor an empty
  // quote after "End".
  EXPECT_EQ(*got, "Budget\n\n> Say the total twice\n\n---\n\nEnd");
}

// A DOCX whose parts beside the body are hostile: a footnote that cites
// itself and one cited a thousand times, a reference to no note, numbering
// with an endless label, a level past the last, a start of 10^18 and a
// list with no abstract list.
TEST(MadeDocumentsTest, HostileNotesAndNumberingStayBounded) {
  testing::fixtures::TempDir dir("doctext");
  auto para = [](std::string_view inner) { return fmt::format("<w:p>{}</w:p>", inner); };
  // The level comes first in the XML but second in the parameters, hence the swapped arguments to
  // format.
  auto num = [](std::string_view id, std::string_view ilvl) {
    return fmt::format(R"(<w:pPr><w:numPr><w:ilvl w:val="{}"/><w:numId w:val="{}"/></w:numPr></w:pPr>)", ilvl, id);
  };
  std::string refs;
  for (int i = 0; i < 1000; ++i) refs += R"(<w:r><w:footnoteReference w:id="5"/></w:r>)";
  // One paragraph for each case. Notes 4 and 5 exist and 77 does not; list 1 is used at level 0
  // and at level 1000000, and list 2 points to a missing definition.
  std::string body = para(R"(<w:r><w:t>self</w:t></w:r><w:r><w:footnoteReference w:id="4"/></w:r>)") +
                     para("<w:r><w:t>many</w:t></w:r>" + refs) +
                     para(R"(<w:r><w:t>none</w:t></w:r><w:r><w:footnoteReference w:id="77"/></w:r>)") +
                     para(num("1", "0") + "<w:r><w:t>long label</w:t></w:r>") +
                     para(num("1", "1000000") + "<w:r><w:t>deep</w:t></w:r>") +
                     para(num("2", "0") + "<w:r><w:t>orphan</w:t></w:r>");
  std::string w = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
  // This is a copy, so the parts added below do not change the shared fixture.
  testfix::ZipParts parts = testfix::kDocxRels;
  parts.emplace_back("word/document.xml", testfix::DocxXML(body));
  parts.emplace_back("word/footnotes.xml",
                     fmt::format(R"(<w:footnotes {}><w:footnote w:id="4"><w:p><w:r><w:t>loops</w:t></w:r>)"
                                 R"(<w:r><w:footnoteReference w:id="4"/></w:r></w:p></w:footnote>)"
                                 R"(<w:footnote w:id="5"><w:p><w:r><w:t>once</w:t></w:r></w:p></w:footnote></w:footnotes>)",
                                 w));
  // Abstract list 9 defines only levels 0 and 8. Placeholders in a label count levels from one, so
  // "%9." stands for the number at level 8.
  parts.emplace_back("word/numbering.xml",
                     fmt::format(R"(<w:numbering {}><w:abstractNum w:abstractNumId="9"><w:lvl w:ilvl="0">)"
                                 R"(<w:start w:val="1000000000000000000"/><w:numFmt w:val="decimal"/><w:lvlText w:val="{}"/></w:lvl>)"
                                 R"(<w:lvl w:ilvl="8"><w:numFmt w:val="upperRoman"/><w:lvlText w:val="%9."/></w:lvl></w:abstractNum>)"
                                 R"(<w:num w:numId="1"><w:abstractNumId w:val="9"/></w:num><w:num w:numId="2"><w:abstractNumId w:val="404"/></w:num></w:numbering>)",
                                 w, std::string(100000, '%') + "1"));
  testfix::WriteZip(dir.Path("hostile.docx"), parts);
  auto got = FileText(dir.Path("hostile.docx"));
  ASSERT_TRUE(got) << got.error().message();
  // Notes are numbered by first citation, so id 4 becomes 1 and id 5 becomes 2, each written out
  // once however often it is cited; id 77 leaves no mark. The label is cut to 64 characters, level
  // 1000000 falls back to level 8 with eight indents of four spaces, and the list without a
  // definition becomes a bullet.
  EXPECT_EQ(*got,
            "self[^1]\n\nmany" + [] { std::string m; for (int i = 0; i < 1000; ++i) m += "[^2]"; return m; }() +
                "\n\nnone\n\n" + std::string(64, '%') + " long label\n\n                                I. deep\n\n- orphan\n\n"
                "[^1]: loops[^1]\n\n[^2]: once");
}

// An ODT whose manifest lies or names no encryption, and a compound file
// that holds no encrypted package, are read or refused as before.
TEST(MadeDocumentsTest, OnlyAnEncryptedPackageIsEncrypted) {
  testing::fixtures::TempDir dir("doctext");
  const std::string content =
      R"(<office:document-content xmlns:office="o" xmlns:text="t"><office:body><office:text><text:p>clear</text:p></office:text></office:body></office:document-content>)";
  // Only styles.xml is marked as encrypted here. The text comes from content.xml, so the mark on
  // another part must not stop the reading.
  testfix::WriteZip(dir.Path("plain.odt"),
                    {{"mimetype", "application/vnd.oasis.opendocument.text"},
                     {"META-INF/manifest.xml",
                      R"(<manifest:manifest xmlns:manifest="m"><manifest:file-entry manifest:full-path="content.xml"/>)"
                      R"(<manifest:file-entry manifest:full-path="styles.xml"><manifest:encryption-data/></manifest:file-entry></manifest:manifest>)"},
                     {"content.xml", content}});
  auto plain = FileText(dir.Path("plain.odt"));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "clear");

  // The manifest lists content.xml with no encryption data, yet its bytes are not XML. The result
  // must be a parse error, not a claim that the document is encrypted.
  testfix::WriteZip(dir.Path("lying.odt"),
                    {{"META-INF/manifest.xml",
                      R"(<manifest:manifest xmlns:manifest="m"><manifest:file-entry manifest:full-path="content.xml"/></manifest:manifest>)"},
                     {"content.xml", std::string("\x8f\x01garbled<", 10)}});
  auto lying = FileText(dir.Path("lying.odt"));
  ASSERT_FALSE(lying);
  // Only the start of the message is compared, which leaves the wording of the parser's own detail
  // free.
  EXPECT_TRUE(lying.error().message().starts_with("extract " + dir.Path("lying.odt") + ": parse content.xml"))
      << lying.error().message();

  // A compound file's header and a directory entry named otherwise.
  std::string cfb("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  // A 512-byte header followed by 512 bytes of directory; everything not set below stays zero.
  cfb.resize(1024, '\0');
  const std::u16string name = u"WordDocument";
  // Entry names are UTF-16 with the low byte first. The letters are ASCII, so writing every second
  // byte is enough and the zeros between them are the high bytes.
  for (size_t i = 0; i < name.size(); ++i) cfb[512 + 2 * i] = static_cast<char>(name[i]);
  // The length field sits 64 bytes into the entry and counts bytes with the terminator: 12 letters
  // give (12 + 1) * 2 = 26.
  cfb[512 + 64] = static_cast<char>((name.size() + 1) * 2);
  dir.Write("legacy.docx", cfb);
  auto legacy = FileText(dir.Path("legacy.docx"));
  ASSERT_FALSE(legacy);
  // The signature alone must not make a file count as encrypted. Without an entry for an encrypted
  // package, the file gets the ordinary error for something that is not a zip.
  EXPECT_EQ(legacy.error().message(), "extract " + dir.Path("legacy.docx") + ": open zip: Not a zip archive");
}

}  // namespace
}  // namespace internal::doctext
