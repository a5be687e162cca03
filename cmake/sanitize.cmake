# TOVRAN_SANITIZE=address builds the tree with AddressSanitizer and UndefinedBehaviorSanitizer,
# TOVRAN_SANITIZE=thread with ThreadSanitizer. Any finding stops the program (no recovery), and
# frame pointers keep the reported stacks whole. scripts/test.sh configures these trees: the
# address tree with clang, so the fuzz targets build in it too (cmake/fuzz.cmake).
set(TOVRAN_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address (with undefined) or thread")
set_property(CACHE TOVRAN_SANITIZE PROPERTY STRINGS "" address thread)
set(TOVRAN_SANITIZE_OPTIMIZE "-O0" CACHE STRING "Optimisation of the sanitized trees")

set(TOVRAN_SANITIZER_RUNTIME "")
if(TOVRAN_SANITIZE STREQUAL "address")
  set(sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
  set(runtime_kind asan)
  set(sanitize_macro __SANITIZE_ADDRESS__)
elseif(TOVRAN_SANITIZE STREQUAL "thread")
  set(sanitize_flags -fsanitize=thread)
  set(runtime_kind tsan)
  set(sanitize_macro __SANITIZE_THREAD__)
elseif(NOT TOVRAN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TOVRAN_SANITIZE must be empty, address or thread, not '${TOVRAN_SANITIZE}'")
endif()

if(sanitize_flags)
  # Unoptimised with line tables: the tree builds in a fifth less time than at -O1 (CI's budget is
  # mostly compile time; the tests wait on processes and files more than they compute), and
  # reports name file and line.
  add_compile_options(${sanitize_flags} -fno-omit-frame-pointer ${TOVRAN_SANITIZE_OPTIMIZE} -g1)
  add_link_options(${sanitize_flags})
  # node itself is not instrumented, so the JS suites preload the runtime into node: the shared
  # runtime of whichever compiler built the tree (programs built by clang carry theirs statically,
  # the module and the addons leave its symbols to the preloaded one).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The code asks g++'s macros whether it runs sanitized (the module keeps LD_PRELOAD from the
    # programs it starts); clang 16 answers only through __has_feature, which g++ 12 lacks.
    add_compile_definitions(${sanitize_macro})
    set(runtime_name libclang_rt.${runtime_kind}-${CMAKE_SYSTEM_PROCESSOR}.so)
    set(shared_runtime ON)
  else()
    set(runtime_name lib${runtime_kind}.so)
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime_name}
                  OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(TOVRAN_SANITIZER_RUNTIME ${runtime} REALPATH)
  if(NOT EXISTS ${TOVRAN_SANITIZER_RUNTIME})
    message(FATAL_ERROR "The sanitizer runtime ${runtime_name} was not found (libclang-rt-16-dev for clang)")
  endif()
  if(shared_runtime)
    # clang links its runtime into each program, and a program started by a test inherits node's
    # LD_PRELOAD: two runtimes in one process refuse to start. The programs load the shared runtime
    # node has instead, as g++'s programs do. Fuzz programs, never started from node, keep theirs
    # (libFuzzer's own libraries would load ahead of the shared runtime, which must come first).
    get_filename_component(runtime_dir ${TOVRAN_SANITIZER_RUNTIME} DIRECTORY)
    set(not_fuzz $<NOT:$<BOOL:$<TARGET_PROPERTY:TOVRAN_FUZZ_PROGRAM>>>)
    add_link_options($<${not_fuzz}:-shared-libsan> $<${not_fuzz}:-Wl,-rpath,${runtime_dir}>)
  endif()
endif()
