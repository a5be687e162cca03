# TOVRAN_SANITIZE=address builds the tree with AddressSanitizer and UndefinedBehaviorSanitizer,
# TOVRAN_SANITIZE=thread with ThreadSanitizer. Any finding stops the program (no recovery), and
# frame pointers keep the reported stacks whole. scripts/test.sh configures these trees.
set(TOVRAN_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address (with undefined) or thread")
set_property(CACHE TOVRAN_SANITIZE PROPERTY STRINGS "" address thread)

set(TOVRAN_SANITIZER_RUNTIME "")
if(TOVRAN_SANITIZE STREQUAL "address")
  set(sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
  set(runtime_name libasan.so)
elseif(TOVRAN_SANITIZE STREQUAL "thread")
  set(sanitize_flags -fsanitize=thread)
  set(runtime_name libtsan.so)
elseif(NOT TOVRAN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TOVRAN_SANITIZE must be empty, address or thread, not '${TOVRAN_SANITIZE}'")
endif()

if(sanitize_flags)
  # Unoptimised with line tables: the tree builds in a fifth less time than at -O1 (CI's budget is
  # mostly compile time; the tests wait on processes and files more than they compute), and
  # reports name file and line.
  add_compile_options(${sanitize_flags} -fno-omit-frame-pointer -O0 -g1)
  add_link_options(${sanitize_flags})
  # node itself is not instrumented, so the JS suites preload the runtime into node.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime_name}
                  OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(TOVRAN_SANITIZER_RUNTIME ${runtime} REALPATH)
endif()
