# The portable build: every library is linked statically, and the launcher itself is one static PIE
# (glibc and libgcc included: no program interpreter, no shared library, address-space randomisation
# kept), so the one file runs on any x86-64 Linux with kernel 3.2 or newer, whatever its glibc.
# Defines the same targets the dynamic build gets from find_package; other executables of this build
# (the tests, the benchmarks) link the same libraries but stay dynamic, since Debian ships the test
# servers' library only as a shared one.
#
# Static glibc must never reach its NSS code: names are resolved by c-ares inside libcurl, which reads
# /etc/hosts and /etc/resolv.conf itself, and the launcher never looks up users or groups. libcurl
# comes from build/deps/curl (tools/lib/build-deps.sh): Debian's libcurl.a needs Kerberos, SASL, LDAP and
# more that cannot be linked statically. Its HTTP/2 comes from Debian's libnghttp2.a.

set(TARNWICK_DEPS_DIR "${CMAKE_SOURCE_DIR}/build/deps" CACHE PATH "Where tools/lib/build-deps.sh put the static libraries")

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
tarnwick_static_library(TARNWICK_CARES_A cares)
tarnwick_static_library(TARNWICK_NGHTTP2_A nghttp2)
add_library(NGHTTP2::nghttp2 STATIC IMPORTED)
set_target_properties(NGHTTP2::nghttp2 PROPERTIES IMPORTED_LOCATION ${TARNWICK_NGHTTP2_A})
add_library(CARES::cares STATIC IMPORTED)
set_target_properties(CARES::cares PROPERTIES IMPORTED_LOCATION ${TARNWICK_CARES_A})
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${TARNWICK_CURL_A}
  INTERFACE_INCLUDE_DIRECTORIES "${TARNWICK_DEPS_DIR}/curl/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "NGHTTP2::nghttp2;CARES::cares;OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")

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
add_link_options(-Wl,--gc-sections -Wl,--as-needed)

# The link map next to the binary (tarnwick-launcher.map) says which object pulled in what, for the
# glibc functions that would load shared objects at run time (see README).
function(tarnwick_link_fully_static target)
  target_link_options(${target} PRIVATE -static-pie -s "-Wl,-Map=$<TARGET_FILE:${target}>.map")
endfunction()
