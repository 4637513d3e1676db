/*
 * Exercises file serving end to end through a real HTTP server on a loopback port, and calls
 * opened files, range parsing and date handling directly in the tests at the end. In the fixture's
 * tests, files go into a temporary folder, options are set, a request is sent, and the status,
 * headers and body are compared with literal values. The route handler copies the shared options
 * under a mutex for each request, so SetOptions must come before the request it is meant to
 * affect. Errors returned to the handler become statuses, which lets the tests tell the kinds of
 * failure apart over HTTP.
 */
#include "internal/fileserver/fileserver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "internal/httpx/server.h"
#include "internal/platform/syserror.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"

namespace internal::fileserver {
namespace {

namespace fs = std::filesystem;
using testing::httptest::RequestSpec;
using testing::httptest::Response;

// A real server whose route /f/<name> serves <dir>/<name> with the options
// the test sets; failures are answered with a status by error kind.
class FileServerTest : public ::testing::Test {
 protected:
  // The folder exists and both routes are registered before Start, so the first request finds
  // everything in place. HEAD has its own registration with the same handler.
  void SetUp() override {
    dir_ = testing::httptest::TempDir();
    auto serve = [this](httpx::Exchange& ex) {
      Options opts;
      {
        // The lock covers just the copy. Holding it through ServeFile would make SetOptions wait
        // for a long answer to finish.
        std::lock_guard lk(mu_);
        opts = opts_;
      }
      std::string name = ex.req.Param("name");
      // A wildcard parameter may begin with the slash that precedes it. One slash is dropped, so
      // "/d.txt" and "d.txt" both end up as dir_ + "/d.txt".
      if (!name.empty() && name[0] == '/') name.erase(0, 1);
      auto st = ServeFile(ex, dir_ + "/" + name, opts);
      // On success the answer has already been written, so the handler must not add another. An
      // error means nothing was sent, which leaves JSONError free to choose the status.
      if (st) return;
      const kit::Error& e = st.error();
      // A missing file and a non-regular one share 404, an escape and a refused link share 400,
      // and anything else is 500. The containment table depends on this mapping.
      httpx::Code status = kit::Is(e, platform::ErrNotExist) || kit::Is(e, ErrNotRegular) ? httpx::Code::kNotFound
                           : kit::Is(e, ErrOutside) || kit::Is(e, ErrLink) ? httpx::Code::kBadRequest
                                                                           : httpx::Code::kInternalServerError;
      ex.JSONError(status, e.message());
    };
    auto& g = engine_.Group("");
    ASSERT_TRUE(g.GET("/f/*name", serve));
    ASSERT_TRUE(g.Handle("HEAD", "/f/*name", serve));
    server_ = std::make_unique<httpx::Server>(engine_);
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; Get reads the
    // chosen one back from the server.
    ASSERT_TRUE(server_->Start("127.0.0.1", 0));
  }
  void TearDown() override {
    // The server goes first, so the folder is not removed while requests may still be reading from
    // it.
    server_.reset();
    fs::remove_all(dir_);
  }

  void SetOptions(Options o) {
    std::lock_guard lk(mu_);
    opts_ = std::move(o);
  }
  void Write(const std::string& name, const std::string& data) {
    fs::create_directories(fs::path(dir_ + "/" + name).parent_path());
    // The stream is a temporary destroyed at the end of the statement, so the data is flushed and
    // the file closed before a request can open it.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << data;
  }
  // Sets the file's modification time to a whole second.
  void Touch(const std::string& name, int64_t unix_sec) {
    // The two entries are access and modification time. Zero nanoseconds make the file time
    // exactly expressible as an HTTP date, which carries whole seconds.
    struct timespec ts[2] = {{unix_sec, 0}, {unix_sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), ts, 0), 0);
  }
  // The name is appended to the target without escaping, so a test can pass percent-encoded
  // spellings of its own.
  Response Get(const std::string& name, std::vector<std::pair<std::string, std::string>> headers = {},
               const std::string& method = "GET") {
    return testing::httptest::Do(server_->port(), RequestSpec{method, "/f/" + name, std::move(headers), ""});
  }

