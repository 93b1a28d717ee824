# macOS 13 on Apple's ARM CPUs: folders are opened only to search them (O_SEARCH).
set(ZAKRILB_MACOS_CPU arm64)
set(ZAKRILB_MACOS_VERSION 13.0)
include(${CMAKE_CURRENT_LIST_DIR}/macos-cross.cmake)
