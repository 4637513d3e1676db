// Page images: the signatures, the size limit, the display name, the id
// check that guards every path, and the lookup by extension.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/note/service.h"
#include "app/note/testutil_test.h"
#include "testing/fixtures/deeptree.h"

namespace app::note {
namespace {

// Each signature that passes has a neighbour that must fail. Eight bytes of PNG are enough and
// seven are not; three JPEG bytes pass and two do not. GIF takes the versions 87a and 89a but not
// 88a, and bytes after the signature do no harm. The RIFF entries of 12 and 16 bytes give their
// length because a plain C string would end at the first NUL. In the 16-byte one, the four bytes
// at offset 8 are "WEBV", so it is refused.
TEST(SniffImage, Signatures) {
  struct Case {
    std::string data;
    std::string ext;  // "" refused
  } cases[] = {
      {PNGBytes(8), ".png"},
      {PNGBytes(8).substr(0, 7), ""},
      {"\xff\xd8\xff", ".jpg"},
      {"\xff\xd8", ""},
      {"GIF89a", ".gif"},
      {"GIF87a and more", ".gif"},
      {"GIF88a", ""},
      {std::string("RIFF\0\0\0\0WEBP", 12), ".webp"},
      {std::string("RIFF\0\0\0\0WEBVP8 ", 16), ""},
      {"RIFF\0\0\0\0WEB", ""},
      {"<svg></svg>", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto t = SniffImage(c.data);
    if (c.ext.empty()) {
      ASSERT_FALSE(t) << c.data;
      EXPECT_EQ(t.error().message(), "unsupported image type");
    } else {
      ASSERT_TRUE(t) << c.data;
      EXPECT_EQ(t->Ext, c.ext);
    }
  }
}

// White space around an id does not count against it, so " abc " passes, while an id of nothing
// but white space counts as missing. The length limit includes 64 and refuses 65. The dots and the
// slash matter most, since an accepted id becomes part of a path.
TEST(ValidateID, Rules) {
  struct Case {
    std::string id;
    std::string err;
  } cases[] = {
      {"abc-DEF_123", ""},
      {" abc ", ""},
      {"", "notebook id is required"},
      {" \t", "notebook id is required"},
      {std::string(64, 'a'), ""},
      {std::string(65, 'a'), "notebook id is too long"},
      {"a/b", "notebook id contains invalid characters"},
      {"..", "notebook id contains invalid characters"},
      {".", "notebook id contains invalid characters"},
      {"笔记", "notebook id contains invalid characters"},
      {"é", "notebook id contains invalid characters"},
  };
  // An empty err stands for an id that must be accepted.
  for (const auto& c : cases) {
    auto st = ValidateID("notebook", c.id);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.id;
    } else {
      ASSERT_FALSE(st) << c.id;
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
  // The label is the start of the message, so the same rule reads differently for an image id.
  EXPECT_EQ(ValidateID("notebook image", std::string(65, 'x')).error().message(), "notebook image id is too long");
}

using Images = NoteTest;

// Takes each upload through Save and then Open by the returned id. The bytes alone decide type and
// extension: "photo.png" holding JPEG data is stored as .jpg and served as image/jpeg, yet keeps
// its display name.
TEST_F(Images, SaveAndOpen) {
  Notebook nb = MakeNotebook("n");
  struct Case {
    std::string name;
    std::string data;
    std::string err;
    std::string ext, mime, shown;
  };
  // The two lengths stand on either side of the point where names are cut: 88 characters stay
  // whole, while 89 come back as the first 80. A blank name becomes "image" plus the extension
  // found.
  const std::string n88(88, 'n');
  const std::string n89 = std::string(89, 'm');
  // The size limit is inclusive: 20971520 bytes are stored and one more is refused. Empty data has
  // its own message instead of falling through to the unsupported type.
  const Case cases[] = {
      {"photo.png", "\xff\xd8\xff\xe0 jpeg", "", ".jpg", "image/jpeg", "photo.png"},
      {"  ", PNGBytes(), "", ".png", "image/png", "image.png"},
      {n88, "GIF89a", "", ".gif", "image/gif", n88},
      {n89, "GIF89a", "", ".gif", "image/gif", std::string(80, 'm')},
      {"a", PNGBytes(static_cast<size_t>(kMaxImageBytes)), "", ".png", "image/png", "a"},
      {"a", PNGBytes(static_cast<size_t>(kMaxImageBytes) + 1), "image must be at most 20971520 bytes", "", "", ""},
      {"a", "", "image file is required", "", "", ""},
      {"a", PNGBytes(8).substr(0, 7), "unsupported image type", "", "", ""},
  };
  for (const auto& c : cases) {
    auto saved = svc_->Images().Save(ctx_, nb.ID, c.name, c.data);
    // A refused upload has no id to look up, so its case ends here.
    if (!c.err.empty()) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->MIME, c.mime);
    EXPECT_EQ(saved->Name, c.shown);
    // 32 characters are within the 64 that ValidateID allows, so the new id can be handed back to
    // Open.
    EXPECT_EQ(saved->ID.size(), 32u);
    // The extension is the one found from the data, and the size check below shows that the bytes
    // arrived whole.
    std::string file = ImageFile(nb.ID, saved->ID + c.ext);
    EXPECT_EQ(std::filesystem::file_size(file), c.data.size());
    // Open gets no extension and must find the file by trying them.
    auto opened = svc_->Images().Open(nb.ID, saved->ID);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->Path, file);
    EXPECT_EQ(opened->MIME, c.mime);
  }
  // Only finished files carry an id: no temporary file stays behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path("data/notebook-images/" + nb.ID))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
  EXPECT_TRUE(Changes().size() == 1);  // the notebook's own "created"
}

// "root" is accepted without a notebook of that id. "nope" is a well-formed id, so only the lookup
// can refuse it, and that has to happen before the folder is made, or every mistyped id would
// leave an empty folder behind.
TEST_F(Images, RootNeedsNoNotebookAndUnknownNotebooksMakeNoFolder) {
  auto saved = svc_->Images().Save(ctx_, "root", "x.gif", "GIF87a");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(dir_.Exists("data/notebook-images/root/" + saved->ID + ".gif"));
  auto missing = svc_->Images().Save(ctx_, "nope", "x.gif", "GIF87a");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error() == store::ErrNotebookNotFound);
  EXPECT_FALSE(dir_.Exists("data/notebook-images/nope"));
  // None of these ids has a notebook either. That the error speaks of characters shows that the
  // form of the id is checked before the repository is asked.
  for (const char* bad : {"../x", ".", "a/b", "笔记"}) {
    EXPECT_EQ(svc_->Images().Save(ctx_, bad, "x", "GIF87a").error().message(), "notebook id contains invalid characters");
    EXPECT_EQ(svc_->Images().Open(bad, saved->ID).error().message(), "notebook id contains invalid characters");
  }
  // Here the notebook id is valid, so the refusal comes from the image id, which is checked in the
  // same way and under its own label.
  EXPECT_EQ(svc_->Images().Open("root", std::string(65, 'a')).error().message(), "notebook image id is too long");
  EXPECT_EQ(svc_->Images().Open("root", "../root").error().message(), "notebook image id contains invalid characters");
}

// The files are put on disk by hand and no notebook "nb1" is stored, so Open goes by the folder
// alone.
TEST_F(Images, OpenLooksUpEachExtensionInOrder) {
  dir_.Write("data/notebook-images/nb1/legacy.jpeg", "x");
  dir_.Write("data/notebook-images/nb1/both.webp", "w");
  dir_.Write("data/notebook-images/nb1/both.png", "p");
  dir_.Mkdir("data/notebook-images/nb1/dir.png");
  // Save names JPEG files .jpg, but a file ending in .jpeg is still found and gets the same type.
  auto jpeg = svc_->Images().Open("nb1", "legacy");
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->MIME, "image/jpeg");
  // With two files of one id the order of the extensions decides, not the order of writing: the
  // .webp was written first and the .png is returned.
  EXPECT_EQ(svc_->Images().Open("nb1", "both")->MIME, "image/png");
  // A directory whose name fits is not an image and must not be opened as one.
  auto dir = svc_->Images().Open("nb1", "dir");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error() == ErrImageNotFound);
  // A folder that does not exist gives the same error as a missing image.
  EXPECT_TRUE(svc_->Images().Open("nb2", "legacy").error() == ErrImageNotFound);
}

