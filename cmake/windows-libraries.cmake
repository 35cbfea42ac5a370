# The libraries of the Windows build, under the Linux build's target names:
# static libraries that scripts/windows-deps.sh built for Windows from
# Debian's source packages into KORVITANE_WINDOWS_PREFIX.
if(NOT KORVITANE_WINDOWS_PREFIX OR NOT EXISTS ${KORVITANE_WINDOWS_PREFIX}/lib)
  message(FATAL_ERROR "KORVITANE_WINDOWS_PREFIX: the prefix scripts/windows-deps.sh fills")
endif()
set(prefix ${KORVITANE_WINDOWS_PREFIX})
list(PREPEND CMAKE_PREFIX_PATH ${prefix})

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED CONFIG)
find_package(nlohmann_json REQUIRED CONFIG)
if(KORVITANE_TESTS)
  find_package(GTest REQUIRED CONFIG)
endif()

# The system libraries that the static libraries below call into.
set(windows_system_libraries ws2_32 crypt32 ncrypt bcrypt advapi32 gdi32 user32)

function(korvitane_imported name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBRARIES;LINK;DEFINES")
  set(paths)
  foreach(library ${arg_LIBRARIES})
    set(path ${prefix}/lib/lib${library}.a)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "${path} is missing: run scripts/windows-deps.sh")
    endif()
    list(APPEND paths ${path})
  endforeach()
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include
    INTERFACE_LINK_LIBRARIES "${paths};${arg_LINK};${windows_system_libraries}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINES}")
endfunction()

korvitane_imported(OpenSSL::Crypto LIBRARIES crypto)
korvitane_imported(PkgConfig::GNUTLS LIBRARIES gnutls hogweed nettle gmp tasn1)
# Without NGTCP2_STATICLIB ngtcp2's header declares every symbol dllimport.
korvitane_imported(PkgConfig::NGTCP2 LIBRARIES ngtcp2_crypto_gnutls ngtcp2
  LINK PkgConfig::GNUTLS DEFINES NGTCP2_STATICLIB)
unset(prefix)
