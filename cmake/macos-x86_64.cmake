# macOS 11 on 64-bit x86, the oldest that zig has headers of: folders are opened to read.
set(ZAKRILB_MACOS_CPU x86_64)
set(ZAKRILB_MACOS_VERSION 11.7)
include(${CMAKE_CURRENT_LIST_DIR}/macos-cross.cmake)
