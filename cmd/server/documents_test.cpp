#include <gtest/gtest.h>

#include "cmd/server/compose.h"
#include "cmd/server/composeconfig_test.h"
#include "harness/core/tool.h"
#include "harness/tool/registry.h"
#include "internal/doctext/testfixtures.h"
#include "testing/fixtures/tempdir.h"

namespace cmd::server {
namespace {

// The composed Read tool reads documents through text extraction: a DOCX
// gives its text as numbered lines.
TEST(ComposedDocumentsTest, ReadsDocumentsAsNumberedLinesBesideTheContentIndexes) {
  testing::fixtures::TempDir dir("compose-read");
  dir.Mkdir("ws");
  internal::config::Config cfg = ComposeTestConfig(dir);
  Closers closers;
  Services s = Compose(cfg, closers);
  // Both content indexes are open, each in its own file.
  ASSERT_TRUE(s.content_index);
  ASSERT_TRUE(s.knowledge_index);
  EXPECT_TRUE(dir.Exists("data/app_fts.db"));
  EXPECT_TRUE(dir.Exists("data/knowledge_fts.db"));

  internal::doctext::testfix::WriteDocx(dir.Path("ws/memo.docx"),
                                        R"(<w:p><w:r><w:t>第一段 memo</w:t></w:r></w:p><w:p><w:r><w:t>second</w:t></w:r></w:p>)");
  auto read = s.tools->Get("Read");
  ASSERT_TRUE(read);
  kit::Context ctx = harness::core::WithEnv(kit::Context::Background(),
                                            harness::core::ExecEnv{"inst-1", dir.Path("ws"), 0, harness::core::kRoleMain});
  auto got = (*read)->Execute(ctx, R"({"path":"memo.docx"})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Output, "1|第一段 memo\n2|\n3|second\n");
  closers.RunAll();
}

}  // namespace
}  // namespace cmd::server
