/*
 * Tests CopyStream against real files: whole copies of several sizes, a descriptor that refuses
 * writes, and a stream that breaks midway. The reported byte count is compared with what reached
 * the file.
 */
#include "app/filetree/disk.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

#include "testing/fixtures/tempdir.h"

namespace app::filetree {
namespace {

// Hands out size bytes of 'x', then fails like a broken upload.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(size_t size) : left_(size) {}

 protected:
  int_type underflow() override {
    // The istream catches this exception inside read and sets badbit, which is how CopyStream
    // learns of the failure.
    if (left_ == 0) throw std::ios_base::failure("connection lost");
    size_t n = std::min(left_, block_.size());
    left_ -= n;
    setg(block_.data(), block_.data(), block_.data() + n);
    return traits_type::to_int_type(block_[0]);
  }

 private:
  size_t left_;
  std::string block_ = std::string(4096, 'x');
};

TEST(CopyStream, CopiesEveryByteAcrossBlocks) {
  testing::fixtures::TempDir dir("filetree");
  // Two full 128 KiB blocks and a last one of 45063 bytes, so the final short read is covered too.
  std::string body(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31);
  for (const std::string& content : {std::string(), std::string("one"), body}) {
    std::string path = dir.Path("out");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::istringstream in(content);
    StreamCopy got = CopyStream(fd, in);
    ::close(fd);
    EXPECT_EQ(got.bytes, static_cast<int64_t>(content.size()));
    EXPECT_EQ(got.write_errno, 0);
    EXPECT_FALSE(got.read_failed);
    EXPECT_EQ(dir.Read("out"), content);
  }
}

TEST(CopyStream, ReportsAFailedWriteAndABrokenStream) {
  testing::fixtures::TempDir dir("filetree");
  dir.Write("ro", "");
  // Opened for reading only, so the first write fails with EBADF and no bytes are counted.
  int ro = ::open(dir.Path("ro").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  std::istringstream in("some text");
  StreamCopy refused = CopyStream(ro, in);
  ::close(ro);
  EXPECT_EQ(refused.write_errno, EBADF);
  EXPECT_EQ(refused.bytes, 0);

  int fd = ::open(dir.Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // One full 128 KiB block is read and written, then the second read breaks after 72 KiB.
  FailingBuf buf(200 * 1024);
  std::istream broken(&buf);
  // With no exception mask, read reports the failure through the stream state and does not rethrow
  // it.
  broken.exceptions(std::ios::goodbit);
  StreamCopy cut = CopyStream(fd, broken);
  ::close(fd);
  EXPECT_TRUE(cut.read_failed);
  EXPECT_EQ(cut.write_errno, 0);
  // What the failing read delivered is not counted; what was written is.
  EXPECT_GE(cut.bytes, 128 * 1024);
  EXPECT_LE(cut.bytes, 200 * 1024);
  EXPECT_EQ(dir.Read("out").size(), static_cast<size_t>(cut.bytes));
}

}  // namespace
}  // namespace app::filetree
