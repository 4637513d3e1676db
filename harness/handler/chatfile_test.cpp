// Route tests of the chat attachment routes, against a real composed server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness/runtime/runtime.h"
#include "harness/settings/service.h"
#include "kit/json.h"
#include "testing/apiserver/apiserver.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"

namespace harness::handler {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::HasSubstr;
using testing::StartsWith;
using testing::httptest::Response;

// The s suffix builds the string by length. Without it the text would end at the first embedded
// zero byte.
const std::string kPNG = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0"s;
// Must not occur inside the data of a part, because Multipart does not look for it there.
constexpr char kBoundary[] = "halvora-test-boundary";

// An empty filename turns the part into a plain form value instead of a file.
struct Part {
  std::string field;
  std::string filename;
  std::string data;
};

// Builds a multipart/form-data body by hand. Names go in verbatim, so a caller has to escape
// quotes and backslashes itself. Each part is declared application/octet-stream, so the more exact
// mime types the tests expect cannot come from that header.
std::string Multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--"s + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.data + "\r\n";
  }
  // The closing delimiter differs from those between parts by its trailing two dashes.
  return body + "--" + kBoundary + "--\r\n";
}

// Each test gets its own server, model and instance, so uploads made by one test are not seen by
// another.
class ChatFileRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so tests may use s_, id_ and
    // workspace_ without checking them.
    s_ = testing::apiserver::Server::Start();
    ASSERT_TRUE(s_);
    // Instances need a model; no run is made, so it points nowhere.
    ASSERT_FALSE(s_->AddModel("http://127.0.0.1:9/v1").empty());
    id_ = NewInstance();
    auto snap = s_->services().runtime->Get(id_);
    ASSERT_TRUE(snap);
    workspace_ = snap->Instance.Workspace;
  }

  std::string NewInstance() {
    auto inst = s_->services().runtime->Create("", "attachments", "");
    // ASSERT macros need a function returning void, so this records the failure with EXPECT and
    // returns an empty id.
    EXPECT_TRUE(inst) << inst.error().message();
    return inst ? inst->ID : "";
  }

  Response Send(const std::string& method, const std::string& target, const std::string& body,
                std::vector<std::pair<std::string, std::string>> headers) {
    // Every request carries the token, so the refusals tested below come from the routes and not
    // from a missing login. The headers are taken by value because this line adds to them.
    headers.emplace_back("Authorization", "Bearer " + testing::apiserver::kToken);
    return testing::httptest::Do(s_->port(), {method, target, std::move(headers), body});
  }
  Response Upload(const std::string& instance, const std::vector<Part>& parts) {
    return Send("POST", "/api/instances/" + instance + "/uploads", Multipart(parts),
                {{"Content-Type", "multipart/form-data; boundary="s + kBoundary}});
  }
  Response Fetch(const std::string& instance, const std::string& file_id,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Send("GET", "/api/instances/" + instance + "/uploads/" + file_id, "", std::move(headers));
  }
  // A body that is not JSON becomes a default value, which Error then recognises as not being an
  // object.
  static kit::JSON Parse(const Response& r) {
    auto j = kit::ParseJSON(r.body);
    return j ? *j : kit::JSON();
  }
  // Falls back to the raw body when there is no error string, so a failed comparison shows what
  // the server really sent.
  static std::string Error(const Response& r) {
    auto j = Parse(r);
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : r.body;
  }
  // The id of a stored upload.
  std::string Stored(const std::string& name, const std::string& data) {
    Response r = Upload(id_, {{"file", name, data}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r).value("id", "");
  }

  std::unique_ptr<testing::apiserver::Server> s_;
  std::string id_, workspace_;
};

