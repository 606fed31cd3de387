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

# zelvor_test(<folder> [SOURCES ...] [LIBS ...] [PROPERTIES ...])
# One GoogleTest binary per folder (linking dominates CI time when binaries are many and
# small); every test it holds carries the folder's name as its CTest label, so
# `ctest -L <folder>` runs one subsystem. Without SOURCES it takes every .cpp of the folder.
# PROPERTIES are further CTest properties of every test (fixtures, environment).
function(zelvor_test folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(test_${folder} ${ARG_SOURCES})
  target_link_libraries(test_${folder} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_${folder} PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
  gtest_discover_tests(test_${folder}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${folder} ${ARG_PROPERTIES}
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
