# The libraries Qelvo links besides the C and C++ runtimes: zstd (archives), CharLS (JPEG-LS
# transcoding) and OpenSSL's libcrypto (SHA-256), as the targets Qelvo::zstd, Qelvo::charls and
# OpenSSL::Crypto. Each is found before anything is built, or the configuration stops with one
# message naming every missing one, the packages that bring it and how to point at a copy elsewhere.
option(QELVO_STATIC_DEPENDENCIES "Link zstd, CharLS and libcrypto statically (the wheel's build)" OFF)
if(QELVO_STATIC_DEPENDENCIES)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
endif()

find_package(Threads REQUIRED)
find_package(OpenSSL QUIET COMPONENTS Crypto)
find_path(QELVO_ZSTD_INCLUDE_DIR zstd.h)
find_library(QELVO_ZSTD_LIBRARY zstd)
find_path(QELVO_CHARLS_INCLUDE_DIR charls/charls.h)
find_library(QELVO_CHARLS_LIBRARY charls)

# Indented lines keep their layout in CMake's message.
set(missing "")
set(debian "")
set(fedora "")
macro(missing_library name debian_package fedora_package)
  string(APPEND missing "\n    ${name}")
  string(APPEND debian " ${debian_package}")
  string(APPEND fedora " ${fedora_package}")
endmacro()
if(NOT OpenSSL_FOUND)
  missing_library("OpenSSL (libcrypto)" libssl-dev openssl-devel)
endif()
if(NOT QELVO_ZSTD_INCLUDE_DIR OR NOT QELVO_ZSTD_LIBRARY)
  missing_library(zstd libzstd-dev libzstd-devel)
endif()
if(NOT QELVO_CHARLS_INCLUDE_DIR OR NOT QELVO_CHARLS_LIBRARY)
  missing_library("CharLS (on RHEL from EPEL)" libcharls-dev charls-devel)
endif()
if(missing)
  message(FATAL_ERROR
    "  Qelvo needs these libraries with their headers, which were not found:${missing}\n"
    "  Install them on Debian or Ubuntu with\n      apt-get install${debian}\n"
    "  on Fedora or RHEL with\n      dnf install${fedora}\n"
    "  or point CMAKE_PREFIX_PATH at the prefix of a copy installed elsewhere:\n"
    "      cmake -DCMAKE_PREFIX_PATH=<prefix> ...\n"
    "      pip install --config-settings=cmake.define.CMAKE_PREFIX_PATH=<prefix> ...")
endif()

add_library(Qelvo::zstd UNKNOWN IMPORTED)
set_target_properties(Qelvo::zstd PROPERTIES
  IMPORTED_LOCATION "${QELVO_ZSTD_LIBRARY}" INTERFACE_INCLUDE_DIRECTORIES "${QELVO_ZSTD_INCLUDE_DIR}")
add_library(Qelvo::charls UNKNOWN IMPORTED)
set_target_properties(Qelvo::charls PROPERTIES
  IMPORTED_LOCATION "${QELVO_CHARLS_LIBRARY}" INTERFACE_INCLUDE_DIRECTORIES "${QELVO_CHARLS_INCLUDE_DIR}")
if(QELVO_STATIC_DEPENDENCIES)
  # CharLS's headers declare its functions for a static library only when told so.
  set_target_properties(Qelvo::charls PROPERTIES INTERFACE_COMPILE_DEFINITIONS CHARLS_STATIC)
endif()
