# TOVRAN_FUZZ=ON adds the fuzz targets to the sanitized address tree: one libFuzzer program per
# *_fuzz.cpp, built by the `fuzz` target (not by `all`) from the same instrumented libraries the
# sanitized tests use, so one clang tree serves both. Everything is compiled with the fuzzer's
# coverage hooks (-fsanitize=fuzzer-no-link); outside a fuzz program the sanitizer runtime's empty
# hooks take them. scripts/test.sh --fuzz builds and scripts/fuzz.sh runs them.
option(TOVRAN_FUZZ "Build the fuzz targets (needs clang and TOVRAN_SANITIZE=address)" OFF)

if(TOVRAN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz targets need clang (CMAKE_CXX_COMPILER=clang++-16)")
  endif()
  if(NOT TOVRAN_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "The fuzz targets build in the address tree (TOVRAN_SANITIZE=address)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(fuzz)
endif()

# Builds one fuzz program per *_fuzz.cpp beside the calling CMakeLists.txt, linked with `library`.
# Its starting inputs are fuzz/<stem>/ beside the source.
function(tovran_fuzz_targets library)
  if(NOT TOVRAN_FUZZ)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(src ${sources})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${stem} EXCLUDE_FROM_ALL ${src})
    target_link_libraries(${stem} PRIVATE ${library})
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz
                                             TOVRAN_FUZZ_PROGRAM ON)
    add_dependencies(fuzz ${stem})
  endforeach()
endfunction()
