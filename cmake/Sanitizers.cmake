# WM_SANITIZE: AddressSanitizer and UndefinedBehaviorSanitizer on every target;
# undefined behaviour stops the program.
# WM_FUZZ (clang only; implies WM_SANITIZE): also the libFuzzer targets
# (fuzz/). Every translation unit then also carries the fuzzer's coverage
# instrumentation (fuzzer-no-link), so one build serves both the unit tests
# and the fuzzers: the tests link with the sanitizers alone (the coverage
# hooks resolve to the sanitizer runtime's empty defaults), the fuzzers add
# -fsanitize=fuzzer at their link (fuzz/CMakeLists.txt).
if(WM_SANITIZE OR WM_FUZZ)
  set(wm_sanitizers address,undefined)
  if(WM_FUZZ)
    set(wm_sanitizers fuzzer-no-link,${wm_sanitizers})
  endif()
  add_compile_options(-fsanitize=${wm_sanitizers} -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
