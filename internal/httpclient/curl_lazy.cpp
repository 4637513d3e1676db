// The libcurl calls of the server, with libcurl opened on the first of them.
// libcurl brings some thirty libraries of its own (TLS, Kerberos, LDAP,
// SSH...); loading and relocating them at every start cost more than the
// rest of the start, while most starts never make an outside request. The
// code that speaks HTTP keeps calling libcurl's own functions: this file
// defines those it uses and forwards each to the library, opened once.
// Linking it instead of libcurl leaves libcurl out of the executable's
// needed libraries.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "kit/lazylib.h"

namespace {

struct CurlLazyAPI {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
};

template <typename Fn>
void CurlLazySym(void* lib, Fn& fn, const char* name) {
  kit::LazyLibrarySym(lib, fn, name, "libcurl");
}

const CurlLazyAPI& Curl() {
  static CurlLazyAPI api;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = kit::LazyLibraryOpen("libcurl.so.4", "libcurl");
    CurlLazySym(lib, api.global_init, "curl_global_init");
    CurlLazySym(lib, api.free, "curl_free");
    CurlLazySym(lib, api.easy_init, "curl_easy_init");
    CurlLazySym(lib, api.easy_setopt, "curl_easy_setopt");
    CurlLazySym(lib, api.easy_getinfo, "curl_easy_getinfo");
    CurlLazySym(lib, api.easy_cleanup, "curl_easy_cleanup");
    CurlLazySym(lib, api.easy_strerror, "curl_easy_strerror");
    CurlLazySym(lib, api.multi_init, "curl_multi_init");
    CurlLazySym(lib, api.multi_add_handle, "curl_multi_add_handle");
    CurlLazySym(lib, api.multi_remove_handle, "curl_multi_remove_handle");
    CurlLazySym(lib, api.multi_cleanup, "curl_multi_cleanup");
    CurlLazySym(lib, api.multi_info_read, "curl_multi_info_read");
    CurlLazySym(lib, api.multi_perform, "curl_multi_perform");
    CurlLazySym(lib, api.multi_poll, "curl_multi_poll");
    CurlLazySym(lib, api.multi_strerror, "curl_multi_strerror");
    CurlLazySym(lib, api.multi_wakeup, "curl_multi_wakeup");
    CurlLazySym(lib, api.slist_append, "curl_slist_append");
    CurlLazySym(lib, api.slist_free_all, "curl_slist_free_all");
    CurlLazySym(lib, api.url, "curl_url");
    CurlLazySym(lib, api.url_cleanup, "curl_url_cleanup");
    CurlLazySym(lib, api.url_get, "curl_url_get");
    CurlLazySym(lib, api.url_set, "curl_url_set");
    CurlLazySym(lib, api.url_strerror, "curl_url_strerror");
    CurlLazySym(lib, api.share_init, "curl_share_init");
    CurlLazySym(lib, api.share_setopt, "curl_share_setopt");
    CurlLazySym(lib, api.share_cleanup, "curl_share_cleanup");
  });
  return api;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return Curl().global_init(flags); }
void curl_free(void* p) { Curl().free(p); }

CURL* curl_easy_init(void) { return Curl().easy_init(); }
void curl_easy_cleanup(CURL* curl) { Curl().easy_cleanup(curl); }
const char* curl_easy_strerror(CURLcode code) { return Curl().easy_strerror(code); }

// The option's number tells the type of its one argument, as libcurl reads
// it: a long, a pointer (object or function), a curl_off_t or a blob.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = Curl().easy_setopt(curl, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = Curl().easy_setopt(curl, option, va_arg(ap, curl_off_t));
  } else {
    rc = Curl().easy_setopt(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every CURLINFO takes a pointer to where the value goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return Curl().easy_getinfo(curl, info, out);
}

CURLM* curl_multi_init(void) { return Curl().multi_init(); }
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) { return Curl().multi_add_handle(multi, easy); }
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) { return Curl().multi_remove_handle(multi, easy); }
CURLMcode curl_multi_cleanup(CURLM* multi) { return Curl().multi_cleanup(multi); }
CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) { return Curl().multi_info_read(multi, msgs_in_queue); }
CURLMcode curl_multi_perform(CURLM* multi, int* running) { return Curl().multi_perform(multi, running); }
CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  return Curl().multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret);
}
const char* curl_multi_strerror(CURLMcode code) { return Curl().multi_strerror(code); }
CURLMcode curl_multi_wakeup(CURLM* multi) { return Curl().multi_wakeup(multi); }

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  return Curl().slist_append(list, data);
}
void curl_slist_free_all(struct curl_slist* list) { Curl().slist_free_all(list); }

CURLU* curl_url(void) { return Curl().url(); }
void curl_url_cleanup(CURLU* handle) { Curl().url_cleanup(handle); }
CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return Curl().url_get(handle, what, part, flags);
}
CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return Curl().url_set(handle, what, part, flags);
}
const char* curl_url_strerror(CURLUcode code) { return Curl().url_strerror(code); }

CURLSH* curl_share_init(void) { return Curl().share_init(); }
CURLSHcode curl_share_cleanup(CURLSH* share) { return Curl().share_cleanup(share); }
// CURLSHOPT_SHARE and CURLSHOPT_UNSHARE take an int (a lock data kind); the
// others a pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    rc = Curl().share_setopt(share, option, va_arg(ap, int));
  } else {
    rc = Curl().share_setopt(share, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

}  // extern "C"
