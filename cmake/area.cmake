# tovran_area(<name> [DEPS <targets>...])
#
# Builds libs/tovran-<name>/ into the static library tovran_<name> from every .cpp beside the
# CMakeLists.txt, except *_test.cpp (one GoogleTest executable, registered with CTest) and
# *_bench.cpp (one Google Benchmark executable, never run by the tests) and *_fuzz.cpp (fuzz
# targets, each defining LLVMFuzzerTestOneInput; only the address tree's `fuzz` target builds
# them, with the starting inputs kept in fuzz/<target stem>/ beside them).
#
# The library and its tests build as unity batches: most of the build's time is the same heavy
# headers parsed again per file, and CI's two cores pay for it twice (the plain tree, and the
# clang tree of the sanitized tests and fuzz targets). Files whose file-local names would clash
# with a neighbour's are listed in APART and compiled on their own.
function(tovran_area name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;APART" ${ARGN})
  set(target tovran_${name})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources "")
  set(tests "")
  set(benches "")
  foreach(f ${all})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND benches ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
      # Fuzz targets belong to the fuzz build alone.
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/libs)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(TOVRAN_TESTS AND tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    # Fixtures are found from the source folder, whatever folder the test runs in.
    target_compile_definitions(${target}_tests PRIVATE TOVRAN_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    add_test(NAME ${target} COMMAND ${target}_tests)
    set_tests_properties(${target} PROPERTIES TIMEOUT 600 LABELS cpp)
  endif()
  if(TOVRAN_BENCH AND benches)
    add_executable(${target}_bench ${benches})
    target_link_libraries(${target}_bench PRIVATE ${target} benchmark::benchmark_main)
  endif()
  tovran_unity(${target})
  if(TARGET ${target}_tests)
    tovran_unity(${target}_tests)
    tovran_test_code(${target}_tests)
  endif()
  foreach(f ${ARG_APART})
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  tovran_fuzz_targets(${target})
endfunction()

# tovran_unity(<target> [BATCH <files>] [APART <files>...])
# Builds <target> as unity batches of <files> (8 when not given); the APART files (relative to the
# calling CMakeLists.txt) are compiled on their own.
function(tovran_unity target)
  cmake_parse_arguments(ARG "" "BATCH" "APART" ${ARGN})
  if(NOT ARG_BATCH)
    set(ARG_BATCH 8)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${TOVRAN_UNITY} UNITY_BUILD_BATCH_SIZE ${ARG_BATCH})
  foreach(f ${ARG_APART})
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Test programs and test addons: in the plain tree they build at TOVRAN_TEST_OPTIMIZE (-O0). They
# compute little of their own (they wait on processes, sockets and files; the sanitized tree runs
# the same code at -O0 as fast), and the template-heavy GoogleTest files cost twice as much to
# compile at -O2 (-O1 saves only a sixth). The libraries they test stay at -O2; the sanitized trees
# keep their own level.
set(TOVRAN_TEST_OPTIMIZE "-O0" CACHE STRING "Optimisation of test code in the plain tree (empty: as the libraries)")
function(tovran_test_code target)
  if(TOVRAN_TEST_OPTIMIZE AND NOT TOVRAN_SANITIZE AND NOT TOVRAN_FUZZ)
    target_compile_options(${target} PRIVATE ${TOVRAN_TEST_OPTIMIZE})
  endif()
endfunction()
