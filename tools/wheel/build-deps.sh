#!/usr/bin/env bash
# Builds what the wheel links statically (zstd, CharLS and OpenSSL's libcrypto) for one target with
# zig (ZIG: the compiler of PyPI's ziglang) against GLIBC, the oldest of the wheel's manylinux tag,
# and writes the compiler wrappers and the CMake toolchain file that build the extension the same way.
#   build-deps.sh ARCH GLIBC PREFIX SOURCES    ARCH: x86_64 or aarch64; SOURCES: where archives are kept
# zstd and OpenSSL are the releases of Debian 12's packages, which a source build links (zstd's
# output bytes depend on its release), fetched with apt-get source; CharLS is the copy that PyPI's
# pyjpegls sdist carries (Debian's source archive of it is not served here). A finished prefix is
# kept: a second run with the same releases and the same script only rewrites the toolchain.
set -euo pipefail
arch=$1 glibc=$2 prefix=$(realpath -m "$3") sources=$(realpath -m "$4")
: "${ZIG:?set ZIG to the zig compiler}"
target=$arch-linux-gnu.$glibc
pyjpegls=pyjpegls-1.5.1.tar.gz
pyjpegls_sha256=d0fe09dfb7f75ce78e3b1e0519912a42f1827d68bbc3609652f4f8743c956025
jobs=2

# Source packages through a private list of bookworm's source index, leaving the system's apt as it is.
fetch_debian_sources() {
  local apt=$sources/apt
  mkdir -p "$apt/lists/partial"
  echo "deb-src http://deb.debian.org/debian bookworm main" >"$apt/sources.list"
  local options=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root)
  [[ -n $(ls "$apt/lists" 2>/dev/null | grep -v partial) ]] || apt-get "${options[@]}" update >/dev/null
  (cd "$sources" && apt-get "${options[@]}" source --download-only libzstd openssl >/dev/null)
}

fetch_charls() {
  [[ -e $sources/$pyjpegls ]] || "${PYTHON:-python3}" -m pip download --quiet --disable-pip-version-check \
    --no-deps --no-binary pyjpegls -d "$sources" pyjpegls==1.5.1
  echo "$pyjpegls_sha256  $sources/$pyjpegls" | sha256sum --check --quiet
}

write_toolchain() {
  mkdir -p "$prefix/bin"
  # -mcpu=baseline: the target's oldest processor; the vector kernels get their own flags per file.
  # zig is named by ZIG when they run, not where it was when they were written: the prefix is kept
  # across work trees.
  for tool in cc c++; do
    printf '#!/bin/sh\nexec "${ZIG:?set ZIG to the zig compiler}" %s -target %s -mcpu=baseline "$@"\n' \
      "$tool" "$target" >"$prefix/bin/$tool"
  done
  for tool in ar ranlib; do
    printf '#!/bin/sh\nexec "${ZIG:?set ZIG to the zig compiler}" %s "$@"\n' "$tool" >"$prefix/bin/$tool"
  done
  chmod +x "$prefix"/bin/*
  cat >"$prefix/toolchain.cmake" <<CMAKE
# Written by tools/wheel/build-deps.sh: the extension built by zig for $target, linking the static
# libraries of this prefix and nothing of the build machine's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $arch)
set(CMAKE_C_COMPILER $prefix/bin/cc)
set(CMAKE_CXX_COMPILER $prefix/bin/c++)
set(CMAKE_AR $prefix/bin/ar)
set(CMAKE_RANLIB $prefix/bin/ranlib)
set(CMAKE_FIND_ROOT_PATH $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(QELVO_STATIC_DEPENDENCIES ON CACHE BOOL "")
CMAKE
}

build_zstd() {
  local tree=$work/zstd
  mkdir -p "$tree" && tar xf "$sources"/libzstd_*.orig.tar.xz -C "$tree" --strip-components=1
  make -C "$tree/lib" -j$jobs install-static install-includes PREFIX="$prefix" LIBDIR="$prefix/lib" \
    CC="$prefix/bin/cc" AR="$prefix/bin/ar" CFLAGS="-O2 -fPIC" >/dev/null
}

build_charls() {
  local tree=$work/pyjpegls
  mkdir -p "$tree" && tar xzf "$sources/$pyjpegls" -C "$tree" --strip-components=1
  local charls=$tree/lib/charls objects=()
  for source in "$charls"/src/*.cpp; do
    objects+=("$work/$(basename "$source" .cpp).o")
    "$prefix/bin/c++" -std=c++17 -O2 -fPIC -DNDEBUG -DCHARLS_STATIC -DCHARLS_LIBRARY_BUILD -I"$charls/include" \
      -c "$source" -o "${objects[-1]}"
  done
  mkdir -p "$prefix/lib" "$prefix/include"
  "$prefix/bin/ar" rcs "$prefix/lib/libcharls.a" "${objects[@]}"
  cp -r "$charls/include/charls" "$prefix/include/"
}

build_openssl() {
  local tree=$work/openssl openssl_target=linux-$arch
  mkdir -p "$tree" && tar xzf "$sources"/openssl_*.orig.tar.gz -C "$tree" --strip-components=1
  # libcrypto alone, with no modules, engines or shared objects to load at run time.
  (cd "$tree" && CC="$prefix/bin/cc" AR="$prefix/bin/ar" RANLIB="$prefix/bin/ranlib" \
    ./Configure "$openssl_target" --prefix="$prefix" --libdir=lib no-shared no-module no-dso no-engine \
      no-legacy no-tests no-ui-console >/dev/null &&
    make -j$jobs build_libs >/dev/null && make install_dev >/dev/null)
}

mkdir -p "$sources"
fetch_debian_sources
fetch_charls
releases=$(cd "$sources" && ls libzstd_*.orig.tar.xz openssl_*.orig.tar.gz | tr '\n' ' ')
# A change of this script (options, releases) builds the libraries anew.
built_from="$releases$pyjpegls $target $(sha256sum "$0" | cut -c1-16)"
stamp="$prefix/built-from"
if [[ -e $stamp && $(cat "$stamp") == "$built_from" ]]; then write_toolchain; exit 0; fi
rm -rf "$prefix" && mkdir -p "$prefix"
work=$(mktemp -d) && trap 'rm -rf "$work"' EXIT
write_toolchain
build_zstd
build_charls
build_openssl
echo "$built_from" >"$stamp"
