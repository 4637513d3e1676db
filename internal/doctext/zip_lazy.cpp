// The libzip calls of the server, with libzip opened on the first of them.
// libzip brings libcrypto, zlib and bzip2 of its own; loading and relocating
// them at every start cost more than a tenth of the start, while only
// office documents, EPUBs and skill packages are zip files. The code that
// reads them keeps calling libzip's own functions: this file defines those
// it uses and forwards each to the library, opened once. Linking it instead
// of libzip leaves libzip out of the executable's needed libraries.
//
// Defined empty, so that the functions below take the target's hidden
// visibility instead of libzip's exported one.
#define ZIP_EXTERN
#include <zip.h>

#include <cstdio>
#include <mutex>

#include "kit/lazylib.h"

namespace {

struct ZipLazyAPI {
  decltype(&::zip_close) close = nullptr;
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_error_fini) error_fini = nullptr;
  decltype(&::zip_error_init) error_init = nullptr;
  decltype(&::zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&::zip_error_strerror) error_strerror = nullptr;
  decltype(&::zip_fclose) fclose = nullptr;
  decltype(&::zip_file_get_error) file_get_error = nullptr;
  decltype(&::zip_file_get_external_attributes) file_get_external_attributes = nullptr;
  decltype(&::zip_file_strerror) file_strerror = nullptr;
  decltype(&::zip_fopen_index) fopen_index = nullptr;
  decltype(&::zip_fread) fread = nullptr;
  decltype(&::zip_get_error) get_error = nullptr;
  decltype(&::zip_get_name) get_name = nullptr;
  decltype(&::zip_get_num_entries) get_num_entries = nullptr;
  decltype(&::zip_name_locate) name_locate = nullptr;
  decltype(&::zip_open) open = nullptr;
  decltype(&::zip_open_from_source) open_from_source = nullptr;
  decltype(&::zip_source_buffer_create) source_buffer_create = nullptr;
  decltype(&::zip_source_free) source_free = nullptr;
  decltype(&::zip_stat_index) stat_index = nullptr;
  decltype(&::zip_stat_init) stat_init = nullptr;
  decltype(&::zip_strerror) strerror = nullptr;
};

template <typename Fn>
void ZipLazySym(void* lib, Fn& fn, const char* name) {
  kit::LazyLibrarySym(lib, fn, name, "libzip");
}

const ZipLazyAPI& Zip() {
  static ZipLazyAPI api;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = kit::LazyLibraryOpen("libzip.so.4", "libzip");
    ZipLazySym(lib, api.close, "zip_close");
    ZipLazySym(lib, api.discard, "zip_discard");
    ZipLazySym(lib, api.error_fini, "zip_error_fini");
    ZipLazySym(lib, api.error_init, "zip_error_init");
    ZipLazySym(lib, api.error_init_with_code, "zip_error_init_with_code");
    ZipLazySym(lib, api.error_strerror, "zip_error_strerror");
    ZipLazySym(lib, api.fclose, "zip_fclose");
    ZipLazySym(lib, api.file_get_error, "zip_file_get_error");
    ZipLazySym(lib, api.file_get_external_attributes, "zip_file_get_external_attributes");
    ZipLazySym(lib, api.file_strerror, "zip_file_strerror");
    ZipLazySym(lib, api.fopen_index, "zip_fopen_index");
    ZipLazySym(lib, api.fread, "zip_fread");
    ZipLazySym(lib, api.get_error, "zip_get_error");
    ZipLazySym(lib, api.get_name, "zip_get_name");
    ZipLazySym(lib, api.get_num_entries, "zip_get_num_entries");
    ZipLazySym(lib, api.name_locate, "zip_name_locate");
    ZipLazySym(lib, api.open, "zip_open");
    ZipLazySym(lib, api.open_from_source, "zip_open_from_source");
    ZipLazySym(lib, api.source_buffer_create, "zip_source_buffer_create");
    ZipLazySym(lib, api.source_free, "zip_source_free");
    ZipLazySym(lib, api.stat_index, "zip_stat_index");
    ZipLazySym(lib, api.stat_init, "zip_stat_init");
    ZipLazySym(lib, api.strerror, "zip_strerror");
  });
  return api;
}

}  // namespace

extern "C" {

zip_t* zip_open(const char* path, int flags, int* errorp) { return Zip().open(path, flags, errorp); }
zip_t* zip_open_from_source(zip_source_t* src, int flags, zip_error_t* error) {
  return Zip().open_from_source(src, flags, error);
}
int zip_close(zip_t* za) { return Zip().close(za); }
void zip_discard(zip_t* za) { Zip().discard(za); }
zip_error_t* zip_get_error(zip_t* za) { return Zip().get_error(za); }
const char* zip_strerror(zip_t* za) { return Zip().strerror(za); }

void zip_error_init(zip_error_t* error) { Zip().error_init(error); }
void zip_error_init_with_code(zip_error_t* error, int ze) { Zip().error_init_with_code(error, ze); }
void zip_error_fini(zip_error_t* error) { Zip().error_fini(error); }
const char* zip_error_strerror(zip_error_t* error) { return Zip().error_strerror(error); }

zip_int64_t zip_get_num_entries(zip_t* za, zip_flags_t flags) { return Zip().get_num_entries(za, flags); }
const char* zip_get_name(zip_t* za, zip_uint64_t index, zip_flags_t flags) {
  return Zip().get_name(za, index, flags);
}
zip_int64_t zip_name_locate(zip_t* za, const char* name, zip_flags_t flags) {
  return Zip().name_locate(za, name, flags);
}
void zip_stat_init(zip_stat_t* st) { Zip().stat_init(st); }
int zip_stat_index(zip_t* za, zip_uint64_t index, zip_flags_t flags, zip_stat_t* st) {
  return Zip().stat_index(za, index, flags, st);
}
int zip_file_get_external_attributes(zip_t* za, zip_uint64_t idx, zip_flags_t flags, zip_uint8_t* opsys,
                                     zip_uint32_t* attributes) {
  return Zip().file_get_external_attributes(za, idx, flags, opsys, attributes);
}

zip_file_t* zip_fopen_index(zip_t* za, zip_uint64_t index, zip_flags_t flags) {
  return Zip().fopen_index(za, index, flags);
}
zip_int64_t zip_fread(zip_file_t* zf, void* buf, zip_uint64_t nbytes) { return Zip().fread(zf, buf, nbytes); }
int zip_fclose(zip_file_t* zf) { return Zip().fclose(zf); }
zip_error_t* zip_file_get_error(zip_file_t* zf) { return Zip().file_get_error(zf); }
const char* zip_file_strerror(zip_file_t* zf) { return Zip().file_strerror(zf); }

zip_source_t* zip_source_buffer_create(const void* data, zip_uint64_t len, int freep, zip_error_t* error) {
  return Zip().source_buffer_create(data, len, freep, error);
}
void zip_source_free(zip_source_t* src) { Zip().source_free(src); }

}  // extern "C"
