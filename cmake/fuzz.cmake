# TOVRAN_FUZZ=ON builds the fuzz tree: clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer over every library, one program per *_fuzz.cpp (the `fuzz` target
# builds them all and only what they need). scripts/fuzz.sh configures, builds and runs it.
option(TOVRAN_FUZZ "Build the fuzz targets (needs clang)" OFF)

if(TOVRAN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz tree needs clang (CMAKE_CXX_COMPILER=clang++-16)")
  endif()
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -O1 -gline-tables-only)
  add_link_options(-fsanitize=address,undefined)
  # libstdc++ 12 offers std::expected only to compilers announcing the concepts of C++20 in full;
  # clang 16 implements what it needs (conditionally trivial special members) but announces less.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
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
    add_executable(${stem} ${src})
    target_link_libraries(${stem} PRIVATE ${library})
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    add_dependencies(fuzz ${stem})
  endforeach()
endfunction()
