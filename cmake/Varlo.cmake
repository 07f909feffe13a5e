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

# The test code's unity batch: that many of a test binary's sources are
# compiled as one translation unit. Most of a test file's compile time is
# parsing the headers every test file of its binary includes (GoogleTest, the
# JSON library, the layer under test), so a batch parses them once. Larger
# batches save less each and leave fewer units to spread over the cores; 0
# compiles every test source on its own (to check that each one includes what
# it uses).
set(VARLO_TEST_UNITY_BATCH 8 CACHE STRING "Test sources per unity translation unit (0: no unity build)")

# varlo_unity_batches(TARGET): TARGET's C++ sources compile in batches of
# VARLO_TEST_UNITY_BATCH, each batch one generated file that includes them.
# CMake's own UNITY_BUILD includes the sources by absolute path, which ends up
# in the preprocessed text and so in ccache's key: checkouts in different
# folders (CI clones afresh) would never share these objects. These files
# include them by a path relative to themselves, which ccache's base_dir
# handling keeps the same in every checkout. A source with options of its own
# compiles alone, as do sources marked SKIP_UNITY_BUILD_INCLUSION.
function(varlo_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  get_target_property(bin_dir ${target} BINARY_DIR)
  set(eligible "")
  foreach(src IN LISTS sources)
    if(src MATCHES "^\\$<" OR NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${src_dir} OUTPUT_VARIABLE abs)
    set(own FALSE)
    foreach(prop COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                 SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY GENERATED)
      get_source_file_property(value ${abs} DIRECTORY ${src_dir} ${prop})
      if(value)
        set(own TRUE)
      endif()
    endforeach()
    if(NOT own)
      list(APPEND eligible ${abs})
    endif()
  endforeach()
  list(LENGTH eligible count)
  if(count LESS 2)
    return()
  endif()
  set(gen_dir ${bin_dir}/${target}_unity)
  set(index 0)
  set(content "")
  set(in_batch 0)
  set(generated "")
  foreach(abs IN LISTS eligible)
    file(RELATIVE_PATH rel ${gen_dir} ${abs})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL VARLO_TEST_UNITY_BATCH)
      file(CONFIGURE OUTPUT ${gen_dir}/unity_${index}.cpp CONTENT "${content}" @ONLY)
      list(APPEND generated ${gen_dir}/unity_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    file(CONFIGURE OUTPUT ${gen_dir}/unity_${index}.cpp CONTENT "${content}" @ONLY)
    list(APPEND generated ${gen_dir}/unity_${index}.cpp)
  endif()
  set_source_files_properties(${eligible} DIRECTORY ${src_dir} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${generated})
endfunction()

# varlo_test_code(PROGRAM...): what the shipped PROGRAMs do not link (tests,
# their helpers, fakes and hosts) is built for speed of building:
#  - in the optimised build it compiles at -O1: it is over half of that
#    build's compile time, and the shipped libraries stay -O2, so the tests
#    still run them as built. A source that checks -O2 code generation asks
#    for -O2 itself (base/codegen_test.cpp);
#  - in both builds its sources compile in unity batches
#    (varlo_unity_batches). The shipped libraries keep one translation unit
#    per file.
# Called once every package is defined, before the benchmarks, which measure
# -O2 code.
function(varlo_test_code)
  varlo_link_closure(shipped ${ARGN})
  varlo_targets_below(${CMAKE_SOURCE_DIR} all)
  foreach(target IN LISTS all)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY)$"
       AND NOT target IN_LIST shipped)
      target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
      if(VARLO_TEST_UNITY_BATCH GREATER 0)
        varlo_unity_batches(${target})
      endif()
    endif()
  endforeach()
endfunction()
