// Writing in place: the proofs first, then one copy.
#include "in_place.hpp"

#include "identity.hpp"
#include "locate.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#ifdef __linux__
#include <sys/statfs.h>
#endif

namespace zakrilb::posix {

namespace {

// Whether the file system of `fd` reports room for `size` bytes more: a prediction, for where the
// file system cannot allocate ahead.
bool reports_room(int fd, off_t size) {
#ifdef __linux__
    struct statfs system;
    if (fstatfs(fd, &system) != 0) return false; // unknown: no copy is started on a guess
    const auto free =
        static_cast<unsigned long long>(geteuid() == 0 ? system.f_bfree : system.f_bavail) *
        static_cast<unsigned long long>(system.f_bsize);
    return free >= static_cast<unsigned long long>(size);
#else
    static_cast<void>(fd), static_cast<void>(size);
    return true;
#endif
}

#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
int allocate(int fd, off_t at, off_t size) {
    int result;
    do
        result = fallocate(fd, FALLOC_FL_KEEP_SIZE, at, size);
    while (result == -1 && errno == EINTR);
    return error_of(result);
}

// Whether `fd` is on a file system that copies on write, where a byte written over an old one
// takes new room; unknown counts as one, whose proof is the stronger.
bool copies_on_write(int fd) {
    // The magic numbers are 32 bits wide, which a 32-bit system's signed f_type holds as negative.
    constexpr std::uint32_t systems[] = {0x9123683e /*btrfs*/, 0x2fc12fc1 /*zfs*/,
                                         0xca451a4e /*bcachefs*/};
    struct statfs system;
    return fstatfs(fd, &system) != 0 ||
           std::find(std::begin(systems), std::end(systems),
                     static_cast<std::uint32_t>(system.f_type)) != std::end(systems);
}
#endif

// Room for `size` new bytes over the `old_size` bytes of `fd`, taken by the file system itself.
int take_room(int fd, off_t old_size, off_t size) {
    if (size == 0) return 0;
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    if (!copies_on_write(fd)) {
        const int error = allocate(fd, 0, size);
        if (error != EOPNOTSUPP && error != ENOSYS) return error;
    } else {
        // Allocating over old bytes reserves nothing here, and writing over them takes new room
        // (quotas count it too): the room is proven past the file's end, where no byte of it
        // changes, then given back to the copy by setting the length it had.
        const int error = allocate(fd, old_size, size);
        if (error == 0) return error_of(ftruncate(fd, old_size));
        if (error != EOPNOTSUPP && error != ENOSYS) return error;
    }
#else
    static_cast<void>(old_size);
#endif
    return reports_room(fd, size) ? 0 : ENOSPC;
}

} // namespace

opened open_for_writing(const char* name, const struct stat& old) {
    // A file this open makes, where the name was gone, has no permission at all: told apart below.
    opened file = open_at(AT_FDCWD, name, O_WRONLY | O_CREAT | O_NONBLOCK, 0);
    // A FIFO that nobody reads yet, or a file that another process holds a lease on: wait for the
    // reader, or for the lease to be given up, as any program would.
    if (file.error == ENXIO || file.error == EAGAIN || file.error == EWOULDBLOCK)
        file = open_at(AT_FDCWD, name, O_WRONLY | O_CREAT, 0);
    if (file.error != 0) return file;
    const int fd = fd_of(file.handle);
    struct stat now;
    if (fstat(fd, &now) != 0) return {os_handle(), errno};
    if (!same_file(now, old)) {
        os_handle folder;
        native_path base;
        if (made_by_asking(now) && where_is(fd, now, folder, base))
            static_cast<void>(unlinkat(fd_of(folder), base.c_str(), 0)); // made just now
        return {os_handle(), changed_meanwhile};
    }
    // Written in place, a FIFO or a device that is full waits, as for any program.
    if (!S_ISREG(now.st_mode) && fcntl(fd, F_SETFL, 0) != 0) return {os_handle(), errno};
    return file;
}

int copy_over(int from, int to) {
    struct stat staged, target;
    if (fstat(from, &staged) != 0 || fstat(to, &target) != 0) return errno;
    const off_t size = staged.st_size;
    bool sealed = false;
    if (const int error = append_only_or_immutable(to, sealed)) return error;
    if (sealed) return EPERM;
#if defined(F_GET_SEALS) && defined(F_SEAL_WRITE) && defined(F_SEAL_SHRINK) && defined(F_SEAL_GROW)
    const int seals = fcntl(to, F_GET_SEALS);
    if (seals > 0 &&
        ((seals & F_SEAL_WRITE) || (size < target.st_size && (seals & F_SEAL_SHRINK)) ||
         (size > target.st_size && (seals & F_SEAL_GROW))))
        return EPERM;
#endif
    // The length is set last, after the bytes, so that a first write that fails leaves the old
    // output as it was; that it can be set at all is shown first, by setting the one it has.
    if (size < target.st_size && ftruncate(to, target.st_size) != 0) return errno;
    if (const int error = take_room(to, target.st_size, size)) return error;
    static char buffer[1 << 16];
    for (off_t at = 0; at < size;) {
        const ssize_t got = pread(
            from, buffer,
            static_cast<std::size_t>(std::min<off_t>(size - at, static_cast<off_t>(sizeof buffer))),
            at);
        if (got == -1 && errno == EINTR) continue;
        if (got == -1) return errno;
        if (got == 0) return EIO; // the staged output is shorter than it was
        for (ssize_t put_all = 0; put_all < got;) {
            const ssize_t put =
                pwrite(to, buffer + put_all, static_cast<std::size_t>(got - put_all), at + put_all);
            if (put == -1 && errno == EINTR) continue;
            if (put == -1) return errno;
            if (put == 0) return EIO;
            put_all += put;
        }
        at += got;
    }
    return size < target.st_size ? error_of(ftruncate(to, size)) : 0;
}

} // namespace zakrilb::posix
