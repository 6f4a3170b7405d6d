#!/bin/bash
# Compiler launcher when precompiled headers are on (cmake/Pch.cmake):
#   ccache-pch.sh <source dir> <ccache> <compiler> <arguments...>
# It runs ccache with what a precompiled header needs, and keeps objects
# shareable between build directories and checkouts (ccache base_dir=/work):
#
# - ccache stores and reuses results of compiles that use a precompiled header
#   only with this sloppiness (ccache 4.7 reads settings from its configuration
#   files and the environment only).
# - CMake names the precompiled header as `-Xclang -include -Xclang <abs>` and
#   `-Xclang -include-pch -Xclang <abs>`. ccache hashes what follows -Xclang as
#   it is, so an absolute path would key every object to its build directory;
#   paths below the build directory (where ninja runs every command) are made
#   relative.
# - A precompiled header records the absolute paths of its inputs, so no two
#   build directories produce the same bytes, and ccache would key every
#   object that uses one on those bytes. With pch_external_checksum it hashes
#   <pch>.sum instead, written here right after the header is built: a hash of
#   the command line and of every file the header read (its depfile), with the
#   build and source directories left out of the paths. The header's own compile keeps its absolute paths, so
#   a build directory only ever gets a precompiled header built at its own
#   path: clang checks the recorded inputs when it loads one.
set -uo pipefail

export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_PCH_EXTSUM=true

src=$1 ccache=$2
shift 2
here=$PWD

emit_pch= out= depfile= prev=
for a in "$@"; do
  case $a in -emit-pch) emit_pch=1 ;; esac
  case $prev in -o) out=$a ;; -MF) depfile=$a ;; esac
  prev=$a
done

if [ -z "$emit_pch" ]; then
  args=() prev=
  for a in "$@"; do
    if [ "$prev" = -Xclang ] && [[ $a == "$here"/* ]]; then
      a=${a#"$here"/}
    fi
    args+=("$a")
    prev=$a
  done
  exec "$ccache" "${args[@]}"
fi

# Building a precompiled header.
if [ -z "$out" ] || [ -z "$depfile" ]; then
  echo "ccache-pch.sh: a precompiled header needs -o and -MF" >&2
  exit 1
fi
rm -f "$out.sum"
"$ccache" "$@" || exit
{
  printf '%s\n' "$@"
  sed -e 's/\\$//' -e 's/^[^ ]*: *//' "$depfile" | tr -s ' \t' '\n\n' | sed '/^$/d' | sort -u |
    xargs -r -d '\n' sha256sum
} | sed -e "s|$here/|<build>/|g" -e "s|$src/|<source>/|g" | sha256sum >"$out.sum.tmp" && mv "$out.sum.tmp" "$out.sum"
