# Cross build for Linux on the CPU named by ZAKRILB_CROSS_CPU, with Debian's cross compilers; the
# programs are static and run under qemu-user. Included by the toolchain file of each CPU, which
# also sets ZAKRILB_CROSS_TRIPLET where Debian's compilers are named otherwise than the CPU
# (arm-linux-gnueabihf, powerpc64le-linux-gnu), and ZAKRILB_CROSS_QEMU where qemu-user is (i386,
# arm).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ZAKRILB_CROSS_CPU})
if(NOT ZAKRILB_CROSS_TRIPLET)
    set(ZAKRILB_CROSS_TRIPLET ${ZAKRILB_CROSS_CPU}-linux-gnu)
endif()
if(NOT ZAKRILB_CROSS_QEMU)
    set(ZAKRILB_CROSS_QEMU ${ZAKRILB_CROSS_CPU})
endif()

set(CMAKE_C_COMPILER ${ZAKRILB_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZAKRILB_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${ZAKRILB_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static programs need none of the target's libraries at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${ZAKRILB_CROSS_QEMU}-static)
