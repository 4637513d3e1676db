# Package include folders.
# A package's headers are reached as "folder/file.h" through a folder under
# the build tree that holds links to that package's own headers only (files
# directly in its folder; a sub-package has its own). A library exposes its
# folder PUBLIC, so a target sees the headers of itself and of the libraries
# it links, and those libraries' PUBLIC dependencies; including anything else
# does not compile. The links follow the headers added or removed later:
# the glob re-runs the configure step. scripts/check-includes applies the
# same rule to the #include lines without compiling.
function(halvora_package_include_dir out_var)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "." key "${rel}")
  set(dir ${PROJECT_BINARY_DIR}/include/${key})
  get_property(done GLOBAL PROPERTY HALVORA_PACKAGE_INCLUDE_${key})
  if(NOT done)
    file(GLOB headers CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
    # Rebuilt on each configure, so that a removed header leaves no link.
    file(REMOVE_RECURSE ${dir})
    file(MAKE_DIRECTORY ${dir}/${rel})
    foreach(h IN LISTS headers)
      get_filename_component(name ${h} NAME)
      file(RELATIVE_PATH target ${dir}/${rel} ${h})
      file(CREATE_LINK ${target} ${dir}/${rel}/${name} SYMBOLIC)
    endforeach()
    set_property(GLOBAL PROPERTY HALVORA_PACKAGE_INCLUDE_${key} TRUE)
  endif()
  set(${out_var} ${dir} PARENT_SCOPE)
endfunction()

# halvora_package_headers(<target> [PUBLIC|PRIVATE])
# Gives <target> the headers of the package folder it is declared in.
function(halvora_package_headers target)
  set(scope PRIVATE)
  if(ARGC GREATER 1)
    set(scope ${ARGV1})
  endif()
  halvora_package_include_dir(dir)
  target_include_directories(${target} ${scope} ${dir})
endfunction()

# Shared libraries, for a sanitized test build. Nearly every test program
# links most of the server; built as shared libraries, each program holds
# only its own code, and a changed library is relinked once instead of into
# every program that uses it. Release builds and scripts/run stay static.
# A library that carries GoogleTest stays static: gtest is a static archive
# whose one registry of tests must be the program's own.
if(HALVORA_TESTS AND HALVORA_SANITIZE)
  set(halvora_shared_default ON)
else()
  set(halvora_shared_default OFF)
endif()
option(HALVORA_SHARED_LIBS "Build the project's libraries as shared libraries" ${halvora_shared_default})
if(HALVORA_SHARED_LIBS)
  # A program is relinked when its own objects change, not each time a
  # library it loads is rebuilt.
  set(CMAKE_LINK_DEPENDS_NO_SHARED ON)
endif()

# Unity batches, for the same build: the sources of a target are compiled in
# groups of up to 32 files per unit, so the headers and templates they share
# are parsed and instantiated once per group. File-local names must
# therefore be unique within a target.
option(HALVORA_UNITY "Compile each target's sources in unity batches" ${halvora_shared_default})
if(HALVORA_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 32)
endif()

# The prelude: every unit of a library (one without GoogleTest) is given
# cmake/pch/common.h first, and every unit of a test program test.h, in
# every build. Precompiled headers, for the same build: the standard library,
# fmt and, in the test programs, GoogleTest are parsed once for all shared
# libraries and once for all test programs, instead of once in every unit. A
# header is reused only under the same flags, hence one carrier per kind of
# target. The precompiled prelude holds the JSON library too, the largest
# header the tree reads (through kit/json.h, in most units): a unit that
# does not include it sees it in this build only, so scripts/check-units
# compiles such units alone. Without them the prelude is a plain forced
# include, so that a unit compiles the same way in either build
# (scripts/check-units relies on it).
option(HALVORA_PCH "Share precompiled headers across the targets" ${halvora_shared_default})

# halvora_use_pch(<target> LIB|TEST)
function(halvora_use_pch target kind)
  set(dir ${PROJECT_SOURCE_DIR}/cmake/pch)
  if(NOT HALVORA_PCH)
    if(kind STREQUAL "LIB")
      target_compile_options(${target} PRIVATE -include ${dir}/common.h)
    else()
      target_compile_options(${target} PRIVATE -include ${dir}/test.h)
    endif()
    target_link_libraries(${target} PRIVATE fmt::fmt Threads::Threads)
    return()
  endif()
  if(kind STREQUAL "LIB")
    set(carrier halvora_pch_lib)
    if(NOT TARGET ${carrier})
      add_library(${carrier} SHARED ${dir}/empty.cpp)
      # A shared library's own export macro would make the header unusable
      # for every other library.
      set_target_properties(${carrier} PROPERTIES DEFINE_SYMBOL "")
      target_link_libraries(${carrier} PRIVATE fmt::fmt Threads::Threads)
      target_link_libraries(${carrier} PRIVATE nlohmann_json::nlohmann_json)
      target_precompile_headers(${carrier} PRIVATE ${dir}/common.h <nlohmann/json.hpp>)
    endif()
  else()
    set(carrier halvora_pch_test)
    if(NOT TARGET ${carrier})
      add_library(${carrier} OBJECT ${dir}/empty.cpp)
      target_link_libraries(${carrier} PRIVATE fmt::fmt Threads::Threads GTest::gtest GTest::gmock)
      # Its readers are programs: the header is compiled as code for a
      # program, not for a library, or they could not use it.
      set_target_properties(${carrier} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${carrier} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
      if(HALVORA_SANITIZE)
        target_compile_options(${carrier} PRIVATE -fno-sanitize=undefined)
      endif()
      target_link_libraries(${carrier} PRIVATE nlohmann_json::nlohmann_json)
      target_precompile_headers(${carrier} PRIVATE ${dir}/test.h <nlohmann/json.hpp>)
    endif()
  endif()
  # Some targets get -pthread from a library's flags and some do not; its
  # macro must be the same for the header and all of its readers.
  target_compile_options(${carrier} PRIVATE -pthread)
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM ${carrier})
  # The header holds fmt as built for its shared library, and the threads
  # library's macros; every unit that reads it must see the same.
  target_link_libraries(${target} PRIVATE fmt::fmt Threads::Threads)
endfunction()

# halvora_library(NAME <target> SOURCES ... DEPS ... [PRIVATE_DEPS ...])
# One library per package folder; headers are included as "folder/file.h".
function(halvora_library)
  cmake_parse_arguments(L "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(kind STATIC)
  if(HALVORA_SHARED_LIBS AND NOT "${L_DEPS};${L_PRIVATE_DEPS}" MATCHES "GTest::")
    set(kind SHARED)
  endif()
  add_library(${L_NAME} ${kind} ${L_SOURCES})
  halvora_package_headers(${L_NAME} PUBLIC)
  target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  if(NOT "${L_DEPS};${L_PRIVATE_DEPS}" MATCHES "GTest::")
    halvora_use_pch(${L_NAME} LIB)
  endif()
  if(kind STREQUAL "SHARED")
    # As with a static library, a program links the private dependencies
    # too (without their headers), so that the same programs link either way.
    foreach(dep IN LISTS L_PRIVATE_DEPS)
      target_link_libraries(${L_NAME} INTERFACE "$<LINK_ONLY:${dep}>")
    endforeach()
  endif()
endfunction()

# halvora_test(NAME <target> SOURCES ... DEPS ... [GROUPS <n>])
# The program is one CTest test named <target>, or with GROUPS n tests
# "<target>/1".."<target>/n" of whole suites, so that a long program runs
# on several cores. With HALVORA_TEST_EACH every test is its own (a process
# per test: slower, but ctest -R then picks single tests).
option(HALVORA_TEST_EACH "Register every GoogleTest test with CTest on its own" OFF)
function(halvora_test)
  if(NOT HALVORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;GROUPS" "SOURCES;DEPS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  # A test program compiles in unity batches in every build, as the test
  # build compiles it: no build compiles its units one by one, so nothing
  # needs to prove that each would compile alone.
  set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 32)
  halvora_package_headers(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(HALVORA_SANITIZE)
    # The code under test keeps both sanitizers; the tests' own code only
    # AddressSanitizer. UndefinedBehaviorSanitizer's checks all but double
    # the compile time of the large test sources, and find nothing there
    # that the libraries' checks do not.
    target_compile_options(${T_NAME} PRIVATE -fno-sanitize=undefined)
  endif()
  halvora_use_pch(${T_NAME} TEST)
  if(HALVORA_TEST_EACH)
    include(GoogleTest)
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "HALVORA_BUILD_DIR=${PROJECT_BINARY_DIR}")
    return()
  endif()
  # The CTest tests are written once the program is linked.
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_include.cmake)
  add_custom_command(TARGET ${T_NAME} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
            -DTEST_EXECUTABLE=$<TARGET_FILE:${T_NAME}>
            -DTEST_PREFIX=${T_NAME}
            -DTEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
            -DTEST_ENV=HALVORA_BUILD_DIR=${PROJECT_BINARY_DIR}
            -DTEST_GROUPS=${T_GROUPS}
            -DCTEST_FILE=${suites_file}
            -P ${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake
    BYPRODUCTS ${suites_file}
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS \"${suites_file}\")\n"
    "  include(\"${suites_file}\")\n"
    "else()\n"
    "  add_test(${T_NAME}_NOT_BUILT ${T_NAME}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# halvora_embed(NAMESPACE <ns> ROOT <dir> OUTPUT <file.cpp> [FILES ...])
# Turns files into a generated source that defines
#   const std::vector<kit::EmbeddedFile>& <ns>::EmbeddedFiles();
# with paths relative to ROOT. Without FILES every file under ROOT is taken.
function(halvora_embed)
  cmake_parse_arguments(E "" "NAMESPACE;ROOT;OUTPUT" "FILES" ${ARGN})
  if(NOT E_FILES)
    file(GLOB_RECURSE E_FILES CONFIGURE_DEPENDS "${E_ROOT}/*")
  endif()
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DNAMESPACE=${E_NAMESPACE} -DROOT=${E_ROOT}
            -DOUTPUT=${E_OUTPUT} "-DFILES=${E_FILES}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${E_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${E_ROOT}"
    VERBATIM)
  # .incbin reads the files at assembly time: rebuild when one changes.
  set_source_files_properties(${E_OUTPUT} PROPERTIES OBJECT_DEPENDS "${E_FILES}")
endfunction()
