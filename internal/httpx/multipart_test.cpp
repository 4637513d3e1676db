/*
 * Exercises ParseMultipartForm on hand-built requests and checks the values, files or error it
 * gives. The helpers build a request around a raw body, either in memory or behind a file
 * descriptor, and the delimiters in those bodies must match the boundary in the request's header.
 * The last test flattens results to text, so that both ways of reading a body can be compared as
 * strings.
 */
#include "internal/httpx/multipart.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace internal::httpx {
namespace {

Request Form(std::string body, std::string boundary = "XyZ") {
  Request r;
  r.method = "POST";
  r.headers.push_back({"Content-Type", "multipart/form-data; boundary=\"" + boundary + "\""});
  r.body = std::move(body);
  return r;
}

std::string Body() {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../a.txt\"\r\n"
         "Content-Type: text/plain\r\n\r\nsmall\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.bin\"\r\n\r\n" +
         std::string(100, 'x') + "\r\n--XyZ--\r\n";
}

TEST(Multipart, ValuesFilesAndSpillToTempFiles) {
  // With a budget of 10, "small" takes 5 and leaves 5, so the 100-byte file spills. The text value
  // is counted against a separate allowance.
  auto form = ParseMultipartForm(Form(Body()), 10);
  ASSERT_TRUE(form) << form.error().message();
  EXPECT_EQ(form->values["note"], std::vector<std::string>{"hello"});
  auto& files = form->files["file"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename, "a.txt");
  EXPECT_EQ(files[0].content_type, "text/plain");
  EXPECT_TRUE(files[0].in_memory());
  EXPECT_EQ(*files[0].Read(), "small");
  EXPECT_FALSE(files[1].in_memory());
  EXPECT_EQ(files[1].size, 100u);
  EXPECT_EQ(*files[1].Read(), std::string(100, 'x'));
  std::string spilled = files[1].temp_path();
  EXPECT_EQ(::access(spilled.c_str(), F_OK), 0);
  // Dropping the form releases the last FilePart that shares the spill, whose destructor unlinks
  // the file. It also leaves the reference files dangling, so the path is copied out first.
  form.value() = MultipartForm{};
  EXPECT_NE(::access(spilled.c_str(), F_OK), 0) << "temp file must go with the form";
}

TEST(Multipart, ReadsFileNamesAsBrowsersWriteThem) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      // A backslash is a character of the name, not an escape.
      {R"(C:\docs\Report.PDF)", R"(C:\docs\Report.PDF)"},
      {R"(C:\docs\b.txt)", R"(C:\docs\b.txt)"},
      {R"(dir\)", R"(dir\)"},
      {"a;b.txt", "a;b.txt"},
      {"sub/c.txt", "c.txt"},
  };
  for (const auto& c : cases) {
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + c.raw +
                       "\"\r\n\r\nx\r\n--XyZ--\r\n";
    auto form = ParseMultipartForm(Form(body), 1 << 20);
    ASSERT_TRUE(form) << c.raw << ": " << form.error().message();
    ASSERT_EQ(form->files["file"].size(), 1u) << c.raw;
    EXPECT_EQ(form->files["file"][0].filename, c.want) << c.raw;
  }
}

TEST(Multipart, RefusesOtherBodies) {
  Request r;
  r.headers.push_back({"Content-Type", "application/json"});
  EXPECT_EQ(ParseMultipartForm(r).error().message(), "request Content-Type isn't multipart/form-data");
  // No delimiter follows the part's data, so the parse fails instead of returning a cut-off value.
  EXPECT_FALSE(ParseMultipartForm(Form("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end")));
  Request nb;
  nb.headers.push_back({"Content-Type", "multipart/form-data"});
  EXPECT_EQ(ParseMultipartForm(nb).error().message(), "no multipart boundary param in Content-Type");
}

// The same request with its body in an unnamed temporary file, as the
// server passes a large form body on.
Request FormFromFile(const std::string& body) {
  Request r = Form("");
  char path[] = "/tmp/multipart-test-XXXXXX";
  int fd = ::mkostemp(path, O_CLOEXEC);
  EXPECT_GE(fd, 0);
  ::unlink(path);
  // The write leaves the descriptor's offset at the end. No rewind is needed, since the parser
  // uses pread with its own offset from 0.
  EXPECT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  r.body_file = std::make_shared<BodyFile>(fd, body.size());
  return r;
}

// What a parse gives, in one text: the error, or every value and file.
std::string Outcome(const kit::Result<MultipartForm>& form) {
  if (!form) return "error: " + form.error().message();
  std::string out;
  for (const auto& [k, vs] : form->values) {
    for (const auto& v : vs) out += "value " + k + "=" + v + "\n";
  }
  for (const auto& [k, fs] : form->files) {
    for (const auto& f : fs) {
      // Memory or spilled is part of the text, so the budget must act alike on both paths. The
      // temporary path is left out because it differs between parses.
      out += "file " + k + " " + f.filename + " " + f.content_type + " " + std::to_string(f.size) +
             (f.in_memory() ? " memory " : " spilled ") + f.Read().value_or("?") + "\n";
    }
  }
  return out;
}

TEST(Multipart, BodyInAFileParsesAsInMemory) {
  // Parts that straddle the reader's 1 MiB blocks, with near-delimiters
  // inside them and a delimiter split over a block edge.
  std::string big(1u << 20, 'q');
  big.replace(big.size() - 30, 9, "\r\n--XyZ!x");
  std::string edge = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"e.bin\"\r\n\r\n";
  // The data ends 3 bytes before the 1 MiB edge, so "\r\n-" closes the first block and "-XyZ"
  // opens the next. The reader must carry over up to 6 bytes, one less than the 7-byte delimiter,
  // to find it.
  edge += std::string((1u << 20) - edge.size() - 3, 'e') + "\r\n--XyZ--\r\n";
  // A value one byte over 10 MiB is refused as too large, but without a closing delimiter the
  // end-of-body error comes first.
  const std::vector<std::string> bodies = {
      Body(),
      "preamble\r\n" + Body(),
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big\"\r\n\r\n" + big + "\r\n" + Body(),
      edge,
      "--XyZ\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n" + std::string((10u << 20) + 1, 'v') +
          "\r\n--XyZ--\r\n",
      "--XyZ\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n" + std::string((10u << 20) + 1, 'v'),
      "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nskipped\r\n--XyZ\r\n\r\nno head\r\n--XyZ--",
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"",
      "--XyZ",
      "no delimiter at all",
      "",
  };
  for (size_t i = 0; i < bodies.size(); ++i) {
    std::string in_memory = Outcome(ParseMultipartForm(Form(bodies[i]), 1000));
    EXPECT_EQ(Outcome(ParseMultipartForm(FormFromFile(bodies[i]), 1000)), in_memory) << "body " << i;
  }
}

}  // namespace
}  // namespace internal::httpx
