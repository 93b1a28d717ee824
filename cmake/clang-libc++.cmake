# clang with LLVM's own C++ library, libc++: the standard library of macOS, here on
# Linux. Everything is built with it, GoogleTest too, since a library built against another
# standard library does not link.
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_FLAGS_INIT -stdlib=libc++)
set(CMAKE_EXE_LINKER_FLAGS_INIT -stdlib=libc++)
