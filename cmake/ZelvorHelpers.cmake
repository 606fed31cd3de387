# Small helpers shared by every folder's CMakeLists.txt.

# zelvor_library(<folder> [SOURCES ...] [LIBS ...])
# One static library per source folder, position-independent because the Python module
# (a shared object) links them all. Without SOURCES it takes every .cpp of the folder.
function(zelvor_library folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(zelvor_${folder} STATIC ${ARG_SOURCES})
  target_include_directories(zelvor_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zelvor_${folder} PUBLIC ${ARG_LIBS})
  set_target_properties(zelvor_${folder} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# The tests' temporary files (RocksDB folders, logs) go into one folder of the build tree,
# which the CTest fixture test_scratch empties before the first test and removes after the
# last. A test that cannot clean up after itself (killed at its time limit, ended by a
# sanitizer report or a crash) so leaves nothing behind in the system's temporary folder, where
# each RocksDB folder of a killed process keeps about 450 MB of preallocated write-ahead logs.
set(ZELVOR_TEST_SCRATCH ${PROJECT_BINARY_DIR}/test-scratch)

# zelvor_test_scratch_fixture(): the fixture's two tests; called once, before any test.
function(zelvor_test_scratch_fixture)
  add_test(NAME test_scratch_empty COMMAND sh -c "rm -rf \"$0\" && mkdir -p \"$0\"" ${ZELVOR_TEST_SCRATCH})
  add_test(NAME test_scratch_remove COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZELVOR_TEST_SCRATCH})
  set_tests_properties(test_scratch_empty PROPERTIES FIXTURES_SETUP test_scratch)
  set_tests_properties(test_scratch_remove PROPERTIES FIXTURES_CLEANUP test_scratch)
endfunction()

# zelvor_test_uses_scratch(<test>...): the tests write their temporary files into the fixture's
# folder (for tests that zelvor_test does not make).
function(zelvor_test_uses_scratch)
  set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED test_scratch
                       ENVIRONMENT_MODIFICATION TMPDIR=set:${ZELVOR_TEST_SCRATCH})
endfunction()

# zelvor_test(<folder> [SOURCES ...] [LIBS ...] [FIXTURE <name>] [PROPERTIES ...])
# One GoogleTest binary per folder (linking dominates CI time when binaries are many and
# small); every test it holds carries the folder's name as its CTest label, so
# `ctest -L <folder>` runs one subsystem. Without SOURCES it takes every .cpp of the folder.
# Every test requires one fixture: test_scratch, or FIXTURE, whose own setup and cleanup tests
# then require test_scratch (so the scratch folder outlives that fixture's tests). One name
# only: some CMake versions (Debian 13's 3.31) split a list value here into further properties.
# PROPERTIES are further CTest properties of every test (environment, say).
function(zelvor_test folder)
  cmake_parse_arguments(ARG "" "FIXTURE" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT ARG_FIXTURE)
    set(ARG_FIXTURE test_scratch)
  endif()
  add_executable(test_${folder} ${ARG_SOURCES})
  target_link_libraries(test_${folder} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_${folder} PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
  gtest_discover_tests(test_${folder}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${folder} FIXTURES_REQUIRED ${ARG_FIXTURE}
               ENVIRONMENT_MODIFICATION TMPDIR=set:${ZELVOR_TEST_SCRATCH} ${ARG_PROPERTIES}
    DISCOVERY_TIMEOUT 60)
endfunction()

# zelvor_flatbuffers(<target> <schema.fbs>...)
# Generates C++ headers with the installed flatc at build time: generated headers assert the
# exact flatc version, so they are never committed. Headers land in the build tree under
# generated/<folder>/ and are included as "<folder>/<name>_generated.h".
function(zelvor_flatbuffers target)
  set(outputs)
  foreach(schema ${ARGN})
    get_filename_component(abs ${schema} ABSOLUTE)
    get_filename_component(name ${schema} NAME_WE)
    file(RELATIVE_PATH rel_dir ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
    set(out_dir ${PROJECT_BINARY_DIR}/generated/${rel_dir})
    set(out ${out_dir}/${name}_generated.h)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND flatbuffers::flatc --cpp -o ${out_dir} ${abs}
      DEPENDS ${abs} flatbuffers::flatc
      COMMENT "flatc ${schema}")
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(${target}_fbs DEPENDS ${outputs})
  add_dependencies(${target} ${target}_fbs)
  target_include_directories(${target} PUBLIC ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC flatbuffers::flatbuffers)
endfunction()

# zelvor_benchmark(<name> SOURCES ... [LIBS ...])
# A benchmark program bench_<name>; built only with ZELVOR_BENCH=ON, run by `make bench`.
function(zelvor_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(bench_${name} PRIVATE ${ARG_LIBS} OpenMP::OpenMP_CXX ${CMAKE_DL_LIBS})
endfunction()