// "root" succeeds but removes nothing, since its pages belong to no notebook that could be
// deleted. An empty id is refused, although CopyPage takes it for root. ".." would lead to the
// parent folder, which is why outside.png lies there as a witness.
TEST_F(Images, RemovingAFolderChecksTheId) {
  dir_.Write("data/notebook-images/root/keep.png", "x");
  dir_.Write("data/notebook-images/nb1/a.png", "x");
  dir_.Write("data/outside.png", "x");
  EXPECT_TRUE(svc_->Images().RemoveNotebook("root"));
  EXPECT_TRUE(dir_.Exists("data/notebook-images/root/keep.png"));
  EXPECT_FALSE(svc_->Images().RemoveNotebook(""));
  EXPECT_FALSE(svc_->Images().RemoveNotebook(".."));
  EXPECT_TRUE(dir_.Exists("data/notebook-images"));
  EXPECT_TRUE(dir_.Exists("data/outside.png"));
  EXPECT_TRUE(svc_->Images().RemoveNotebook("nb1"));
  EXPECT_FALSE(dir_.Exists("data/notebook-images/nb1"));
  // A folder that was never made counts as removed. DeleteNotebook calls this for notebooks
  // without any upload and stops at the first failure.
  EXPECT_TRUE(svc_->Images().RemoveNotebook("never-made"));
}

