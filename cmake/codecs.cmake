# The codecs' libraries: zstd (its decoder in the updater, the whole library
# in the tool) and libdivsufsort (the tool's suffix sorter), from Debian's
# packages. Targets:
#
#   orvex::zstd_decoder  zstd's decompression, for the updater's modules. A
#                        target with ORVEX_LIBC "musl" (cmake/musl.cmake)
#                        gets it built for musl; any other gets the system's
#                        libzstd on Linux, and on Windows the same build as
#                        orvex::zstd's decoder.
#   orvex::zstd          the whole of zstd, for the tool (zstd.h; no zdict.h).
#   orvex::divsufsort    libdivsufsort (divsufsort.h: 32-bit indexes), and
#   orvex::divsufsort64  its 64-bit build (divsufsort64.h).
#
# Debian ships no musl or mingw builds of these, and libdivsufsort with no
# static library, so those builds are compiled here from Debian's source
# packages, fetched at the first configure into the build folder
# (cmake/debian-source.sh; ORVEX_DEBIAN_SOURCES) and never part of this
# repository. ORVEX_ZSTD_SOURCE_DIR and ORVEX_DIVSUFSORT_SOURCE_DIR name an
# unpacked source instead (an offline build).
#
# Debian's libzstd.a carries the dictionary builder, whose own suffix sorter
# is exported as divsufsort() and divbwt(), libdivsufsort's names with other
# arguments. In one static link the first archive that defines a name wins,
# so a program could call the wrong one without a word from the linker: the
# static build links a copy of libzstd.a with those members taken out, and
# zstd built here leaves the dictionary builder out.

set(ORVEX_DEBIAN_SOURCES ${CMAKE_BINARY_DIR}/debian-sources CACHE PATH
    "Where the Debian source packages built here are unpacked")
set(ORVEX_ZSTD_SOURCE_DIR "" CACHE PATH "An unpacked zstd source tree to build in place of Debian's source package")
set(ORVEX_DIVSUFSORT_SOURCE_DIR "" CACHE PATH
    "An unpacked libdivsufsort source tree to build in place of Debian's source package")

# What this build compiles itself: zstd for musl and for Windows, the suffix
# sorter wherever the programs are linked statically.
set(ORVEX_BUILD_ZSTD OFF)
if(WIN32 OR ORVEX_MUSL)
  set(ORVEX_BUILD_ZSTD ON)
endif()
set(ORVEX_BUILD_DIVSUFSORT OFF)
if(WIN32 OR ORVEX_STATIC)
  set(ORVEX_BUILD_DIVSUFSORT ON)
endif()

set(fetch "")
if(ORVEX_BUILD_ZSTD AND NOT ORVEX_ZSTD_SOURCE_DIR)
  list(APPEND fetch libzstd=libzstd-dev)
endif()
if(ORVEX_BUILD_DIVSUFSORT AND NOT ORVEX_DIVSUFSORT_SOURCE_DIR)
  list(APPEND fetch libdivsufsort=libdivsufsort-dev)
