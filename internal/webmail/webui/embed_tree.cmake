# Writes a C++ source holding every file under DIR as an EmbeddedFile
# (see ui_handler.hpp): cmake -DDIR=<tree> -DOUT=<file.cpp> -P embed_tree.cmake
if(NOT DIR OR NOT OUT)
  message(FATAL_ERROR "embed_tree.cmake: DIR and OUT are required")
endif()
if(NOT EXISTS "${DIR}/index.html")
  message(FATAL_ERROR "embed_tree.cmake: ${DIR} has no index.html")
endif()

file(GLOB_RECURSE files RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)

set(arrays "")
set(entries "")
set(i 0)
foreach(rel IN LISTS files)
  if(NOT rel MATCHES "^[A-Za-z0-9._/-]+$")
    message(FATAL_ERROR "embed_tree.cmake: unexpected file name ${rel}")
  endif()
  set(path "${DIR}/${rel}")
  file(SIZE "${path}" size)
  file(TIMESTAMP "${path}" mtime "%s" UTC)
  file(SHA256 "${path}" sum)
  string(SUBSTRING "${sum}" 0 20 tag)
  if(size EQUAL 0)
    set(bytes "0")
  else()
    file(READ "${path}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  endif()
  string(APPEND arrays "alignas(16) const unsigned char f${i}[] = {${bytes}};\n")
  string(APPEND entries
    "      {\"${rel}\", std::string_view(reinterpret_cast<const char*>(f${i}), ${size}), ${mtime}, \"\\\"${tag}\\\"\"},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(content "// Generated from ${DIR} by embed_tree.cmake; do not edit.
#include \"internal/webmail/webui/embedded.hpp\"

namespace wm::webmail {
namespace {
${arrays}}  // namespace

std::span<const EmbeddedFile> embeddedFiles() {
  static const EmbeddedFile files[] = {
${entries}  };
  return files;
}

}  // namespace wm::webmail
")

# Rewriting an unchanged file would recompile it for nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}.tmp" "${content}")
file(RENAME "${OUT}.tmp" "${OUT}")
