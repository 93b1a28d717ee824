# Cross build with zig's clang, which brings LLVM's C++ library and the headers and C libraries of
# musl and macOS. Included by the toolchain file of each target, which sets CMAKE_SYSTEM_NAME,
# CMAKE_SYSTEM_PROCESSOR and ZAKRILB_ZIG_TARGET (zig's name of the target). zig is the program
# that ZAKRILB_ZIG names in the environment, else the zig on the PATH, and the build folder
# remembers it for later configures; it builds each target's C and C++ libraries once, into its
# own cache.
if(DEFINED ENV{ZAKRILB_ZIG})
    set(ZAKRILB_ZIG $ENV{ZAKRILB_ZIG} CACHE FILEPATH "zig's program" FORCE)
else()
    find_program(ZAKRILB_ZIG zig)
endif()
if(NOT ZAKRILB_ZIG)
    message(FATAL_ERROR "zig was not found: put it on the PATH, or name its program in "
        "ZAKRILB_ZIG (export ZAKRILB_ZIG=$(bash .ci/zig) fetches zig 0.11.0 and says where).")
endif()
# CMake writes the compiler's own arguments into its rules unquoted.
if(ZAKRILB_ZIG MATCHES "[ \t]")
    message(FATAL_ERROR "zig's path may hold no blank: ${ZAKRILB_ZIG}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZAKRILB_ZIG)
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-cc ${ZAKRILB_ZIG} cc ${ZAKRILB_ZIG_TARGET})
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-cc ${ZAKRILB_ZIG} c++ ${ZAKRILB_ZIG_TARGET})
foreach(language C CXX)
    set(CMAKE_${language}_ARCHIVE_CREATE "${ZAKRILB_ZIG} ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${language}_ARCHIVE_APPEND "${ZAKRILB_ZIG} ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${language}_ARCHIVE_FINISH "${ZAKRILB_ZIG} ranlib <TARGET>")
endforeach()
# The compiler's checks build a library, not a program: linking is the last step of the build,
# where a missing C++ library for the target shows as itself.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
