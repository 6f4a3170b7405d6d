function(wm_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
    -Wimplicit-fallthrough -Wno-unused-parameter)
  if(WM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
