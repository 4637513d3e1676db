# Debian's standard hardening, in every build: position-independent
# programs, so that the loader places them at a random address; a stack
# protector; control-flow protection where the target has it; and
# relocations bound at load time and then made read-only. Fortified calls
# check buffer sizes that the compiler knows, which needs optimisation: an
# unoptimised build (the sanitizer build among them, where AddressSanitizer
# does those checks) leaves them out. scripts/check-hardening checks the
# flags and the linked programs.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(LANGUAGES CXX)
if(NOT HALVORA_SHARED_LIBS)
  # Without shared libraries of ours the static libraries go only into the
  # programs: code for a position-independent executable serves, and unlike
  # code for a shared library it lets the compiler inline and bind a
  # package's own functions.
  set(CMAKE_CXX_COMPILE_OPTIONS_PIC ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
endif()

add_compile_options(-fstack-protector-strong)
check_cxx_compiler_flag(-fcf-protection HALVORA_HAVE_CF_PROTECTION)
if(HALVORA_HAVE_CF_PROTECTION)
  add_compile_options(-fcf-protection)
endif()
if(NOT HALVORA_SANITIZE)
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)
