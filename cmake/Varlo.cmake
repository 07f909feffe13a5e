# Helpers shared by every package's CMakeLists.txt.
#
#   varlo_package(NAME
#     SOURCES a.cpp b.cpp
#     DEPS varlo::base fmt::fmt          # public link dependencies
#     TESTS a_test.cpp                   # GoogleTest sources, one binary per package
#     TEST_DEPS varlo::testsupport)
#
# Defines the static library varlo_NAME (alias varlo::NAME) and, when tests are
# on, the test binary NAME_test registered with ctest.

set(VARLO_INCLUDE_ROOT ${CMAKE_SOURCE_DIR}/apps/desktop)

function(varlo_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  set(target varlo_${name})
  if(P_SOURCES)
    add_library(${target} STATIC ${P_SOURCES})
    target_include_directories(${target} PUBLIC ${VARLO_INCLUDE_ROOT})
    target_link_libraries(${target} PUBLIC ${P_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${VARLO_INCLUDE_ROOT})
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()
  add_library(varlo::${name} ALIAS ${target})
  if(VARLO_BUILD_TESTS AND P_TESTS)
    add_executable(${name}_test ${P_TESTS})
    target_link_libraries(${name}_test PRIVATE ${target} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "VARLO_SOURCE_DIR=${CMAKE_SOURCE_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1"
      TIMEOUT 900)
    if(P_TEST_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${P_TEST_LABELS}")
    endif()
  endif()
endfunction()
