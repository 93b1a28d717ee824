# Cross build for 64-bit ARM Linux (little-endian); the programs run under qemu-user.
set(ZAKRILB_CROSS_CPU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
