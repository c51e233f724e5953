# Build flags shared by every target of the project.
add_library(pravellix_flags INTERFACE)
# GCC 12 misreads the coroutine frame allocator of Asio (-Wmismatched-new-delete): noise only.
target_compile_options(pravellix_flags INTERFACE -Wall -Wextra -Wno-unused-parameter -Wno-mismatched-new-delete)
# Asio and Beast are compiled once (src/common/asio_beast_impl.cc) instead of in every file.
target_compile_definitions(pravellix_flags INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_JSON_NO_LIB)
target_include_directories(pravellix_flags INTERFACE
  ${PROJECT_SOURCE_DIR}/src
  ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(pravellix_flags INTERFACE Threads::Threads)
if(PRAVELLIX_SANITIZE)
  target_compile_options(pravellix_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(pravellix_flags INTERFACE -fsanitize=address,undefined)
endif()

# The hardening a Debian package is expected to carry (what dpkg-buildflags gives with
# hardening=+all), for the optimized builds that get packaged. Debug builds (the sanitizer and
# ThreadSanitizer test builds) stay as they are: the sanitizers watch memory themselves, and
# _FORTIFY_SOURCE needs optimization anyway.
option(PRAVELLIX_HARDEN "Build optimized builds with the distribution's hardening flags" ON)
if(PRAVELLIX_HARDEN AND NOT PRAVELLIX_SANITIZE)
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

# pravellix_tests(NAME DEPS ... [SLOW pattern ...]): one GoogleTest executable from the *.cc files
# of a tests/ folder. Every test gets a time limit of its own so that a hung case cannot stall the
# run. The tests that match a SLOW pattern (GoogleTest filter patterns) wait on the protocol's own
# fixed timers or move hundreds of megabytes; they get the ctest label `slow`, so that
# `ctest -LE slow` is a quick run. The full run still runs them.
function(pravellix_tests name)
  cmake_parse_arguments(T "" "TIMEOUT" "DEPS;SLOW" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_executable(${name}_tests ${srcs})
  target_link_libraries(${name}_tests PRIVATE pravellix_flags ${T_DEPS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name}_tests PRIVATE
    PRAVELLIX_BINARY_DIR="${PROJECT_BINARY_DIR}"
    PRAVELLIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(T_SLOW)
    list(JOIN T_SLOW ":" slow_filter)
    gtest_discover_tests(${name}_tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "-${slow_filter}"
      PROPERTIES TIMEOUT ${T_TIMEOUT})
    gtest_discover_tests(${name}_tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "${slow_filter}"
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS slow)
  else()
    gtest_discover_tests(${name}_tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# Precompiled headers: Asio, Beast and the standard library are parsed once per target instead of
# once per file, which roughly halves a clean build on two cores. The presets turn this on.
option(PRAVELLIX_PCH "Precompile the common Asio/Beast headers" OFF)
if(PRAVELLIX_PCH)
  target_precompile_headers(pravellix_flags INTERFACE
    <string> <string_view> <vector> <memory> <functional> <chrono> <utility> <optional>
    <fmt/format.h>
    <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/use_awaitable.hpp> <boost/asio/as_tuple.hpp> <boost/asio/detached.hpp>
    <boost/asio/this_coro.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/write.hpp> <boost/asio/read.hpp>
    <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/experimental/channel.hpp>
    <boost/beast/core.hpp> <boost/beast/http.hpp>
    <boost/json.hpp>)
endif()
