# Imported targets for the dependencies, the same names on both platforms:
#   larkspire::curl  larkspire::sodium  larkspire::sqlite3  larkspire::json
#   larkspire::crypto (the system's hash primitives: GnuTLS on Linux, CNG's bcrypt on
#   Windows)
#   larkspire::cli11 larkspire::httplib larkspire::gtest_main larkspire::benchmark
# Linux uses Debian's packages, except libcurl, which scripts/setup builds from Debian's
# source package with only what the agent uses. Windows uses static libraries that scripts/setup builds
# from Debian's source packages into LARKSPIRE_WIN_DEPS; header-only libraries come from
# Debian's packages through a private include folder, so /usr/include itself never
# reaches the cross compiler.

set(LARKSPIRE_CACHE /var/cache/larkspire CACHE PATH "Where scripts/setup keeps built dependencies")
set(LARKSPIRE_WIN_DEPS ${LARKSPIRE_CACHE}/win64/current CACHE PATH "Windows static dependency prefix")
set(LARKSPIRE_LINUX_CURL ${LARKSPIRE_CACHE}/linux-curl/current CACHE PATH "Linux libcurl prefix")
set(LARKSPIRE_HTTPLIB_DIR ${LARKSPIRE_CACHE}/httplib/current CACHE PATH "Folder holding the full httplib.h")

set(hdr ${CMAKE_BINARY_DIR}/deps-include)
file(MAKE_DIRECTORY ${hdr})
foreach(link nlohmann CLI)
  if(NOT EXISTS ${hdr}/${link})
    file(CREATE_LINK /usr/include/${link} ${hdr}/${link} SYMBOLIC)
  endif()
endforeach()
if(NOT EXISTS ${hdr}/httplib.h)
  file(CREATE_LINK ${LARKSPIRE_HTTPLIB_DIR}/httplib.h ${hdr}/httplib.h SYMBOLIC)
endif()

add_library(larkspire::json INTERFACE IMPORTED)
target_include_directories(larkspire::json SYSTEM INTERFACE ${hdr})
add_library(larkspire::cli11 INTERFACE IMPORTED)
target_include_directories(larkspire::cli11 SYSTEM INTERFACE ${hdr})
add_library(larkspire::httplib INTERFACE IMPORTED)
target_include_directories(larkspire::httplib SYSTEM INTERFACE ${hdr})

find_package(Threads REQUIRED)

if(WIN32)
  if(NOT EXISTS ${LARKSPIRE_WIN_DEPS}/lib/libcurl.a)
    message(FATAL_ERROR "Windows dependencies missing in ${LARKSPIRE_WIN_DEPS}: run scripts/setup")
  endif()
  add_library(larkspire::curl STATIC IMPORTED)
  set_target_properties(larkspire::curl PROPERTIES IMPORTED_LOCATION ${LARKSPIRE_WIN_DEPS}/lib/libcurl.a)
  target_include_directories(larkspire::curl SYSTEM INTERFACE ${LARKSPIRE_WIN_DEPS}/include)
  target_compile_definitions(larkspire::curl INTERFACE CURL_STATICLIB)
  target_link_libraries(larkspire::curl INTERFACE normaliz bcrypt advapi32 crypt32 ws2_32)

  add_library(larkspire::sodium STATIC IMPORTED)
  set_target_properties(larkspire::sodium PROPERTIES IMPORTED_LOCATION ${LARKSPIRE_WIN_DEPS}/lib/libsodium.a)
  target_include_directories(larkspire::sodium SYSTEM INTERFACE ${LARKSPIRE_WIN_DEPS}/include)
  target_compile_definitions(larkspire::sodium INTERFACE SODIUM_STATIC)
  target_link_libraries(larkspire::sodium INTERFACE advapi32)

  add_library(larkspire::crypto INTERFACE IMPORTED)
  target_link_libraries(larkspire::crypto INTERFACE bcrypt)

  add_library(larkspire::sqlite3 STATIC IMPORTED)
  set_target_properties(larkspire::sqlite3 PROPERTIES IMPORTED_LOCATION ${LARKSPIRE_WIN_DEPS}/lib/libsqlite3.a)
  target_include_directories(larkspire::sqlite3 SYSTEM INTERFACE ${LARKSPIRE_WIN_DEPS}/include)

  # cpp-httplib on Windows needs Winsock and the crypto API.
  target_link_libraries(larkspire::httplib INTERFACE ws2_32 crypt32)

  if(LARKSPIRE_TESTS)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    add_library(larkspire::gtest_main INTERFACE IMPORTED)
    target_link_libraries(larkspire::gtest_main INTERFACE gtest_main gmock)
  endif()
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
  # The TLS library libcups loads (Debian's is built over GnuTLS): libcurl's TLS and the
  # hashing use it too, so neither maps a library of its own.
  pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls nettle)
  pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
  # libcurl of our own build (scripts/setup): HTTP(S) and proxies over GnuTLS, linked in.
  if(NOT EXISTS ${LARKSPIRE_LINUX_CURL}/lib/libcurl.a)
    message(FATAL_ERROR "libcurl missing in ${LARKSPIRE_LINUX_CURL}: run scripts/setup")
  endif()
  add_library(larkspire::curl STATIC IMPORTED)
  set_target_properties(larkspire::curl PROPERTIES IMPORTED_LOCATION ${LARKSPIRE_LINUX_CURL}/lib/libcurl.a)
  target_include_directories(larkspire::curl SYSTEM INTERFACE ${LARKSPIRE_LINUX_CURL}/include)
  target_link_libraries(larkspire::curl INTERFACE PkgConfig::GNUTLS PkgConfig::ZLIB Threads::Threads)
  add_library(larkspire::sodium ALIAS PkgConfig::SODIUM)
  add_library(larkspire::sqlite3 ALIAS PkgConfig::SQLITE3)
  add_library(larkspire::crypto ALIAS PkgConfig::GNUTLS)
  # libcups (the Linux print backend): Debian's libcups2-dev ships no cups.pc.
  find_path(CUPS_INCLUDE_DIR cups/cups.h REQUIRED)
  find_library(CUPS_LIBRARY cups REQUIRED)
  add_library(larkspire::cups INTERFACE IMPORTED)
  target_include_directories(larkspire::cups INTERFACE ${CUPS_INCLUDE_DIR})
  target_link_libraries(larkspire::cups INTERFACE ${CUPS_LIBRARY})
  # libdbus: cupsd's printer signals on the system bus (libcups's Avahi loads it anyway).
  pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)
  add_library(larkspire::dbus ALIAS PkgConfig::DBUS)
  if(LARKSPIRE_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
    add_library(larkspire::gtest_main INTERFACE IMPORTED)
    target_link_libraries(larkspire::gtest_main INTERFACE GTest::gtest_main GTest::gmock)
  endif()
  if(LARKSPIRE_BENCH)
    find_package(benchmark REQUIRED)
    add_library(larkspire::benchmark ALIAS benchmark::benchmark_main)
  endif()
endif()

if(LARKSPIRE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(LARKSPIRE_FUZZ)
  # Everything is instrumented for coverage, so the fuzzers see inside the libraries; a
  # UBSan finding stops the run like a crash, and so does an out-of-range index or
  # front() of an empty string that stays inside the allocation, where ASan is blind.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -D_GLIBCXX_ASSERTIONS)
  add_link_options(-fsanitize=address,undefined)
endif()
if(LARKSPIRE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