endif()
if(fetch)
  execute_process(COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/debian-source.sh ${ORVEX_DEBIAN_SOURCES} ${fetch}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(WARNING "The Debian source packages ${fetch} could not be fetched into ${ORVEX_DEBIAN_SOURCES} "
                    "(above: why). Name unpacked sources with ORVEX_ZSTD_SOURCE_DIR and ORVEX_DIVSUFSORT_SOURCE_DIR.")
  endif()
endif()
foreach(package zstd divsufsort)
  set(dir ${ORVEX_DEBIAN_SOURCES}/lib${package})
  set(ORVEX_${package}_SOURCE "")
  if(ORVEX_${package}_SOURCE_DIR)
    set(ORVEX_${package}_SOURCE ${ORVEX_${package}_SOURCE_DIR})
  elseif(EXISTS ${dir}.version)
    set(ORVEX_${package}_SOURCE ${dir})
    file(STRINGS ${dir}.version version)
    message(STATUS "lib${package} ${version}: built from Debian's source package in ${dir}")
    # The version installed here, where the archive no longer serves its
    # source (a security update whose source is gone from the mirror): what
    # is built here lacks that version's changes.
    execute_process(COMMAND dpkg-query -W -f "\${source:Version}" lib${package}-dev
                    OUTPUT_VARIABLE installed ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0 AND installed AND NOT installed STREQUAL version)
      message(WARNING "lib${package}-dev ${installed} is installed, but the source built here is ${version} "
                      "(the archive did not serve ${installed}'s): it lacks the changes of ${installed}. "
                      "Remove ${dir}.version to fetch it again.")
    endif()
  endif()
endforeach()

# ---- zstd --------------------------------------------------------------

# orvex_zstd_library(NAME PART...): zstd's sources of the PARTs (decoder:
# the common code and decompression; encoder: compression) as a static
# library, compiled as zstd's own makefile does.
function(orvex_zstd_library name)
  set(lib ${ORVEX_zstd_SOURCE}/lib)
  set(sources "")
  foreach(part ${ARGN})
    if(part STREQUAL "decoder")
      list(APPEND sources ${lib}/common/debug.c ${lib}/common/entropy_common.c ${lib}/common/error_private.c
           ${lib}/common/fse_decompress.c ${lib}/common/xxhash.c ${lib}/common/zstd_common.c
           ${lib}/decompress/huf_decompress.c ${lib}/decompress/zstd_ddict.c
           ${lib}/decompress/zstd_decompress.c ${lib}/decompress/zstd_decompress_block.c)
      # The Huffman decoder's loop in assembly (an empty file where it does
      # not apply: not x86-64, or Windows).
      if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND NOT WIN32)
        list(APPEND sources ${lib}/decompress/huf_decompress_amd64.S)
      endif()
    elseif(part STREQUAL "encoder")
      file(GLOB compress ${lib}/compress/*.c)
      list(APPEND sources ${compress} ${lib}/common/pool.c ${lib}/common/threading.c)
    endif()
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} SYSTEM PUBLIC ${lib})
  target_compile_definitions(${name} PRIVATE XXH_NAMESPACE=ZSTD_ DEBUGLEVEL=0 ZSTD_LEGACY_SUPPORT=0)
  # Not this project's code: its warnings are zstd's to mind.
  target_compile_options(${name} PRIVATE -w)
  if(CMAKE_C_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${lib}/decompress/zstd_decompress_block.c TARGET_DIRECTORY ${name}
                                PROPERTIES COMPILE_OPTIONS -fno-tree-vectorize)
  endif()
  set_target_properties(${name} PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/codecs)
endfunction()

set(ORVEX_ZSTD_FOR_MUSL "")
if(ORVEX_BUILD_ZSTD AND NOT EXISTS ${ORVEX_zstd_SOURCE}/lib/zstd.h)
  if(WIN32)
    message(FATAL_ERROR "No zstd source to build for Windows (see the warning above).")
  endif()
  message(WARNING "No zstd source to build for musl: the updater is linked statically against glibc.")
  set(ORVEX_MUSL OFF)
  set(ORVEX_BUILD_ZSTD OFF)
endif()
if(ORVEX_BUILD_ZSTD)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND NOT WIN32)
    enable_language(ASM)
  endif()
endif()

# The updater's decoder at -O2, as Debian builds it (at zstd's own -O3 it is
# a fifth larger), in sections the updater's link can drop (as the
# updater's modules: no data sections on Windows).
set(decoder_flags -O2 -ffunction-sections)
if(NOT WIN32)
  list(APPEND decoder_flags -fdata-sections)
endif()

if(WIN32)
  # One decoder for the updater and the tool, the encoder beside it.
  orvex_zstd_library(orvex_zstd_decoder_build decoder)
  target_compile_options(orvex_zstd_decoder_build PRIVATE ${decoder_flags})
  orvex_zstd_library(orvex_zstd_encoder_build encoder)
  target_link_libraries(orvex_zstd_encoder_build PUBLIC orvex_zstd_decoder_build)
  add_library(orvex::zstd_decoder ALIAS orvex_zstd_decoder_build)
  add_library(orvex::zstd ALIAS orvex_zstd_encoder_build)
else()
  if(ORVEX_MUSL)
    orvex_zstd_library(orvex_zstd_decoder_musl decoder)
    target_compile_options(orvex_zstd_decoder_musl PRIVATE ${decoder_flags})
    orvex_use_musl(orvex_zstd_decoder_musl)
    set(ORVEX_ZSTD_FOR_MUSL orvex_zstd_decoder_musl)
  endif()
  # The system's libzstd: Debian's libzstd.a less its dictionary builder
  # for static links (see the top), the shared library otherwise.
  find_path(ORVEX_SYSTEM_ZSTD_INCLUDE zstd.h)
  if(ORVEX_STATIC)
    find_library(ORVEX_SYSTEM_ZSTD_LIBRARY NAMES libzstd.a)
  else()
    find_library(ORVEX_SYSTEM_ZSTD_LIBRARY NAMES zstd)
  endif()
  if(NOT ORVEX_SYSTEM_ZSTD_INCLUDE OR NOT ORVEX_SYSTEM_ZSTD_LIBRARY)
    message(FATAL_ERROR "libzstd not found (Debian: apt-get install libzstd-dev)")
  endif()
  set(system_zstd ${ORVEX_SYSTEM_ZSTD_LIBRARY})
  if(ORVEX_STATIC)
    set(system_zstd ${CMAKE_BINARY_DIR}/codecs/libzstd-system.a)
    add_custom_command(OUTPUT ${system_zstd}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/codecs
      COMMAND ${CMAKE_COMMAND} -E copy ${ORVEX_SYSTEM_ZSTD_LIBRARY} ${system_zstd}.new
      COMMAND ${CMAKE_AR} d ${system_zstd}.new cover.o fastcover.o zdict.o divsufsort.o
      COMMAND ${CMAKE_COMMAND} -E rename ${system_zstd}.new ${system_zstd}
      DEPENDS ${ORVEX_SYSTEM_ZSTD_LIBRARY} VERBATIM)
    add_custom_target(orvex_system_zstd DEPENDS ${system_zstd})
  endif()
  add_library(orvex_zstd_system UNKNOWN IMPORTED GLOBAL)
  set_target_properties(orvex_zstd_system PROPERTIES IMPORTED_LOCATION ${system_zstd}
                        INTERFACE_INCLUDE_DIRECTORIES ${ORVEX_SYSTEM_ZSTD_INCLUDE})
  if(ORVEX_STATIC)
    add_dependencies(orvex_zstd_system orvex_system_zstd)
  endif()
  add_library(orvex_zstd_decoder INTERFACE)
  target_link_libraries(orvex_zstd_decoder INTERFACE
    "$<IF:$<STREQUAL:$<TARGET_PROPERTY:ORVEX_LIBC>,musl>,${ORVEX_ZSTD_FOR_MUSL},orvex_zstd_system>")
  add_library(orvex::zstd_decoder ALIAS orvex_zstd_decoder)
  add_library(orvex::zstd ALIAS orvex_zstd_system)
endif()

# ---- libdivsufsort -----------------------------------------------------

# orvex_divsufsort_library(BITS): libdivsufsort with BITS-bit indexes as
# orvex::divsufsort (32) or orvex::divsufsort64, its headers written as its
# own CMake build writes them for a C99 system and a static library (no DLL
# import or export).
function(orvex_divsufsort_library bits)
  set(source ${ORVEX_divsufsort_SOURCE})
  set(include ${CMAKE_BINARY_DIR}/codecs/divsufsort${bits}/include)
  file(STRINGS ${source}/VERSION PROJECT_VERSION_FULL LIMIT_COUNT 1)
  foreach(have INTTYPES_H STDDEF_H STDINT_H STDLIB_H STRING_H MEMORY_H SYS_TYPES_H)
    set(HAVE_${have} 1)
  endforeach()
  set(INLINE inline)
  configure_file(${source}/include/config.h.cmake ${include}/config.h)
  set(INCFILE "#include <inttypes.h>")
  set(SAUCHAR_TYPE uint8_t)
  set(SAINT32_TYPE int32_t)
  set(SAINT_PRId PRId32)
  set(SAINDEX_TYPE int${bits}_t)
  set(SAINDEX_PRId PRId${bits})
  set(DIVSUFSORT_IMPORT "")
  set(DIVSUFSORT_EXPORT "")
  set(W64BIT "")
  set(definitions HAVE_CONFIG_H=1 __STDC_LIMIT_MACROS __STDC_CONSTANT_MACROS __STDC_FORMAT_MACROS)
  if(bits EQUAL 64)
    set(W64BIT 64)
    list(APPEND definitions BUILD_DIVSUFSORT64)
  endif()
  configure_file(${source}/include/divsufsort.h.cmake ${include}/divsufsort${W64BIT}.h @ONLY)
  set(name orvex_divsufsort${W64BIT}_build)
  add_library(${name} STATIC ${source}/lib/divsufsort.c ${source}/lib/sssort.c ${source}/lib/trsort.c
              ${source}/lib/utils.c)
  target_include_directories(${name} PRIVATE ${source}/include)
  target_include_directories(${name} SYSTEM PUBLIC ${include})
  target_compile_definitions(${name} PRIVATE ${definitions})
  target_compile_options(${name} PRIVATE -w)
  set_target_properties(${name} PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/codecs)
  add_library(orvex::divsufsort${W64BIT} ALIAS ${name})
endfunction()

if(ORVEX_BUILD_DIVSUFSORT AND NOT EXISTS ${ORVEX_divsufsort_SOURCE}/lib/divsufsort.c)
  message(FATAL_ERROR "No libdivsufsort source to build (see the warning above); the static tool needs one.")
endif()
if(ORVEX_BUILD_DIVSUFSORT)
  orvex_divsufsort_library(32)
  orvex_divsufsort_library(64)
else()
  # A dynamic build (the sanitizers): the system's shared libraries.
  find_path(ORVEX_SYSTEM_DIVSUFSORT_INCLUDE divsufsort.h)
  find_library(ORVEX_SYSTEM_DIVSUFSORT_LIBRARY divsufsort)
  find_library(ORVEX_SYSTEM_DIVSUFSORT64_LIBRARY divsufsort64)
  if(NOT ORVEX_SYSTEM_DIVSUFSORT_INCLUDE OR NOT ORVEX_SYSTEM_DIVSUFSORT_LIBRARY OR NOT ORVEX_SYSTEM_DIVSUFSORT64_LIBRARY)
    message(FATAL_ERROR "libdivsufsort not found (Debian: apt-get install libdivsufsort-dev)")
  endif()
  foreach(bits "" 64)
    add_library(orvex_divsufsort${bits}_system UNKNOWN IMPORTED GLOBAL)
    set_target_properties(orvex_divsufsort${bits}_system PROPERTIES
      IMPORTED_LOCATION ${ORVEX_SYSTEM_DIVSUFSORT${bits}_LIBRARY}
      INTERFACE_INCLUDE_DIRECTORIES ${ORVEX_SYSTEM_DIVSUFSORT_INCLUDE})
    add_library(orvex::divsufsort${bits} ALIAS orvex_divsufsort${bits}_system)
  endforeach()
endif()
