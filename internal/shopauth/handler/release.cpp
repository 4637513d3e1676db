/*
 * Downloads a release file into the updates folder, checks it and stages it as the pending core.
 * downloadReleaseAsset validates name, digest and address first, reuses a file that already
 * matches, and otherwise streams the body through a progressWriter into a part file that gets its
 * final name only after its SHA-256 matched. stagePendingCore then takes the path this returned
 * and renames the file to the name the shell looks for. Both reach the files beneath the parent of
 * the updates folder. writeReleaseSSE turns progress and results into events, and its error on a
 * lost client travels back through the progress function and ends the download.
 */
#include "internal/shopauth/handler/release.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "internal/httpclient/httpclient.h"
#include "internal/httpx/exchange.h"
#include "internal/platform/syserror.h"
#include "internal/platform/updates.h"
#include "internal/platform/writefile.h"
#include "internal/shopauth/client.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/text.h"

namespace internal::shopauth::handler {

namespace {

using internal::platform::PathError;

// The shortest pause between two progress reports, apart from the first one and those at or past
// the full size.
constexpr std::chrono::milliseconds kProgressEvery{200};

// Ends a copy that ran past its bound; the digest check judges what came.
const kit::Error kPastBound("release file longer than its size");

// A logged failure: "<what>: <cause>" in the log and in the error.
template <typename... A>
kit::Error logged(const kit::Error& cause, fmt::format_string<A...> f, A&&... args) {
  kit::Error err = kit::Wrap(cause, f, std::forward<A>(args)...);
  kit::LogLine(err.message());
  return err;
}

// The URL without its query and fragment: a download address may carry a
// signature there.
std::string withoutQuery(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

// All or nothing: success reports the whole piece, and a failure becomes a path error naming the
// file.
kit::Result<size_t> writeAll(int fd, std::string_view data, const std::string& path) {
  if (int err = internal::platform::WriteAll(fd, data); err != 0) return kit::Fail(PathError("write", path, err));
  return data.size();
}

std::optional<int64_t> contentLength(const httpclient::ResponseHead& head) {
  auto v = head.Get("content-length");
  if (!v) return std::nullopt;
  std::string_view t = kit::TrimSpace(*v);
  // Digits only, so signs and lists of values count as no length. At most 18 digits fit into 64
  // bits, so stoll cannot overflow and throw.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos || t.size() > 18) return std::nullopt;
  return std::stoll(std::string(t));
}

}  // namespace

// Counts what was written, then reports at most every 200 ms. With a total of 1000 and pieces of
// 400, 400 and 200 bytes within 60 ms, it reports 400 as the first and 1000 as the full size, but
// not 800. A failed report fails the write and so stops the copy.
kit::Result<size_t> progressWriter::Write(std::string_view chunk) {
  auto n = dst_(chunk);
  received_ += n ? static_cast<int64_t>(*n) : 0;
  if (!n) return n;
  auto now = std::chrono::steady_clock::now();
  bool report = !last_ || now - *last_ >= kProgressEvery || (total_ > 0 && received_ >= total_);
  if (report) {
    last_ = now;
    if (auto st = emit_(received_, total_); !st) return kit::Fail(st.error());
  }
  return n;
}

kit::Result<std::string> releaseFileName(std::string_view name) {
  std::string trimmed(kit::TrimSpace(name));
  if (trimmed.empty()) return kit::Fail("fileName is empty");
  // A drive prefix is refused even without a slash, since "C:app.exe" names a path on Windows.
  bool drive = trimmed.size() >= 2 && trimmed[1] == ':' &&
               ((trimmed[0] >= 'a' && trimmed[0] <= 'z') || (trimmed[0] >= 'A' && trimmed[0] <= 'Z'));
  bool control = false;
  // The bytes are read as unsigned: as signed values the bytes of a UTF-8 name would be negative,
  // fall below 0x20 and be refused.
  for (unsigned char c : trimmed) control = control || c < 0x20 || c == 0x7f;
  if (drive || control || trimmed.find_first_of("/\\") != std::string::npos || trimmed == "." || trimmed == "..") {
    return kit::Failf("fileName must not contain a path: {}", name);
  }
  return trimmed;
}

// A missing and a blank checksum both give an empty string, which downloadReleaseAsset refuses.
// Lower case matches the hex that fdSHA256 writes.
std::string checksumValue(const std::optional<std::string>& value) {
  if (!value) return {};
  return kit::AsciiLower(kit::TrimSpace(*value));
}

namespace {

// The SHA-256 of what fd holds from its start, read with pread so that the
// descriptor a download wrote serves as it is.
kit::Result<std::string> fdSHA256(int fd, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::string buf(1 << 16, '\0');
  // Reads in blocks of 64 KiB at an offset of its own. A file of 150000 bytes is typically read at
  // 0, 65536 and 131072, and the read at 150000 returns 0 and ends the loop. An interrupted read
  // is repeated at the same offset.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kit::Fail(logged(PathError("read", path, errno), "hash checksum file {}", path));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    at += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

kit::Result<std::string> fileSHA256(const std::string& path) {
  auto f = internal::platform::OpenRegular(path);
  if (!f) return kit::Fail(logged(f.error(), "open checksum file {}", path));
  return fdSHA256(f->get(), path);
}

// Returns the trimmed address otherwise unchanged. The scheme is compared without regard to case,
// and a text with no colon is refused for its empty scheme.
kit::Result<std::string> ParseHTTPURL(std::string_view text) {
  std::string url(kit::TrimSpace(text));
  if (url.empty()) return kit::Fail("download url is empty");
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f || c == ' ') {
      return kit::Failf("parse download url: parse {}: net/url: invalid control character in URL", kit::Quote(url));
    }
  }
  size_t colon = url.find(':');
  std::string scheme = colon == std::string::npos ? "" : kit::AsciiLower(std::string_view(url).substr(0, colon));
  if (colon == 0) return kit::Failf("parse download url: parse {}: missing protocol scheme", kit::Quote(url));
  if (scheme != "http" && scheme != "https") return kit::Failf("download url scheme must be http or https: {}", scheme);
  std::string_view rest = std::string_view(url).substr(colon + 1);
  std::string_view host;
  if (kit::HasPrefix(rest, "//")) {
    host = rest.substr(2, rest.substr(2).find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    host = host.substr(0, kit::HasPrefix(host, "[") ? host.find(']') + 1 : host.find(':'));
  }
  if (host.empty()) return kit::Fail("download url host is empty");
  return url;
}

kit::Result<std::string> downloadReleaseAsset(const kit::Context& ctx, const std::string& dir,
                                              const ProgressFunc& progress, const ReleaseAsset& release) {
  auto name = releaseFileName(release.FileName);
  if (!name) return kit::Fail(name.error());
  std::string want = checksumValue(release.ChecksumSHA256);
  if (want.empty()) return kit::Fail("checksumSha256 is required");
  auto url = ParseHTTPURL(release.DownloadURL);
  if (!url) return kit::Fail(url.error());
  // The folder lies in the data folder: it and what is in it are opened
  // beneath the data folder, never through a link.
  const std::string base = kit::DirName(dir);
  // For the folder "/data/updates" and the file "app.bin", base is "/data", top is "updates" and
  // target_rel is "updates/app.bin". The full target serves the messages and the result.
  const std::string top = kit::BaseName(dir);
  if (auto made = internal::platform::MakeFolders(base, 0700); !made) {
    return kit::Fail(logged(made.error(), "mkdir updates dir {}", dir));
  }
  if (auto made = internal::platform::OpenFolderBeneath(base, top, true, 0700); !made) {
    return kit::Fail(logged(made.error(), "mkdir updates dir {}", dir));
  }

  const std::string target = kit::JoinPath(dir, *name);
  const std::string target_rel = kit::JoinPath(top, *name);
  // A regular file of the release's digest is the download already; a link
  // or anything else in its place is replaced by the download.
  if (auto have_file = internal::platform::OpenRegularBeneath(base, target_rel)) {
    auto have = fdSHA256(have_file->get(), target);
    if (!have) return kit::Fail(have.error());
    struct stat st {};
    if (*have == want && ::fstat(have_file->get(), &st) == 0) {
      int64_t size = static_cast<int64_t>(st.st_size);
      // One report with received equal to total, so that the client sees a finished download
      // although nothing was fetched.
      if (auto p = progress(size, size); !p) return kit::Fail(p.error());
      return target;
    }
  } else if (!have_file.error().Is(internal::platform::ErrNotExist) &&
             !have_file.error().Is(internal::platform::ErrNotRegular)) {
    return kit::Fail(logged(have_file.error(), "stat app release {}", target));
  }

  httpclient::Request req;
  req.method = "GET";
  req.url = *url;
  req.max_redirects = 10;

  const std::string part = target + ".part";
  internal::platform::PendingFile out;
  int64_t total = -1;
  // The most bytes the file may have: its expected size, at most the
  // limit on any release file.
  int64_t bound = static_cast<int64_t>(kMaxReleaseBytes);
  bool past_bound = false;
  std::optional<progressWriter> writer;
  std::optional<kit::Error> status_error, part_error;
  bool body_failed = false;
  httpclient::StreamHandler h;
  h.on_head = [&](const httpclient::ResponseHead& head) -> kit::Status {
    if (head.status != 200) {
      status_error = kit::Errorf("download app release status {}", head.status);
      return kit::Fail(*status_error);
    }
    std::optional<int64_t> declared = contentLength(head);
    // A positive Content-Length comes first, then the size from the release check. With neither,
    // total stays 0 or -1 and the bound stays at the general limit.
    if (declared && *declared > 0) {
      total = *declared;
    } else if (release.FileSize) {
      total = *release.FileSize;
    } else {
      total = declared ? *declared : -1;
    }
    if (total > 0) bound = std::min(total, bound);
    internal::platform::WriteOptions opts;
    opts.temp_name = *name + ".part";
    // The part file is created only after a 200, so a refused request leaves none behind.
    if (auto f = internal::platform::PendingFile::CreateFD(base, target_rel, opts, out)) {
      part_error = logged(internal::platform::WriteError(f, part), "create app release part {}", part);
      return kit::Fail(*part_error);
    }
    writer.emplace([&](std::string_view data) { return writeAll(out.fd(), data, part); }, total, progress);
    return {};
  };
  h.on_body = [&](std::string_view piece) -> kit::Status {
    // A body longer than its bound is no release: the copy keeps one byte
    // beyond the bound, so that the digest refuses the file, and stops.
    const int64_t room = bound + 1 - writer->received();
    // With a bound of 1000 and 600 bytes received, room is 401. A piece of 400 fits exactly, while
    // one of 500 is cut to 401 and ends the copy at 1001 bytes.
    past_bound = static_cast<int64_t>(piece.size()) >= room;
    if (past_bound) piece = piece.substr(0, static_cast<size_t>(room));
    auto n = writer->Write(piece);
    if (!n) {
      // The write or its progress report failed, so the download must end as that failure and not
      // go on to the digest check.
      past_bound = false;
      body_failed = true;
      return kit::Fail(n.error());
    }
    if (past_bound) return kit::Fail(kPastBound);
    return {};
  };
  kit::Status got = httpclient::Stream(ctx ? ctx : kit::Context::Background(), req, h);
  // A copy stopped at its bound goes on to the digest check. Otherwise the causes are told apart
  // in order: a refused status, a part file that could not be created, a copy that broke off, and
  // last a request that failed before there was a file, logged without its query.
  if (!got && !past_bound) {
    if (status_error) return kit::Fail(*status_error);
    if (part_error) return kit::Fail(*part_error);
    if (out.open() || body_failed) {
      out.Abandon();
      return kit::Fail(logged(got.error(), "write app release part {}", part));
    }
    kit::Log("download app release {}: {}", withoutQuery(*url), got.error());
    return kit::Fail(kit::Wrap(got.error(), "download app release"));
  }
  if (!out.open()) return kit::Fail(kit::Errorf("download app release status {}", 0));
  auto have = fdSHA256(out.fd(), part);
  if (!have) return kit::Fail(have.error());
  if (*have != want) return kit::Failf("checksum mismatch: got {} want {}", *have, want);
  // The digest is checked before the commit, so a file that does not match does not take the
  // target name.
  if (auto f = out.CommitFD()) {
    if (f.step == internal::platform::WriteFailure::kPlace) {
      return kit::Fail(logged(PathError("rename", part, f.err), "rename app release {}", target));
    }
    return kit::Fail(logged(PathError("close", part, f.err), "close app release part {}", part));
  }
  // Reports the full count once more, as the last piece may have fallen within the 200 ms pause.
  // If this fails, the file is already in place and the next attempt finds it by its digest.
  if (auto p = progress(writer->received(), total); !p) return kit::Fail(p.error());
  return target;
}

kit::Result<std::string> stagePendingCore(const std::string& path, const std::string& dir) {
  const std::string staged = kit::JoinPath(dir, internal::platform::kPendingCoreName);
  const std::string base = kit::DirName(dir);
  const std::string top = kit::BaseName(dir);
  const std::string from_rel = kit::JoinPath(top, kit::BaseName(path));
  const std::string to_rel = kit::JoinPath(top, internal::platform::kPendingCoreName);
  // The shell runs what it finds here: only the owner may touch it. The
  // mode goes on the opened file, never through a link.
  auto file = internal::platform::OpenRegularBeneath(base, from_rel);
  if (!file) return kit::Fail(logged(file.error(), "stage pending core {}", staged));
  // The mode is set before the rename, so the file does not appear under the pending name with
  // other permissions.
  if (::fchmod(file->get(), 0700) != 0) {
    return kit::Fail(logged(PathError("chmod", path, errno), "stage pending core {}", staged));
  }
  // A release may itself carry the pending name. It is then in place already and needs no rename.
  if (kit::CleanPath(path) == kit::CleanPath(staged)) return staged;
  if (int err = internal::platform::RenameBeneathFD(base, from_rel, to_rel, internal::platform::RenameMode::kReplace);
      err != 0) {
    return kit::Fail(logged(PathError("rename", path, err), "stage pending core {}", staged));
  }
  return staged;
}

kit::Status writeReleaseSSE(httpx::Exchange& ex, std::string_view type, int64_t received, int64_t total,
                            std::string_view path, std::string_view error) {
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["type"] = type;
  // Zero numbers and empty texts are left out, so a "done" event holds just its type and path. The
  // fields keep the order in which they are added.
  if (received != 0) j["received"] = received;
  if (total != 0) j["total"] = total;
  if (!path.empty()) j["path"] = path;
  if (!error.empty()) j["error"] = error;
  std::string text;
  try {
    text = "data: " + kit::Dump(j) + "\n\n";
  } catch (const std::exception& e) {
    return kit::Fail(logged(kit::Error(e.what()), "marshal app-release sse"));
  }
  // A failed flush is the sign that the client has gone. As a progress function's result it ends
  // the download.
  if (!ex.Flush(text)) return kit::Fail(logged(kit::Error("client went away"), "write app-release sse"));
  return {};
}

}  // namespace internal::shopauth::handler