TEST_F(ChatFileRoutes, UploadStoresFileAndAnswersItsRecord) {
  struct Case {
    std::string client_name, data, name, mime, kind;
  } cases[] = {
      {"notes.txt", "hello notes\n", "notes.txt", "text/plain; charset=utf-8", "text"},
      {"pixel.png", kPNG, "pixel.png", "image/png", "image"},
      // A Windows path (C:\Users\me\report.md), escaped inside the quoted file name.
      {"C:\\\\Users\\\\me\\\\report.md", "# Report\n", "report.md", "text/plain; charset=utf-8", "text"},
      {"dir/sub/main.py", "print(1)\n", "main.py", "text/plain; charset=utf-8", "code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_name);
    // The text field comes first, so the upload has to be found by its field name and not by its
    // position.
    Response r = Upload(id_, {{"note", "", "a text field"}, {"file", c.client_name, c.data}});
    ASSERT_EQ(r.status, 200) << r.body;
    kit::JSON j = Parse(r);
    std::string id = j.value("id", "");
    EXPECT_THAT(id, testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(j.value("name", ""), c.name);
    EXPECT_EQ(j.value("rel", ""), ".agent/uploads/" + id + "/" + c.name);
    // The default of -1 makes a missing size fail, since no data has that length.
    EXPECT_EQ(j.value("size", -1), int64_t(c.data.size()));
    EXPECT_EQ(j.value("mime", ""), c.mime);
    EXPECT_EQ(j.value("kind", ""), c.kind);
    std::string path = j.value("path", "");
    EXPECT_EQ(fs::path(path), fs::path(workspace_) / ".agent/uploads" / id / c.name);
    // Binary mode keeps the bytes unchanged for the comparison, which matters for the PNG data.
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.data);
  }
}

// All cases expect status 400 and differ in the message. In the "no file field" case the second
// part is named file but has no filename, so it counts as a value and the upload is still missing.
TEST_F(ChatFileRoutes, UploadRefusalsLeaveNothingOnDisk) {
  struct Case {
    std::string name;
    std::string instance;  // "" for the fixture's
    std::string body, content_type;
    std::string want;  // the whole message, or its start when want_prefix
    bool want_prefix = false;
  } cases[] = {
      {"windows program named as text", "", Multipart({{"file", "readme.txt", "MZ\x90\0\3\0"s}}), "",
       "executable files are not allowed"},
      {"linux program", "", Multipart({{"file", "tool.txt", "\x7F" "ELF\2\1"s}}), "",
       "executable files are not allowed"},
      {"unknown type", "", Multipart({{"file", "setup.exe", "plain"}}), "",
       "only document, text, code and image files are allowed, got \".exe\""},
      {"no extension", "", Multipart({{"file", "pic", kPNG}}), "",
       "unsupported file type \"image/png\" (extension \"\")"},
      {"empty file", "", Multipart({{"file", "a.txt", ""}}), "", "file is required"},
      {"no file field", "", Multipart({{"upload", "a.txt", "x"}, {"file", "", "only a value"}}), "",
       "file is required: ", true},
      {"not a form", "", "{\"file\":\"x\"}", "application/json", "file is required: ", true},
      {"unknown instance", "0123", Multipart({{"file", "a.txt", "x"}}), "", "instance not found: 0123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty content_type stands for the multipart type with the shared boundary; only the "not
    // a form" case sets its own.
    std::string ctype = c.content_type.empty() ? "multipart/form-data; boundary="s + kBoundary : c.content_type;
    Response r = Send("POST", "/api/instances/" + (c.instance.empty() ? id_ : c.instance) + "/uploads", c.body,
                      {{"Content-Type", ctype}});
    EXPECT_EQ(r.status, 400);
    if (c.want_prefix) {
      EXPECT_THAT(Error(r), StartsWith(c.want));
    } else {
      EXPECT_EQ(Error(r), c.want);
    }
  }
  // Holds only because the instance is new and no case succeeded: one accepted upload would have
  // created this folder.
  EXPECT_FALSE(fs::exists(fs::path(workspace_) / ".agent/uploads"));
}

TEST_F(ChatFileRoutes, UploadAcceptsTwentyMebibytesAndNoMore) {
  // 20 * 1024 * 1024 = 20971520, the largest size accepted.
  const std::string exact(20971520, 'a');
  Response ok = Upload(id_, {{"file", "big.txt", exact}});
  // Only the start of the body is printed on failure, to keep the message short.
  ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 200);
  EXPECT_EQ(Parse(ok).value("size", -1), 20971520);

  // At 20971521 bytes the upload is one past the limit. The reader must let that extra byte
  // through, or the file would be cut to an acceptable size instead of refused.
  Response over = Upload(id_, {{"file", "bigger.txt", exact + "a"}});
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(Error(over), "file must be at most 20971520 bytes");
}

// The page keeps its text/html type, so the headers have to do the protecting: sandbox without
// allow-scripts blocks its script and gives it an opaque origin, and nosniff stops the browser
// from guessing another type.
TEST_F(ChatFileRoutes, GetServesStoredFileSoItCannotRunInTheAppOrigin) {
  const std::string page = "<!DOCTYPE html><html><body><script>fetch('/api/mcp')</script></body></html>";
  std::string id = Stored("page.html", page);
  Response r = Fetch(id_, id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, page);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(page.size()));
  ASSERT_TRUE(r.Header("Last-Modified"));

  // The same headers are expected on an image, so they do not depend on the type.
  std::string png = Stored("pixel.png", kPNG);
  r = Fetch(id_, png);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kPNG);
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox");
}

