# Builds the web client with npm and embeds its dist tree:
#   cmake -DUI_DIR=<ui> -DNPM=<npm> -DOUT=<file.cpp> -P build_ui.cmake
# `npm ci` runs only when node_modules is missing or was installed from
# another package-lock.json. Build directories share the one node_modules and
# dist, so the whole run holds a lock.
file(LOCK "${UI_DIR}/.build.lock" GUARD PROCESS TIMEOUT 1800)

file(SHA256 "${UI_DIR}/package-lock.json" lockSum)
set(stamp "${UI_DIR}/node_modules/.installed-from")
set(installed "")
if(EXISTS "${stamp}")
  file(READ "${stamp}" installed)
endif()
if(NOT installed STREQUAL lockSum)
  message(STATUS "web client: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "web client: npm ci failed (${rc})")
  endif()
  file(WRITE "${stamp}" "${lockSum}")
endif()

execute_process(COMMAND "${NPM}" run --silent build
                WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "web client: npm run build failed (${rc})")
endif()

set(DIR "${UI_DIR}/dist")
include("${CMAKE_CURRENT_LIST_DIR}/embed_tree.cmake")
