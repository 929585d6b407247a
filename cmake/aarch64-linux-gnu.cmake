# Cross-builds the tree for Linux ARM64 with Debian's cross toolchain, against the arm64 packages
# of the multiarch layout (/usr/lib/aarch64-linux-gnu). scripts/build_arm64.sh uses it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Libraries, headers and CMake package files are the arm64 ones; programs run at build time are
# the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake /usr/include/x86_64-linux-gnu)
# pkg-config reads only the arm64 .pc files (and the architecture-free ones).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# ARM64 programs run under user-mode emulation with the multiarch C library (-L /): the cross
# toolchain's own copy under /usr/aarch64-linux-gnu hangs any program that starts a thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
