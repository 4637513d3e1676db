/*
 * Turns the picture attachments of a chat message into JPEG data URLs and leaves the rest as text.
 * EncodeVision parses the envelope, passes each image to EncodeImage and formats the message again
 * from the files that remain. EncodeImage reads the file, detects its type with libmagic,
 * re-encodes it through libvips and caches the URL by path, size and modification time. libvips is
 * loaded on first use, and InitVips must have succeeded before a helper calls through Vips(). The
 * libmagic cookie and the cache are shared between threads, each behind its own mutex.
 */
#include "harness/chatfile/vision.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <vips/vips.h>

#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "kit/base64.h"
#include "kit/log.h"
#include "kit/sniff.h"

namespace harness::chatfile {

namespace platform = internal::platform;

namespace {

// Fixed to JPEG because every picture is re-encoded, whatever format it was stored in.
constexpr std::string_view kDataURLPrefix = "data:image/jpeg;base64,";

// Narrower than kKindImage: an SVG or TIFF attachment counts as an image there but is refused
// here.
bool IsVisionType(std::string_view mime) {
  return mime == "image/jpeg" || mime == "image/png" || mime == "image/gif" || mime == "image/webp";
}

// The note that stands in the model's text for a picture whose file is gone.
std::string MissingImageNote(const FileInfo& f) {
  // Tells the model that the picture attachment is no longer on disk and was skipped. It gives the
  // name only, as the path would lead nowhere.
  return fmt::format("[图片附件 {} 已不在磁盘上，已跳过]", f.Name);
}

// ---- libvips ----

// libvips and the eighty libraries it pulls in are loaded on the first
// picture, not at start: linked in, they cost the server tens of
// milliseconds and megabytes of memory before its first answer. The header
// gives the types; the calls go through these pointers.
struct VipsAPI {
  // Symbols are cast to these hand-written signatures, so the compiler cannot notice one that
  // differs from the library's; check each against the vips header when changing it. The variadic
  // calls take pairs of option name and value and need a closing nullptr.
  int (*init)(const char*);
  int (*version)(int);
  const char* (*error_buffer)();
  char* (*error_buffer_copy)();
  void (*error_clear)();
  void (*cache_set_max)(int);
  void (*leak_set)(gboolean);
  void (*object_unref)(gpointer);
  void (*free)(gpointer);
  const char* (*foreign_find_load_buffer)(const void*, size_t);
  VipsImage* (*image_new_from_buffer)(const void*, size_t, const char*, ...);
  VipsImage* (*image_copy_memory)(VipsImage*);
  int (*autorot)(VipsImage*, VipsImage**, ...);
  VipsInterpretation (*image_guess_interpretation)(const VipsImage*);
  int (*colourspace)(VipsImage*, VipsImage**, VipsInterpretation, ...);
  int (*cast_uchar)(VipsImage*, VipsImage**, ...);
  gboolean (*image_hasalpha)(VipsImage*);
  VipsArrayDouble* (*array_double_newv)(int, ...);
  int (*flatten)(VipsImage*, VipsImage**, ...);
  void (*area_unref)(VipsArea*);
  int (*extract_band)(VipsImage*, VipsImage**, int, ...);
  int (*jpegsave_buffer)(VipsImage*, void**, size_t*, ...);
};

// While ok is false, error says why and api may hold null pointers.
struct VipsState {
  bool ok = false;
  std::string error;
  VipsAPI api{};
};

// Fills the table from the library; the error names what is missing.
std::optional<std::string> LoadVips(VipsAPI& a) {
  // The versioned name is tried first; the plain one is usually present only with the development
  // package. RTLD_NOW makes unresolved symbols fail here rather than in the middle of a picture.
  // The handle stays open because the table points into the library.
  void* lib = ::dlopen("libvips.so.42", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) lib = ::dlopen("libvips.so", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* e = ::dlerror();
    return std::string(e ? e : "libvips.so.42: cannot open shared object file");
  }
  std::optional<std::string> missing;
  // Casts each symbol to the type of the field it fills. Only the first missing name is kept, but
  // the walk goes on, so later fields are still set.
  auto sym = [&](auto& fn, const char* name) {
    void* p = ::dlsym(lib, name);
    if (p == nullptr && !missing) missing = fmt::format("libvips: no symbol {}", name);
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
  };
  sym(a.init, "vips_init");
  sym(a.version, "vips_version");
  sym(a.error_buffer, "vips_error_buffer");
  sym(a.error_buffer_copy, "vips_error_buffer_copy");
  sym(a.error_clear, "vips_error_clear");
  sym(a.cache_set_max, "vips_cache_set_max");
  sym(a.leak_set, "vips_leak_set");
  // The two GLib functions are found through the same handle, since dlsym also searches the
  // libraries that libvips depends on.
  sym(a.object_unref, "g_object_unref");
  sym(a.free, "g_free");
  sym(a.foreign_find_load_buffer, "vips_foreign_find_load_buffer");
  sym(a.image_new_from_buffer, "vips_image_new_from_buffer");
  sym(a.image_copy_memory, "vips_image_copy_memory");
  sym(a.autorot, "vips_autorot");
  sym(a.image_guess_interpretation, "vips_image_guess_interpretation");
  sym(a.colourspace, "vips_colourspace");
  sym(a.cast_uchar, "vips_cast_uchar");
  sym(a.image_hasalpha, "vips_image_hasalpha");
  sym(a.array_double_newv, "vips_array_double_newv");
  sym(a.flatten, "vips_flatten");
  sym(a.area_unref, "vips_area_unref");
  sym(a.extract_band, "vips_extract_band");
  sym(a.jpegsave_buffer, "vips_jpegsave_buffer");
  return missing;
}

const VipsState& InitVips() {
  // The static initialiser runs once even when several threads arrive together. A failure is kept
  // as well, so a library installed later is picked up only after a restart.
  static const VipsState state = [] {
    VipsState s;
    if (auto err = LoadVips(s.api)) {
      s.error = *err;
      return s;
    }
    const VipsAPI& v = s.api;
    // The check VIPS_INIT makes: the library's ABI is the header's.
    if (v.version(3) - v.version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE) {
      // Current minus age is the number in the library's file name: current 59 and age 17 give 42.
      // This matters most for the unversioned name, which may open any release.
      s.error = "vips_init: ABI mismatch";
      return s;
    }
    if (v.init("halvora") != 0) {
      // The text belongs to libvips, so it is copied before the buffer is cleared.
      s.error = v.error_buffer();
      v.error_clear();
      return s;
    }
    // Buffers are not copied by the loaders: cached operations could
    // outlive them, so nothing is cached.
    v.cache_set_max(0);
    v.leak_set(FALSE);
    s.ok = true;
    return s;
  }();
  return state;
}

// The loaded library; only called once InitVips succeeded.
const VipsAPI& Vips() { return InitVips().api; }

// Each Image owns one reference and gives it back through the loaded table.
struct Unref {
  void operator()(VipsImage* im) const { Vips().object_unref(im); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// The copy call also empties libvips' error buffer, so the next failure starts with a clean text.
// The copy is allocated by GLib and goes back through its free. The result is never empty.
std::string TakeVipsError() {
  char* msg = Vips().error_buffer_copy();
  std::string out = msg ? msg : "";
  Vips().free(msg);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (out.empty()) out = "libvips failed";
  return out;
}

// Runs one operation that makes a new image from img; img becomes it.
template <typename Op>
kit::Status Step(Image& img, Op op) {
  // On failure img keeps its old picture. On success reset drops only our reference to the input;
  // an operation that still needs it for lazy work holds its own.
  VipsImage* out = nullptr;
  if (op(img.get(), &out) != 0) return kit::Fail(TakeVipsError());
  img.reset(out);
  return {};
}

// Compares prefixes because the names carry an ending for the kind of source, as in
// VipsForeignLoadJpegBuffer. The JPEG 2000 loader, VipsForeignLoadJp2k, does not match. Null means
// that no loader knows the data.
bool AllowedLoader(const char* loader) {
  if (loader == nullptr) return false;
  std::string_view l = loader;
  for (std::string_view p : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadNsgif",
                             "VipsForeignLoadGif", "VipsForeignLoadWebp"}) {
    if (l.starts_with(p)) return true;
  }
  return false;
}

// The loader is checked before anything is decoded, which keeps libvips' many other formats, such
// as SVG and PDF, out of this path.
kit::Result<Image> Decode(std::string_view data) {
  if (!AllowedLoader(Vips().foreign_find_load_buffer(data.data(), data.size()))) {
    // The search may have left a message behind, which would otherwise turn up in a later
    // picture's error.
    Vips().error_clear();
    return kit::Fail("not a JPEG, PNG, GIF or WebP picture");
  }
  // The first frame only (the loaders' default), and a damaged file is an
  // error rather than a partly grey picture.
  VipsImage* raw = Vips().image_new_from_buffer(data.data(), data.size(), "", "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  if (raw == nullptr) return kit::Fail(TakeVipsError());
  Image img(raw);
  // Decoding is lazy; this makes it happen now, while data is alive.
  if (auto st = Step(img, [](VipsImage* in, VipsImage** out) {
        *out = Vips().image_copy_memory(in);
        return *out == nullptr ? -1 : 0;
      });
      !st) {
    return kit::Fail(st.error());
  }
  // Turns the pixels as the EXIF orientation asks: a 4000 by 3000 photo with orientation 6 becomes
  // 3000 by 4000. It has to happen before saving, where "strip" removes the tag.
  if (auto st = Step(img, [](VipsImage* in, VipsImage** out) { return Vips().autorot(in, out, nullptr); }); !st) {
    return kit::Fail(st.error());
  }
  return img;
}

// The order of steps matters: colours to sRGB, then 8 bits, then alpha, then surplus bands. Grey
// with alpha, for one, has two bands at first and four after the conversion, which is what the
// three-value background below needs.
kit::Result<std::string> EncodeOnWhite(Image img) {
  if (Vips().image_guess_interpretation(img.get()) != VIPS_INTERPRETATION_sRGB) {
    if (auto st = Step(img, [](VipsImage* in, VipsImage** out) {
          return Vips().colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
        });
        !st) {
      return kit::Fail(st.error());
    }
  }
  // Has to come before the flattening, which takes 255 as full opacity.
  if (img->BandFmt != VIPS_FORMAT_UCHAR) {
    if (auto st = Step(img, [](VipsImage* in, VipsImage** out) { return Vips().cast_uchar(in, out, nullptr); }); !st) {
      return kit::Fail(st.error());
    }
  }
  // JPEG has no alpha, so the picture is blended onto white. A value of 100 at alpha 51 becomes
  // 100 * 0.2 + 255 * 0.8 = 224, and a fully transparent pixel turns white instead of showing its
  // hidden colour.
  if (Vips().image_hasalpha(img.get())) {
    if (auto st = Step(img, [](VipsImage* in, VipsImage** out) {
          // One value per colour band. The operation takes its own reference to the array, so ours
          // is dropped whether or not the call succeeds.
          VipsArrayDouble* white = Vips().array_double_newv(3, 255.0, 255.0, 255.0);
          int rc = Vips().flatten(in, out, "background", white, "max_alpha", 255.0, nullptr);
          Vips().area_unref(VIPS_AREA(white));
          return rc;
        });
        !st) {
      return kit::Fail(st.error());
    }
  }
  // Bands beyond red, green and blue can remain after the flattening; the first three are kept.
  if (img->Bands > 3) {
    if (auto st = Step(img, [](VipsImage* in, VipsImage** out) { return Vips().extract_band(in, out, 0, "n", 3, nullptr); });
        !st) {
      return kit::Fail(st.error());
    }
  }
  void* buf = nullptr;
  size_t len = 0;
  // The steps above are lazy, so much of their pixel work runs inside this call, and their errors
  // can surface here.
  if (Vips().jpegsave_buffer(img.get(), &buf, &len, "Q", kVisionJPEGQuality, "strip", TRUE, nullptr) != 0) {
    return kit::Fail(TakeVipsError());
  }
  std::string out(static_cast<const char*>(buf), len);
  // The buffer comes from GLib's allocator, so it goes back there once its bytes are copied.
  Vips().free(buf);
  return out;
}

// ---- libmagic ----

// A loaded cookie, or null when the database cannot be loaded.
magic_t OpenMagic() {
  // Asks for the bare MIME type, without a charset, and turns off the checks for archives,
  // programs, compound documents and text encodings, which a picture does not need.
  magic_t cookie = magic_open(MAGIC_MIME_TYPE | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_TAR | MAGIC_NO_CHECK_ELF |
                              MAGIC_NO_CHECK_CDF | MAGIC_NO_CHECK_ENCODING);
  if (cookie != nullptr && magic_load(cookie, nullptr) != 0) {
    // Logged before the close, because the error text belongs to the cookie.
    kit::Log("load magic database: {}", magic_error(cookie));
    magic_close(cookie);
    cookie = nullptr;
  }
  return cookie;
}

// The database is loaded once. If that fails the cookie stays null, and DetectImageType uses its
// fallback from then on.
struct Magic {
  Magic() : cookie(OpenMagic()) {}

  kit::Mutex mu;  // guards cookie: a magic cookie serves one caller at a time
  magic_t cookie GUARDED_BY(mu);
};

Magic& SharedMagic() {
  static Magic* m = new Magic;  // lives until exit
  return *m;
}

// Opens path for reading when it is a regular file (a FIFO or a device
// would block or never end); st receives its status.
kit::Result<int> OpenRegular(const std::string& path, struct stat& st) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check can
  // refuse it. Checking the descriptor and not the path means the file judged is the file read,
  // even if the path is replaced in between.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kit::Fail(platform::PathError("open", path, errno));
  if (internal::platform::StatFD(fd, st) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    return kit::Fail(platform::PathError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return kit::Failf("read {}: not a regular file", path);
  }
  return fd;
}

// The hint only sizes the first allocation. Reading goes on to the end of the file, so one whose
// size changed after the stat is still read whole.
kit::Result<std::string> ReadAll(int fd, const std::string& path, size_t hint) {
  std::string data;
  data.reserve(hint);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal arrived before any data did; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kit::Fail(platform::PathError("read", path, errno));
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  return data;
}

// Closes the descriptor on each way out of EncodeImage. It does not test for -1, so build it only
// from a successful open.
struct FD {
  int fd;
  ~FD() { ::close(fd); }
};

}  // namespace

std::string DetectImageType(std::string_view data) {
  Magic& m = SharedMagic();
  {
    kit::MutexLock lock(m.mu);
    if (m.cookie != nullptr) {
      // The text lives in the cookie and the next call overwrites it; the returned string is built
      // while the lock is still held.
      if (const char* t = magic_buffer(m.cookie, data.data(), data.size())) return t;
    }
  }
  // Reached when the database did not load or libmagic gave no answer.
  return kit::DetectContentType(data);
}

kit::Result<std::string> CompressVisionJPEG(std::string_view data, std::string_view name) {
  const VipsState& vips = InitVips();
  // This check must stay ahead of Decode, since after a failed load the table may hold null
  // pointers.
  if (!vips.ok) {
    kit::Error err = kit::Errorf("start libvips: {}", vips.error);
    kit::Log("decode vision image {}: {}", name, err);
    return kit::Fail(kit::Wrap(err, "decode vision image {}", name));
  }
  auto img = Decode(data);
  if (!img) {
    kit::Log("decode vision image {}: {}", name, img.error());
    return kit::Fail(kit::Wrap(img.error(), "decode vision image {}", name));
  }
  auto jpeg = EncodeOnWhite(std::move(*img));
  if (!jpeg) {
    kit::Log("encode vision jpeg {}: {}", name, jpeg.error());
    return kit::Fail(kit::Wrap(jpeg.error(), "encode vision jpeg {}", name));
  }
  return jpeg;
}

// ---- VisionEncoder ----

VisionEncoder::VisionEncoder(size_t cache_bytes) : cache_bytes_(cache_bytes) {}

// Mixes in the same three fields that tell versions of a file apart, so a rewritten file usually
// lands in another bucket.
size_t VisionEncoder::KeyHash::operator()(const Key& k) const {
  size_t h = std::hash<std::string>()(k.path);
  h ^= std::hash<int64_t>()(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<int64_t>()(k.mtime_ns) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

std::optional<std::string> VisionEncoder::Lookup(const Key& key) {
  kit::MutexLock lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // Moves the entry to the front as the most recently used. Splicing keeps list iterators valid,
  // so index_ needs no update. The URL is returned as a copy, because the entry may be evicted
  // once the lock is released.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->url;
}

void VisionEncoder::Store(const Key& key, const std::string& url) {
  // The removals below must subtract this same sum, or used_ drifts away from what the list holds.
  size_t cost = url.size() + key.path.size();
  // An entry larger than the whole cache would push everything else out and still not fit.
  if (cost > cache_bytes_) return;
  kit::MutexLock lock(mu_);
  // Two threads can miss on the same picture and both encode it; the second finds the key here and
  // leaves the entry alone.
  if (index_.contains(key)) return;
  // Entries of an older version of the same file are never asked for again.
  for (auto it = lru_.begin(); it != lru_.end();) {
    if (it->key.path == key.path) {
      // The size and the index entry go first, because both are read from the list node that the
      // next step destroys.
      used_ -= it->url.size() + it->key.path.size();
      index_.erase(it->key);
      it = lru_.erase(it);
    } else {
      ++it;
    }
  }
  // Evicts from the least recently used end. With a limit of 1000, 900 in use and a cost of 200,
  // entries go until at most 800 remain.
  while (used_ + cost > cache_bytes_ && !lru_.empty()) {
    used_ -= lru_.back().url.size() + lru_.back().key.path.size();
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
  lru_.push_front(Entry{key, url});
  index_[key] = lru_.begin();
  used_ += cost;
}

kit::Result<core::ImageInput> VisionEncoder::EncodeImage(const FileInfo& f) {
  if (f.Path.empty()) return kit::Failf("image path is required: {}", f.Name);
  // Wraps the cause instead of replacing it, because EncodeVision asks the error whether the file
  // was missing.
  auto read_failed = [&](const kit::Error& err) {
    kit::Log("read vision image {}: {}", f.Path, err);
    return kit::Fail(kit::Wrap(err, "read vision image {}", f.Name));
  };
  struct stat st {};
  auto fd = OpenRegular(f.Path, st);
  if (!fd) return read_failed(fd.error());
  FD closer{*fd};
  core::ImageInput img{f.Name, "image/jpeg", ""};
  // The time is in nanoseconds, so 2 s and 5 ns give 2000000005. A file rewritten with another
  // size or time gets a new key and is encoded afresh.
  Key key{f.Path, int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  // A hit skips reading, detection and encoding, but the file has still been opened, so a deleted
  // picture is noticed even while its URL is cached.
  if (auto url = Lookup(key)) {
    img.URL = std::move(*url);
    return img;
  }
  auto data = ReadAll(*fd, f.Path, size_t(st.st_size));
  if (!data) return read_failed(data.error());
  if (data->empty()) return kit::Failf("image is empty: {}", f.Name);
  // Judged by the bytes, not by f.MIME, which is only what the message says.
  std::string mime = DetectImageType(*data);
  if (!IsVisionType(mime)) return kit::Failf("unsupported vision image format {} ({})", f.Name, mime);
  auto jpeg = CompressVisionJPEG(*data, f.Name);
  if (!jpeg) return kit::Fail(jpeg.error());
  img.URL = std::string(kDataURLPrefix) + kit::Base64Encode(*jpeg);
  Store(key, img.URL);
  return img;
}

kit::Result<VisionMessage> VisionEncoder::EncodeVision(std::string_view message) {
  Parsed parsed = Parse(message);
  // Starts as the untouched message, which is what the early returns below hand back.
  VisionMessage out{std::string(message), {}};
  if (parsed.files.empty()) return out;

  std::vector<FileInfo> kept;
  std::vector<core::ImageInput> images;
  std::vector<std::string> notes;
  bool any_image = false;
  for (const auto& f : parsed.files) {
    if (f.Kind != kKindImage) {
      kept.push_back(f);
      continue;
    }
    any_image = true;
    auto img = EncodeImage(f);
    if (img) {
      images.push_back(std::move(*img));
      continue;
    }
    // One broken attachment must not stop every later turn of the instance:
    // a file that is gone is left out with a note, any other picture that
    // cannot be sent stays in the envelope for the model to read by path.
    kit::Log("skip vision image {}: {}", f.Name, img.error());
    // The test sees through the wrapping added by EncodeImage. A missing file is dropped from the
    // envelope, as a path to it would be of no use to the model.
    if (img.error().Is(platform::ErrNotExist)) {
      notes.push_back(MissingImageNote(f));
    } else {
      kept.push_back(f);
    }
  }
  // Without pictures the message goes back byte for byte; parsing and formatting it again would
  // trim its text.
  if (!any_image) return out;

  std::string text = parsed.text;
  // The notes follow the text after a blank line, one to a line: "hi" with two notes gives
  // "hi\n\nnote1\nnote2". With empty text the first note starts the message.
  for (size_t i = 0; i < notes.size(); ++i) {
    text += text.empty() ? "" : (i == 0 ? "\n\n" : "\n");
    text += notes[i];
  }
  // Pictures that were encoded are no longer in the envelope, since they travel as images. If
  // nothing was kept, Format returns the text alone.
  auto formatted = Format(text, kept);
  if (!formatted) return kit::Fail(formatted.error());
  out.text = std::move(*formatted);
  if (!images.empty()) out.images = std::move(images);
  return out;
}

kit::Result<VisionMessage> EncodeVision(std::string_view message) {
  // One encoder for the whole process, so pictures that come round again on later turns are found
  // in its cache. It is not destroyed at exit.
  static VisionEncoder* shared = new VisionEncoder();
  return shared->EncodeVision(message);
}

}  // namespace harness::chatfile
