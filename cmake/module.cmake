# Helpers that give every module and test the same shape.
#
#   larkspire_module(<name> SOURCES ... [POSIX ...] [WINDOWS ...] [DEPS ...])
#     A static library larkspire_<name> (alias larkspire::<name>) with src/ on the
#     include path. POSIX and WINDOWS list the per-OS files; one set is compiled.
#   larkspire_test(<name> SOURCES ... [DEPS ...] [LINUX_ONLY])
#     A GoogleTest executable test_<name>, registered with CTest on Linux and listed
#     in windows-tests.txt for the Wine runner on Windows.

set(LARKSPIRE_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports std::string copies as overlapping at -O2 and above (a known false
  # positive in libstdc++'s inlined char_traits).
  list(APPEND LARKSPIRE_WARNINGS -Wno-restrict)
  if(CMAKE_UNITY_BUILD)
    # A unity file includes several sources, so GCC takes each for a header and warns of
    # its own file-local types in its classes.
    list(APPEND LARKSPIRE_WARNINGS -Wno-subobject-linkage)
  endif()
endif()

function(larkspire_module name)
  cmake_parse_arguments(M "" "" "SOURCES;POSIX;WINDOWS;DEPS" ${ARGN})
  set(srcs ${M_SOURCES})
  if(WIN32)
    list(APPEND srcs ${M_WINDOWS})
  else()
    list(APPEND srcs ${M_POSIX})
  endif()
  add_library(larkspire_${name} STATIC ${srcs})
  add_library(larkspire::${name} ALIAS larkspire_${name})
  target_include_directories(larkspire_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(larkspire_${name} PRIVATE ${LARKSPIRE_WARNINGS})
  target_link_libraries(larkspire_${name} PUBLIC ${M_DEPS})
endfunction()

function(larkspire_test name)
  cmake_parse_arguments(T "LINUX_ONLY" "" "SOURCES;DEPS" ${ARGN})
  if(T_LINUX_ONLY AND WIN32)
    return()
  endif()
  add_executable(test_${name} ${T_SOURCES})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(test_${name} PRIVATE ${LARKSPIRE_WARNINGS})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} larkspire::gtest_main)
  if(WIN32)
    set_property(GLOBAL APPEND PROPERTY LARKSPIRE_TEST_EXES "$<TARGET_FILE:test_${name}>")
  else()
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "LARKSPIRE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()

function(larkspire_write_test_list)
  get_property(exes GLOBAL PROPERTY LARKSPIRE_TEST_EXES)
  list(JOIN exes "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/windows-tests.txt CONTENT "${text}\n")
endfunction()

#   larkspire_fuzzer(<name> SOURCES ... DEPS ... CORPUS <dir>)
#     A libFuzzer executable fuzz_<name> (clang, LARKSPIRE_FUZZ=ON). CORPUS is the
#     checked-in seed folder; scripts/test runs every fuzzer briefly over its corpus.
function(larkspire_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS})
  set_property(GLOBAL APPEND PROPERTY LARKSPIRE_FUZZERS "fuzz_${name}=${F_CORPUS}")
  # "ninja fuzzers" builds only these: the rest of a fuzz build is not meant to link.
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers fuzz_${name})
  get_property(all GLOBAL PROPERTY LARKSPIRE_FUZZERS)
  list(JOIN all "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "${text}\n")
endfunction()

#   larkspire_bench(<name> SOURCES ... DEPS ...)
#     A Google Benchmark executable bench_<name> (LARKSPIRE_BENCH=ON, Linux).
function(larkspire_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests
    ${CMAKE_SOURCE_DIR}/bench)
  target_compile_options(bench_${name} PRIVATE ${LARKSPIRE_WARNINGS})
  target_link_libraries(bench_${name} PRIVATE ${B_DEPS} larkspire::benchmark)
  # Benchmark files go under the build folder: commit costs depend on the disk, and the
  # system's temporary folder may be a RAM disk.
  target_compile_definitions(bench_${name} PRIVATE LARKSPIRE_BENCH_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt (one per module).
function(larkspire_add_module_folders)
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir ${dirs})
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
