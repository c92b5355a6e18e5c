# The updater linked statically against musl (Debian's musl-tools) instead of
# glibc: the same one static file that runs on any Linux of its
# architecture, a seventh of the size. Where musl-gcc is missing, or the
# build links dynamically (the sanitizers), the updater is linked as before,
# against glibc, and configuring says so.
#
# Sets ORVEX_MUSL (ON when the updater is to be linked against musl) and
# ORVEX_MUSL_GCC, and defines orvex_use_musl(TARGET): the target's sources
# are compiled over musl's headers and it is linked by musl-gcc -static. The
# C++ sources keep the compiler's own C++ headers, which the updater's code
# uses only for what needs no C++ runtime (<cstring>, <array>, ...). Such a
# target has ORVEX_LIBC set to "musl", which libraries that come in two
# builds (orvex::zstd_decoder) read to hand it the musl one.

option(ORVEX_MUSL_UPDATER "Link the updater statically against musl where musl-gcc is installed" ON)

set(ORVEX_MUSL OFF)
if(ORVEX_MUSL_UPDATER AND ORVEX_STATIC AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  find_program(ORVEX_MUSL_GCC musl-gcc)
  if(NOT ORVEX_MUSL_GCC)
    message(WARNING "musl-gcc not found (Debian: apt-get install musl-tools): the updater is linked statically "
                    "against glibc, about 750 KB in place of about 240 KB.")
  else()
    # musl's headers: the folders of musl-gcc's search list that hold a C
    # library (stdio.h); the others are the compiler's own, which each
    # compiler below brings itself (gcc's and clang's are not the same).
    execute_process(COMMAND ${ORVEX_MUSL_GCC} -E -x c -v /dev/null
                    OUTPUT_QUIET ERROR_VARIABLE search RESULT_VARIABLE status)
    string(REGEX MATCH "#include <...> search starts here:\n(.*)\nEnd of search list" search "${search}")
    string(REPLACE "\n" ";" search "${CMAKE_MATCH_1}")
    set(ORVEX_MUSL_INCLUDE_DIRS "")
    foreach(dir ${search})
      string(STRIP "${dir}" dir)
      if(EXISTS "${dir}/stdio.h")
        list(APPEND ORVEX_MUSL_INCLUDE_DIRS "${dir}")
      endif()
    endforeach()
    if(NOT status EQUAL 0 OR NOT ORVEX_MUSL_INCLUDE_DIRS)
      message(WARNING "${ORVEX_MUSL_GCC} does not show where musl's headers are: the updater is linked "
                      "statically against glibc.")
    else()
      set(ORVEX_MUSL ON)
    endif()
  endif()
endif()

if(NOT ORVEX_MUSL)
  return()
endif()

# orvex_musl_flags(LANG OUT): the options that compile LANG sources over
# musl's headers in place of the C library's: no standard folders, then the
# compiler's C++ headers (C++ only), musl's headers, and the compiler's own
# (stddef.h, the intrinsics), as musl-gcc orders them.
function(orvex_musl_flags lang out)
  set(cxx "")
  set(builtin "")
  foreach(dir ${CMAKE_${lang}_IMPLICIT_INCLUDE_DIRECTORIES})
    if(dir MATCHES "/c\\+\\+/")
      list(APPEND cxx "-isystem${dir}")
    elseif(EXISTS "${dir}/stddef.h" AND NOT EXISTS "${dir}/stdio.h")
      list(APPEND builtin "-isystem${dir}")
    endif()
  endforeach()
  set(musl "")
  foreach(dir ${ORVEX_MUSL_INCLUDE_DIRS})
    list(APPEND musl "-isystem${dir}")
  endforeach()
  set(flags -nostdinc ${cxx} ${musl} ${builtin})
  if(lang STREQUAL "CXX")
    # libstdc++'s configuration asks __GLIBC_PREREQ(major, minor) about the C
    # library's features; musl has no such macro, and it is no glibc.
    list(APPEND flags "-D__GLIBC_PREREQ(major,minor)=0")
  endif()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

orvex_musl_flags(C ORVEX_MUSL_C_FLAGS)
orvex_musl_flags(CXX ORVEX_MUSL_CXX_FLAGS)

function(orvex_use_musl target)
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${ORVEX_MUSL_CXX_FLAGS}>"
                         "$<$<COMPILE_LANGUAGE:C,ASM>:${ORVEX_MUSL_C_FLAGS}>")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    # CMake links with the project's C compiler; the launcher hands the
    # same command to musl-gcc instead (its startup files, libc.a, -static).
    target_link_options(${target} PRIVATE -static)
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C
      C_LINKER_LAUNCHER "sh;${CMAKE_SOURCE_DIR}/cmake/musl-link.sh;${ORVEX_MUSL_GCC}")
  endif()
  set_target_properties(${target} PROPERTIES ORVEX_LIBC musl)
endfunction()
