# Precompiled headers: the Boost (Asio, Beast, JSON) and standard headers
# that nearly every translation unit of ours reads through internal/base. They
# are compiled twice per build, not once per file: wm_pch holds them for the
# libraries and programs, wm_pch_test adds GoogleTest for the tests, and every
# wm_library / wm_test / wm_fuzzer (and the few plain programs named in the
# top-level CMakeLists.txt) reuses one of the two (REUSE_FROM).
#
# Clang accepts a precompiled header only under the same language options, so
# both owners are compiled like their users: the global flags (standard,
# build type, -pthread, sanitizers, BOOST_ASIO_DISABLE_THREAD_KEYWORD_EXTENSION)
# and the usage requirements every user gets through wm_base (BOOST_JSON_*).
# A user may add definitions of its own (test data paths, GTEST_HAS_PTHREAD,
# toml++'s): clang defines them after the precompiled part, and none of the
# headers below reads them. GMime's _LARGEFILE64_SOURCE is read by the C
# library's headers, so the owners define it too: the GMime users see those
# headers as before, the others get the explicit 64-bit names (lseek64, ...)
# declared as well, which changes no type on x86-64.
# Only headers from outside the tree belong here: ours change, and every
# change would rebuild everything.
#
# The cache: cmake/ccache-pch.sh starts ccache with the settings precompiled
# headers need and keeps objects shared between build directories; clang
# leaves the build time out of the header (-fno-pch-timestamp).
#
# A file that forgets an #include of one of these headers still compiles
# here; configure with -DWM_PCH=OFF to check the includes (the dev preset
# does).

set(WM_PCH_HEADERS
  # standard library
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <exception>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <span> <string>
  <string_view> <thread> <tuple> <type_traits> <unordered_map> <utility> <variant>
  <vector>
  # Boost.System, Describe, JSON (internal/base/error.hpp, json.hpp)
  <boost/system/error_code.hpp> <boost/system/result.hpp> <boost/describe.hpp>
  <boost/mp11.hpp> <boost/json.hpp>
  # Asio (internal/base/async.hpp and the network code)
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/experimental/concurrent_channel.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/write.hpp> <boost/asio/read.hpp>
  <boost/asio/read_until.hpp> <boost/asio/connect.hpp> <boost/asio/post.hpp>
  <boost/asio/strand.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  # Beast (HTTP server, outbound client and their tests)
  <boost/beast/core/flat_buffer.hpp> <boost/beast/core/tcp_stream.hpp>
  <boost/beast/http/error.hpp> <boost/beast/http/parser.hpp> <boost/beast/http/read.hpp>
  <boost/beast/http/string_body.hpp> <boost/beast/http/write.hpp>)

set(WM_PCH_TEST_HEADERS ${WM_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

if(WM_PCH)
  # Keep the build time out of the precompiled headers, so that ccache can
  # hash them and a rebuild gives the same bytes.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")

  set(wm_pch_source ${CMAKE_BINARY_DIR}/wm_pch.cpp)
  file(CONFIGURE OUTPUT ${wm_pch_source} CONTENT "// Owner of a precompiled header (cmake/Pch.cmake).\n")

  add_library(wm_pch OBJECT ${wm_pch_source})
  target_link_libraries(wm_pch PRIVATE Boost::headers Boost::json Threads::Threads)
  target_compile_definitions(wm_pch PRIVATE _LARGEFILE64_SOURCE)
  target_precompile_headers(wm_pch PRIVATE ${WM_PCH_HEADERS})
  wm_warnings(wm_pch)

  add_library(wm_pch_test OBJECT ${wm_pch_source})
  target_link_libraries(wm_pch_test PRIVATE Boost::headers Boost::json Threads::Threads
                        GTest::gtest GTest::gmock)
  target_compile_definitions(wm_pch_test PRIVATE _LARGEFILE64_SOURCE)
  target_precompile_headers(wm_pch_test PRIVATE ${WM_PCH_TEST_HEADERS})
  wm_warnings(wm_pch_test)
endif()

# wm_use_pch(<target> [TEST]) — compile <target> with the shared precompiled
# headers (the test one with TEST).
function(wm_use_pch target)
  if(NOT WM_PCH)
    return()
  endif()
  cmake_parse_arguments(P "TEST" "" "" ${ARGN})
  if(P_TEST)
    target_precompile_headers(${target} REUSE_FROM wm_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM wm_pch)
  endif()
endfunction()
