# Cross build for IBM Z Linux (big-endian); the programs run under qemu-user.
set(ZAKRILB_CROSS_CPU s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
