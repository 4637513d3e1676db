/*
 * Runs FileText on small files built on the spot and compares the text or the error with what each
 * road must give. Writers for the office formats feed one large table, and further tests cover
 * worker failures, the nesting bound, the time limits by size and the cache of RecentTexts. Worker
 * faults are switched on through an environment variable and limits through SetWorkerLimits. Both
 * are state of the whole process, so a test that changes them must put them back before it ends,
 * and such tests cannot run side by side in one process.
 */
#include "internal/doctext/doctext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "internal/doctext/detail.h"
#include "internal/doctext/testfixtures.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/tempdir.h"

namespace internal::doctext {
namespace {

using testfix::MakePDF;
using testfix::WriteDocx;
using testfix::WriteZip;
using testing::fixtures::TempDir;

// The end of the refusal for documents and archives. Pictures, sound and video are refused without
// it, as the "photo.txt" case shows.
constexpr std::string_view kExtensionHint = "; use a supported extension such as .pdf .docx .xlsx .pptx .odt .epub";

// The slide list names rB before rA, and rB leads to slide2.xml. The expected order, "first slide"
// and then "second slide", therefore comes out only if the renderer follows the list and the
// relationships and not the file names. One target is relative and the other starts at the package
// root, so both forms are resolved.
void WritePptx(const std::string& path) {
  auto slide = [](std::string_view text) {
    return fmt::format(
        R"(<p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>{}</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>)",
        text);
  };
  WriteZip(path,
           {
               {"_rels/.rels",
                R"(<Relationships><Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="ppt/presentation.xml"/></Relationships>)"},
               {"ppt/presentation.xml",
                R"(<p:presentation xmlns:p="p" xmlns:r="r"><p:sldIdLst><p:sldId id="256" r:id="rB"/><p:sldId id="257" r:id="rA"/></p:sldIdLst></p:presentation>)"},
               {"ppt/_rels/presentation.xml.rels",
                R"(<Relationships><Relationship Id="rA" Type="slide" Target="slides/slide1.xml"/><Relationship Id="rB" Type="slide" Target="/ppt/slides/slide2.xml"/></Relationships>)"},
               {"ppt/slides/slide1.xml", slide("second slide")},
               {"ppt/slides/slide2.xml", slide("first slide")},
           });
}

// Outline level 2 must become "## ", the text:s element with a count of 3 must become three
// spaces, and text:tab a tab. The table has a single row, which becomes the header of the pipe
// table.
void WriteOdt(const std::string& path) {
  WriteZip(path,
           {
               {"mimetype", "application/vnd.oasis.opendocument.text"},
               {"content.xml",
                R"(<office:document-content xmlns:office="o" xmlns:text="t" xmlns:table="tb"><office:body><office:text>)"
                R"(<text:h text:outline-level="2">Plan</text:h><text:p>one<text:s text:c="3"/>two<text:tab/>three</text:p>)"
                R"(<text:list><text:list-item><text:p>item</text:p></text:list-item></text:list>)"
                R"(<table:table><table:table-row><table:table-cell><text:p>k</text:p></table:table-cell><table:table-cell><text:p>v</text:p></table:table-cell></table:table-row></table:table>)"
                R"(</office:text></office:body></office:document-content>)"},
           });
}

// The spine puts item b before item a, against the order of the manifest, so "Start" must come
// before "Later". The hrefs are relative to the folder of content.opf, and "ch%202.xhtml" must be
// percent-decoded to find the entry "ch 2.xhtml". The title and style of the first chapter would
// show up between "- point" and "# Later" if they were not left out.
void WriteEpub(const std::string& path) {
  WriteZip(path,
           {
               {"mimetype", "application/epub+zip"},
               {"META-INF/container.xml",
                R"(<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>)"},
               {"OEBPS/content.opf",
                R"(<package><manifest><item id="a" href="text/ch1.xhtml"/><item id="b" href="text/ch%202.xhtml"/></manifest><spine><itemref idref="b"/><itemref idref="a"/></spine></package>)"},
               {"OEBPS/text/ch1.xhtml",
                "<html><head><title>T</title><style>p{}</style></head><body><h1>Later</h1><p>tail <b>text</b></p>"
                "<script>var hidden = 1;</script></body></html>"},
               // Broken markup: unclosed elements.
               {"OEBPS/text/ch 2.xhtml", "<html><body><h2>Start</h2><p>opening words<ul><li>point</ul>"},
           });
}

// Shared string 2 is split into two runs, "app" and "le", which must be joined. C2 makes the
// second row the widest, so the other rows of Items are padded to three cells. B3 has a formula
// and its stored result, and the result 25 is what shows. The bar in "pear|x" must come out
// escaped, and Notes, with only B1 filled, needs an empty first cell.
void WriteWorkbook(const std::string& path) {
  WriteZip(
      path,
      {
          {"_rels/.rels",
           R"(<Relationships><Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
          {"xl/workbook.xml",
           R"(<workbook xmlns:r="r"><sheets><sheet name="Items" sheetId="1" r:id="s1"/><sheet name="Notes" sheetId="2" r:id="s2"/></sheets></workbook>)"},
          {"xl/_rels/workbook.xml.rels",
           R"(<Relationships><Relationship Id="s1" Type="worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="s2" Type="worksheet" Target="worksheets/sheet2.xml"/><Relationship Id="ss" Type="http://x/sharedStrings" Target="sharedStrings.xml"/></Relationships>)"},
          {"xl/sharedStrings.xml", R"(<sst><si><t>name</t></si><si><t>qty</t></si><si><r><t>app</t></r><r><t>le</t></r></si></sst>)"},
          {"xl/worksheets/sheet1.xml",
           R"(<worksheet><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)"
           R"(<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2"><v>12.5</v></c><c r="C2" t="b"><v>1</v></c></row>)"
           R"(<row r="3"><c r="A3" t="inlineStr"><is><t>pear|x</t></is></c><c r="B3"><f>B2*2</f><v>25</v></c></row></sheetData></worksheet>)"},
          {"xl/worksheets/sheet2.xml",
           R"(<worksheet><sheetData><row r="1"><c r="B1" t="str"><v>remark</v></c></row></sheetData></worksheet>)"},
      });
}

// One row of the extraction table: a file and the text or error it gives.
struct ExtractCase {
  std::string name;                               // file name in the temp folder
  std::function<void(const std::string&)> write;  // makes the file; none: missing
  std::vector<std::string> has;                   // parts of the text, in order
  std::string error;                              // exact error, "<p>" standing for the path
  std::string error_prefix;                       // or its beginning
};

// The search starts from the beginning again after each replacement, so path must not hold the
// mark "<p>" itself.
std::string WithPath(std::string s, const std::string& path) {
  for (size_t at; (at = s.find("<p>")) != std::string::npos;) s.replace(at, 3, path);
  return s;
}

// Takes every case through the same public call, so the table also proves which road a name takes:
// the same kind of bytes can be a document under one extension and refused under another.
TEST(FileTextTest, Roads) {
  TempDir dir("doctext");
  // Returns a writer that holds its own copy of the bytes, so the table can keep it after the
  // argument is gone. The ASSERT inside leaves only the inner lambda, not the test.
  auto write = [](std::string bytes) {
    return [bytes](const std::string& p) {
      FILE* f = std::fopen(p.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    };
  };
  // The length is given because the bytes hold zeros: built from the bare literal, the string
  // would stop after the first 8 of its 33 bytes.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  std::string zip_bytes;
  {
    TempDir tmp("zip");
    WriteZip(tmp.Path("a.zip"), {{"a.txt", "hello"}});
    zip_bytes = tmp.Read("a.zip");
  }
  const ExtractCase cases[] = {
      // Road by extension, in any letter case.
      {"Budget.XLSX", WriteWorkbook,
       {"## Items", "| name | qty |  |", "| --- | --- | --- |", "| apple | 12.5 | TRUE |", "| pear\\|x | 25 |  |",
        "## Notes", "|  | remark |"}},
      {"budget.xlsb", {}, {}, "unsupported file format <p> (legacy Excel; no BIFF/XLSB reader)"},
      {"budget.xls", {}, {}, "unsupported file format <p> (legacy Excel; no BIFF/XLSB reader)"},
      {"report.docx",
       [](const std::string& p) {
         // The trailing space of the first run and the tab of the second must both survive, which
         // gives "50% \tmore". The underscore and the percent sign stay unescaped. The deleted
         // text "gone" stands right before the last words, so it would break the expected string
         // if it were kept.
         WriteDocx(p,
                   R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>Report</w:t></w:r></w:p>)"
                   R"(<w:p><w:r><w:t xml:space="preserve">cost a_b is 50% </w:t></w:r><w:r><w:tab/><w:t>more</w:t></w:r></w:p>)"
                   R"(<w:p><w:pPr><w:numPr><w:ilvl w:val="0"/></w:numPr></w:pPr><w:r><w:t>first point</w:t></w:r></w:p>)"
                   R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t>k</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>v</w:t></w:r></w:p></w:tc></w:tr>)"
                   R"(<w:tr><w:tc><w:p><w:r><w:t>one</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>1</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)"
                   R"(<w:p><w:r><w:delText>gone</w:delText><w:t>中文段落</w:t></w:r></w:p>)");
       },
       {"# Report\n\ncost a_b is 50% \tmore\n\n- first point\n\n| k | v |\n| --- | --- |\n| one | 1 |\n\n中文段落"}},
      {"blank.docx", [](const std::string& p) { WriteDocx(p, "<w:p><w:r><w:t> </w:t></w:r></w:p>"); }, {},
       "no extractable text in <p>"},
      {"slides.pptx", WritePptx, {"first slide\n\n---\n\nsecond slide"}},
      {"plan.odt", WriteOdt, {"## Plan\n\none   two\tthree\n\n- item\n\n| k | v |\n| --- | --- |"}},
      {"book.epub", WriteEpub, {"## Start\n\nopening words\n\n- point\n\n# Later\n\ntail text"}},
      {"corrupt.docx", write("PK\x03\x04 not really a zip"), {}, "", "extract <p>: "},
      {"missing.pdf", {}, {}, "", "extract <p>: "},
      {"text.pdf",
       write(MakePDF({testfix::LatinLine("Quarterly figures"), testfix::LatinLine("Second page") + "\n" +
                                                                   testfix::CJKLine(4)},
                     U"合同条款")),
       {"Quarterly figures\n\nSecond page", "合同条款"}},
      {"images.pdf", write(MakePDF({"q 10 0 0 10 0 0 cm Q"})), {}, "no extractable text in <p>"},
      // The text road.
      {"data.bin", write(zip_bytes), {}, std::string("unsupported file format <p> (application/zip)") + std::string(kExtensionHint)},
      {"photo.txt", write(png), {}, "unsupported file format <p> (image/png)"},
      {"empty.txt", write(""), {""}},
      {"bom.txt", write("\xEF\xBB\xBFmarked"), {"marked"}},
      {"utf16.txt", write(std::string("\xFF\xFEh\0i\0!\0", 8)), {"hi!"}},
      {"page.html", write("<html><body><p>raw &amp; markup</p></body></html>"),
       {"<html><body><p>raw &amp; markup</p></body></html>"}},
      {"missing.txt", {}, {}, "", "read <p>: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Path(c.name);
    // Cases without a writer leave the path missing. For "budget.xls" and "budget.xlsb" this shows
    // that the refusal comes without opening the file, as a failed open would give another
    // message.
    if (c.write) c.write(path);
    auto got = FileText(path);
    // A case with neither error field set expects success, so a new row for a failure must fill
    // one of them.
    if (!c.error.empty() || !c.error_prefix.empty()) {
      ASSERT_FALSE(got) << *got;
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().message(), WithPath(c.error, path));
      }
      if (!c.error_prefix.empty()) {
        EXPECT_TRUE(got.error().message().starts_with(WithPath(c.error_prefix, path))) << got.error().message();
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    size_t at = 0;
    for (const auto& part : c.has) {
      size_t found = got->find(part, at);
      EXPECT_NE(found, std::string::npos) << "missing " << part << " in\n" << *got;
      // The next search begins behind this part, which checks the order too. After a missing part
      // the position stays, so the later parts are still looked for and reported on their own.
      if (found != std::string::npos) at = found + part.size();
    }
    // An empty part is found in any text, so a lone "" would prove nothing in the loop above. It
    // stands for a text that is exactly empty.
    if (c.has.size() == 1 && c.has[0].empty()) {
      EXPECT_EQ(*got, "");
    }
  }
}

// Covers the dots that must not count: one in a folder's name, with either separator, and the
// earlier one of "b.tar.gz", where only ".gz" remains.
TEST(FileTextTest, ExtensionIgnoresDotsInFolders) {
  const std::pair<std::string, std::string> cases[] = {
      {"Report.PDF", ".pdf"}, {"report.final\\readme", ""}, {"dir.v2/readme", ""}, {"a/b.tar.gz", ".gz"}, {"none", ""},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(detail::Extension(path), ext) << path;
}

TEST(FileTextTest, RejectNonTextRefusesOfficeAndArchiveTypes) {
  const std::pair<std::string, bool> cases[] = {
      {"text/plain", false},          {"application/json", false},     {"application/octet-stream", false},
      {"application/msword", true},   {"application/cdfv2", true},     {"application/x-ole-storage", true},
      {"video/mp4", true},            {"audio/mpeg", true},            {"application/x-zip-compressed", true},
  };
  // A Status is true on success, so the negation is true exactly when the type was refused.
  // "application/cdfv2" is not in the refused list itself and is caught through its alias.
  for (const auto& [type, refused] : cases) EXPECT_EQ(!detail::RejectNonText("/f", type), refused) << type;
  EXPECT_EQ(detail::RejectNonText("/f", "").error().message(), "detect mime for /f: result is nil");
}

// Takes one good PDF through a crash, a timeout and a cancel, then reads it once more without a
// fault. The last step shows that the errors came from the faults and that a failed worker leaves
// nothing behind that spoils a later call.
TEST(FileTextTest, WorkerFailuresAreTheFilesError) {
  TempDir dir("doctext");
  std::string path = dir.Path("poison.pdf");
  dir.Write("poison.pdf", MakePDF({testfix::LatinLine("fine")}));
  testing::fixtures::LogCapture log;

  ::setenv("HALVORA_DOCTEXT_WORKER_FAULT", "crash", 1);
  auto crashed = FileText(path);
  ASSERT_FALSE(crashed);
  EXPECT_TRUE(crashed.error().message().starts_with("extract " + path + ": worker killed by signal"))
      << crashed.error().message();
  EXPECT_TRUE(log.HasPart("extract " + path + ": worker killed by signal"));

  ::setenv("HALVORA_DOCTEXT_WORKER_FAULT", "hang", 1);
  WorkerLimits saved = CurrentWorkerLimits();
  WorkerLimits quick = saved;
  // A small document would get over a minute of wall time by its size; the wall field caps that,
  // so the hanging worker is ended after 300 ms.
  quick.wall = std::chrono::milliseconds(300);
  SetWorkerLimits(quick);
  auto hung = FileText(path);
  // Restored before the assertions, since a failing ASSERT returns from the test at once and would
  // leave the short limit to the tests after it.
  SetWorkerLimits(saved);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "extract " + path + ": worker timed out after 300ms");

  // Cancelling the caller's context ends the worker at once.
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  std::thread canceller([cancel = cancel] {
    // A head start, so that the cancel most likely finds the worker running;
    // a cancel before it starts ends the call the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  // The "hang" fault is still set and the limits are back to the saved ones, so it is the cancel
  // that has to end this call.
  auto cancelled = FileText(ctx, path);
  // The join must come before any ASSERT: returning while the thread is still joinable would end
  // the whole program through std::terminate.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(kit::ErrCanceled)) << cancelled.error().message();

  ::unsetenv("HALVORA_DOCTEXT_WORKER_FAULT");
  auto fine = FileText(path);
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ(*fine, "fine");
}

// The depth pass refuses what the HTML parser would nest past the bound
// and keeps what its rules keep flat, however long the run.
TEST(HtmlDepthTest, RefusesOnlyWhatTheParserWouldNestTooDeep) {
  using testfix::Nested;
  auto repeat = [](std::string_view part, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  struct Case {
    std::string name;
    std::string html;
    bool refused;
  };
  // One more than the bound, 513, is the smallest run that must be refused when nothing closes.
  const size_t over = kMaxTreeDepth + 1;
  // Most runs come in two kinds: 513 tags that truly nest, and 5000 that look deep but stay flat.
  // In "<li>a<td>b<tr>" only three elements are ever counted as open, however long the run. In "<g
  // a=x/>" the slash belongs to the unquoted value, so the element stays open even within svg. In
  // "style in svg" the root and the style take two levels, so the 511th "<g>" is already too deep.
  const Case cases[] = {
      {"divs at the bound", Nested("<div>", "</div>", kMaxTreeDepth, "t"), false},
      {"divs past the bound", Nested("<div>", "</div>", over, "t"), true},
      {"divs never closed", repeat("<DIV class=x>", over), true},
      {"self-closing divs stay open in HTML", repeat("<div/>", over), true},
      {"bold runs nest", repeat("<b>", over), true},
      {"closed siblings", repeat("<div><span>x</span></div>", 5000), false},
      {"paragraphs left open", repeat("<p>para", 5000), false},
      {"list items and cells", repeat("<li>a<td>b<tr>", 5000), false},
      {"anchors closed by their own slash", repeat("<a id=\"n\"/>x", 5000), false},
      {"void elements", repeat("<br><img src=a.png><hr/><meta charset=utf-8>", 5000), false},
      {"svg shapes close themselves", "<svg>" + repeat("<path d=\"M0 0\"/>", 5000) + "</svg>", false},
      {"svg slash of an unquoted value", "<svg>" + repeat("<g a=x/>", over), true},
      {"tags in a comment", "<!--" + repeat("<div>", over) + "-->", false},
      {"a comment that ends at once", "<!-->" + repeat("<div>", over), true},
      {"tags in a script", "<script>" + repeat("<div>", over) + "</script>", false},
      {"tags in a title", "<title>" + repeat("<div>", over) + "</TITLE>", false},
      {"style in svg is markup", "<svg><style>" + repeat("<g>", over) + "</style></svg>", true},
      {"tags in quoted attributes", repeat("<span title='<div><div>'>x</span>", 5000), false},
      {"a quote outside a value is no quote", "<div a\"b>" + repeat("<div>", over) + "\"", true},
      {"text with less-than signs", repeat("1 < 2 <= 3 <3 </ >", 5000), false},
  };
  for (const Case& c : cases) {
    auto st = CheckHtmlDepth(c.html);
    // refused is compared with the negated Status, so a wrong pass and a wrong refusal both show
    // here.
    EXPECT_EQ(!st, c.refused) << c.name;
    // The flat copy passes, and is the markup itself when that passed.
    std::string flat = FlattenHtmlDepth(c.html);
    // Measuring the copy again ties the two functions together: what FlattenHtmlDepth leaves must
    // be within the bound that CheckHtmlDepth enforces.
    EXPECT_TRUE(CheckHtmlDepth(flat)) << c.name;
    if (!c.refused) {
      EXPECT_EQ(flat, c.html) << c.name;
    }
    if (!st) {
      EXPECT_EQ(st.error().message(), fmt::format("elements nest deeper than {}", kMaxTreeDepth)) << c.name;
    }
  }
}

// The flat copy of a page nested past the bound keeps its text and its
// shallow markup; only the tags past the bound are left out.
TEST(HtmlDepthTest, FlatCopyKeepsTheTextAndTheShallowTags) {
  const std::string deep = testfix::Nested("<div>", "</div>", 300000, "<p>deep words</p>");
  std::string flat = FlattenHtmlDepth("<body>" + deep + "<p>after</p></body>");
  // The body takes one of the 512 levels, which leaves room for 511 of the 300,000 divs. The inner
  // "<p>" finds the tree full and goes too, with its end tag, so the words stand bare. The end
  // tags of the dropped divs are left out first and the kept ones then close, so the depth is back
  // at 1 and the last paragraph keeps its tags.
  EXPECT_EQ(flat, "<body>" + testfix::Nested("<div>", "</div>", kMaxTreeDepth - 1, "deep words") + "<p>after</p></body>");
}

// A document nested far past the bound is refused at once, before any
// parse: an EPUB chapter of 300,000 open elements (skipped when another
// chapter gives text), a DOCX body nested as deep.
TEST(FileTextTest, RefusesDocumentsNestedPastTheBound) {
  TempDir dir("doctext");
  using testfix::Nested;
  const std::string deep = Nested("<div>", "</div>", 300000, "buried words");
  std::string only = dir.Path("deep.epub");
  testfix::WriteEpubChapters(only, {"<html><body>" + deep + "</body></html>"});
  auto refused = FileText(only);
  // With no other chapter to give text, the refused chapter becomes the error of the whole file,
  // and the message names the entry inside the archive.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("extract {}: chapter OEBPS/ch1.xhtml: elements nest deeper than {}", only, kMaxTreeDepth));

  std::string mixed = dir.Path("mixed.epub");
  testfix::WriteEpubChapters(mixed, {"<html><body>" + deep + "</body></html>", "<p>plain chapter</p>"});
  // Set up before the call, because the skipped chapter leaves its trace only in the log: the
  // result itself is a success.
  testing::fixtures::LogCapture log;
  auto kept = FileText(mixed);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, "plain chapter");
  EXPECT_TRUE(log.HasPart("chapter OEBPS/ch1.xhtml: elements nest deeper than"));

  std::string docx = dir.Path("deep.docx");
  // A round opens two elements, so 200,000 rounds nest 400,000 deep. The paragraph before them is
  // readable, yet the file is refused as a whole: the body is a single XML part and has no
  // chapters to skip.
  WriteDocx(docx, "<w:p><w:r><w:t>x</w:t></w:r></w:p>" + Nested("<w:sdt><w:sdtContent>", "</w:sdtContent></w:sdt>",
                                                                  200000, "<w:p><w:r><w:t>deep</w:t></w:r></w:p>"));
  auto xml = FileText(docx);
  ASSERT_FALSE(xml);
  EXPECT_EQ(xml.error().message(),
            fmt::format("extract {}: parse word/document.xml: elements nest deeper than {}", docx, kMaxTreeDepth));
}

// A document's worker gets time by the document's size, within the
// limits: seconds for the common small one.
TEST(WorkerLimitsTest, TimeGrowsWithTheDocumentWithinTheLimits) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const WorkerLimits defaults;
  struct Case {
    uint64_t size;
    seconds cpu;
    milliseconds wall;
  };
  // By the defaults CPU time is 15 s plus 4 s for each MiB begun, and wall time is twice that plus
  // 30 s. One byte begins a MiB: 15 + 4 = 19 s and 2 * 19 + 30 = 68 s. One byte past 1 MiB begins
  // a second: 23 s and 76 s. At 50 MiB it is 215 s and 460 s; at 400 MiB the sum of 1615 s is cut
  // to the caps. The largest size must end at the caps too, and not wrap round to a short time.
  const Case cases[] = {
      {0, seconds(15), milliseconds(60000)},
      {1, seconds(19), milliseconds(68000)},
      {1u << 20, seconds(19), milliseconds(68000)},
      {(1u << 20) + 1, seconds(23), milliseconds(76000)},
      {50ull << 20, seconds(215), milliseconds(460000)},
      {400ull << 20, seconds(300), milliseconds(600000)},
      {~0ull, seconds(300), milliseconds(600000)},
  };
  for (const Case& c : cases) {
    WorkerLimits got = LimitsForDocument(defaults, c.size);
    EXPECT_EQ(got.cpu, c.cpu) << c.size;
    EXPECT_EQ(got.wall, c.wall) << c.size;
    EXPECT_EQ(got.address_space, defaults.address_space) << c.size;
  }
  WorkerLimits tight = defaults;
  tight.wall = milliseconds(300);
  // Ten bytes would earn 68 s of wall time, so the result shows that the wall field wins when it
  // is the smaller.
  EXPECT_EQ(LimitsForDocument(tight, 10).wall, milliseconds(300));
}

// A worker that burns CPU is ended by its document's CPU bound.
TEST(FileTextTest, CpuBoundEndsASpinningWorker) {
  TempDir dir("doctext");
  std::string path = dir.Path("spin.pdf");
  dir.Write("spin.pdf", MakePDF({testfix::LatinLine("fine")}));
  WorkerLimits saved = CurrentWorkerLimits();
  WorkerLimits quick = saved;
  quick.cpu_base = std::chrono::seconds(1);
  // With nothing added per MiB, the CPU bound is one second whatever the size of the PDF. The wall
  // time by the same rule is 32 s, so the CPU bound strikes well before it and the error names a
  // signal, not a timeout.
  quick.cpu_per_mib = std::chrono::seconds(0);
  SetWorkerLimits(quick);
  ::setenv("HALVORA_DOCTEXT_WORKER_FAULT", "spin", 1);
  auto spun = FileText(path);
  ::unsetenv("HALVORA_DOCTEXT_WORKER_FAULT");
  // The fault and the limits are both put back before the first assertion, so a failure here
  // cannot reach other tests.
  SetWorkerLimits(saved);
  ASSERT_FALSE(spun);
  EXPECT_TRUE(spun.error().message().starts_with("extract " + path + ": worker killed by signal "))
      << spun.error().message();
}

// Uses the crash fault as a probe: while it is set, a document can only come back from the cache,
// and an error proves that a new extraction was tried. The steps build on each other, since each
// read also changes which text is the oldest.
TEST(RecentTextsTest, ReadsADocumentOnceWhileItStaysTheSame) {
  TempDir dir("doctext");
  std::string a = dir.Path("a.pdf"), b = dir.Path("b.pdf"), c = dir.Path("c.pdf");
  dir.Write("a.pdf", MakePDF({testfix::LatinLine("alpha")}));
  dir.Write("b.pdf", MakePDF({testfix::LatinLine("beta")}));
  dir.Write("c.pdf", MakePDF({testfix::LatinLine("gamma")}));
  dir.Write("t.txt", "plain");
  // Room for two texts and 1 MiB, so here it is the number of files that pushes a text out and not
  // the bytes.
  RecentTexts recent(2, 1 << 20);
  ASSERT_EQ(recent.FileText(a).value_or(""), "alpha");
  ASSERT_EQ(recent.FileText(b).value_or(""), "beta");
  // From here on a worker fails: what comes back comes from the cache.
  testing::fixtures::LogCapture log;
  ::setenv("HALVORA_DOCTEXT_WORKER_FAULT", "crash", 1);
  EXPECT_EQ(recent.FileText(a).value_or(""), "alpha");
  EXPECT_EQ(recent.FileText(b).value_or(""), "beta");
  // Text files start no worker, so this read succeeds in spite of the fault and takes no place in
  // the cache.
  EXPECT_EQ(recent.FileText(dir.Path("t.txt")).value_or(""), "plain");
  // A changed file is extracted again.
  dir.Write("a.pdf", MakePDF({testfix::LatinLine("alpha two")}));
  // The rewritten file no longer has the fingerprint of the kept text, so the old "alpha" must not
  // be served and the worker's failure comes through.
  EXPECT_FALSE(recent.FileText(a));
  ::unsetenv("HALVORA_DOCTEXT_WORKER_FAULT");
  // This extraction is kept as the newest, which leaves b as the least recently read when c
  // arrives.
  EXPECT_EQ(recent.FileText(a).value_or(""), "alpha two");
  // Two files at most: c pushes out the least recently read, b.
  EXPECT_EQ(recent.FileText(c).value_or(""), "gamma");
  ::setenv("HALVORA_DOCTEXT_WORKER_FAULT", "crash", 1);
  EXPECT_EQ(recent.FileText(a).value_or(""), "alpha two");
  EXPECT_EQ(recent.FileText(c).value_or(""), "gamma");
  // a and c fill the two places, so b has to be extracted again and fails.
  EXPECT_FALSE(recent.FileText(b));
  ::unsetenv("HALVORA_DOCTEXT_WORKER_FAULT");
  // A text over the byte bound is never kept.
  RecentTexts small(4, 3);
  // The five bytes of "gamma" are over the bound of three. The caller still gets the text; it is
  // only not kept, so the next read under the fault fails.
  ASSERT_EQ(small.FileText(c).value_or(""), "gamma");
  ::setenv("HALVORA_DOCTEXT_WORKER_FAULT", "crash", 1);
  EXPECT_FALSE(small.FileText(c));
  ::unsetenv("HALVORA_DOCTEXT_WORKER_FAULT");
}

}  // namespace
}  // namespace internal::doctext
