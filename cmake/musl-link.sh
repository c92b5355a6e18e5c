#!/bin/sh
# The link launcher of the targets linked against musl (cmake/musl.cmake):
# started as `musl-link.sh MUSL_GCC COMPILER ARGUMENTS...` with CMake's own
# link command, it runs that command with musl-gcc in place of the compiler.
# CMake names the C++ runtime for C++ objects; the one installed is built
# for glibc, and what is linked against musl needs none, so it is left out:
# a need of it fails the link instead of mixing the two C libraries.
musl=$1
shift 2
for arg do
  shift
  [ "$arg" = -lstdc++ ] || set -- "$@" "$arg"
done
exec "$musl" "$@"
