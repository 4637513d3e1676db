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

# halvora_library(NAME <target> SOURCES ... DEPS ... [PRIVATE_DEPS ...])
# One library per package folder; headers are included as "folder/file.h".
function(halvora_library)
  cmake_parse_arguments(L "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(kind STATIC)
  if(HALVORA_SHARED_LIBS AND NOT "${L_DEPS};${L_PRIVATE_DEPS}" MATCHES "GTest::")
    set(kind SHARED)
  endif()
  add_library(${L_NAME} ${kind} ${L_SOURCES})
  target_include_directories(${L_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  if(kind STREQUAL "SHARED")
    # As with a static library, a program links the private dependencies
    # too (without their headers), so that the same programs link either way.
    foreach(dep IN LISTS L_PRIVATE_DEPS)
      target_link_libraries(${L_NAME} INTERFACE "$<LINK_ONLY:${dep}>")
    endforeach()
  endif()
endfunction()

# halvora_test(NAME <target> SOURCES ... DEPS ...)
function(halvora_test)
  if(NOT HALVORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  include(GoogleTest)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "HALVORA_BUILD_DIR=${PROJECT_BINARY_DIR}")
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
