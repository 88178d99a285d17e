# One static library per subsystem folder. Sources are every .cpp below the
# folder except its tests/ and testing/ folders; tests are tests/*_test.cpp,
# linked into one test executable per subsystem, and tests/<group>/*_test.cpp,
# one executable per group.
#
#   qv_subsystem(NAME foundation DEPS <libs...> TEST_DEPS <libs...> [EXCLUDE <regex>]
#                [SLOW_TESTS <gtest filter>...] [MODEL_TESTS <gtest filter>...])
#
# SLOW_TESTS names suites (a GoogleTest filter) that run as a CTest test of
# their own, so a few long cases neither hold the rest back under ctest -j
# nor push the whole executable over its time-out. With several filters,
# each is a CTest test of its own (<exe>_slow_1, _2, ...), each with the
# time-out: for cases that take minutes each.
#
# MODEL_TESTS names the long seeded runs of a model (hundreds of generated
# orders, each a few processes that crash): each filter is a CTest test like
# a slow one, but only in a build without sanitizers. Their worth is the
# number of orders; under the sanitizers each order takes five times as long
# and on two cores the runs outlast their time-out, while the same code paths
# reach the sanitizers through the fixed orders the other tests run.
function(qv_subsystem)
  cmake_parse_arguments(QV "" "NAME;EXCLUDE" "DEPS;TEST_DEPS;SLOW_TESTS;MODEL_TESTS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "^${dir}/(tests|testing)/")
  if(QV_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${QV_EXCLUDE}")
  endif()
  set(lib qv_${QV_NAME})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC qv_options ${QV_DEPS})
    qv_reuse_pch(${lib} qv_pch)
    # The lock annotations are checked where the product's code is compiled;
    # tests reach into guarded members on purpose and stay out of it.
    if(QV_THREAD_SAFETY_ANALYSIS)
      target_compile_options(${lib} PRIVATE -Wthread-safety -Werror=thread-safety)
    endif()
  else()
    # Header-only until its first source file lands.
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE qv_options ${QV_DEPS})
  endif()

  # Fakes other subsystems' tests reuse.
  file(GLOB_RECURSE testing_srcs CONFIGURE_DEPENDS ${dir}/testing/*.cpp)
  if(testing_srcs AND QV_BUILD_TESTS)
    add_library(${lib}_testing STATIC ${testing_srcs})
    target_link_libraries(${lib}_testing PUBLIC ${lib} GTest::gtest GTest::gmock)
    qv_reuse_pch(${lib}_testing qv_test_pch)
  endif()

  if(QV_BUILD_TESTS)
    file(GLOB test_srcs CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
    if(test_srcs)
      qv_subsystem_tests(${lib}_tests ${lib} "${dir}" "${QV_TEST_DEPS}" "${QV_SLOW_TESTS}" "${QV_MODEL_TESTS}"
        ${test_srcs})
    endif()
    # Tests in a folder of their own (tests/<group>/) get an executable and
    # a CTest entry of their own: tests that drive real servers then cannot
    # starve the rest of the subsystem's tests of their time-out.
    file(GLOB groups LIST_DIRECTORIES true ${dir}/tests/*)
    foreach(group ${groups})
      if(IS_DIRECTORY ${group})
        file(GLOB group_srcs CONFIGURE_DEPENDS ${group}/*_test.cpp)
        if(group_srcs)
          get_filename_component(group_name ${group} NAME)
          qv_subsystem_tests(${lib}_${group_name}_tests ${lib} "${dir}" "${QV_TEST_DEPS}" "" "" ${group_srcs})
        endif()
      endif()
    endforeach()
  endif()
endfunction()

function(qv_subsystem_tests exe lib dir test_deps slow models)
  add_executable(${exe} ${ARGN})
  target_link_libraries(${exe} PRIVATE ${lib} ${test_deps} GTest::gtest GTest::gmock GTest::gmock_main)
  if(TARGET ${lib}_testing)
    target_link_libraries(${exe} PRIVATE ${lib}_testing)
  endif()
  target_compile_definitions(${exe} PRIVATE QV_TEST_DATA_DIR="${dir}/tests/data")
  qv_reuse_pch(${exe} qv_test_pch)
  qv_add_gtest(${exe} "${slow}" "${models}")
endfunction()

# One CTest test per test executable: starting an ASan binary once per case
# would cost more than most cases themselves. A failing case is still named
# in the output (--output-on-failure).
function(qv_add_gtest exe)
  set(slow "${ARGV1}")
  set(models "${ARGV2}")
  set(apart ${slow} ${models})
  if(apart)
    list(JOIN apart ":" all_apart)
    add_test(NAME ${exe} COMMAND ${exe} --gtest_brief=1 --gtest_filter=-${all_apart})
    qv_add_filter_tests(${exe} slow ${slow})
    if(NOT QV_SANITIZE AND NOT QV_TSAN)
      qv_add_filter_tests(${exe} model ${models})
    endif()
  else()
    add_test(NAME ${exe} COMMAND ${exe} --gtest_brief=1)
  endif()
  # Room for a machine of two cores that the other entries keep busy: the
  # bound is there to end a hang, not to time the cases.
  set_tests_properties(${exe} PROPERTIES TIMEOUT 900)
endfunction()

# One CTest test per filter: <exe>_<kind> for one, <exe>_<kind>_1, _2, ...
# for several.
function(qv_add_filter_tests exe kind)
  list(LENGTH ARGN parts)
  set(part 0)
  foreach(filter ${ARGN})
    math(EXPR part "${part} + 1")
    set(name ${exe}_${kind}_${part})
    if(parts EQUAL 1)
      set(name ${exe}_${kind})
    endif()
    add_test(NAME ${name} COMMAND ${exe} --gtest_brief=1 --gtest_filter=${filter})
    set_tests_properties(${name} PROPERTIES TIMEOUT 900)
  endforeach()
endfunction()

# Precompiled headers: the standard library, Boost and jsoncpp headers most
# translation units parse (qv_pch), plus GoogleTest and GoogleMock for test
# code (qv_test_pch). Each is compiled once, in a target of its own with the
# flags of qv_options, and reused by every library and test executable, so
# a sanitized build parses these headers twice instead of once per file.
# Only library headers go here, never the project's own: a project header in
# the PCH would rebuild everything on each change to it.
set(QV_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint>
  <cstring> <deque> <exception> <fstream> <functional> <future> <limits> <map>
  <memory> <mutex> <optional> <set> <sstream> <stdexcept> <string> <string_view>
  <thread> <utility> <variant> <vector>
  <boost/asio/io_context.hpp> <boost/asio/io_context_strand.hpp> <boost/asio/post.hpp>
  <boost/asio/ip/address.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/error.hpp> <boost/asio/write.hpp> <boost/asio/read.hpp>
  <boost/system/error_code.hpp>
  <boost/date_time/posix_time/posix_time.hpp>
  <boost/filesystem/operations.hpp> <boost/filesystem/path.hpp>
  <boost/uuid/uuid.hpp> <boost/uuid/uuid_io.hpp> <boost/uuid/string_generator.hpp>
  <boost/format.hpp>
  <json/value.h>)

function(qv_precompiled_headers)
  if(NOT QV_PCH)
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/qv_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Carrier of the shared precompiled headers.\n")
  # The same definitions as the code that reuses it (Boost's link macros among
  # them), or GCC would refuse the PCH.
  set(deps qv_options Boost::system Boost::thread Boost::filesystem Boost::date_time
      Boost::locale Boost::chrono PkgConfig::JSONCPP)
  # Clang writes the modification time of the generated prefix header into
  # the PCH, which a fresh build folder regenerates: each PCH would differ
  # from the last, and ccache, which hashes the PCH for every translation
  # unit that uses it, would find none of them.
  set(pch_options)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(pch_options "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  add_library(qv_pch OBJECT ${src})
  target_link_libraries(qv_pch PRIVATE ${deps})
  target_compile_options(qv_pch PRIVATE ${pch_options})
  target_precompile_headers(qv_pch PRIVATE ${QV_PCH_HEADERS})
  if(QV_BUILD_TESTS)
    add_library(qv_test_pch OBJECT ${src})
    target_link_libraries(qv_test_pch PRIVATE ${deps} GTest::gtest GTest::gmock)
    target_compile_options(qv_test_pch PRIVATE ${pch_options})
    target_precompile_headers(qv_test_pch PRIVATE ${QV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# A target compiled with qv_options and the foundation's dependencies takes
# the shared PCH. Where a target's flags differ from the PCH's, GCC ignores
# it (-Winvalid-pch warns) and parses the headers as usual.
function(qv_reuse_pch target pch)
  if(TARGET ${pch})
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
endfunction()
