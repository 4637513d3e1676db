// The libzip calls of the server, with libzip opened on the first of them.
// libzip brings libcrypto, zlib and bzip2 of its own; loading and relocating
// them at every start cost more than a tenth of the start, while only
// office documents, EPUBs and skill packages are zip files. The code that
// reads them keeps calling libzip's own functions: this file defines those
// it uses and forwards each to the library, opened once; the workbook
// export writes its archive through the same forwarders. Linking it instead
// of libzip leaves libzip out of the executable's needed libraries.
//
// Defined empty, so that the functions below take the target's hidden
// visibility instead of libzip's exported one.
#define ZIP_EXTERN
#include <zip.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "kit/lazylib.h"

namespace {

// One pointer for each forwarded function, named without the zip_ prefix. The types come from the
// declarations in zip.h through decltype, so a forwarder that passes the wrong arguments fails to
// compile. A new function needs three things together: a pointer here, its lookup in Zip() and a
// forwarder below. A pointer without a lookup stays null, and the first call through it would
// crash.
struct ZipLazyAPI {
  decltype(&::zip_close) close = nullptr;
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_error_fini) error_fini = nullptr;
  decltype(&::zip_error_init) error_init = nullptr;
  decltype(&::zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&::zip_error_set) error_set = nullptr;
  decltype(&::zip_error_strerror) error_strerror = nullptr;
  decltype(&::zip_error_to_data) error_to_data = nullptr;
  decltype(&::zip_fclose) fclose = nullptr;
  decltype(&::zip_file_add) file_add = nullptr;
  decltype(&::zip_file_get_error) file_get_error = nullptr;
  decltype(&::zip_file_get_external_attributes) file_get_external_attributes = nullptr;
  decltype(&::zip_file_set_dostime) file_set_dostime = nullptr;
  decltype(&::zip_file_strerror) file_strerror = nullptr;
  decltype(&::zip_fopen_index) fopen_index = nullptr;
  decltype(&::zip_fread) fread = nullptr;
  decltype(&::zip_get_error) get_error = nullptr;
  decltype(&::zip_get_name) get_name = nullptr;
  decltype(&::zip_get_num_entries) get_num_entries = nullptr;
  decltype(&::zip_name_locate) name_locate = nullptr;
  decltype(&::zip_open) open = nullptr;
  decltype(&::zip_open_from_source) open_from_source = nullptr;
  decltype(&::zip_set_file_compression) set_file_compression = nullptr;
  decltype(&::zip_source_buffer) source_buffer = nullptr;
  decltype(&::zip_source_buffer_create) source_buffer_create = nullptr;
  decltype(&::zip_source_close) source_close = nullptr;
  decltype(&::zip_source_error) source_error = nullptr;
  decltype(&::zip_source_free) source_free = nullptr;
  decltype(&::zip_source_function) source_function = nullptr;
  decltype(&::zip_source_keep) source_keep = nullptr;
  decltype(&::zip_source_open) source_open = nullptr;
  decltype(&::zip_source_read) source_read = nullptr;
  decltype(&::zip_source_stat) source_stat = nullptr;
  decltype(&::zip_stat_index) stat_index = nullptr;
  decltype(&::zip_stat_init) stat_init = nullptr;
  decltype(&::zip_strerror) strerror = nullptr;
};

// Fn is deduced from the table's field, so each symbol is stored under its own function type and
// the lookups need no casts.
template <typename Fn>
void ZipLazySym(void* lib, Fn& fn, const char* name) {
  kit::LazyLibrarySym(lib, fn, name, "libzip");
}

