# Cross build for Linux on the CPU named by ZAKRILB_CROSS_CPU, with Debian's cross compilers; the
# programs are static and run under qemu-user. Included by the toolchain file of each CPU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ZAKRILB_CROSS_CPU})

set(CMAKE_C_COMPILER ${ZAKRILB_CROSS_CPU}-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${ZAKRILB_CROSS_CPU}-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${ZAKRILB_CROSS_CPU}-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static programs need none of the target's libraries at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${ZAKRILB_CROSS_CPU}-static)
