/*
 * Implements reading, whole-file writing and exact replacement as three tools with the same
 * course: decode the JSON arguments, resolve the path for the calling instance, then touch the
 * disk. Read takes decoded text from its file_text_ function and numbers the lines into a capped
 * output. The other two finish in WriteWhole, and StrReplace works on stored bytes rather than
 * decoded text.
 */
#include "harness/tool/builtin/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include <fmt/format.h>

#include "harness/tool/builtin/args.h"
#include "harness/tool/builtin/output.h"
#include "harness/tool/builtin/paths.h"
#include "harness/workspace/fsutil.h"
#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"
#include "kit/log.h"
#include "kit/path.h"

namespace harness::tool::builtin {

using internal::platform::PathError;

namespace {

constexpr char kPathLabel[] = "相对工作区的路径，或本机绝对路径";

struct ReadArgs {
  std::string path;
  int64_t offset = 0;
  int64_t limit = 0;
  void Fields(ArgFields& f) {
    f("path", path);
    f("offset", offset);
    f("limit", limit);
  }
};

// Run checks only the path, so absent content stays empty and the file is written empty.
struct WriteArgs {
  std::string path;
  std::string content;
  void Fields(ArgFields& f) {
    f("path", path);
    f("content", content);
  }
};

// An absent new_string stays empty, which deletes the matched text.
struct StrReplaceArgs {
  std::string path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
  void Fields(ArgFields& f) {
    f("path", path);
    f("old_string", old_string);
    f("new_string", new_string);
    f("replace_all", replace_all);
  }
};

// Writes data as the file's whole content: a new file (permission bits
// 0644, or those of the regular file it replaces) takes the name, so a link,
// FIFO or device there is replaced, never written through or waited on.
kit::Status WriteWhole(const std::string& path, std::string_view data) {
  internal::platform::WriteOptions opts;
  opts.mode = internal::platform::ProcessMode(0644);
  opts.keep_mode = true;
  return internal::platform::WriteFileAt(path, data, opts);
}

// Logs the failure and returns it wrapped. Callers pass the path as the user gave it, not the
// resolved one, so the message repeats the user's own spelling.
kit::Error WriteFailed(std::string_view path, const kit::Error& cause) {
  kit::Log("write {}: {}", path, cause);
  return kit::Wrap(cause, "write {}", path);
}

}  // namespace

// ---- Read ----

ReadTool::ReadTool(FileTextFunc file_text) : file_text_(std::move(file_text)) {
  // Calling an empty std::function throws, so the fallback is put in place once here and Run needs
  // no check.
  if (!file_text_) file_text_ = PlainFileText;
}

kit::JSON ReadTool::Schema() {
  return ObjectSchema({{"path", "string", kPathLabel},
                       {"offset", "integer", "起始行号，从 1 开始"},
                       {"limit", "integer", "最多读取的行数"}},
                      {"path"});
}

kit::Result<core::ToolResult> ReadTool::Run(const kit::Context& ctx, std::string_view args) {
  ReadArgs in;
  if (auto st = decodeArgs(args, in); !st) return kit::Fail(st.error());
  kit::Result<ResolvedPath> rp = ResolveCallPath(ctx, in.path);
  if (!rp) return kit::Fail(rp.error());
  kit::Result<std::string> text = file_text_(rp->abs);
  if (!text) return kit::Fail(text.error());

  // Lines end at every "\n"; a text ending in "\n" has an empty last line.
  std::string_view t = *text;
  // Counting starts at 1 because text after the last line feed is a line too: "a\nb\n" has 3 lines
  // and an empty file has 1.
  uint64_t lines = 1;
  for (char c : t) lines += c == '\n';
  uint64_t start = in.offset >= 1 ? static_cast<uint64_t>(in.offset) - 1 : 0;
  // An offset one past the last line is allowed and gives empty output: "a\nb" has 2 lines, so
  // offset 3 passes and 4 fails. This check also keeps lines - start below from wrapping around.
  if (start > lines) return kit::Failf("offset {} is past end of file {}", in.offset, in.path);
  uint64_t end = lines;
  // Compares with the lines left instead of adding first, so a huge limit can't overflow. With 2
  // lines and offset 2, one line is left and end stays 2.
  if (in.limit > 0 && static_cast<uint64_t>(in.limit) < lines - start) end = start + static_cast<uint64_t>(in.limit);

  CappedOutput out;
  size_t pos = 0;
  // Walks from the first line even for a large offset, since line starts are found only by
  // scanning. It stops early once the output is full.
  for (uint64_t i = 0; i < end && !out.Full(); ++i) {
    size_t nl = t.find('\n', pos);
    std::string_view line = t.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (i >= start) {
      out.Append(fmt::format("{}|", i + 1));
      out.Append(line);
      out.Append("\n");
    }
    // After the last line feed pos equals the size; the next search finds nothing and substr gives
    // the empty last line.
    pos = nl == std::string_view::npos ? t.size() : nl + 1;
  }
  return TextResult(out.Take());
}

// ---- Write ----

kit::JSON WriteTool::Schema() {
  return ObjectSchema({{"path", "string", kPathLabel}, {"content", "string", "要写入的完整内容"}}, {"path", "content"});
}

kit::Result<core::ToolResult> WriteTool::Run(const kit::Context& ctx, std::string_view args) {
  WriteArgs in;
  if (auto st = decodeArgs(args, in); !st) return kit::Fail(st.error());
  if (in.path.empty()) return kit::Fail("path is required");
  kit::Result<ResolvedPath> rp = ResolveCallPath(ctx, in.path);
  if (!rp) return kit::Fail(rp.error());
  // Parents must exist before the write. Folders made here stay even if the write then fails.
  if (auto st = internal::platform::MakeFolders(kit::DirName(rp->abs), internal::platform::ProcessMode(0755)); !st) {
    kit::Log("mkdir for {}: {}", in.path, st.error());
    return kit::Fail(kit::Wrap(st.error(), "mkdir for {}", in.path));
  }
  if (auto st = WriteWhole(rp->abs, in.content); !st) return kit::Fail(WriteFailed(in.path, st.error()));
  return TextResult("wrote " + in.path);
}

// ---- StrReplace ----

kit::JSON StrReplaceTool::Schema() {
  return ObjectSchema({{"path", "string", kPathLabel},
                       {"old_string", "string", "要被替换的原文，必须精确匹配"},
                       {"new_string", "string", "替换后的文本"},
                       {"replace_all", "boolean", "为 true 时替换全部匹配"}},
                      {"path", "old_string", "new_string"});
}

kit::Result<core::ToolResult> StrReplaceTool::Run(const kit::Context& ctx, std::string_view args) {
  StrReplaceArgs in;
  if (auto st = decodeArgs(args, in); !st) return kit::Fail(st.error());
  if (in.path.empty()) return kit::Fail("path is required");
  // An empty string matches at every position and would advance the counting loop below by zero,
  // so it would never end.
  if (in.old_string.empty()) return kit::Fail("old_string is required");
  kit::Result<ResolvedPath> rp = ResolveCallPath(ctx, in.path);
  if (!rp) return kit::Fail(rp.error());

  // Reads raw bytes, not file_text_, so everything outside the matches is written back unchanged
  // whatever its encoding.
  kit::Result<std::string> data = ReadFileBytes(rp->abs);
  if (!data) {
    kit::Log("read {}: {}", in.path, data.error());
    return kit::Fail(kit::Wrap(data.error(), "read {}", in.path));
  }
  const std::string& old = in.old_string;
  int64_t count = 0;
  // Skips past each match, so matches don't overlap: "aa" in "aaaa" counts 2, at 0 and 2.
  for (size_t at = data->find(old); at != std::string::npos; at = data->find(old, at + old.size())) ++count;
  if (count == 0) return kit::Failf("old_string not found in {}", in.path);
  if (count > 1 && !in.replace_all) {
    return kit::Failf("old_string matches {} times in {}; set replace_all=true or provide a unique string", count,
                      in.path);
  }

  std::string result;
  result.reserve(data->size());
  size_t from = 0;
  // Searches the original data, never the result, so replacing "a" with "aa" still ends. For "one
  // two three" with "two" to "2": copy 0 to 4, add "2", go on from 7, and the tail is appended
  // after the loop.
  for (size_t at = data->find(old); at != std::string::npos; at = data->find(old, from)) {
    result.append(*data, from, at - from);
    result += in.new_string;
    from = at + old.size();
  }
  result.append(*data, from, std::string::npos);
  if (auto st = WriteWhole(rp->abs, result); !st) return kit::Fail(WriteFailed(in.path, st.error()));
  return TextResult(fmt::format("replaced {} occurrence(s) in {}", count, in.path));
}

std::shared_ptr<ReadTool> NewRead(FileTextFunc file_text) { return std::make_shared<ReadTool>(std::move(file_text)); }
std::shared_ptr<WriteTool> NewWrite() { return std::make_shared<WriteTool>(); }
std::shared_ptr<StrReplaceTool> NewStrReplace() { return std::make_shared<StrReplaceTool>(); }

}  // namespace harness::tool::builtin
