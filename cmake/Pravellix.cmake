# Build flags shared by every target of the project.
add_library(pravellix_flags INTERFACE)
# GCC 12 misreads the coroutine frame allocator of Asio (-Wmismatched-new-delete): noise only.
target_compile_options(pravellix_flags INTERFACE -Wall -Wextra -Wno-unused-parameter -Wno-mismatched-new-delete)
# In a unity build (CMAKE_UNITY_BUILD, which the test, tsan and fuzz presets turn on) every .cc file
# is included by a generated source, so GCC takes it for a header and warns where a type with
# linkage, such as a coroutine's frame, holds a type of the file's anonymous namespace
# (-Wsubobject-linkage): a hazard for a header that several files include, which these never are.
if(CMAKE_UNITY_BUILD)
  target_compile_options(pravellix_flags INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endif()
# Asio and Beast are compiled once (src/common/asio_beast_impl.cc) instead of in every file.
target_compile_definitions(pravellix_flags INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_JSON_NO_LIB)
target_include_directories(pravellix_flags INTERFACE
  ${PROJECT_SOURCE_DIR}/src
  ${PROJECT_BINARY_DIR}/generated)
# fmt here rather than per library: its definitions then reach every target alike, as the shared
# precompiled header needs (see below).
target_link_libraries(pravellix_flags INTERFACE Threads::Threads fmt::fmt)
if(PRAVELLIX_SANITIZE)
  target_compile_options(pravellix_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(pravellix_flags INTERFACE -fsanitize=address,undefined)
endif()

# ThreadSanitizer (the tsan preset, scripts/tsan.sh). -Wno-tsan: GCC warns at every Asio handler
# completion that TSan does not model atomic_thread_fence; Asio's queues also take a mutex there,
# which TSan does see.
option(PRAVELLIX_TSAN "Build with ThreadSanitizer" OFF)
if(PRAVELLIX_TSAN)
  if(PRAVELLIX_SANITIZE OR PRAVELLIX_FUZZ)
    message(FATAL_ERROR "PRAVELLIX_TSAN goes with neither PRAVELLIX_SANITIZE nor PRAVELLIX_FUZZ")
  endif()
  target_compile_options(pravellix_flags INTERFACE -fsanitize=thread $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  target_link_options(pravellix_flags INTERFACE -fsanitize=thread)
endif()

# libFuzzer targets (the fuzz preset, with clang): the product's libraries are instrumented for the
# fuzzer's coverage and built with AddressSanitizer and UndefinedBehaviorSanitizer; only the
# targets in fuzz/ link the fuzzer's main. -fsanitize=function trips a clang 14 code-generation fault
# on coroutines. Asio recycles coroutine frames itself unless told not to; without recycling the
# address sanitizer sees every use of a finished frame.
option(PRAVELLIX_FUZZ "Build the libFuzzer targets of fuzz/ (clang only)" OFF)
if(PRAVELLIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PRAVELLIX_FUZZ needs clang (the fuzz preset uses clang++-14)")
  endif()
  if(PRAVELLIX_SANITIZE)
    message(FATAL_ERROR "PRAVELLIX_FUZZ brings its own sanitizers: leave PRAVELLIX_SANITIZE off")
  endif()
  target_compile_options(pravellix_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_definitions(pravellix_flags INTERFACE BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING)
  target_link_options(pravellix_flags INTERFACE -fsanitize=address,undefined -fno-sanitize=function)
endif()

# The hardening a Debian package is expected to carry (what dpkg-buildflags gives with
# hardening=+all), for the optimized builds that get packaged. Debug builds (the sanitizer and
# ThreadSanitizer test builds) stay as they are: the sanitizers watch memory themselves, and
# _FORTIFY_SOURCE needs optimization anyway.
option(PRAVELLIX_HARDEN "Build optimized builds with the distribution's hardening flags" ON)
if(PRAVELLIX_HARDEN AND NOT PRAVELLIX_SANITIZE AND NOT PRAVELLIX_FUZZ)
  set(optimized "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  target_compile_options(pravellix_flags INTERFACE
    "$<${optimized}:-D_FORTIFY_SOURCE=2;-fstack-protector-strong;-fstack-clash-protection>"
    "$<${optimized}:-fcf-protection;-Wformat;-Wformat-security>")
  target_link_options(pravellix_flags INTERFACE "$<${optimized}:LINKER:-z,relro;LINKER:-z,now>")
endif()

# pravellix_module(NAME DEPS ...): the library of one subsystem folder, made of its *.cc files.
function(pravellix_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(pravellix_${name} STATIC ${srcs})
  target_link_libraries(pravellix_${name} PUBLIC pravellix_flags ${M_DEPS})
endfunction()

# pravellix_tests(NAME DEPS ... [TIMEOUT s] [SLOW pattern ...] [HEAVY pattern ...]
#                 [THREADED pattern ...]): one GoogleTest executable from the *.cc files of a tests/
# folder. Every test runs in a process of its own with a time limit of its own, so that a hung or
# crashing case cannot stall or hide the others, and carries the ctest label NAME (`ctest -L e2e`).
# The patterns are GoogleTest filter patterns (`*`, `?`) matched against the full test names:
#   SLOW      tests that wait on the protocol's own fixed timers or move hundreds of megabytes:
#             label `slow` (`ctest -LE slow` is a quick run; the full run still runs them), and
#             they start first;
#   HEAVY     tests that keep both cores busy for seconds (hundreds of megabytes, thousands of
#             streams): never two of them at once, so that each keeps its timing on two cores;
#   THREADED  tests whose product code runs on more than one thread: label `threads`, which the
#             ThreadSanitizer pass runs (scripts/tsan.sh).
function(pravellix_tests name)
  cmake_parse_arguments(T "" "TIMEOUT" "DEPS;SLOW;HEAVY;THREADED" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(PRAVELLIX_TSAN)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")  # ThreadSanitizer slows a test several times over
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_executable(${name}_tests ${srcs})
  target_link_libraries(${name}_tests PRIVATE pravellix_flags ${T_DEPS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name}_tests PRIVATE
    PRAVELLIX_BINARY_DIR="${PROJECT_BINARY_DIR}"
    PRAVELLIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY PRAVELLIX_TEST_TARGETS ${name}_tests)
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_tests_list
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${name})
  # The groups are given to the tests once ctest has listed them (discovery happens at test time),
  # by a script that runs after the list's.
  foreach(group SLOW HEAVY THREADED)
    set(${group}_regex "")
    foreach(pattern IN LISTS T_${group})
      # Test names hold letters, digits, "_", "/" and ".": only "." needs escaping.
      string(REPLACE "." "\\\\." regex "${pattern}")
      string(REPLACE "*" ".*" regex "${regex}")
      string(REPLACE "?" "." regex "${regex}")
      list(APPEND ${group}_regex "^${regex}$")
    endforeach()
    list(JOIN ${group}_regex "|" ${group}_regex)
  endforeach()
  set(groups_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_test_groups.cmake)
  file(CONFIGURE OUTPUT ${groups_file} @ONLY CONTENT [==[
foreach(test IN LISTS @name@_tests_list)
  set(labels @name@)
  set(cost 0)
  set(lock "")
  if(NOT "@SLOW_regex@" STREQUAL "" AND test MATCHES "@SLOW_regex@")
    list(APPEND labels slow)
    set(cost 60)
  endif()
  if(NOT "@HEAVY_regex@" STREQUAL "" AND test MATCHES "@HEAVY_regex@")
    set(lock heavy)
    if(cost LESS 30)
      set(cost 30)
    endif()
  endif()
  if(NOT "@THREADED_regex@" STREQUAL "" AND test MATCHES "@THREADED_regex@")
    list(APPEND labels threads)
  endif()
  set_tests_properties("${test}" PROPERTIES LABELS "${labels}")
  if(cost)
    set_tests_properties("${test}" PROPERTIES COST ${cost})
  endif()
  if(lock)
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK ${lock})
  endif()
endforeach()
]==])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${groups_file})
endfunction()

# Precompiled headers: Asio, Beast, JSON, fmt and the standard library are parsed once per build
# folder instead of once per file, which roughly halves a clean build on two cores. The presets
# turn this on. There is one precompiled header for the product's targets and one for the tests'
# (the same headers and GoogleTest's), each made once and reused by every target
# (pravellix_share_pch, called at the end of the top-level CMakeLists.txt). A header made for one
# target may be used by another only when both compile with the same flags: every target that
# shares them links pravellix_flags; options that only switch warnings, defines that none of these
# headers reads and include folders may differ.
option(PRAVELLIX_PCH "Precompile the common Asio/Beast headers" OFF)
set(PRAVELLIX_PCH_HEADERS
  <algorithm> <array> <chrono> <cstdint> <cstring> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <utility> <vector>
  <fmt/format.h>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/as_tuple.hpp> <boost/asio/detached.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/write.hpp> <boost/asio/read.hpp>
  <boost/asio/post.hpp> <boost/asio/bind_cancellation_slot.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/experimental/channel.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp>
  <boost/json.hpp>)
# What most test files include besides.
set(PRAVELLIX_TEST_PCH_HEADERS ${PRAVELLIX_PCH_HEADERS}
  <atomic> <filesystem> <fstream> <thread>
  <gtest/gtest.h>)

# pravellix_share_pch(): every target of the build that links pravellix_flags reuses the product's
# precompiled header, or the tests' when it links GoogleTest (whose definitions the tests' header
# is made with). Targets added anywhere are found without naming them.
function(pravellix_share_pch)
  if(NOT PRAVELLIX_PCH)
    return()
  endif()
  set(donor_source ${PROJECT_BINARY_DIR}/generated/pch_donor.cc)
  file(CONFIGURE OUTPUT ${donor_source}
       CONTENT "// Compiles nothing: its target only makes the shared precompiled header.\n")
  add_library(pravellix_pch OBJECT ${donor_source})
  target_link_libraries(pravellix_pch PRIVATE pravellix_flags)
  target_precompile_headers(pravellix_pch PRIVATE ${PRAVELLIX_PCH_HEADERS})
  if(PRAVELLIX_BUILD_TESTS)
    add_library(pravellix_test_pch OBJECT ${donor_source})
    target_link_libraries(pravellix_test_pch PRIVATE pravellix_flags GTest::gtest)
    target_precompile_headers(pravellix_test_pch PRIVATE ${PRAVELLIX_TEST_PCH_HEADERS})
  endif()
  pravellix_all_targets(targets ${PROJECT_SOURCE_DIR})
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    if(target MATCHES "^pravellix_(test_)?pch$" OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$"
       OR NOT "pravellix_flags" IN_LIST links OR own)
      continue()
    endif()
    if("GTest::gtest" IN_LIST links)
      target_precompile_headers(${target} REUSE_FROM pravellix_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM pravellix_pch)
    endif()
  endforeach()
endfunction()

# pravellix_all_targets(OUT DIR): the targets defined in DIR and the folders below it.
function(pravellix_all_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    pravellix_all_targets(more ${subdir})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