  std::string dir_;
  std::mutex mu_;  // guards opts_
  Options opts_;
  httpx::Engine engine_;
  std::unique_ptr<httpx::Server> server_;
};

constexpr int64_t kTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// Must name the same instant as kTime: Touch sets the number, while headers are compared with this
// text.
const std::string kTimeText = "Tue, 14 Nov 2023 22:13:20 GMT";
// Each byte is its own offset, so a range body can be checked by eye: bytes 2 to 4 are "234".
const std::string kDigits = "0123456789";

TEST_F(FileServerTest, ServesWholeFileWithValidatorsAndCallerHeaders) {
  Write("notes.txt", kDigits);
  Touch("notes.txt", kTime);
  Options o;
  o.headers = {{"X-Content-Type-Options", "nosniff"}};
  SetOptions(o);
  Response r = Get("notes.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kDigits);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Length"), "10");
  EXPECT_EQ(r.Header("Last-Modified"), kTimeText);
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  // The tag's value is left open. Only the leading quote is checked, which makes it a strong tag
  // rather than a W/ one; If-Range needs a strong tag to match.
  ASSERT_TRUE(r.Header("ETag"));
  EXPECT_EQ(r.Header("ETag")->front(), '"');

  // A preset type is kept; the file name's extension does not replace it.
  o.content_type = "image/png";
  SetOptions(o);
  EXPECT_EQ(Get("notes.txt").Header("Content-Type"), "image/png");
}

// With ten bytes the last offset is 9, so "5-100" is clipped to 5-9 and "10-" overlaps nothing and
// gives 416. "0-,0-" asks for twenty bytes of ten and falls back to the whole file, as does a
// number too large for 64 bits.
TEST_F(FileServerTest, AnswersByteRanges) {
  Write("d.txt", kDigits);
  struct Case {
    std::string range;
    int status;
    std::string body;
    // Empty when the answer must carry no Content-Range; the loop reads a missing header as "" to
    // compare the two.
    std::string content_range;
  } cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=0-,0-", 200, kDigits, ""},    // more than the content: ignored
      {"lines=1-2", 200, kDigits, ""},      // malformed: ignored
      {"bytes=99999999999999999999999-", 200, kDigits, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Response r = Get("d.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Range").value_or(""), c.content_range);
  }
}

TEST_F(FileServerTest, AnswersConditionalRequests) {
  Write("d.txt", kDigits);
  Touch("d.txt", kTime);
  // Taken from a real answer after Touch, since the tag depends on the modification time and size.
  // Changing the file after this would make the cases compare against a stale tag.
  const std::string etag = *Get("d.txt").Header("ETag");
  // A minute either side of the file's time is well clear of the whole-second comparison.
  const std::string older = FormatHTTPDate(kTime - 60), newer = FormatHTTPDate(kTime + 60);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"modified since: same time", {{"If-Modified-Since", kTimeText}}, 304, ""},
      {"modified since: later", {{"If-Modified-Since", newer}}, 304, ""},
      {"modified since: earlier", {{"If-Modified-Since", older}}, 200, kDigits},
      {"modified since: not a date", {{"If-Modified-Since", "yesterday"}}, 200, kDigits},
      {"none match: same tag", {{"If-None-Match", etag}}, 304, ""},
      {"none match: weak form of the tag", {{"If-None-Match", "W/" + etag}}, 304, ""},
      {"none match: other tag", {{"If-None-Match", "\"other\""}}, 200, kDigits},
      {"none match wins over modified since", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", newer}}, 200,
       kDigits},
      {"match: other tag", {{"If-Match", "\"other\""}}, 412, ""},
      {"match: same tag", {{"If-Match", etag}}, 200, kDigits},
      {"unmodified since: earlier", {{"If-Unmodified-Since", older}}, 412, ""},
      {"if-range: same tag", {{"Range", "bytes=0-1"}, {"If-Range", etag}}, 206, "01"},
      {"if-range: other tag", {{"Range", "bytes=0-1"}, {"If-Range", "\"other\""}}, 200, kDigits},
      {"if-range: same time", {{"Range", "bytes=0-1"}, {"If-Range", kTimeText}}, 206, "01"},
      {"if-range: other time", {{"Range", "bytes=0-1"}, {"If-Range", older}}, 200, kDigits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Get("d.txt", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // A 304 carries no content and so no Content-Type, but it repeats the tag so that a client can
    // tell which stored copy is still current.
    if (c.status == 304) {
      EXPECT_FALSE(r.Header("Content-Type"));
      EXPECT_EQ(r.Header("ETag"), etag);
    }
  }
}

