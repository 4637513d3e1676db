/*
 * Tests the way of a skill package from zip bytes to a workspace. The first tests call the
 * unpacking and parsing functions directly with archives built in memory. Those on the SkillTest
 * fixture go through the service and compare its answers with the rows and with the files on disk.
 * Where the service would refuse the state a test needs, the row is put in through the repository
 * and its folder is written by hand. The sync tests also plant links, stray files and very deep
 * trees in the workspace, and run several syncs at once.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <thread>

#include "harness/persist/errors.h"
#include "harness/skill/service.h"
#include "harness/skill/testutil_test.h"
#include "kit/error.h"
#include "testing/fixtures/deeptree.h"
#include "kit/text.h"

namespace harness::skill {
namespace {

using testing::BuildZip;
using testing::SkillMDText;
using testing::SkillTest;
using testing::ZipEntry;

// The name goes into the front matter as it is, so a test can pass YAML quoting along with it, as
// the "'!!!'" case does.
std::string md(const std::string& name = "pkg", const std::string& body = "Do the thing.") {
  return SkillMDText(name, "Handles packages", body);
}

// A package of n files besides SKILL.md... minus one, so that it holds n
// files in all.
std::vector<ZipEntry> manyFiles(size_t n) {
  // SKILL.md is the first file and the loop starts at 1, so manyFiles(400) holds SKILL.md and
  // f/1.txt to f/399.txt.
  std::vector<ZipEntry> e{{"SKILL.md", md()}};
  for (size_t i = 1; i < n; ++i) e.push_back({"f/" + std::to_string(i) + ".txt", "x"});
  return e;
}

// A stored archive of exactly size bytes: one padding entry tuned to fit.
std::string zipOfSize(size_t size) {
  // Stored entries are not compressed, so one more byte of padding makes the archive one byte
  // longer. The probe measures everything else: if it came to 1400 bytes with 1024 of padding, a
  // size of 2000 would need 1624. The check at the end confirms the sum.
  std::string pad(1024, 'p');
  std::string probe = BuildZip({{"SKILL.md", md(), ZIP_CM_STORE}, {"pad.bin", pad, ZIP_CM_STORE}});
  pad.assign(pad.size() + (size - probe.size()), 'p');
  std::string z = BuildZip({{"SKILL.md", md(), ZIP_CM_STORE}, {"pad.bin", pad, ZIP_CM_STORE}});
  EXPECT_EQ(z.size(), size);
  return z;
}

// The limits are inclusive. The refusal test further down takes one more of each, 401 files and
// one byte over the archive size, and expects an error.
TEST(UnpackZip, AcceptsTheLimitsExactly) {
  auto four_hundred = unpackZip(BuildZip(manyFiles(400)));
  ASSERT_TRUE(four_hundred) << four_hundred.error().message();
  EXPECT_EQ(four_hundred->files.size(), 400u);
  auto full = unpackZip(zipOfSize(kMaxZipBytes));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->files.size(), 2u);
  // A later entry of the same path replaces the earlier and counts once.
  auto dup = manyFiles(400);
  // manyFiles already holds f/1.txt, so the archive now has 401 entries but 400 different paths,
  // and must still pass.
  dup.push_back({"f/1.txt", "again"});
  auto replaced = unpackZip(BuildZip(dup));
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(replaced->files["f/1.txt"], "again");
}

TEST(UnpackZip, TakesPathsRelativeToThePackageRoot) {
  auto p = unpackZip(BuildZip({{"my-skill/", "", ZIP_CM_STORE, false, true},
                               {"my-skill/Skill.Md", md()},
                               {"my-skill\\templates\\report.txt", "r"},
                               {"README.md", "top"},
                               {"my-skill/.DS_Store", "junk"},
                               {"__MACOSX/my-skill/._x", "junk"}}));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->root, "my-skill");
  std::vector<std::string> keys;
  for (const auto& [k, v] : p->files) keys.push_back(k);
  // The files are kept in a sorted map, so this is byte order, with capitals before small letters.
  EXPECT_EQ(keys, (std::vector<std::string>{"README.md", "SKILL.md", "templates/report.txt"}));
  // The second argument is used only when the root is empty, as in the last of these three calls.
  EXPECT_EQ(*skillPathFromZip(p->root, "ignored"), "my-skill");
  EXPECT_EQ(*skillPathFromZip("pkg/tools/", "ignored"), "tools");
  EXPECT_EQ(*skillPathFromZip("", "PDF Tools"), "PDF-Tools");
}

TEST(ParseSkillMD, ReadsFrontMatterAndBody) {
  // One text with several oddities: a byte order mark, CRLF line ends, spaces around a value, an
  // unknown key and a blank line before the body. None may show up in the parsed values.
  auto crlf = parseSkillMD("\xef\xbb\xbf---\r\nname:  Report \r\ndescription: Writes\r\nextra: 1\r\n---\r\n\r\n# Body\r\n");
  ASSERT_TRUE(crlf) << crlf.error().message();
  EXPECT_EQ(crlf->name, "Report");
  EXPECT_EQ(crlf->description, "Writes");
  EXPECT_EQ(crlf->body, "# Body");

}

// Every refusal of a package, through the import, with nothing stored or
// written afterwards. An error ending in "…" is matched as a prefix.
TEST_F(SkillTest, ImportRefusesEveryBadPackage) {
  // The one good import. It holds the name and the folder name that the last two cases clash with,
  // and it is the single row and folder expected at the end.
  auto taken = svc_->ImportZip(ctx_, BuildZip({{"taken/SKILL.md", md("Taken")}}), "", true, "");
  ASSERT_TRUE(taken) << taken.error().message();
  // An end of central directory record alone: 4 bytes of signature and 18 zero bytes, 22 in all,
  // which is a valid zip with no entries. It reaches the check for emptiness instead of failing to
  // open.
  std::string empty_archive("PK\x05\x06", 4);
  empty_archive.append(18, '\0');
  auto withMD = [](const std::string& text) { return BuildZip({{"p/SKILL.md", text}}); };
  struct Case {
    std::string label;
    std::string bytes;
    std::string err;
  } cases[] = {
      {"no bytes", "", "zip file is required"},
      {"one byte over the archive size", zipOfSize(kMaxZipBytes + 1), "zip larger than 33554432 bytes"},
      {"not a zip", "plainly not an archive", "open skill zip: …"},
      {"no entries", empty_archive, "zip is empty"},
      {"no SKILL.md", BuildZip({{"README.md", "r"}}), "zip must contain SKILL.md"},
      {"SKILL.md only under __MACOSX", BuildZip({{"__MACOSX/SKILL.md", md()}, {"a.txt", "a"}}),
       "zip must contain SKILL.md"},
      {"two SKILL.md", BuildZip({{"pkg/SKILL.md", md()}, {"pkg/docs/skill.md", md()}}),
       "zip contains multiple SKILL.md files"},
      {"dots in a name", BuildZip({{"SKILL.md", md()}, {"notes..txt", "n"}}), "zip path escapes: notes..txt"},
      {"parent element", BuildZip({{"pkg/SKILL.md", md()}, {"pkg/../x", "n"}}), "zip path escapes: pkg/../x"},
      {"rooted path", BuildZip({{"SKILL.md", md()}, {"/etc/cron.d/x", "n"}}), "zip path escapes: /etc/cron.d/x"},
      {"drive prefix", BuildZip({{"SKILL.md", md()}, {"C:/x.txt", "n"}}), "zip path escapes: C:/x.txt"},
      {"backslash drive", BuildZip({{"SKILL.md", md()}, {"D:\\x.txt", "n"}}), "zip path escapes: D:\\x.txt"},
      {"symbolic link", BuildZip({{"SKILL.md", md()}, {"link", "/etc/passwd", ZIP_CM_STORE, true}}),
       "zip path escapes: link"},
      {"bzip2 entry", BuildZip({{"SKILL.md", md()}, {"b.txt", std::string(100, 'b'), ZIP_CM_BZIP2}}),
       "open zip entry b.txt: …"},
      {"401 files", BuildZip(manyFiles(401)), "zip has more than 400 files"},
      {"one byte over the unpacked total",
       BuildZip({{"SKILL.md", md()}, {"big.bin", std::string(kMaxUnpackedBytes + 1 - md().size(), '\0')}}),
       "uncompressed zip larger than 83886080 bytes"},
      {"no front matter", withMD("name: x\n"), "SKILL.md must start with YAML frontmatter (---)"},
      {"front matter not closed", withMD("---\nname: x\ndescription: y\n"), "SKILL.md frontmatter is not closed"},
      {"empty body", withMD("---\nname: x\ndescription: y\n---\n  \n"), "SKILL.md body is empty"},
      {"broken YAML", withMD("---\nname: [x\n---\nbody"), "parse SKILL.md frontmatter: …"},
      {"YAML list", withMD("---\n- a\n- b\n---\nbody"), "parse SKILL.md frontmatter: …"},
      {"no name", withMD("---\ndescription: y\n---\nbody"), "SKILL.md frontmatter name is required"},
      {"no description", withMD("---\nname: x\n---\nbody"), "SKILL.md frontmatter description is required"},
      {"no folder name", BuildZip({{"SKILL.md", md("'!!!'")}}), "skill name \"!!!\" has no usable path characters"},
      {"same folder", BuildZip({{"taken/SKILL.md", md("Other")}}),
       "skill path \"taken\" already exists (id " + taken->skill.id + ", name \"Taken\")"},
      {"same name", BuildZip({{"x/SKILL.md", md("Taken")}}),
       "skill name \"Taken\" already exists (id " + taken->skill.id + ")"},
  };
  for (const auto& c : cases) {
    auto got = svc_->ImportZip(ctx_, c.bytes, "", true, "");
    // Stops the test at an unexpected success, because there is no error to read below. The
    // message checks only record a failure, so the remaining cases still run.
    ASSERT_FALSE(got) << c.label;
    if (kit::HasSuffix(c.err, "…")) {
      // The ellipsis takes more than one byte in UTF-8, so its length is measured, not taken as 1.
      std::string prefix = c.err.substr(0, c.err.size() - std::string("…").size());
      EXPECT_TRUE(kit::HasPrefix(got.error().message(), prefix)) << c.label << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.err) << c.label;
    }
  }
  EXPECT_EQ(svc_->List(ctx_)->size(), 1u);
  size_t entries = 0;
  // Counting the entries on disk also catches a stage left behind, which the list of skills would
  // not show.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(svc_->root())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The archive has no root folder, so the folder name comes from the skill's name, and an empty
// scope becomes "global".
TEST_F(SkillTest, ImportCreatesAPackageSkill) {
  auto item = svc_->ImportZip(ctx_, BuildZip({{"SKILL.md", md("PDF Tools")}, {"t/a.txt", "a"}}), "", true, "");
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->skill.path, "PDF-Tools");
  EXPECT_EQ(item->skill.scope, "global");
  EXPECT_EQ(item->skill.content, "Do the thing.");
  EXPECT_EQ(item->files, (std::vector<std::string>{"SKILL.md", "t/a.txt"}));
  // On disk the folder is named by the id, not by the skill's path, and SKILL.md keeps its front
  // matter, while the stored content is the body alone.
  EXPECT_EQ(tmp_.Read("data/skills/" + item->skill.id + "/SKILL.md"), md("PDF Tools"));
  EXPECT_EQ(*item->WorkspaceFiles(), (std::vector<std::string>{".agent-skills/PDF-Tools/SKILL.md",
                                                              ".agent-skills/PDF-Tools/t/a.txt"}));
  // Nothing of the staging folders stays beside the skill folders.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(svc_->root())) ++entries;
  EXPECT_EQ(entries, 1u);

  // An unknown scope is refused while the row is being built, before a stage is begun.
  auto scope = svc_->ImportZip(ctx_, BuildZip({{"y/SKILL.md", md("Y")}}), "all", true, "");
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error().message(), "skill scope must be \"global\" or \"subagent\"");
  EXPECT_EQ(svc_->List(ctx_)->size(), 1u);
}

// Starts from a text skill without package files, so the first import gives an existing row its
// first files and the second swaps one set for another.
TEST_F(SkillTest, ReplacementKeepsIdentityAndSwapsTheFiles) {
  auto text = svc_->Create(ctx_, "notes", "d", "c", "", true);
  ASSERT_TRUE(text);
  auto first = svc_->ImportZip(ctx_, BuildZip({{"n/SKILL.md", md("notes")}, {"n/old.txt", "o"}}), "subagent",
                               false, text->skill.id);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->skill.id, text->skill.id);
  EXPECT_EQ(first->skill.created_at, text->skill.created_at);
  EXPECT_EQ(first->skill.scope, "subagent");
  EXPECT_FALSE(first->skill.enabled);
  // Same id, same folder name: accepted; the old file is gone.
  auto second =
      svc_->ImportZip(ctx_, BuildZip({{"n/SKILL.md", md("notes", "v2")}, {"n/new.txt", "n"}}), "", true, text->skill.id);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->files, (std::vector<std::string>{"SKILL.md", "new.txt"}));
  EXPECT_EQ(second->skill.content, "v2");

  // A refused replacement leaves row and files as they were.
  auto other = svc_->Create(ctx_, "taken", "d", "c", "", true);
  ASSERT_TRUE(other);
  // The new name belongs to the other skill. The clash is found before any file is staged, so row
  // and folder must both read as after the second import.
  auto clash = svc_->ImportZip(ctx_, BuildZip({{"n/SKILL.md", md("taken")}}), "", true, text->skill.id);
  ASSERT_FALSE(clash);
  auto after = svc_->Get(ctx_, text->skill.id);
  EXPECT_EQ(after->skill.name, "notes");
  EXPECT_EQ(after->files, (std::vector<std::string>{"SKILL.md", "new.txt"}));

  // An id that no row has must not create a skill under that id, nor leave a folder for it.
  auto unknown = svc_->ImportZip(ctx_, BuildZip({{"z/SKILL.md", md("z")}}), "", true,
                                 "0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(kit::Is(unknown.error(), persist::ErrSkillNotFound));
  EXPECT_FALSE(tmp_.Exists("data/skills/0123456789abcdef0123456789abcdef"));
}

TEST_F(SkillTest, SyncWorkspaceMirrorsEnabledPackageSkills) {
  tmp_.Mkdir("ws");
  std::string ws = tmp_.Path("ws");
  // With no skills at all the sync still succeeds and makes the empty folder.
  ASSERT_TRUE(svc_->SyncWorkspace(ctx_, ws));
  EXPECT_TRUE(tmp_.IsDir("ws/.agent-skills"));

  auto on = svc_->ImportZip(ctx_, BuildZip({{"on/SKILL.md", md("on")}, {"on/t/x.txt", "x"}}), "subagent", true, "");
  auto off = svc_->ImportZip(ctx_, BuildZip({{"off/SKILL.md", md("off")}}), "", false, "");
  ASSERT_TRUE(on && off);
  // Enabled but without a folder on disk, so the sync has to pass over it without failing.
  ASSERT_TRUE(svc_->Create(ctx_, "text", "d", "c", "", true));
  tmp_.Write("ws/.agent-skills/by-hand.txt", "h");
  // A link planted in the folder is removed as a link; its target stays.
  tmp_.Write("outside/keep.txt", "k");
  // The link has the very name the enabled skill is copied to. If it were followed, SKILL.md would
  // land in the outside folder, which is checked below.
  tmp_.Link(tmp_.Path("outside"), "ws/.agent-skills/on");
  // The trailing slash must make no difference, as the path is cleaned first.
  ASSERT_TRUE(svc_->SyncWorkspace(ctx_, ws + "/"));
  EXPECT_FALSE(tmp_.Exists("ws/.agent-skills/by-hand.txt"));
  EXPECT_EQ(tmp_.Read("ws/.agent-skills/on/t/x.txt"), "x");
  EXPECT_EQ(tmp_.Read("ws/.agent-skills/on/SKILL.md"), md("on"));
  EXPECT_FALSE(tmp_.Exists("ws/.agent-skills/off"));
  EXPECT_EQ(tmp_.Read("outside/keep.txt"), "k");
  EXPECT_FALSE(tmp_.Exists("outside/SKILL.md"));

  EXPECT_EQ(svc_->SyncWorkspace(ctx_, "").error().message(), "workspace is required");

  // Two enabled skills of one folder name collide.
  persist::Skill twin = on->skill;
  twin.id = kit::NewID();
  twin.name = "twin";
  twin.updated_at = kit::Now().UTC();
  ASSERT_TRUE(engine_->Skills()->Create(ctx_, twin));
  // The twin needs a folder on disk, or the sync would skip it before looking for a collision.
  tmp_.Write("data/skills/" + twin.id + "/SKILL.md", "t");
  auto clash = svc_->SyncWorkspace(ctx_, ws);
  ASSERT_FALSE(clash);
  // The skill met first in the list is named first. Here that is the twin, which has the later
  // update time.
  EXPECT_EQ(clash.error().message(), "skill workspace dir collision: \"twin\" and \"on\" both map to on");
}

TEST_F(SkillTest, SyncWorkspaceSkipsPathsThatAreNoFolderNames) {
  persist::Skill s{kit::NewID(), "esc", "d", "c", "../../escape", "global", true, "system", kit::Now().UTC(),
                   kit::Now().UTC()};
  // Stored directly, since a path that comes through an import has been made a folder name by
  // dirName.
  ASSERT_TRUE(engine_->Skills()->Create(ctx_, s));
  // Gives the skill a folder to copy, so that the path is the reason it is skipped.
  tmp_.Write("data/skills/" + s.id + "/SKILL.md", "x");
  tmp_.Mkdir("a/b/ws");
  // A skipped skill is only logged, so the sync as a whole succeeds.
  ASSERT_TRUE(svc_->SyncWorkspace(ctx_, tmp_.Path("a/b/ws")));
  EXPECT_FALSE(tmp_.Exists("escape"));
  EXPECT_FALSE(tmp_.Exists("a/escape"));
}

// The agent may leave anything in its workspace's skill folder, as a tree
// deeper than the descriptors the server may hold open: a sync clears it.
TEST_F(SkillTest, SyncWorkspaceClearsAFolderDeeperThanTheDescriptorsThatMayBeOpen) {
  auto on = svc_->ImportZip(ctx_, BuildZip({{"p/SKILL.md", md("p")}}), "", true, "");
  ASSERT_TRUE(on) << on.error().message();
  tmp_.Mkdir("ws/.agent-skills/deep");
  ASSERT_TRUE(::testing::fixtures::MakeChain(tmp_.Path("ws/.agent-skills/deep"), 1500));
  // Declared outside the block so that the few descriptors apply to the sync alone and are over
  // before the checks below.
  kit::Status st;
  {
    ::testing::fixtures::FewDescriptors few;
    st = svc_->SyncWorkspace(ctx_, tmp_.Path("ws"));
  }
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(tmp_.Exists("ws/.agent-skills/deep"));
  // Shows that the sync went on after the clearing and copied the skill as well.
  EXPECT_TRUE(tmp_.Exists("ws/.agent-skills/p/SKILL.md"));
}

// Four threads run ten syncs each on one workspace. Without the lock, one sync could clear the
// folder while another was copying into it, which would fail that copy or lose its files.
TEST_F(SkillTest, ParallelSyncsOfOneWorkspaceKeepEachOthersCopies) {
  auto on = svc_->ImportZip(ctx_, BuildZip({{"p/SKILL.md", md("p")}, {"p/a.txt", "a"}}), "", true, "");
  ASSERT_TRUE(on);
  tmp_.Mkdir("ws");
  std::vector<std::thread> runs;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 4; ++i) {
    runs.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        if (!svc_->SyncWorkspace(ctx_, tmp_.Path("ws"))) ++failures;
      }
    });
  }
  // All threads must be done before the count and the copied file are read.
  for (auto& t : runs) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(tmp_.Read("ws/.agent-skills/p/a.txt"), "a");
}

}  // namespace
}  // namespace harness::skill
