# Build steps of the web UI, included by internal/webui.
#
# halvora_webui_embed(NAMESPACE <ns> OUTPUT <file.cpp> FALLBACK <dir>)
#   With node, npm and the web packages installed (scripts/bootstrap runs
#   npm ci here), Vite builds the bundle into the build tree and the bundle
#   is embedded. Without them the committed placeholder page in FALLBACK is
#   embedded, so that a machine without node still builds a server.
# Also registers the web tests: type check, unit tests and the end-to-end
# run in headless Chromium against the real server.

set(WEBUI_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
find_program(WEBUI_NODE node)
find_program(WEBUI_NPM npm)
if(WEBUI_NODE AND WEBUI_NPM AND EXISTS ${WEBUI_SOURCE_DIR}/node_modules/vite/package.json)
  set(WEBUI_HAVE_NODE ON)
else()
  set(WEBUI_HAVE_NODE OFF)
endif()

function(halvora_webui_embed)
  cmake_parse_arguments(W "" "NAMESPACE;OUTPUT;FALLBACK" "" ${ARGN})
  if(NOT WEBUI_HAVE_NODE)
    message(STATUS "web UI: node or web/node_modules missing, embedding the placeholder page")
    halvora_embed(NAMESPACE ${W_NAMESPACE} ROOT ${W_FALLBACK} OUTPUT ${W_OUTPUT})
    return()
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/web-dist)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS
    ${WEBUI_SOURCE_DIR}/src/*
    ${WEBUI_SOURCE_DIR}/public/*)
  list(FILTER inputs EXCLUDE REGEX "\\.test\\.ts$")
  list(APPEND inputs
    ${WEBUI_SOURCE_DIR}/index.html
    ${WEBUI_SOURCE_DIR}/package.json
    ${WEBUI_SOURCE_DIR}/package-lock.json
    ${WEBUI_SOURCE_DIR}/vite.config.ts
    ${WEBUI_SOURCE_DIR}/embed_dist.cmake
    ${WEBUI_SOURCE_DIR}/precompress.mjs
    ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake)
  add_custom_command(
    OUTPUT ${W_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E env HALVORA_WEB_OUT=${out} ${WEBUI_NODE}
            ${WEBUI_SOURCE_DIR}/node_modules/vite/bin/vite.js build --logLevel warn
    COMMAND ${WEBUI_NODE} ${WEBUI_SOURCE_DIR}/precompress.mjs ${out}
    COMMAND ${CMAKE_COMMAND} -DNAMESPACE=${W_NAMESPACE} -DROOT=${out} -DOUTPUT=${W_OUTPUT}
            -DEMBED_SCRIPT=${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
            -P ${WEBUI_SOURCE_DIR}/embed_dist.cmake
    WORKING_DIRECTORY ${WEBUI_SOURCE_DIR}
    DEPENDS ${inputs}
    COMMENT "Building the web UI bundle"
    VERBATIM)
endfunction()

# The test build runs the web tests on every machine: without node or the
# web packages one test stands in for them and fails, saying what is missing.
if(HALVORA_TESTS AND NOT WEBUI_HAVE_NODE)
  add_test(NAME webui_needs_node
    COMMAND sh -c "echo 'the web tests need node, npm and web/node_modules: run scripts/bootstrap' >&2; exit 1")
endif()
if(HALVORA_TESTS AND WEBUI_HAVE_NODE)
  add_test(NAME webui_typecheck
    COMMAND ${WEBUI_NODE} ${WEBUI_SOURCE_DIR}/node_modules/vue-tsc/bin/vue-tsc.js --noEmit -p tsconfig.json
    WORKING_DIRECTORY ${WEBUI_SOURCE_DIR})
  add_test(NAME webui_unit
    COMMAND ${WEBUI_NODE} ${WEBUI_SOURCE_DIR}/node_modules/vitest/vitest.mjs run --reporter=dot
    WORKING_DIRECTORY ${WEBUI_SOURCE_DIR})
  # Limits against a hang, with room for two busy cores: the type check
  # alone took more than three minutes there.
  set_tests_properties(webui_typecheck webui_unit PROPERTIES LABELS "web" TIMEOUT 900)
  # The browser flows in lanes that run side by side, each with its own
  # browser and server: most of a flow's time is spent waiting on the page,
  # so lanes overlap even on two cores. "main" holds the flows that share a
  # server and build on each other. The lanes are those the scenarios name,
  # read again whenever a scenario file changes.
  file(GLOB scenario_files CONFIGURE_DEPENDS ${WEBUI_SOURCE_DIR}/e2e/*.mjs)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${scenario_files})
  execute_process(COMMAND ${WEBUI_NODE} ${WEBUI_SOURCE_DIR}/e2e/lanes.mjs
    OUTPUT_VARIABLE lanes RESULT_VARIABLE lanes_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT lanes_rc EQUAL 0 OR lanes STREQUAL "")
    message(FATAL_ERROR "web/e2e/lanes.mjs could not list the browser flows' lanes")
  endif()
  string(REPLACE "\n" ";" lanes "${lanes}")
  foreach(lane IN LISTS lanes)
    if(lane STREQUAL "main")
      set(name webui_e2e)
    else()
      string(REPLACE "-" "_" name "webui_e2e_${lane}")
    endif()
    add_test(NAME ${name}
      COMMAND ${WEBUI_NODE} ${WEBUI_SOURCE_DIR}/e2e/run.mjs
              --core $<TARGET_FILE:HalvoraCore>
              --fakeaccount $<TARGET_FILE:fakeaccount_server>
              --out ${CMAKE_CURRENT_BINARY_DIR}/e2e-out
              --dist ${CMAKE_CURRENT_BINARY_DIR}/web-dist
              --lane ${lane}
      WORKING_DIRECTORY ${WEBUI_SOURCE_DIR})
    # The longest tests of the run: started first, they overlap the others.
    set_tests_properties(${name} PROPERTIES LABELS "e2e" TIMEOUT 1800 COST 100000)
  endforeach()
endif()