TEST_F(FileServerTest, HeadSendsHeadersWithoutBody) {
  Write("page.html", "<html></html>");
  Response r = Get("page.html", {}, "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  // The length is that of the body a GET would send: 6 bytes of opening tag and 7 of closing tag.
  EXPECT_EQ(r.Header("Content-Length"), "13");
  EXPECT_TRUE(r.Header("Last-Modified"));
}

TEST_F(FileServerTest, SniffsUnknownTypesAndSandboxesScriptableOnes) {
  // With no extension in the name, the type has to come from the first bytes. The other two files
  // are typed by extension, and of the three only the PNG is a type that browsers do not run
  // script in.
  Write("blob", "<!DOCTYPE html><script>alert(1)</script>");
  Write("pic.png", "\x89PNG\r\n\x1a\n");
  Write("draw.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  Options o;
  o.sandbox_scriptable = true;
  SetOptions(o);
  Response r = Get("blob");
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(Get("draw.svg").Header("Content-Security-Policy"), "sandbox");
  r = Get("pic.png");
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  EXPECT_FALSE(r.Header("Content-Security-Policy"));
}

TEST_F(FileServerTest, StreamsLargeAnswersInChunksWithTheirLength) {
  std::string big;
  // The alphabet repeats every 26 bytes and 700 is not a multiple of 26, so a chunk sent twice,
  // dropped or swapped shows up as a wrong letter.
  for (int i = 0; i < 5000; ++i) big += char('a' + i % 26);
  Write("big.txt", big);
  Options o;
  // 5000 bytes exceed this limit and are streamed as seven chunks of 700 and a last one of 100.
  // The range of 3900 bytes also exceeds it and ends in a short chunk of 400.
  o.buffer_limit = 1000;
  o.chunk_size = 700;
  SetOptions(o);
  Response r = Get("big.txt");
  EXPECT_EQ(r.status, 200);
  // The length is known before streaming starts, so the body goes out under Content-Length and not
  // in chunked transfer coding.
  EXPECT_FALSE(r.Header("Transfer-Encoding"));
  EXPECT_EQ(r.Header("Content-Length"), "5000");
  EXPECT_EQ(r.body, big);
  r = Get("big.txt", {{"Range", "bytes=100-3999"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Header("Content-Range"), "bytes 100-3999/5000");
  EXPECT_EQ(r.Header("Content-Length"), "3900");
  EXPECT_EQ(r.body, big.substr(100, 3900));
  r = Get("big.txt", {}, "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "5000");
  EXPECT_EQ(r.body, "");
}

// The parts of a multipart/byteranges body, each with its Content-Range.
struct BytePart {
  std::string content_range;
  std::string content_type;
  std::string data;
};
// Splits the body at the boundary named in Content-Type. Any other content type gives an empty
// list, which the caller's count check then reports.
std::vector<BytePart> SplitByteRanges(const Response& r) {
  std::vector<BytePart> out;
  std::string ctype = r.Header("Content-Type").value_or("");
  const std::string key = "multipart/byteranges; boundary=";
  if (ctype.rfind(key, 0) != 0) return out;
  const std::string delim = "--" + ctype.substr(key.size());
  std::string_view body = r.body;
  size_t at = body.find(delim);
  // On each pass "at" is where a delimiter begins. After the delimiter is removed the body starts
  // with "--" at the end of the message, or with the line break before a part's headers.
  while (at != std::string_view::npos) {
    body.remove_prefix(at + delim.size());
    if (body.substr(0, 2) == "--") break;  // the closing delimiter
    size_t head_end = body.find("\r\n\r\n");
    if (head_end == std::string_view::npos) break;
    // Skips the two-byte line break left after the delimiter and stops before the blank line,
    // leaving just the header lines.
    std::string_view head = body.substr(2, head_end - 2);
    BytePart part;
    // Takes the header block as two lines, in either order; 15 and 14 are the lengths of the
    // prefixes being stripped.
    for (std::string_view line : {head.substr(0, head.find("\r\n")), head.substr(head.find("\r\n") + 2)}) {
      if (line.rfind("Content-Range: ", 0) == 0) part.content_range = line.substr(15);
      if (line.rfind("Content-Type: ", 0) == 0) part.content_type = line.substr(14);
    }
    body.remove_prefix(head_end + 4);
    // The line break before a delimiter belongs to the delimiter, not to the data, so the search
    // includes it and the data ends in front of it.
    size_t next = body.find("\r\n" + delim);
    part.data = body.substr(0, next);
    out.push_back(std::move(part));
    // Steps over that line break so that "at" again points at the dashes. When no delimiter
    // follows, the rest was taken as data and the loop ends.
    at = next == std::string_view::npos ? next : next + 2;
  }
  return out;
}

TEST_F(FileServerTest, AnswersSeveralRangesAsMultipart) {
  std::string big;
  for (int i = 0; i < 5000; ++i) big += char('a' + i % 26);
  Write("d.txt", kDigits);
  Write("big.txt", big);
  struct Case {
    std::string name;
    std::string file;
    Options opts;
    std::string range;
    std::vector<BytePart> want;
  };
  Options streamed;
  // The streamed case asks for 200 and 1000 bytes, far above this limit. With chunks of 64 the
  // first range takes three full chunks and one of 8, so a part's end does not fall on a chunk
  // boundary.
  streamed.buffer_limit = 100;
  streamed.chunk_size = 64;
  const std::string txt = "text/plain; charset=utf-8";
  Case cases[] = {
      {"two", "d.txt", {}, "bytes=0-1,4-5", {{"bytes 0-1/10", txt, "01"}, {"bytes 4-5/10", txt, "45"}}},
      {"suffix and open end", "d.txt", {}, "bytes=-2, 3-4", {{"bytes 8-9/10", txt, "89"}, {"bytes 3-4/10", txt, "34"}}},
      {"one missing range is left out", "d.txt", {}, "bytes=0-0,50-60,9-",
       {{"bytes 0-0/10", txt, "0"}, {"bytes 9-9/10", txt, "9"}}},
      {"streamed", "big.txt", streamed, "bytes=10-209,4000-4999",
       {{"bytes 10-209/5000", txt, big.substr(10, 200)}, {"bytes 4000-4999/5000", txt, big.substr(4000)}}},
  };
  // Parts are expected in the order requested, not sorted: "-2, 3-4" gives bytes 8-9 before 3-4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetOptions(c.opts);
    Response r = Get(c.file, {{"Range", c.range}});
    EXPECT_EQ(r.status, 206);
    EXPECT_FALSE(r.Header("Content-Range"));
    // The announced length must count delimiters and part headers as well as the data, even when
    // the parts are streamed.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    auto parts = SplitByteRanges(r);
    // Stops the test on a wrong count, as the loop below indexes both lists by the same number.
    ASSERT_EQ(parts.size(), c.want.size()) << r.body;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].content_range, c.want[i].content_range);
      EXPECT_EQ(parts[i].content_type, c.want[i].content_type);
      EXPECT_EQ(parts[i].data, c.want[i].data);
    }
  }
  // A single satisfiable range of several is answered as a plain 206.
  SetOptions({});
  Response r = Get("d.txt", {{"Range", "bytes=2-3,70-80"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Header("Content-Range"), "bytes 2-3/10");
  EXPECT_EQ(r.body, "23");
}

TEST_F(FileServerTest, RefusesDotDotSegmentsBeforeOpening) {
  Write("inner/ok.txt", "inside");
  struct Case {
    // The targets with ".." as the middle segment would lead back to an existing file, so their
    // 400 comes from the path check and not from a failed open. They spell the segment plainly,
    // percent-encoded and with an encoded backslash.
    std::string target;
    int status;
  } cases[] = {
      {"inner/../inner/ok.txt", 400},
      {"inner/%2e%2e/inner/ok.txt", 400},
      {"inner/..%5cinner/ok.txt", 400},
      {"..", 400},
      {"inner/..", 400},
      {"inner/ok.txt", 200},
      {"inner/..ok.txt", 404},  // dots inside a name are a name
      {"inner/ok..txt", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      // The handler also answers 400 for escapes and links, but as JSON. This plain text shows
      // that the refusal came from the URL path check.
      EXPECT_EQ(r.body, "invalid URL path\n");
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(FileServerTest, CutsTheConnectionWhenTheFileShrinksMidAnswer) {
  // Far more than the server queues before the client reads: it cannot be
  // sent whole before the file shrinks.
  const uint64_t size = 256ull << 20;
  Write("sparse.bin", "");
  // Growing an empty file this way gives 256 MiB of zeros that normally take almost no disk space.
  ASSERT_EQ(::truncate((dir_ + "/sparse.bin").c_str(), off_t(size)), 0);
  Options o;
  o.content_type = "application/octet-stream";
  o.chunk_size = 64 << 10;
  SetOptions(o);
  // A raw connection lets the test stop reading once the headers are in, leaving most of the body
  // unsent while the file is cut.
  testing::httptest::Conn conn(server_->port());
  ASSERT_TRUE(conn.SendRaw("GET /f/sparse.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string got;
  // One deadline covers both reading loops, so a server that never closes fails the test after
  // about 30 seconds instead of hanging it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (auto more = conn.ReadSome(1000)) got += *more;
  }
  ASSERT_NE(got.find("Content-Length: " + std::to_string(size)), std::string::npos) << got.substr(0, 300);
  // Only 1 MiB remains, so reads past that offset find nothing and the announced length can no
  // longer be met.
  ASSERT_EQ(::truncate((dir_ + "/sparse.bin").c_str(), 1 << 20), 0);
  // The connection ends, short of the announced length, instead of waiting.
  bool closed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{conn.fd(), POLLIN, 0};
    // A timeout or an interrupted wait goes back to the deadline check instead of counting as a
    // close.
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[1 << 16];
    ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result an error such as a reset; either one ends the
    // connection.
    if (n <= 0) {
      closed = true;
      break;
    }
    got.append(buf, size_t(n));
  }
  EXPECT_TRUE(closed);
  // The count includes the response headers, so staying below the file size proves the body fell
  // short too.
  EXPECT_LT(got.size(), size);
  // The server goes on answering.
  SetOptions({});
  Write("d.txt", kDigits);
  EXPECT_EQ(Get("d.txt").body, kDigits);
}

TEST_F(FileServerTest, RefusesWhatIsNotARegularFileInside) {
  Write("inner/ok.txt", "inside");
  Write("inner/sub/deep.txt", "deep");
  fs::create_directories(dir_ + "/inner/folder");
  const std::string outside = testing::httptest::TempDir();
  std::ofstream(outside + "/secret.txt") << "secret";
  fs::create_symlink(outside + "/secret.txt", dir_ + "/inner/out-link");
  fs::create_symlink("ok.txt", dir_ + "/inner/in-link");
  fs::create_symlink(dir_ + "/inner/ok.txt", dir_ + "/inner/abs-in-link");
  fs::create_symlink(outside, dir_ + "/inner/out-dir");
  // Opening a pipe that has no writer normally blocks, so the 404 for it also shows that the
  // request does not hang.
  ASSERT_EQ(::mkfifo((dir_ + "/inner/pipe").c_str(), 0600), 0);

  Options within;
  // The allowed folder is "inner", not the served root. A name directly under the root is
  // therefore refused with 400 even though no such file exists.
  within.within = dir_ + "/inner";
  Options no_follow;
  no_follow.no_follow = true;
  struct Case {
    std::string name;
    Options opts;
    int status;
    std::string body;  // "" for an error answer
  } cases[] = {
      {"inner/ok.txt", within, 200, "inside"},
      {"inner/sub/deep.txt", within, 200, "deep"},
      {"inner/in-link", within, 200, "inside"},
      {"inner/out-link", within, 400, ""},
      {"inner/out-dir/secret.txt", within, 400, ""},
      {"inner/sub/../../inner/out-link", within, 400, ""},
      {"inner/folder", within, 404, ""},
      {"inner", within, 404, ""},
      {"inner/pipe", within, 404, ""},
      {"inner/missing.txt", within, 404, ""},
      {"inner/ok.txt/x", within, 404, ""},
      {"outside.txt", within, 400, ""},  // lexically outside the folder
      {"inner/out-link", {}, 200, "secret"},
      {"inner/in-link", no_follow, 400, ""},
      {"inner/ok.txt", no_follow, 200, "inside"},
      {"inner/folder", {}, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetOptions(c.opts);
    Response r = Get(c.name);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_NE(r.body, "secret");
    }
  }
  // A link with an absolute target is refused inside a folder even when it
  // points inside: its meaning depends on where the folder is.
  SetOptions(within);
  EXPECT_EQ(Get("inner/abs-in-link").status, 400);
  fs::remove_all(outside);
}

TEST(FileTest, ReadsFromTheOpenedDescriptor) {
  const std::string dir = testing::httptest::TempDir();
  std::ofstream(dir + "/a.txt") << "first";
  auto f = Open(dir + "/a.txt");
  ASSERT_TRUE(f) << f.error().message();
  // Replacing the name does not change what the opened file reads.
  std::ofstream(dir + "/b.txt") << "other content";
  // The rename puts another file under the name, while the open descriptor keeps the old one
  // readable. Size and content must stay those of "first", not the 13 bytes of the replacement.
  fs::rename(dir + "/b.txt", dir + "/a.txt");
  EXPECT_EQ(f->size(), 5u);
  EXPECT_EQ(*f->ReadAll(), "first");
  EXPECT_EQ(*f->ReadAt(1, 3), "irs");
  // Ten bytes are asked for from offset 3 but two remain, so the short result marks the end of the
  // file and is not an error.
  EXPECT_EQ(*f->ReadAt(3, 10), "st");

  auto missing = Open(dir + "/none.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kit::Is(missing.error(), platform::ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + dir + "/none.txt: no such file or directory");
  fs::remove_all(dir);
}

TEST(ParseRangesTest, Table) {
  using R = std::vector<ByteRange>;
  struct Case {
    std::string spec;
    uint64_t size;
    // Three outcomes are kept apart: no value for a header to ignore, an empty list when nothing
    // overlaps, and otherwise start and length pairs, so "1-2" is {1, 2}. In "20-,3-2" the
    // malformed second range voids the whole header, though the first alone would give an empty
    // list.
    std::optional<R> want;
  } cases[] = {
      {"bytes=0-0", 10, R{{0, 1}}},
      {"bytes=0-", 10, R{{0, 10}}},
      {"bytes=-20", 10, R{{0, 10}}},
      {"bytes= 1-2 , 4-5", 10, R{{1, 2}, {4, 2}}},
      {"bytes=10-20", 10, R{}},
      {"bytes=-0", 10, R{}},
      {"bytes=20-,3-2", 10, std::nullopt},  // a range that ends before it starts
      {"bytes=", 10, std::nullopt},
      {"bytes=a-b", 10, std::nullopt},
      {"bytes=1", 10, std::nullopt},
      {"Bytes=0-1", 10, std::nullopt},
      {"bytes=0-18446744073709551616", 10, std::nullopt},
      {"bytes=0-,0-", 10, std::nullopt},  // more than the content: ignored
      {"bytes=0-", 0, R{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(ParseRanges(c.spec, c.size), c.want);
  }
}

// The same instant is written in the current fixed form, the older form with a two-digit year, and
// the C asctime form with a space-padded day. The rejected texts include a missing zone, an
// unknown month, hour 25 and trailing text.
TEST(HTTPDateTest, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT trailing"}) {
    EXPECT_EQ(ParseHTTPDate(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace internal::fileserver
