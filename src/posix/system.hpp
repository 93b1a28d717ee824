// What every room of the POSIX file layer shares: how a file of ours is opened, and an open's
// answer as a value.
#pragma once

#include "../files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zakrilb::posix {

// A handle on a folder, to look names up in, even one that the user may enter but not list.
#if defined(O_PATH)
constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int folder_flags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// An open's answer: the handle, or the error that kept it closed.
struct opened {
    os_handle handle;
    int error = 0;
};

inline int fd_of(const os_handle& handle) {
    return static_cast<int>(handle.get());
}

// The error of a call that returned -1, as a value: 0 where it succeeded.
inline int error_of(long result) {
    return result == -1 ? errno : 0;
}

// Opens with the flags every file of ours gets; never takes a standard stream's number (0 to 2)
// even where one of them is closed.
inline opened open_at(int folder, const char* name, int flags, mode_t permissions = 0) {
    int fd;
    do
        fd = ::openat(folder, name, flags | O_CLOEXEC | O_NOCTTY, permissions);
    while (fd == -1 && errno == EINTR);
    if (fd == -1) return {os_handle(), errno};
    os_handle handle(fd);
    if (fd > STDERR_FILENO) return {std::move(handle), 0};
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved == -1) return {os_handle(), errno};
    return {os_handle(moved), 0};
}

} // namespace zakrilb::posix