// A removal that keeps one descriptor open for each level would run out in a chain of 1500
// folders.
TEST_F(Images, RemovingAFolderDeeperThanTheDescriptorsThatMayBeOpenRemovesItAll) {
  dir_.Write("data/notebook-images/nb1/a.png", "x");
  ASSERT_TRUE(testing::fixtures::MakeChain(dir_.Path("data/notebook-images/nb1"), 1500));
  kit::Status st;
  {
    // The block limits the shortage to the removal itself; the status is declared outside so that
    // it can be checked afterwards.
    testing::fixtures::FewDescriptors few;
    st = svc_->Images().RemoveNotebook("nb1");
  }
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(dir_.Exists("data/notebook-images/nb1"));
}

// One body covers the cases of a copy: an image named twice, one the target already has, one of
// another notebook, and a path without an image id.
TEST_F(Images, CopyPageImagesRewritesAndCopiesOnce) {
  dir_.Write("data/notebook-images/src/img1.png", "one");
  dir_.Write("data/notebook-images/src/img2.gif", "two");
  dir_.Write("data/notebook-images/dst/img2.gif", "already");
  std::string body =
      "<img src=\"/api/notebooks/src/images/img1\"><img src=\"/api/notebooks/src/images/img1\">"
      "<img src=\"/api/notebooks/src/images/img2\"><img src=\"/api/notebooks/other/images/img1\">"
      "<p>/api/notebooks/src/images/</p>";
  auto r = svc_->Images().CopyPage(body, "src", "dst");
  ASSERT_FALSE(r.err) << r.err->message();
  // Only img1 is listed, and once. The list is what a failed move deletes, so naming img2 there
  // would destroy a file that was in the target before.
  EXPECT_EQ(r.Copied.Created, (std::vector<std::string>{ImageFile("dst", "img1.png")}));
  // Both mentions of img1 are rewritten, the path of "other" stays as it was, and the path without
  // an id is rewritten although there is nothing to copy.
  EXPECT_EQ(r.Copied.Body,
            "<img src=\"/api/notebooks/dst/images/img1\"><img src=\"/api/notebooks/dst/images/img1\">"
            "<img src=\"/api/notebooks/dst/images/img2\"><img src=\"/api/notebooks/other/images/img1\">"
            "<p>/api/notebooks/dst/images/</p>");
  EXPECT_EQ(dir_.Read("data/notebook-images/dst/img1.png"), "one");
  EXPECT_EQ(dir_.Read("data/notebook-images/dst/img2.gif"), "already");

  // An empty source id stands for the root folder; a body without image paths comes back
  // unchanged.
  auto fromRoot = svc_->Images().CopyPage("x", "", "dst");
  EXPECT_EQ(fromRoot.Copied.Body, "x");
  dir_.Write("data/notebook-images/root/r1.png", "r");
  auto root = svc_->Images().CopyPage("/api/notebooks/root/images/r1", "", "dst");
  ASSERT_FALSE(root.err);
  EXPECT_EQ(root.Copied.Body, "/api/notebooks/dst/images/r1");

  // img1 is copied before a missing image stops the work. Created must still name it, because the
  // caller has no other way to know what to undo.
  auto missing = svc_->Images().CopyPage(
      "/api/notebooks/src/images/img1 /api/notebooks/src/images/img3 /api/notebooks/src/images/gone", "src", "new");
  ASSERT_TRUE(missing.err);
  EXPECT_TRUE(*missing.err == ErrImageNotFound);
  EXPECT_EQ(missing.Copied.Created, (std::vector<std::string>{ImageFile("new", "img1.png")}));
  svc_->Images().RemoveCopied(missing.Copied.Created);
  EXPECT_FALSE(dir_.Exists("data/notebook-images/new/img1.png"));
}

}  // namespace
}  // namespace app::note
