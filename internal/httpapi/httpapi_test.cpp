// The shared pieces of the API handlers that need no server: the
// Content-Disposition of stored names and client file names, the status
// that each family's map gives each kind of error, and the answer of a
// stored file that cannot be served.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/fileserver/fileserver.h"
#include "internal/httpapi/files.h"
#include "internal/httpapi/listing.h"
#include "internal/httpapi/reply.h"
#include "internal/httpapi/statuses.h"
#include "internal/platform/syserror.h"
#include "testing/fixtures/unprivileged.h"

namespace internal::httpapi {
namespace {

// The third name shows why control characters go: without CR and LF the text after them stays
// inside the quoted name and cannot begin a header of its own. In the last name only the six bytes
// of the two Chinese characters are escaped, while ".pdf" stays as it is.
TEST(InlineDisposition, DropsQuotesAndControlsAndEncodesOtherScripts) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"a.pdf", "inline; filename=\"a.pdf\""},
      {"say \"hi\".txt", "inline; filename=\"say hi.txt\""},
      {"a\r\nSet-Cookie: x.txt", "inline; filename=\"aSet-Cookie: x.txt\""},
      {"报告.pdf", "inline; filename=\"报告.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(InlineDisposition(c.name), c.want) << c.name;
}

// The last name has no separator and so takes the npos branch, which returns it whole.
TEST(ClientFileName, KeepsTheLastElementOfEitherSeparator) {
  EXPECT_EQ(ClientFileName("C:\\docs\\a.txt"), "a.txt");
  EXPECT_EQ(ClientFileName("dir/sub/b.txt"), "b.txt");
  EXPECT_EQ(ClientFileName("c.txt"), "c.txt");
}

// Each error runs through two maps. They differ in two fields, so only two rows expect different
// numbers: an unavailable service gives 503 and 502, an error without a kind 400 and 502. The
// wrapped row checks that kit::Wrap keeps the kind of its cause.
TEST(StatusMap, GivesEachKindItsStatusAndTheRestTheFallback) {
  const kit::Error missing = kit::Error::NotFound("page not found");
  constexpr StatusMap account{.unavailable = httpx::Code::kBadGateway, .otherwise = httpx::Code::kBadGateway};
  struct Case {
    kit::Error err;
    int want_default, want_account;
  } cases[] = {
      {missing, 404, 404},
      {kit::Wrap(missing, "move page"), 404, 404},
      {kit::Error::Conflict("exists"), 409, 409},
      {kit::Error::Invalid("name is required"), 400, 400},
      {kit::Error::Unavailable("account service not configured"), 503, 502},
      {kit::Error::Forbidden("not yours"), 403, 403},
      {kit::Error::Internal("disk I/O error"), 500, 500},
      {kit::Error("no kind"), 400, 502},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(httpx::Number(kStatuses.For(c.err)), c.want_default) << c.err.message();
    EXPECT_EQ(httpx::Number(account.For(c.err)), c.want_account) << c.err.message();
  }
}

// One error of each kind, in the order of the rows below, and one without.
struct KindRow {
  // The rows are filled by position, so the order of these fields is part of every table below:
  // {&kRecord, "record", 404, 400, ...} expects 404 for not_found and 400 for conflict. name only
  // labels a failed check.
  const StatusMap* map;
  const char* name;
  int not_found, conflict, invalid, unavailable, forbidden, internal, none;
};

// Runs ten errors through the map of each row: the seven columns, not_found a second time under a
// wrap, and a full disk twice. A row has no column for the full disk because StatusMap::For
// decides it before it looks at the map's own fields.
void ExpectKinds(const std::vector<KindRow>& rows) {
  const kit::Error missing = kit::Error::NotFound("missing");
  for (const auto& r : rows) {
    const std::pair<kit::Error, int> cases[] = {
        {missing, r.not_found},
        {kit::Wrap(missing, "wrapped"), r.not_found},
        {kit::Error::Conflict("clash"), r.conflict},
        {kit::Error::Invalid("refused"), r.invalid},
        {kit::Error::Unavailable("not configured"), r.unavailable},
        {kit::Error::Forbidden("not allowed"), r.forbidden},
        {kit::Error::Internal("disk I/O error"), r.internal},
        {kit::Error("no kind"), r.none},
        // Every map answers a full disk alike, also under a wrap that names
        // a kind of its own.
        {kit::Error::DiskFull("no space left on device"), httpx::Number(kDiskFullStatus)},
        {kit::Error(kit::ErrorKind::kInvalid, "save: full", {kit::Error::DiskFull("full")}),
         httpx::Number(kDiskFullStatus)},
    };
    // The last case has kInvalid outside and a full disk inside; it would get the row's invalid
    // status if For looked at the outer kind first.
    for (const auto& [err, want] : cases) {
      EXPECT_EQ(httpx::Number(r.map->For(err)), want) << r.name << ": " << err.message();
    }
  }
}

// The first three maps are flat and give one status whatever the kind. kRecord sets only not_found
// apart, 404 against 400, and kToolStatuses only invalid, 400 against 500.
TEST(FamilyStatuses, AgentRoutesAnswerEachKind) {
  ExpectKinds({
      {&kRefused, "refused", 400, 400, 400, 400, 400, 400, 400},
      {&kFailed, "failed", 500, 500, 500, 500, 500, 500, 500},
      {&kMissing, "missing", 404, 404, 404, 404, 404, 404, 404},
      {&kRecord, "record", 404, 400, 400, 400, 400, 400, 400},
      {&kToolStatuses, "tools", 500, 500, 400, 500, 500, 500, 500},
  });
}

// kAppStatuses and kArchiveStatuses part only on unavailable, 503 against 500. kStatuses also
// tells forbidden (403) and internal (500) apart, where kAppStatuses answers 400 for both.
TEST(FamilyStatuses, WorkspaceDouyinAndCustomerFindingRoutesAnswerEachKind) {
  ExpectKinds({
      {&kAppStatuses, "workspace and douyin", 404, 409, 400, 503, 400, 400, 400},
      {&kArchiveStatuses, "the file library", 404, 409, 400, 500, 400, 400, 400},
      {&kRefused, "customer finding", 400, 400, 400, 400, 400, 400, 400},
      {&kRecord, "customer finding's task and local paths", 404, 400, 400, 400, 400, 400, 400},
      {&kFailed, "workspace faults", 500, 500, 500, 500, 500, 500, 500},
      {&kStatuses, "a service the server runs without", 404, 409, 400, 503, 403, 500, 400},
  });
}

// kAccountStatuses answers 502 for all but unavailable, which is 503. kAccountRefusals is expected
// to give the same numbers as the default map.
TEST(FamilyStatuses, AccountRoutesAnswerEachKind) {
  ExpectKinds({
      {&kAccountStatuses, "account", 502, 502, 502, 503, 502, 502, 502},
      {&kAccountRefusals, "account refusals", 404, 409, 400, 503, 403, 500, 400},
  });
}

// A list answer keeps its shape when nothing was refused, and otherwise
// names each refused item beside what it read.
TEST(AddRefused, ReportsEachRefusalBesideTheAnswer) {
  httpx::Request req;
  req.method = "GET";
  req.path = "/api/things";
  kit::JSON plain{{"list", {1, 2}}};
  // With an empty list of refusals the answer must stay equal to what it was, without even an
  // empty "refused".
  AddRefused(req, plain, {});
  EXPECT_EQ(plain, (kit::JSON{{"list", {1, 2}}}));

  kit::JSON answer{{"dir", "/d"}, {"list", {1}}};
  AddRefused(req, answer,
             {{"/d/a", kit::Error("mkdir /d/a: path escapes its root")}, {"row-7", kit::Error("parse created_at")}});
  EXPECT_EQ(answer["list"], kit::JSON::array({1}));
  EXPECT_EQ(answer["dir"], "/d");
  EXPECT_EQ(answer["refused"], kit::JSON::parse(R"([{"error":"mkdir /d/a: path escapes its root","path":"/d/a"},
                                                    {"error":"parse created_at","path":"row-7"}])"));

  // Compared as dumped text, since the order of the keys is part of the check: "list" before
  // "refused", and "path" before "error" as RefusalJSON inserts them.
  kit::OrderedJSON ordered = kit::OrderedJSON::object();
  ordered["list"] = kit::OrderedJSON::array();
  AddRefused(req, ordered, {{"x", kit::Error("gone")}});
  EXPECT_EQ(kit::Dump(ordered), R"({"list":[],"refused":[{"path":"x","error":"gone"}]})");
}

// A stored file is answered by what its error is, never by its words: a
// text that only reads like a refusal is our own failure.
TEST(UserFileStatus, AnswersEachErrorByItsIdentity) {
  // EACCES gives 403 from a path error, under a wrap and from a bare system call. The last row has
  // the words "permission denied" but no error code behind them, and so gives 500.
  struct Case {
    kit::Error err;
    int want;
  } cases[] = {
      {platform::PathError("open", "/w/a.txt", EACCES), 403},
      {kit::Wrap(platform::PathError("open", "/w/a.txt", EACCES), "serve"), 403},
      {platform::SyscallError("openat2", EACCES), 403},
      {kit::Wrap(fileserver::ErrOutside, "open /w/../x"), 403},
      {kit::Wrap(fileserver::ErrLink, "open /w/l"), 403},
      {platform::PathError("open", "/w/gone.txt", ENOENT), 404},
      {kit::Wrap(fileserver::ErrNotRegular, "open /w/dir"), 404},
      {platform::PathError("read", "/w/a.txt", EIO), 500},
      {kit::Error("open /w/a.txt: permission denied"), 500},
  };
  for (const auto& c : cases) EXPECT_EQ(httpx::Number(UserFileStatus(c.err)), c.want) << c.err.message();
}

TEST(ServeUserFile, AnswersAFileTheSystemRefuses403) {
  std::string dir = (std::filesystem::temp_directory_path() / "httpapi-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the string's own buffer, so dir holds the real name only after
  // this call and path must be built later.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr) << errno;
  const std::string path = dir + "/locked.txt";
  // The temporary stream is destroyed at the end of the statement, so the text is written and the
  // file closed before chmod takes the access away.
  std::ofstream(path) << "secret";
  ASSERT_EQ(::chmod(path.c_str(), 0), 0) << errno;

  // Mode 0 does not stop root from opening a file, so a test run as root would see it served; the
  // request therefore runs on an unprivileged thread.
  testing::fixtures::OnUnprivilegedThread([&] {
    httpx::Request req;
    req.method = "GET";
    req.path = "/api/files/locked.txt";
    httpx::Exchange ex(req, nullptr);
    ServeUserFile(ex, {.path = path, .within = dir});
    EXPECT_EQ(httpx::Number(ex.status()), 403);
    EXPECT_EQ(ex.response_body(), "403 Forbidden\n");
  });
  // Removing a file needs write access to its folder, not to the file, so mode 0 is no hindrance
  // here.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace internal::httpapi
