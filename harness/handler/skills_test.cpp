// Route tests of the skills: /skills with its upload form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness/handler/testutil_test.h"
#include "harness/skill/testutil_test.h"
#include "kit/json.h"
#include "testing/apiserver/apiserver.h"
#include "testing/httptest/client.h"

namespace harness::handler {
namespace {

using std::string_literals::operator""s;
using testing::apiserver::Server;

// Used in both the Content-Type header and the body, which must agree or the server finds no
// parts. It must not occur inside a part's data.
constexpr char kSkillBoundary[] = "halvora-skill-boundary";

struct FormPart {
  std::string field;
  std::string filename;  // "" for a text field
  std::string data;
};

// Writes the multipart body by hand: each part opens with "--" and the boundary, a blank line ends
// its header, and the last boundary has a trailing "--" that closes the form.
std::string SkillForm(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--"s + kSkillBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    // The filename is what makes a part a file; without it the same field arrives as a text value.
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  return body + "--" + kSkillBoundary + "--\r\n";
}

// Each test starts its own server, so skills made in one are not seen in another.
class SkillRoutes : public ::testing::Test {
 protected:
  // Release mode is set again before each test, as one of them unsets it for a while and the
  // environment belongs to the whole process. In this mode a new skill's source is "app".
  void SetUp() override {
    ::setenv("GIN_MODE", "release", 1);
    s_ = Server::Start();
    ASSERT_TRUE(s_);
  }
  // Sends a form as a raw request, so the token and the content type with its boundary are set
  // here. A body that is no JSON comes back as null, which lets the caller still check the status.
  std::pair<int, kit::JSON> Upload(const std::string& target, const std::vector<FormPart>& parts) {
    auto r = testing::httptest::Do(
        s_->port(), {"POST", target,
                     {{"Authorization", "Bearer " + testing::apiserver::kToken},
                      {"Content-Type", "multipart/form-data; boundary="s + kSkillBoundary}},
                     SkillForm(parts)});
    auto j = kit::ParseJSON(r.body);
    return {r.status, j ? *j : kit::JSON()};
  }
  std::unique_ptr<Server> s_;
};

TEST_F(SkillRoutes, CreateListReadUpdateDelete) {
  // Scope is left out on purpose: the answer shows the default, "global".
  auto [st, made] = s_->Call("POST", "/api/skills",
                             {{"name", "report"}, {"description", "when asked"}, {"content", "steps"}});
  ASSERT_EQ(st, 200) << made.dump();
  EXPECT_EQ(made["scope"], "global");
  EXPECT_EQ(made["source"], "app");
  EXPECT_EQ(made["files"], kit::JSON::array());
  std::string id = made["id"];

  // The scope is matched exactly, so a capital letter is enough for a refusal.
  EXPECT_EQ(s_->Call("POST", "/api/skills", {{"name", "x"}, {"description", "d"}, {"content", "c"}, {"scope", "Global"}})
                .second["error"],
            "skill scope must be \"global\" or \"subagent\"");
  EXPECT_EQ(s_->Call("POST", "/api/skills", {{"name", 1}}).first, 400);

  // A skill made outside release mode is "system": read by id, not listed.
  ::unsetenv("GIN_MODE");
  auto [st2, sys] = s_->Call("POST", "/api/skills", {{"name", "sys"}, {"description", "d"}, {"content", "c"}});
  ASSERT_EQ(st2, 200);
  ::setenv("GIN_MODE", "release", 1);
  auto [lst, list] = s_->Call("GET", "/api/skills");
  ASSERT_EQ(lst, 200);
  // One entry proves two things: the system skill is hidden, and the two refused creates above
  // stored nothing.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(s_->Call("GET", "/api/skills/" + sys["id"].get<std::string>()).first, 200);

  // PUT without enabled switches the skill off.
  auto [ust, up] = s_->Call("PUT", "/api/skills/" + id, {{"name", "report"}, {"description", "d2"}, {"content", "c"}});
  ASSERT_EQ(ust, 200) << up.dump();
  EXPECT_EQ(up["enabled"], false);
  // The id is unknown and the body's name is empty; the answer is the 404 of the missing record.
  EXPECT_EQ(s_->Call("PUT", "/api/skills/0123456789abcdef0123456789abcdef", {{"name", ""}}).first, 404);
  EXPECT_EQ(s_->Call("GET", "/api/skills/nope").first, 404);
  EXPECT_EQ(s_->Call("DELETE", "/api/skills/" + id).second, kit::JSON({{"ok", true}}));
  EXPECT_EQ(s_->Call("DELETE", "/api/skills/" + id).first, 404);
}

// A skill whose folder was swapped for a link is listed with its refusal
// beside the others; the list never fails for it.
TEST_F(SkillRoutes, ARefusedSkillFolderIsReportedBesideTheOthers) {
  auto [ast, a] = s_->Call("POST", "/api/skills", {{"name", "alpha"}, {"description", "d"}, {"content", "c"}});
  ASSERT_EQ(ast, 200) << a.dump();
  auto [bst, b] = s_->Call("POST", "/api/skills", {{"name", "beta"}, {"description", "d"}, {"content", "c"}});
  ASSERT_EQ(bst, 200) << b.dump();
  const std::string dir = s_->data_dir() + "/skills/" + b["id"].get<std::string>();
  // symlink fails when its path already exists, so success also shows that creating beta left
  // nothing at its folder path.
  ASSERT_EQ(::symlink(s_->dir().c_str(), dir.c_str()), 0);

  auto [st, list] = s_->Call("GET", "/api/skills");
  ASSERT_EQ(st, 200) << list.dump();
  // Picked out by name, so the test does not depend on the order of the list.
  kit::JSON alpha, beta;
  for (const auto& it : list) {
    if (it.value("name", "") == "alpha") alpha = it;
    if (it.value("name", "") == "beta") beta = it;
  }
  ASSERT_TRUE(alpha.is_object() && beta.is_object()) << list.dump();
  // A healthy skill has no "refused" key at all, so a client can test for its presence.
  EXPECT_FALSE(alpha.contains("refused")) << alpha.dump();
  // The refused skill still carries an array of files, only an empty one, so clients need no
  // special case.
  EXPECT_EQ(beta["files"], kit::JSON::array()) << beta.dump();
  EXPECT_EQ(beta["refused"]["path"], dir) << beta.dump();
  EXPECT_EQ(beta["refused"]["error"], "skill path is not a directory: " + dir) << beta.dump();
  // The one skill itself still answers its refusal.
  EXPECT_EQ(s_->Call("GET", "/api/skills/" + b["id"].get<std::string>()).first, 400);
}

// Runs the refusals first, then a good import, then a replacement of that same skill.
TEST_F(SkillRoutes, ImportChecksTheFormAndReplaces) {
  // The package holds one top folder, "tools". It becomes the skill's path, and the files are
  // listed relative to it: "tools/t/a.txt" shows as "t/a.txt".
  std::string zip = skill::testing::BuildZip(
      {{"tools/SKILL.md", skill::testing::SkillMDText("PDF Tools", "Reads PDFs")}, {"tools/t/a.txt", "a"}});
  struct Case {
    std::string label;
    std::vector<FormPart> parts;
    std::string err;
  } refused[] = {
      {"no file", {{"enabled", "", "true"}}, "skill zip file is required: no such file"},
      {"not a zip name", {{"file", "p.zip.txt", zip}, {"enabled", "", "true"}}, "skill upload must be a .zip file"},
      {"no extension", {{"file", "package", zip}, {"enabled", "", "true"}}, "skill upload must be a .zip file"},
      {"no enabled", {{"file", "p.zip", zip}}, "enabled must be true or false"},
      {"True", {{"file", "p.zip", zip}, {"enabled", "", "True"}}, "enabled must be true or false"},
      {"1", {{"file", "p.zip", zip}, {"enabled", "", "1"}}, "enabled must be true or false"},
      {"bad package", {{"file", "p.zip", "junk"}, {"enabled", "", "true"}}, ""},
  };
  for (const auto& c : refused) {
    auto [st, body] = Upload("/api/skills/import", c.parts);
    EXPECT_EQ(st, 400) << c.label;
    // An empty err means that only the status is checked, as for the junk package.
    if (!c.err.empty()) {
      EXPECT_EQ(body["error"], c.err) << c.label;
    }
  }

  // An upper-case extension and a padded scope are both accepted; the scope comes back trimmed.
  auto [st, made] = Upload("/api/skills/import",
                           {{"file", "P.ZIP", zip}, {"enabled", "", "true"}, {"scope", "", " subagent "}});
  ASSERT_EQ(st, 200) << made.dump();
  EXPECT_EQ(made["path"], "tools");
  EXPECT_EQ(made["scope"], "subagent");
  EXPECT_EQ(made["files"], kit::JSON::array({"SKILL.md", "t/a.txt"}));

  // Has no t/a.txt, so the file list after the replacement shows whether the old files are gone or
  // were merged.
  std::string next = skill::testing::BuildZip({{"tools/SKILL.md", skill::testing::SkillMDText("PDF Tools", "v2")}});
  std::string id = made["id"];
  // The id stays while the content is swapped. No scope is sent, and the skill goes from
  // "subagent" to "global": a replacement does not keep the old scope.
  auto [rst, replaced] = Upload("/api/skills/" + id + "/import", {{"file", "n.zip", next}, {"enabled", "", "false"}});
  ASSERT_EQ(rst, 200) << replaced.dump();
  EXPECT_EQ(replaced["id"], id);
  EXPECT_EQ(replaced["files"], kit::JSON::array({"SKILL.md"}));
  EXPECT_EQ(replaced["scope"], "global");
  // The form and the package are good here, so the 404 can only come from the unknown id.
  auto [mst, missing] = Upload("/api/skills/0123456789abcdef0123456789abcdef/import",
                               {{"file", "n.zip", next}, {"enabled", "", "true"}});
  EXPECT_EQ(mst, 404);
  EXPECT_EQ(missing["error"], "skill not found");
}

TEST_F(SkillRoutes, UploadIsReadOneBytePastTheLargestPackage) {
  // The file is 100 bytes over the limit, but only 33554432 + 1 = 33554433 bytes are read, just
  // enough for the service to see it is too large. The data is no zip either, and the size error
  // is the one answered.
  auto [st, body] = Upload("/api/skills/import",
                           {{"file", "big.zip", std::string(skill::kMaxZipBytes + 100, 'x')}, {"enabled", "", "true"}});
  EXPECT_EQ(st, 400);
  EXPECT_EQ(body["error"], "zip larger than 33554432 bytes");
}

}  // namespace
}  // namespace harness::handler
