# Start-up code laid out together, for a release build of the server.
# Each function sits in a section of its own, and the linker (gold) places
# the functions that a start runs, as listed in cmd/server/startup.order,
# next to each other. The kernel maps a program's code in blocks of 64 KiB
# as it is first run; with the start's code spread over the whole 14 MB of
# code, a start mapped nearly all of it, and with it grouped only a few
# megabytes. scripts/startup-order writes the list from an instruction
# profile of two starts; a function missing from it still works, it is
# only placed elsewhere.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT HALVORA_SANITIZE)
  set(halvora_startup_order_default ON)
else()
  set(halvora_startup_order_default OFF)
endif()
option(HALVORA_STARTUP_ORDER "Group the server's start-up code (release builds, gold linker)"
  ${halvora_startup_order_default})

set(HALVORA_STARTUP_ORDER_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmd/server/startup.order)
if(HALVORA_STARTUP_ORDER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=gold" HALVORA_HAVE_GOLD)
  if(HALVORA_HAVE_GOLD AND EXISTS ${HALVORA_STARTUP_ORDER_FILE})
    add_compile_options(-ffunction-sections)
  else()
    message(STATUS "Start-up order: the gold linker or ${HALVORA_STARTUP_ORDER_FILE} is missing; left out")
    set(HALVORA_STARTUP_ORDER OFF)
  endif()
endif()

# halvora_startup_order(<executable>)
function(halvora_startup_order target)
  if(HALVORA_STARTUP_ORDER)
    target_link_options(${target} PRIVATE -fuse-ld=gold
      "LINKER:--section-ordering-file,${HALVORA_STARTUP_ORDER_FILE}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${HALVORA_STARTUP_ORDER_FILE})
  endif()
endfunction()
