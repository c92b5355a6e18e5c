# The codecs of coded blocks, as three link targets:
#   orvex_zstd_decoder  zstd's decoder, for the updater (orvexcore)
#   orvex_zstd          zstd whole, for the tool's encoder
#   orvex_divsufsort    the suffix sorter, for the tool's encoder
# A build that brings its own libraries (musl, mingw) defines these targets
# before this file is read; otherwise the system's are used. Where none is
# found the build still compiles: ORVEX_HAVE_ZSTD is 0, the updater then
# refuses coded blocks and the tool writes classic patches only.
find_path(ORVEX_ZSTD_INCLUDE zstd.h)
find_library(ORVEX_ZSTD_LIBRARY NAMES libzstd.a zstd)
find_path(ORVEX_DIVSUFSORT_INCLUDE divsufsort.h PATH_SUFFIXES ${CMAKE_LIBRARY_ARCHITECTURE})
find_library(ORVEX_DIVSUFSORT_LIBRARY NAMES libdivsufsort.a divsufsort)

foreach(name orvex_zstd_decoder orvex_zstd)
  if(NOT TARGET ${name} AND ORVEX_ZSTD_INCLUDE AND ORVEX_ZSTD_LIBRARY)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ORVEX_ZSTD_INCLUDE})
    target_link_libraries(${name} INTERFACE ${ORVEX_ZSTD_LIBRARY})
  endif()
endforeach()
if(NOT TARGET orvex_divsufsort AND ORVEX_DIVSUFSORT_INCLUDE AND ORVEX_DIVSUFSORT_LIBRARY)
  add_library(orvex_divsufsort INTERFACE)
  target_include_directories(orvex_divsufsort INTERFACE ${ORVEX_DIVSUFSORT_INCLUDE})
  target_link_libraries(orvex_divsufsort INTERFACE ${ORVEX_DIVSUFSORT_LIBRARY})
endif()

if(TARGET orvex_zstd_decoder)
  set(ORVEX_HAVE_ZSTD 1)
else()
  set(ORVEX_HAVE_ZSTD 0)
  message(WARNING "zstd not found: coded blocks are refused by the updater and not written by the tool")
endif()
if(TARGET orvex_zstd AND TARGET orvex_divsufsort)
  set(ORVEX_HAVE_ENCODER 1)
else()
  set(ORVEX_HAVE_ENCODER 0)
endif()
# Debian ships libdivsufsort as a shared library only: a tool linked against
# it cannot be linked statically.
set(ORVEX_TOOL_STATIC ${ORVEX_STATIC})
if(ORVEX_HAVE_ENCODER AND ORVEX_DIVSUFSORT_LIBRARY MATCHES "\\.so$")
  set(ORVEX_TOOL_STATIC OFF)
endif()