// Gives the filled table, opening libzip on the first call from whichever forwarder that is.
// Threads that arrive during the first call wait in call_once until every pointer is set, so none
// sees a half-filled table; later calls only check the flag. Should the lambda throw, the flag
// stays unset and the next call tries again.
const ZipLazyAPI& Zip() {
  static ZipLazyAPI api;
  static std::once_flag once;
  std::call_once(once, [] {
    // The 4 is the library's binary interface number. It has to agree with the zip.h this is
    // compiled against, because the pointer types and structs such as zip_stat_t come from that
    // header. The handle is not kept, so nothing here can unload the library while the table
    // points into it.
    void* lib = kit::LazyLibraryOpen("libzip.so.4", "libzip");
    // The compiler cannot check that a string names the same function as its field. error_init and
    // error_fini, for example, have the same type, so swapping their strings would compile and go
    // wrong only at run time.
    ZipLazySym(lib, api.close, "zip_close");
    ZipLazySym(lib, api.discard, "zip_discard");
    ZipLazySym(lib, api.error_fini, "zip_error_fini");
    ZipLazySym(lib, api.error_init, "zip_error_init");
    ZipLazySym(lib, api.error_init_with_code, "zip_error_init_with_code");
    ZipLazySym(lib, api.error_set, "zip_error_set");
    ZipLazySym(lib, api.error_strerror, "zip_error_strerror");
    ZipLazySym(lib, api.error_to_data, "zip_error_to_data");
    ZipLazySym(lib, api.fclose, "zip_fclose");
    ZipLazySym(lib, api.file_add, "zip_file_add");
    ZipLazySym(lib, api.file_get_error, "zip_file_get_error");
    ZipLazySym(lib, api.file_get_external_attributes, "zip_file_get_external_attributes");
    ZipLazySym(lib, api.file_set_dostime, "zip_file_set_dostime");
    ZipLazySym(lib, api.file_strerror, "zip_file_strerror");
    ZipLazySym(lib, api.fopen_index, "zip_fopen_index");
    ZipLazySym(lib, api.fread, "zip_fread");
    ZipLazySym(lib, api.get_error, "zip_get_error");
    ZipLazySym(lib, api.get_name, "zip_get_name");
    ZipLazySym(lib, api.get_num_entries, "zip_get_num_entries");
    ZipLazySym(lib, api.name_locate, "zip_name_locate");
    ZipLazySym(lib, api.open, "zip_open");
    ZipLazySym(lib, api.open_from_source, "zip_open_from_source");
    ZipLazySym(lib, api.set_file_compression, "zip_set_file_compression");
    ZipLazySym(lib, api.source_buffer, "zip_source_buffer");
    ZipLazySym(lib, api.source_buffer_create, "zip_source_buffer_create");
    ZipLazySym(lib, api.source_close, "zip_source_close");
    ZipLazySym(lib, api.source_error, "zip_source_error");
    ZipLazySym(lib, api.source_free, "zip_source_free");
    ZipLazySym(lib, api.source_function, "zip_source_function");
    ZipLazySym(lib, api.source_keep, "zip_source_keep");
    ZipLazySym(lib, api.source_open, "zip_source_open");
    ZipLazySym(lib, api.source_read, "zip_source_read");
    ZipLazySym(lib, api.source_stat, "zip_source_stat");
    ZipLazySym(lib, api.stat_index, "zip_stat_index");
    ZipLazySym(lib, api.stat_init, "zip_stat_init");
    ZipLazySym(lib, api.strerror, "zip_strerror");
  });
  return api;
}

}  // namespace

