# Static third-party libraries, for a release build.
# The server needs some twenty shared libraries at start; the dynamic loader
# spent a fifth of an empty start finding and relocating their symbols.
# Linked from Debian's static archives instead, their code is bound when the
# executable is linked. Libraries without a static archive (libzip, fmt,
# date-tz) and those opened on first use (libcurl, poppler, GIO, libvips)
# stay shared. A test build keeps every library shared: its programs are
# many and would each carry the copies.
#
# Included before any package asks pkg-config: the targets made here are
# global, so that the packages' own pkg_check_modules calls keep them.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT HALVORA_SANITIZE AND NOT HALVORA_SHARED_LIBS)
  set(halvora_static_deps_default ON)
else()
  set(halvora_static_deps_default OFF)
endif()
option(HALVORA_STATIC_DEPS "Link third-party libraries from their static archives where Debian ships them"
  ${halvora_static_deps_default})

# halvora_static_pkg(<prefix> <module>...)
# Makes PkgConfig::<prefix> from the modules' static link line: each library
# whose archive exists is linked from it, the C and C++ runtimes as usual.
set(HALVORA_STATIC_RUNTIME_LIBS c m dl rt pthread stdc++ gcc_s)
function(halvora_static_pkg prefix)
  pkg_check_modules(HALVORA_STATIC_${prefix} REQUIRED QUIET ${ARGN})
  set(libs)
  foreach(name IN LISTS HALVORA_STATIC_${prefix}_STATIC_LIBRARIES)
    if(name IN_LIST HALVORA_STATIC_RUNTIME_LIBS)
      list(APPEND libs ${name})
      continue()
    endif()
    find_library(HALVORA_STATIC_LIB_${name} NAMES lib${name}.a
      HINTS ${HALVORA_STATIC_${prefix}_STATIC_LIBRARY_DIRS} NO_CACHE)
    if(HALVORA_STATIC_LIB_${name})
      list(APPEND libs ${HALVORA_STATIC_LIB_${name}})
    else()
      list(APPEND libs ${name})
    endif()
  endforeach()
  # -pthread and the like, which are not libraries.
  foreach(flag IN LISTS HALVORA_STATIC_${prefix}_STATIC_LDFLAGS_OTHER)
    if(flag STREQUAL "-pthread")
      list(APPEND libs Threads::Threads)
    endif()
  endforeach()
  add_library(PkgConfig::${prefix} INTERFACE IMPORTED GLOBAL)
  if(HALVORA_STATIC_${prefix}_INCLUDE_DIRS)
    set_property(TARGET PkgConfig::${prefix} PROPERTY
      INTERFACE_INCLUDE_DIRECTORIES ${HALVORA_STATIC_${prefix}_INCLUDE_DIRS})
  endif()
  if(HALVORA_STATIC_${prefix}_CFLAGS_OTHER)
    set_property(TARGET PkgConfig::${prefix} PROPERTY
      INTERFACE_COMPILE_OPTIONS ${HALVORA_STATIC_${prefix}_CFLAGS_OTHER})
  endif()
  set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_LINK_LIBRARIES ${libs})
  message(STATUS "Static ${prefix}: ${libs}")
endfunction()

# FindOpenSSL keeps the library it found first in the cache: a build folder
# that changes the option looks again.
foreach(var OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY)
  if(${var} MATCHES "\\.a$")
    set(halvora_cached_static ON)
  else()
    set(halvora_cached_static OFF)
  endif()
  if(DEFINED CACHE{${var}} AND NOT halvora_cached_static STREQUAL HALVORA_STATIC_DEPS)
    unset(${var} CACHE)
  endif()
endforeach()

if(HALVORA_STATIC_DEPS)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  halvora_static_pkg(UTF8PROC libutf8proc)
  halvora_static_pkg(SQLITE3 sqlite3)
  halvora_static_pkg(ICU icu-uc icu-i18n)
  halvora_static_pkg(RE2 re2)
  halvora_static_pkg(GUMBO gumbo)
  halvora_static_pkg(PUGIXML pugixml)
  halvora_static_pkg(LIBMAGIC libmagic)
  halvora_static_pkg(YAMLCPP yaml-cpp)
  # http_parser has no pkg-config file; the server links it by name.
  find_library(HALVORA_STATIC_HTTP_PARSER NAMES libhttp_parser.a REQUIRED NO_CACHE)
  add_library(http_parser STATIC IMPORTED GLOBAL)
  set_property(TARGET http_parser PROPERTY IMPORTED_LOCATION ${HALVORA_STATIC_HTTP_PARSER})
endif()
