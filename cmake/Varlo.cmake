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

# varlo_fuzz(NAME SOURCES fuzz_x.cpp DEPS varlo::x [SEEDS dir])
#
# A fuzz target defines LLVMFuzzerTestOneInput. Under clang with
# -DVARLO_FUZZ=ON it links libFuzzer for real fuzzing; otherwise it links a
# small driver that replays the seed files (and a few generated inputs) and is
# registered with ctest as a smoke run, so every target builds and runs in CI.
function(varlo_fuzz name)
  cmake_parse_arguments(P "" "SEEDS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  if(VARLO_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/fuzz_main.cpp)
    if(VARLO_BUILD_TESTS)
      set(seeds "")
      if(P_SEEDS)
        set(seeds ${P_SEEDS})
      endif()
      add_test(NAME ${name} COMMAND ${name} ${seeds})
      set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
    endif()
  endif()
endfunction()

# varlo_bench(NAME SOURCES b.cpp DEPS varlo::x): a Google Benchmark program,
# built only with -DVARLO_BUILD_BENCH=ON (bench/ holds them).
function(varlo_bench name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
endfunction()

# varlo_glob_sources(SOURCES_VAR TESTS_VAR): for packages that grow one file
# pair per concept. Every .cpp of the calling folder is a source except the
# tests (*_test.cpp, one binary for the package) and fuzz targets (fuzz_*.cpp).
function(varlo_glob_sources sources_var tests_var)
  file(GLOB all_cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources "")
  set(tests "")
  foreach(file ${all_cpp})
    get_filename_component(name ${file} NAME)
    if(name MATCHES "_test\\.cpp$")
      list(APPEND tests ${file})
    elseif(NOT name MATCHES "^fuzz_")
      list(APPEND sources ${file})
    endif()
  endforeach()
  list(SORT sources)
  list(SORT tests)
  set(${sources_var} ${sources} PARENT_SCOPE)
  set(${tests_var} ${tests} PARENT_SCOPE)
endfunction()