extern "C" {

// Each forwarder calls through the table and not by the function's own name, which would be the
// forwarder again and recurse without end. Hidden visibility matters for the same reason: libzip's
// internal calls cannot bind to these definitions. Arguments and results pass unchanged, so
// libzip's rules on ownership and errors hold for callers as if they were linked to it.
zip_t* zip_open(const char* path, int flags, int* errorp) { return Zip().open(path, flags, errorp); }
zip_t* zip_open_from_source(zip_source_t* src, int flags, zip_error_t* error) {
  return Zip().open_from_source(src, flags, error);
}
int zip_close(zip_t* za) { return Zip().close(za); }
void zip_discard(zip_t* za) { Zip().discard(za); }
zip_error_t* zip_get_error(zip_t* za) { return Zip().get_error(za); }
const char* zip_strerror(zip_t* za) { return Zip().strerror(za); }

// Even preparing an error struct opens the library, so for code that does this before opening an
// archive, the loading happens here.
void zip_error_init(zip_error_t* error) { Zip().error_init(error); }
void zip_error_init_with_code(zip_error_t* error, int ze) { Zip().error_init_with_code(error, ze); }
void zip_error_fini(zip_error_t* error) { Zip().error_fini(error); }
const char* zip_error_strerror(zip_error_t* error) { return Zip().error_strerror(error); }

zip_int64_t zip_get_num_entries(zip_t* za, zip_flags_t flags) { return Zip().get_num_entries(za, flags); }
const char* zip_get_name(zip_t* za, zip_uint64_t index, zip_flags_t flags) {
  return Zip().get_name(za, index, flags);
}
// The result is signed, with a negative value for a name not found, while zip_stat_index and
// zip_fopen_index take an unsigned index. Callers have to test it before the cast, or -1 becomes a
// huge index.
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

// With freep set, libzip releases data with free(), so the block must come from malloc and not
// from new or a std::string.
zip_source_t* zip_source_buffer_create(const void* data, zip_uint64_t len, int freep, zip_error_t* error) {
  return Zip().source_buffer_create(data, len, freep, error);
}
void zip_source_free(zip_source_t* src) { Zip().source_free(src); }

void zip_error_set(zip_error_t* err, int ze, int se) { Zip().error_set(err, ze, se); }
zip_int64_t zip_error_to_data(const zip_error_t* error, void* data, zip_uint64_t length) {
  return Zip().error_to_data(error, data, length);
}

// Also gives a signed index that must be checked before it goes to zip_set_file_compression or
// zip_file_set_dostime.
zip_int64_t zip_file_add(zip_t* za, const char* name, zip_source_t* src, zip_flags_t flags) {
  return Zip().file_add(za, name, src, flags);
}
int zip_set_file_compression(zip_t* za, zip_uint64_t idx, zip_int32_t method, zip_uint32_t flags) {
  return Zip().set_file_compression(za, idx, method, flags);
}
int zip_file_set_dostime(zip_t* za, zip_uint64_t idx, zip_uint16_t dtime, zip_uint16_t ddate, zip_flags_t flags) {
  return Zip().file_set_dostime(za, idx, dtime, ddate, flags);
}

// Differs from zip_source_buffer_create in where a failure is recorded: in the archive, read with
// zip_strerror, instead of in a separate zip_error_t.
zip_source_t* zip_source_buffer(zip_t* za, const void* data, zip_uint64_t len, int freep) {
  return Zip().source_buffer(za, data, len, freep);
}
// Here control also runs the other way: libzip calls fn, which is code of this program, with
// userdata as given. Whatever userdata points to must live as long as the source. fn may itself
// call the forwarders, since the table is complete by the time libzip can call it.
zip_source_t* zip_source_function(zip_t* za, zip_source_callback fn, void* userdata) {
  return Zip().source_function(za, fn, userdata);
}
void zip_source_keep(zip_source_t* src) { Zip().source_keep(src); }
int zip_source_open(zip_source_t* src) { return Zip().source_open(src); }
zip_int64_t zip_source_read(zip_source_t* src, void* data, zip_uint64_t len) { return Zip().source_read(src, data, len); }
int zip_source_close(zip_source_t* src) { return Zip().source_close(src); }
int zip_source_stat(zip_source_t* src, zip_stat_t* st) { return Zip().source_stat(src, st); }
zip_error_t* zip_source_error(zip_source_t* src) { return Zip().source_error(src); }

// Variadic, so not forwarded: the commands up to the first negative one,
// each as its bit, as libzip makes the mask.
zip_int64_t zip_source_make_command_bitmap(zip_source_cmd_t cmd0, ...) {
  // cmd0 is turned into a bit without a test for the end marker, so the first argument must be a
  // real command. For example, ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE and -1 are
  // commands 0, 1 and 2 and the end: 1 | 2 | 4 gives 7.
  zip_int64_t bitmap = ZIP_SOURCE_MAKE_COMMAND_BITMASK(cmd0);
  va_list ap;
  va_start(ap, cmd0);
  for (;;) {
    // Read as int so that the closing -1 compares as negative. The list carries no count, so a
    // call without a negative last argument would read past its arguments.
    int cmd = va_arg(ap, int);
    if (cmd < 0) break;
    bitmap |= ZIP_SOURCE_MAKE_COMMAND_BITMASK(cmd);
  }
  va_end(ap);
  return bitmap;
}

}  // extern "C"
