// A library opened on its first use. The code that needs it keeps calling
// the library's own functions; a file of forwarders defines those, and
// fills a table of the library's symbols once, with these. A library that
// cannot be opened, or lacks a symbol, ends the process, as a missing
// library ended it at start before: it is a dependency of the installed
// server.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

namespace kit {

// Prints "load <library>: <what>" and ends the process at once.
[[noreturn]] inline void LazyLibraryFail(const char* library, const char* what) {
  std::fprintf(stderr, "load %s: %s\n", library, what ? what : "unknown error");
  std::fflush(stderr);
  ::_exit(1);
}

// The library by its soname, kept apart from the program's own symbols.
inline void* LazyLibraryOpen(const char* soname, const char* library) {
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) LazyLibraryFail(library, ::dlerror());
  return lib;
}

// Sets fn to the library's symbol name.
template <typename Fn>
void LazyLibrarySym(void* lib, Fn& fn, const char* name, const char* library) {
  fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  if (fn == nullptr) LazyLibraryFail(library, ::dlerror());
}

}  // namespace kit
