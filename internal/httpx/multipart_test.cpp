#include "internal/httpx/multipart.h"

#include <gtest/gtest.h>

#include <unistd.h>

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
  form.value() = MultipartForm{};
  EXPECT_NE(::access(spilled.c_str(), F_OK), 0) << "temp file must go with the form";
}

TEST(Multipart, RefusesOtherBodies) {
  Request r;
  r.headers.push_back({"Content-Type", "application/json"});
  EXPECT_EQ(ParseMultipartForm(r).error().message(), "request Content-Type isn't multipart/form-data");
  EXPECT_FALSE(ParseMultipartForm(Form("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end")));
  Request nb;
  nb.headers.push_back({"Content-Type", "multipart/form-data"});
  EXPECT_EQ(ParseMultipartForm(nb).error().message(), "no multipart boundary param in Content-Type");
}

}  // namespace
}  // namespace internal::httpx
