# Cross-compiling the C++ libraries and their tests for 64-bit Arm Linux with Debian's cross
# compiler, against the arm64 multiarch packages (zstd, OpenSSL, GoogleTest). The tests run
# through qemu-user: the portable paths and the NEON and NEON dot-product network kernels (the x86
# kernels are not built here).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
# The C and C++ runtimes of the cross compiler, loaded by its own loader: the arm64 C library that
# the multiarch packages bring is another build, and a program mixing the two hangs in its
# first pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)

# Libraries and headers of the target only; programs (pkg-config, the emulator) of the build machine.
# FindOpenSSL takes its hints from pkg-config, which must read the target's files.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
