/*
 * Checks how image attachments become JPEG pictures for the model, from raw bytes up to whole
 * messages. The helpers build small pictures with libvips, save them as file bytes, and load the
 * result back to compare its size and a few pixels. The CompressVisionJPEG tests work on bytes in
 * memory, the EncodeImage tests on files in a temporary folder, and the EncodeVision tests on
 * messages made with Format from four prepared files. Several tests also check the captured log
 * lines, because a refused picture should leave a fixed trace there.
 */
#include "harness/chatfile/vision.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include "kit/log.h"
#include "kit/text.h"
#include "testing/fixtures/tempdir.h"
#include "testing/fixtures/logcapture.h"

namespace harness::chatfile {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::StartsWith;

// A fresh folder per test, removed at its end.
struct VisionDir : ::testing::fixtures::TempDir {
  VisionDir() : ::testing::fixtures::TempDir("vision") {}
};

// ---- fixtures made with libvips ----

struct Img {
  // The one reference this holder owns, or null. A failed libvips call leaves the output pointer
  // null, so an Img may be empty.
  VipsImage* im = nullptr;
  Img() = default;
  explicit Img(VipsImage* p) : im(p) {}
  // The source is set to null so that the reference is dropped once, not twice. Declaring the
  // moves also removes the copies, which would share one reference between two owners.
  Img(Img&& o) noexcept : im(o.im) { o.im = nullptr; }
  // After the swap, the picture held before sits in o and is released when o is destroyed.
  Img& operator=(Img&& o) noexcept {
    std::swap(im, o.im);
    return *this;
  }
  ~Img() {
    if (im) g_object_unref(im);
  }
};

// The ASSERT returns from this function only: a failed start is recorded as a test failure, but
// the calling test goes on.
void Init() { ASSERT_EQ(VIPS_INIT("vision_test"), 0); }

// A w x h picture of one colour (3 or 4 bands).
Img Solid(int w, int h, std::vector<double> px) {
  // vips_black gives zeros in every band, and vips_linear then computes 0 * 1 + px for each band,
  // so px is the resulting colour. The uchar option keeps the samples at 8 bits, where libvips
  // would otherwise give floats.
  VipsImage* black = nullptr;
  vips_black(&black, w, h, "bands", int(px.size()), nullptr);
  Img b(black);
  VipsImage* lin = nullptr;
  std::vector<double> ones(px.size(), 1.0);
  vips_linear(b.im, &lin, ones.data(), px.data(), int(px.size()), "uchar", TRUE, nullptr);
  Img l(lin);
  VipsImage* out = nullptr;
  // Marks the bands as sRGB, so that the savers and colour conversions treat the first three as
  // colour and a fourth as alpha.
  vips_copy(l.im, &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  return Img(out);
}

// a on the left of b (or above it when vertical).
Img Join(const Img& a, const Img& b, bool vertical) {
  // The output keeps its own references to both inputs, so callers may pass temporaries that die
  // right after the call.
  VipsImage* out = nullptr;
  vips_join(a.im, b.im, &out, vertical ? VIPS_DIRECTION_VERTICAL : VIPS_DIRECTION_HORIZONTAL, nullptr);
  return Img(out);
}

// The suffix picks the file format and may carry saver options, as in ".jpg[Q=95]". On failure the
// test is marked as failed and the caller gets an empty string.
std::string Save(const Img& img, const char* suffix) {
  void* buf = nullptr;
  size_t len = 0;
  if (vips_image_write_to_buffer(img.im, suffix, &buf, &len, nullptr) != 0) {
    ADD_FAILURE() << vips_error_buffer();
    return "";
  }
  // The buffer belongs to GLib, so its bytes are copied out before g_free.
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  return out;
}

// libvips reads from the buffer lazily and does not copy it, so data must outlive the returned
// picture. Callers keep the string in a local variable for that reason.
Img Load(const std::string& data) {
  VipsImage* im = vips_image_new_from_buffer(data.data(), data.size(), "", nullptr);
  EXPECT_NE(im, nullptr) << vips_error_buffer();
  return Img(im);
}

// Gives one value per band. If the point cannot be read, vec stays null and n stays 0, so the
// result is empty and ExpectNear then fails on the size.
std::vector<double> Pixel(const Img& img, int x, int y) {
  double* vec = nullptr;
  int n = 0;
  EXPECT_EQ(vips_getpoint(img.im, &vec, &n, x, y, nullptr), 0);
  std::vector<double> out(vec, vec + n);
  g_free(vec);
  return out;
}

// Near the colour, allowing for JPEG's loss.
void ExpectNear(const std::vector<double>& got, std::vector<double> want, const char* what) {
  ASSERT_GE(got.size(), 3u) << what;
  // Compares three bands only, each within 12 either way: a wanted 255 accepts 243 and up.
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 12) << what << " band " << i;
}

std::string JPEGFromURL(const std::string& url) {
  EXPECT_THAT(url, StartsWith("data:image/jpeg;base64,"));
  gsize len = 0;
  // 23 is the length of the prefix checked above: 5 for "data:", 10 for "image/jpeg" and 8 for
  // ";base64,".
  guchar* raw = g_base64_decode(url.c_str() + 23, &len);
  std::string out(reinterpret_cast<char*>(raw), len);
  g_free(raw);
  return out;
}

// The stream closes when the function returns, so the data is on file before a caller reads or
// sets the modification time.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A 2x1 BMP with 24-bit pixels.
std::string TinyBMP() {
  // Two pixels of 3 bytes make 6, and BMP rows are padded to a multiple of 4, hence 8 bytes. The s
  // suffix is needed because a plain C string would end at the first zero byte.
  std::string px = "\0\0\xFF\xFF\0\0\0\0"s;  // two pixels and row padding
  std::string h = "BM"s;
  // Both helpers write the lowest byte first, as BMP wants: u16(24) gives the bytes 24 and 0.
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // The pixels start at 54, after a 14-byte file header and a 40-byte info header, so the file
  // size written here is 54 + 8 = 62.
  h += u32(54 + uint32_t(px.size())) + u32(0) + u32(54);
  h += u32(40) + u32(2) + u32(1) + u16(1) + u16(24) + u32(0) + u32(uint32_t(px.size())) + u32(2835) + u32(2835) +
       u32(0) + u32(0);
  return h + px;
}

FileInfo Attachment(const std::string& dir, const std::string& name, const std::string& kind) {
  FileInfo f;
  f.ID = "0123456789abcdef0123456789abcdef";
  f.Name = name;
  f.Path = dir + "/" + name;
  f.Rel = ".agent/uploads/" + f.ID + "/" + name;
  // fs::file_size throws for a missing file, so an attachment whose file does not exist yet gets
  // size 0.
  f.Size = fs::exists(f.Path) ? int64_t(fs::file_size(f.Path)) : 0;
  // The same neutral type for every attachment, so a type named in an error message must come from
  // the file's bytes.
  f.MIME = "application/octet-stream";
  f.Kind = kind;
  return f;
}

// The transparent half is black underneath: if alpha were merely dropped, it would come out black
// instead of white. The sampled columns 2 and 13 lie away from the seam at 8, where JPEG blurs the
// colours.
TEST(CompressVisionJPEG, TransparentPartsEndUpWhite) {
  Init();
  Img left = Solid(8, 8, {0, 0, 0, 0});
  Img right = Solid(8, 8, {255, 0, 0, 255});
  std::string png = Save(Join(left, right, false), ".png");
  auto jpeg = CompressVisionJPEG(png, "t.png");
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_EQ(DetectImageType(*jpeg), "image/jpeg");
  Img out = Load(*jpeg);
  EXPECT_EQ(vips_image_get_width(out.im), 16);
  EXPECT_EQ(vips_image_get_height(out.im), 8);
  EXPECT_EQ(vips_image_get_bands(out.im), 3);
  ExpectNear(Pixel(out, 2, 4), {255, 255, 255}, "transparent");
  ExpectNear(Pixel(out, 13, 4), {255, 0, 0}, "opaque red");
}

TEST(CompressVisionJPEG, TurnsPhotosUprightByTheirOrientation) {
  Init();
  // Stored 32 wide and 16 high, red left and blue right; orientation 6 says
  // the camera was turned, so upright it is 16 wide, red on top.
  Img stored = Join(Solid(16, 16, {255, 0, 0}), Solid(16, 16, {0, 0, 255}), false);
  VipsImage* tagged = nullptr;
  // The tag is set on a copy, because libvips metadata should not be changed on a picture that
  // others may share.
  ASSERT_EQ(vips_copy(stored.im, &tagged, nullptr), 0);
  Img t(tagged);
  vips_image_set_int(t.im, "orientation", 6);
  std::string photo = Save(t, ".jpg[Q=95]");
  // Loading does not turn the picture, so the width is still 32. This proves that the turn seen
  // below is done by CompressVisionJPEG and not by the fixture.
  ASSERT_EQ(vips_image_get_width(Load(photo).im), 32);

  auto jpeg = CompressVisionJPEG(photo, "photo.jpg");
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  Img out = Load(*jpeg);
  EXPECT_EQ(vips_image_get_width(out.im), 16);
  EXPECT_EQ(vips_image_get_height(out.im), 32);
  ExpectNear(Pixel(out, 8, 4), {255, 0, 0}, "top");
  ExpectNear(Pixel(out, 8, 28), {0, 0, 255}, "bottom");
  // The written file carries no orientation of its own.
  int orientation = 1;
  // The default of 1 means upright and stands when the file has no such field.
  if (vips_image_get_typeof(out.im, "orientation")) vips_image_get_int(out.im, "orientation", &orientation);
  EXPECT_EQ(orientation, 1);
}

TEST(CompressVisionJPEG, AnimatedGIFGivesItsFirstFrame) {
  Init();
  // libvips holds an animation as one tall picture, here 8 x 12. The page-height of 6 set below
  // makes the GIF saver cut it into two frames; without it there would be a single frame 12 high.
  Img frames = Join(Solid(8, 6, {255, 0, 0}), Solid(8, 6, {0, 0, 255}), true);
  VipsImage* paged = nullptr;
  ASSERT_EQ(vips_copy(frames.im, &paged, nullptr), 0);
  Img p(paged);
  vips_image_set_int(p.im, "page-height", 6);
  std::string gif = Save(p, ".gif");
  ASSERT_EQ(DetectImageType(gif), "image/gif");

  auto jpeg = CompressVisionJPEG(gif, "anim.gif");
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  Img out = Load(*jpeg);
  EXPECT_EQ(vips_image_get_width(out.im), 8);
  EXPECT_EQ(vips_image_get_height(out.im), 6);
  ExpectNear(Pixel(out, 4, 3), {255, 0, 0}, "first frame");
}

TEST(CompressVisionJPEG, ReEncodesEveryFormat) {
  Init();
  // An odd size that is no multiple of JPEG's 8 x 8 blocks, so padding or rounding would show up
  // in the checks.
  Img img = Solid(5, 3, {10, 200, 30});
  for (const char* suffix : {".jpg", ".png", ".webp"}) {
    auto jpeg = CompressVisionJPEG(Save(img, suffix), suffix);
    ASSERT_TRUE(jpeg) << suffix << ": " << jpeg.error().message();
    Img out = Load(*jpeg);
    EXPECT_EQ(vips_image_get_width(out.im), 5) << suffix;
    EXPECT_EQ(vips_image_get_height(out.im), 3) << suffix;
  }
}

TEST(CompressVisionJPEG, DeepAndGreyPicturesComeOutAsColourJPEG) {
  Init();
  // 16 bits per sample with a transparent half, and grey with alpha.
  Img half = Join(Solid(4, 4, {0, 0, 0, 0}), Solid(4, 4, {0, 0, 255, 255}), false);
  VipsImage* deep = nullptr;
  ASSERT_EQ(vips_colourspace(half.im, &deep, VIPS_INTERPRETATION_RGB16, nullptr), 0) << vips_error_buffer();
  Img d(deep);
  VipsImage* grey = nullptr;
  ASSERT_EQ(vips_colourspace(half.im, &grey, VIPS_INTERPRETATION_B_W, nullptr), 0) << vips_error_buffer();
  Img g(grey);
  // d is saved as a 16-bit PNG with alpha and g as a two-band PNG; both must end up with three
  // bands and a white left half.
  for (const Img* img : {&d, &g}) {
    auto jpeg = CompressVisionJPEG(Save(*img, ".png"), "deep.png");
    ASSERT_TRUE(jpeg) << jpeg.error().message();
    Img out = Load(*jpeg);
    EXPECT_EQ(vips_image_get_bands(out.im), 3);
    EXPECT_EQ(vips_image_get_width(out.im), 8);
    ExpectNear(Pixel(out, 1, 2), {255, 255, 255}, "transparent");
  }
}

TEST(CompressVisionJPEG, RefusesWhatItCannotDecode) {
  ::testing::fixtures::LogCapture capture;
  // A PNG signature with the start of a header chunk and nothing after it: it looks like a PNG but
  // cannot be decoded.
  std::string png_head = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
  for (const std::string& data : {png_head, TinyBMP(), "plain text"s}) {
    auto jpeg = CompressVisionJPEG(data, "x.png");
    ASSERT_FALSE(jpeg);
    EXPECT_THAT(jpeg.error().message(), StartsWith("decode vision image x.png: "));
  }
  capture.Stop();
  const std::vector<std::string> logs = capture.Lines();
  // One line for each of the three refused inputs, so a failure must be logged exactly once.
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_THAT(logs[0], StartsWith("decode vision image x.png: "));
}

TEST(EncodeImage, Refusals) {
  Init();
  VisionDir dir;
  WriteFile(dir.path() + "/x.bmp", TinyBMP());
  WriteFile(dir.path() + "/empty.png", "");
  // The name says PNG but the bytes say PDF; the refusal has to follow the bytes.
  WriteFile(dir.path() + "/doc.png", "%PDF-1.4 not a picture");
  VisionEncoder enc;
  ::testing::fixtures::LogCapture capture;
  FileInfo no_path = Attachment(dir.path(), "n.png", "image");
  no_path.Path.clear();
  EXPECT_EQ(enc.EncodeImage(no_path).error().message(), "image path is required: n.png");
  EXPECT_EQ(enc.EncodeImage(Attachment(dir.path(), "x.bmp", "image")).error().message(),
            "unsupported vision image format x.bmp (image/bmp)");
  EXPECT_EQ(enc.EncodeImage(Attachment(dir.path(), "empty.png", "image")).error().message(), "image is empty: empty.png");
  EXPECT_EQ(enc.EncodeImage(Attachment(dir.path(), "doc.png", "image")).error().message(),
            "unsupported vision image format doc.png (application/pdf)");
  auto gone = enc.EncodeImage(Attachment(dir.path(), "gone.png", "image"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "read vision image gone.png: open " + dir.path() + "/gone.png: no such file or directory");
  // The attachment is built before the FIFO exists, because fs::file_size need not give a size for
  // one. Opening a FIFO to read normally waits for a writer, so an encoder that did so would hang
  // here.
  FileInfo fifo = Attachment(dir.path(), "pipe.png", "image");
  ASSERT_EQ(::mkfifo(fifo.Path.c_str(), 0644), 0);
  EXPECT_EQ(enc.EncodeImage(fifo).error().message(), "read vision image pipe.png: read " + fifo.Path + ": not a regular file");
  capture.Stop();
  const std::vector<std::string> logs = capture.Lines();
  EXPECT_EQ(logs.size(), 2u);  // the two read failures
}

TEST(EncodeImage, KeepsEncodedPicturesUntilTheFileChanges) {
  Init();
  VisionDir dir;
  // Built before the file is written, so f.Size is 0 while the real file is not empty.
  FileInfo f = Attachment(dir.path(), "a.png", "image");
  std::string png = Save(Solid(6, 6, {0, 128, 0}), ".png");
  WriteFile(f.Path, png);
  VisionEncoder enc;
  auto first = enc.EncodeImage(f);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Name, "a.png");
  EXPECT_EQ(first->MIME, "image/jpeg");

  // Same size and modification time: the kept picture is given.
  struct stat st {};
  ASSERT_EQ(::stat(f.Path.c_str(), &st), 0);
  // The new bytes have the same length but are no picture. With both times put back below, a
  // second success can come only from the kept entry.
  WriteFile(f.Path, std::string(png.size(), 'z'));
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.Path.c_str(), times, 0), 0);
  auto cached = enc.EncodeImage(f);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->URL, first->URL);

  // A new modification time makes it read the file again.
  times[1].tv_sec += 5;
  ASSERT_EQ(::utimensat(AT_FDCWD, f.Path.c_str(), times, 0), 0);
  auto fresh = enc.EncodeImage(f);
  ASSERT_FALSE(fresh);
  EXPECT_THAT(fresh.error().message(), StartsWith("unsupported vision image format a.png"));

  // Without a cache every call reads the file.
  VisionEncoder none(0);
  // The same swap as above, but with a bound of 0 nothing is kept, so the second call must meet
  // the bad bytes and fail.
  WriteFile(f.Path, png);
  ASSERT_TRUE(none.EncodeImage(f));
  ASSERT_EQ(::stat(f.Path.c_str(), &st), 0);
  WriteFile(f.Path, std::string(png.size(), 'z'));
  timespec same[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.Path.c_str(), same, 0), 0);
  EXPECT_FALSE(none.EncodeImage(f));
}

