# Cross build for macOS on the CPU named by ZAKRILB_MACOS_CPU (x86_64, arm64), for the macOS version
# ZAKRILB_MACOS_VERSION, with zig's clang, libc++ and macOS headers: proves that zakrilb and its
# tests build for macOS; nothing built here runs here. Included by the toolchain file of each CPU.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${ZAKRILB_MACOS_CPU})
set(CMAKE_OSX_ARCHITECTURES ${ZAKRILB_MACOS_CPU})
set(CMAKE_OSX_DEPLOYMENT_TARGET ${ZAKRILB_MACOS_VERSION})
# zig brings the system's headers and libraries itself: no SDK, and nothing to rewrite in a program.
set(CMAKE_OSX_SYSROOT "")
set(CMAKE_INSTALL_NAME_TOOL true)
string(REPLACE arm64 aarch64 zig_cpu ${ZAKRILB_MACOS_CPU})
set(ZAKRILB_ZIG_TARGET ${zig_cpu}-macos.${ZAKRILB_MACOS_VERSION})
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
