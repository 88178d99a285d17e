# One static library per subsystem folder. Sources are every .cpp below the
# folder except its tests/ and testing/ folders; tests are tests/*_test.cpp,
# linked into one test executable per subsystem.
#
#   qv_subsystem(NAME foundation DEPS <libs...> TEST_DEPS <libs...> [EXCLUDE <regex>])
function(qv_subsystem)
  cmake_parse_arguments(QV "" "NAME;EXCLUDE" "DEPS;TEST_DEPS" ${ARGN})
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
  endif()

  if(QV_BUILD_TESTS)
    file(GLOB_RECURSE test_srcs CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
    if(test_srcs)
      set(exe ${lib}_tests)
      add_executable(${exe} ${test_srcs})
      target_link_libraries(${exe} PRIVATE ${lib} ${QV_TEST_DEPS} GTest::gtest GTest::gmock GTest::gmock_main)
      if(TARGET ${lib}_testing)
        target_link_libraries(${exe} PRIVATE ${lib}_testing)
      endif()
      target_compile_definitions(${exe} PRIVATE QV_TEST_DATA_DIR="${dir}/tests/data")
      qv_add_gtest(${exe})
    endif()
  endif()
endfunction()

# One CTest test per test executable: starting an ASan binary once per case
# would cost more than most cases themselves. A failing case is still named
# in the output (--output-on-failure).
function(qv_add_gtest exe)
  add_test(NAME ${exe} COMMAND ${exe} --gtest_brief=1)
  set_tests_properties(${exe} PROPERTIES TIMEOUT 600)
endfunction()