TEST_F(ChatFileRoutes, GetAnswersRangesAndConditionalRequests) {
  std::string id = Stored("digits.txt", "0123456789");
  Response whole = Fetch(id_, id);
  ASSERT_EQ(whole.status, 200);
  const std::string last_modified = whole.Header("Last-Modified").value_or("");
  // An empty date would make the If-Modified-Since check below meaningless, so the test stops
  // here.
  ASSERT_FALSE(last_modified.empty());

  // Both ends of a byte range are inclusive: 2-5 of the ten digits is four bytes, "2345".
  Response r = Fetch(id_, id, {{"Range", "bytes=2-5"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "2345");
  EXPECT_EQ(r.Header("Content-Range"), "bytes 2-5/10");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");

  // Offset 50 lies past the ten bytes, so nothing can be served and Content-Range gives only the
  // full length.
  r = Fetch(id_, id, {{"Range", "bytes=50-"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.Header("Content-Range"), "bytes */10");

  r = Fetch(id_, id, {{"If-Modified-Since", last_modified}});
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");

  // If the server sent no ETag, the "?" matches nothing and the 304 check fails instead of passing
  // by accident.
  r = Fetch(id_, id, {{"If-None-Match", whole.Header("ETag").value_or("?")}});
  EXPECT_EQ(r.status, 304);
}

// Covers ids that are malformed, unknown or from another instance, and stored entries altered on
// disk. Each is answered with 400 and its own message.
TEST_F(ChatFileRoutes, GetRefusesWhatIsNotThisInstancesUpload) {
  std::string id = Stored("a.txt", "mine");
  std::string other = NewInstance();
  const std::string outside = testing::httptest::TempDir();
  // The temporary stream closes at the end of the statement, so the content is on disk before any
  // request follows the link.
  std::ofstream(outside + "/secret.txt") << "secret";

  // An upload folder whose file was swapped for a link out of the uploads.
  std::string linked = Stored("b.txt", "to be replaced");
  fs::path linked_dir = fs::path(workspace_) / ".agent/uploads" / linked;
  // The file must go first, because create_symlink fails on an existing path.
  fs::remove(linked_dir / "b.txt");
  fs::create_symlink(outside + "/secret.txt", linked_dir / "b.txt");
  // An upload folder that holds only a folder.
  std::string folder = "ab" + std::string(30, '0');
  fs::create_directories(fs::path(workspace_) / ".agent/uploads" / folder / "inner");

  std::string upper = id;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name, instance, file_id, want;
    bool want_prefix = false;
  } cases[] = {
      {"31 characters", id_, id.substr(1), "chat file id is invalid"},
      {"upper case", id_, upper, "chat file id is invalid"},
      {"unknown id", id_, std::string(32, 'f'), "read chat upload: ", true},
      {"another instance's workspace", other, id, "read chat upload: ", true},
      {"link out of the uploads", id_, linked, "chat file path escapes uploads"},
      {"folder instead of a file", id_, folder, "chat file not found: " + folder},
      {"unknown instance", "nope", id, "instance not found: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Fetch(c.instance, c.file_id);
    EXPECT_EQ(r.status, 400);
    if (c.want_prefix) {
      EXPECT_THAT(Error(r), StartsWith(c.want));
    } else {
      EXPECT_EQ(Error(r), c.want);
    }
    EXPECT_THAT(r.body, testing::Not(HasSubstr("secret\"")));
  }
  // The genuine upload is still served after all the refusals.
  EXPECT_EQ(Fetch(id_, id).body, "mine");
  fs::remove_all(outside);
}

}  // namespace
}  // namespace harness::handler
