# Run after a test program is linked: lists its tests and writes a CTest
# file that runs the program as one test, named after it, or, with
# TEST_GROUPS of 2 or more, as that many tests "<program>/<n>", each
# filtered to whole suites.
#
# Tests run many to a process rather than one per process: a sanitized
# program's start, and a fixture's server or stores shared by a suite, are
# then paid once. That was most of what a test run cost.
#
# Expects TEST_EXECUTABLE, TEST_PREFIX, TEST_WORKING_DIR, TEST_ENV and
# CTEST_FILE; TEST_GROUPS is optional.
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_err
  RESULT_VARIABLE rc
  TIMEOUT 60)
if(NOT rc EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${rc}):\n${listing}${listing_err}")
endif()

# A suite line starts in the first column and ends with "." (perhaps
# followed by a comment on its type parameter); its tests are indented.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND NOT suite STREQUAL "")
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()

# The suites go to TEST_GROUPS tests, each suite whole, the largest first
# to the group with the fewest tests so far. One group runs the program
# unfiltered, under the program's own name.
if(NOT TEST_GROUPS OR TEST_GROUPS LESS 2)
  set(TEST_GROUPS 1)
endif()

set(keyed "")
foreach(suite IN LISTS suites)
  # Sorts by count, largest first: a key of the count's complement.
  math(EXPR key "1000000 - ${count_${suite}}")
  list(APPEND keyed "${key}|${suite}")
endforeach()
list(SORT keyed)
math(EXPR last "${TEST_GROUPS} - 1")
foreach(g RANGE ${last})
  set(size_${g} 0)
  set(filter_${g} "")
endforeach()
foreach(entry IN LISTS keyed)
  string(REGEX REPLACE "^[0-9]+\\|" "" suite "${entry}")
  set(best 0)
  foreach(g RANGE ${last})
    if(size_${g} LESS size_${best})
      set(best ${g})
    endif()
  endforeach()
  math(EXPR size_${best} "${size_${best}} + ${count_${suite}}")
  if(filter_${best} STREQUAL "")
    set(filter_${best} "${suite}.*")
  else()
    set(filter_${best} "${filter_${best}}:${suite}.*")
  endif()
endforeach()

set(out "")
foreach(g RANGE ${last})
  if(filter_${g} STREQUAL "")
    continue()
  endif()
  if(TEST_GROUPS EQUAL 1)
    set(name "${TEST_PREFIX}")
    set(filter "")
  else()
    math(EXPR number "${g} + 1")
    set(name "${TEST_PREFIX}/${number}")
    set(filter " [==[--gtest_filter=${filter_${g}}]==]")
  endif()
  string(APPEND out
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==]${filter})\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
    " ENVIRONMENT [==[${TEST_ENV}]==] COST ${size_${g}})\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${out}")
