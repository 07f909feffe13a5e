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
    # The replay driver is compiled once for every target.
    if(NOT TARGET varlo_fuzz_main)
      add_library(varlo_fuzz_main OBJECT ${CMAKE_SOURCE_DIR}/cmake/fuzz_main.cpp)
    endif()
    target_link_libraries(${name} PRIVATE varlo_fuzz_main)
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

# Every library the shipped programs link, through aliases and transitive
# dependencies (the closure of their LINK_LIBRARIES), into OUT.
function(varlo_link_closure out)
  set(seen "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue item)
    if(item MATCHES "^\\$<LINK_ONLY:(.+)>$")
      set(item ${CMAKE_MATCH_1})
    endif()
    if(NOT TARGET ${item})
      continue()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(type ${item} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${item} LINK_LIBRARIES)
      if(deps)
        list(APPEND queue ${deps})
      endif()
    endif()
    get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND queue ${deps})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(varlo_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    varlo_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# varlo_test_code_at_o1(PROGRAM...): in the optimised build, what the shipped
# PROGRAMs do not link (tests, their helpers, fakes and hosts) compiles at -O1:
# it is over half of that build's compile time, and the shipped libraries stay
# -O2, so the tests still run them as built. A source that checks -O2 code
# generation asks for -O2 itself (base/codegen_test.cpp). Called once every
# package is defined, before the benchmarks, which measure -O2 code.
function(varlo_test_code_at_o1)
  varlo_link_closure(shipped ${ARGN})
  varlo_targets_below(${CMAKE_SOURCE_DIR} all)
  foreach(target IN LISTS all)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY)$"
       AND NOT target IN_LIST shipped)
      target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
    endif()
  endforeach()
endfunction()
