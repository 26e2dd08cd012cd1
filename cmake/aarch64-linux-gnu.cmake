# Cross-builds for arm64 with Debian's cross toolchain and Debian's :arm64
# packages (scripts/build arm64; scripts/install-deps arm64 installs them).
# Connector/C's headers come from build/arm64-sysroot, where its -dev
# package is unpacked because it cannot sit beside the amd64 one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

get_filename_component(VELLORIN_ARM64_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build/arm64-sysroot ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH ${VELLORIN_ARM64_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Connector/C's pkg-config file alone, its paths read inside the sysroot.
set(ENV{PKG_CONFIG_LIBDIR} ${VELLORIN_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${VELLORIN_ARM64_SYSROOT})

# CTest runs the arm64 programs through qemu; what they start themselves
# runs through the kernel's binfmt handler for qemu.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