class EncodeVisionTest : public ::testing::Test {
 protected:
  // Writes one file of each kind the tests need. gone.png is never written, which is how a test
  // gets a missing file.
  void SetUp() override {
    Init();
    WriteFile(dir.path() + "/p.png", Save(Solid(4, 4, {0, 0, 255, 255}), ".png"));
    WriteFile(dir.path() + "/q.jpg", Save(Solid(4, 4, {0, 255, 0}), ".jpg"));
    WriteFile(dir.path() + "/doc.pdf", "%PDF-1.4\n");
    WriteFile(dir.path() + "/x.bmp", TinyBMP());
  }
  FileInfo A(const std::string& name, const std::string& kind) { return Attachment(dir.path(), name, kind); }
  VisionDir dir;
  VisionEncoder enc;
};

// Without an image attachment the text must come back byte for byte, envelope included, and the
// list must be nil rather than merely empty.
TEST_F(EncodeVisionTest, MessagesWithoutPicturesStayAsTheyAre) {
  for (const std::string& msg : {"just text"s, *Format("see", {A("doc.pdf", "document")})}) {
    auto got = enc.EncodeVision(msg);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, msg);
    EXPECT_TRUE(got->images.IsNil());
  }
}

TEST_F(EncodeVisionTest, PicturesLeaveTheEnvelope) {
  FileInfo png = A("p.png", "image"), pdf = A("doc.pdf", "document");
  auto got = enc.EncodeVision(*Format("look\n", {png, pdf}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->text, *Format("look", {pdf}));
  ASSERT_EQ(got->images.size(), 1u);
  EXPECT_EQ(got->images[0].Name, "p.png");
  EXPECT_EQ(got->images[0].MIME, "image/jpeg");
  EXPECT_EQ(DetectImageType(JPEGFromURL(got->images[0].URL)), "image/jpeg");

  // With pictures as the only attachments no envelope is left at all, so the text is empty, and
  // the pictures keep the order of the attachments.
  auto only = enc.EncodeVision(*Format("", {png, A("q.jpg", "image")}));
  ASSERT_TRUE(only);
  EXPECT_EQ(only->text, "");
  ASSERT_EQ(only->images.size(), 2u);
  EXPECT_EQ(only->images[1].Name, "q.jpg");
}

// The note follows the user's text after a blank line, and the remaining attachment still has its
// envelope. With no user text the note stands alone, without leading blank lines.
TEST_F(EncodeVisionTest, AGoneFileIsSkippedWithANote) {
  FileInfo png = A("p.png", "image"), gone = A("gone.png", "image"), pdf = A("doc.pdf", "document");
  ::testing::fixtures::LogCapture capture;
  auto got = enc.EncodeVision(*Format("hi", {gone, png, pdf}));
  capture.Stop();
  const std::vector<std::string> logs = capture.Lines();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->text, *Format("hi\n\n[图片附件 gone.png 已不在磁盘上，已跳过]", {pdf}));
  ASSERT_EQ(got->images.size(), 1u);
  EXPECT_EQ(got->images[0].Name, "p.png");
  // Contains is used because the failed read is logged on its own as well, besides this line.
  EXPECT_THAT(logs, ::testing::Contains(StartsWith("skip vision image gone.png: read vision image gone.png: ")));

  auto alone = enc.EncodeVision(*Format("", {gone}));
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->text, "[图片附件 gone.png 已不在磁盘上，已跳过]");
  EXPECT_TRUE(alone->images.IsNil());
}

