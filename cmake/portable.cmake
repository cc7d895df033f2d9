# The portable binary: every library but glibc (libc, libm, the loader) and libgcc_s is linked in, so
# the one file runs on any current x86-64 Linux. glibc stays dynamic so the host's own resolver and NSS
# modules keep working; libgcc_s stays dynamic because the static libgcc imports _dl_find_object
# (glibc 2.35). Defines the same targets the dynamic build gets from find_package.
#
# libcurl comes from build/deps/curl (tools/build-deps.sh): Debian's libcurl.a needs Kerberos, SASL,
# LDAP and more that cannot be linked statically.

set(TARNWICK_DEPS_DIR "${CMAKE_SOURCE_DIR}/build/deps" CACHE PATH "Where tools/build-deps.sh put the static libraries")

function(tarnwick_static_library var name)
  find_library(${var} NAMES lib${name}.a NO_CACHE)
  if(NOT ${var})
    message(FATAL_ERROR "no static lib${name}.a found (tools/setup.sh installs it)")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)

tarnwick_static_library(TARNWICK_ZLIB_A z)
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${TARNWICK_ZLIB_A})

set(TARNWICK_CURL_A "${TARNWICK_DEPS_DIR}/curl/lib/libcurl.a")
if(NOT EXISTS ${TARNWICK_CURL_A})
  message(FATAL_ERROR "${TARNWICK_CURL_A} is missing: run tools/setup.sh (it builds the minimal static libcurl)")
endif()
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${TARNWICK_CURL_A}
  INTERFACE_INCLUDE_DIRECTORIES "${TARNWICK_DEPS_DIR}/curl/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")

# Only the tar reader and the gzip filter are used, so with --gc-sections none of libarchive's other
# codecs (xml2, lzma, zstd, acl, nettle…) is pulled in.
tarnwick_static_library(TARNWICK_ARCHIVE_A archive)
add_library(LibArchive::LibArchive STATIC IMPORTED)
set_target_properties(LibArchive::LibArchive PROPERTIES
  IMPORTED_LOCATION ${TARNWICK_ARCHIVE_A}
  INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB")

tarnwick_static_library(TARNWICK_MINIZIP_A minizip)
add_library(PkgConfig::MINIZIP STATIC IMPORTED)
set_target_properties(PkgConfig::MINIZIP PROPERTIES
  IMPORTED_LOCATION ${TARNWICK_MINIZIP_A}
  INTERFACE_INCLUDE_DIRECTORIES /usr/include/minizip
  INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB")

# Debian ships no static {fmt}: its header-only mode.
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

find_package(nlohmann_json 3 CONFIG REQUIRED)

add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-static-libstdc++ -Wl,--gc-sections -Wl,--as-needed -s)
