# Cross build for 32-bit x86 Linux with SSE2, which the filter's fast scan uses (Debian's i686
# compilers leave it out unless asked); the programs run under qemu-user.
set(ZAKRILB_CROSS_CPU i686)
set(ZAKRILB_CROSS_QEMU i386)
set(CMAKE_C_FLAGS_INIT -msse2)
set(CMAKE_CXX_FLAGS_INIT -msse2)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