TEST_F(EncodeVisionTest, AnUnsupportedPictureStaysAsMetadata) {
  FileInfo bmp = A("x.bmp", "image"), png = A("p.png", "image");
  ::testing::fixtures::LogCapture capture;
  auto got = enc.EncodeVision(*Format("hi", {bmp, png}));
  capture.Stop();
  const std::vector<std::string> logs = capture.Lines();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->text, *Format("hi", {bmp}));
  ASSERT_EQ(got->images.size(), 1u);
  // Exactly one line: EncodeImage does not log an unsupported format itself, so the only trace is
  // the one for the skipped picture.
  EXPECT_EQ(logs, std::vector<std::string>{"skip vision image x.bmp: unsupported vision image format x.bmp (image/bmp)"});
}

TEST_F(EncodeVisionTest, SharedEncoderGivesTheSameResult) {
  std::string msg = *Format("x", {A("p.png", "image")});
  auto a = EncodeVision(msg);
  auto b = EncodeVision(msg);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->text, "x");
  EXPECT_EQ(a->images, b->images);
  // The fixture's encoder starts with nothing kept, so equal URLs here mean that encoding the same
  // file twice gives the same bytes.
  EXPECT_EQ(a->images, enc.EncodeVision(msg)->images);
}

}  // namespace
}  // namespace harness::chatfile
