// Telling files apart, and their flags, as the kernel reports them.
#include "identity.hpp"

#include "system.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#ifdef __linux__
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#endif

namespace zakrilb::posix {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

holds what_holds(int folder, const char* name, const struct stat& file) {
    struct stat named;
    if (fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0)
        return same_file(named, file) ? holds::this_file : holds::another;
    return errno == ENOENT ? holds::nothing : holds::unknown;
}

int identify(int fd, identity& file) {
    if (fstat(fd, &file.status) != 0) return errno;
#ifdef __linux__
    struct statfs system;
    // Unknown counts as an overlay: only the weaker test of identity then applies, which refuses
    // more, never less.
    file.overlay = fstatfs(fd, &system) != 0 ||
                   static_cast<std::uint32_t>(system.f_type) == 0x794c7630; // overlayfs
#endif
    return 0;
}

bool may_be(const identity& file, const identity& input) {
    const struct stat& a = file.status;
    const struct stat& b = input.status;
    if (same_file(a, b)) return true;
    // Two nodes of one device.
    if ((S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) || (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)))
        return a.st_rdev == b.st_rdev;
    return a.st_size == b.st_size && a.st_mtime == b.st_mtime &&
           (a.st_ino == b.st_ino || file.overlay || input.overlay);
}

bool made_by_asking(const struct stat& file) {
    return S_ISREG(file.st_mode) && file.st_size == 0 && (file.st_mode & 07777) == 0 &&
           file.st_uid == geteuid();
}

bool backed_by(int fd, const identity& backing) {
#ifdef __linux__
    struct loop_info64 device;
    return ioctl(fd, LOOP_GET_STATUS64, &device) == 0 && device.lo_inode == backing.status.st_ino &&
           (device.lo_device == static_cast<std::uint64_t>(backing.status.st_dev) ||
            backing.overlay);
#else
    static_cast<void>(fd), static_cast<void>(backing);
    return false;
#endif
}

bool stored_in(const identity& file, const identity& image) {
#ifdef __linux__
    constexpr unsigned loop_devices = 7; // LOOP_MAJOR, the loop devices' own number
    const dev_t device = file.status.st_dev;
    if (major(device) != loop_devices) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/loop/backing_file", major(device),
                  minor(device));
    const opened about = open_at(AT_FDCWD, path, O_RDONLY);
    if (about.error == ENOENT) return false; // a loop device with no file behind it
    char name[4097];
    const ssize_t length =
        about.error == 0 ? ::read(fd_of(about.handle), name, sizeof name - 1) : -1;
    if (length <= 0) return true;
    name[length] = '\0';
    name[std::strcspn(name, "\n")] = '\0';
    struct stat backing;
    if (stat(name, &backing) != 0) return true;
    return backing.st_ino == image.status.st_ino &&
           (backing.st_dev == image.status.st_dev || image.overlay);
#else
    static_cast<void>(file), static_cast<void>(image);
    return false;
#endif
}

bool one_reaches_the_other(int fd_a, const identity& a, int fd_b, const identity& b) {
    return may_be(a, b) || (S_ISBLK(a.status.st_mode) && backed_by(fd_a, b)) ||
           (S_ISBLK(b.status.st_mode) && backed_by(fd_b, a)) || stored_in(a, b) || stored_in(b, a);
}

int append_only_or_immutable(int fd, bool& sealed) {
    sealed = false;
#ifdef __linux__
    constexpr std::uint64_t immutable = 0x10, append_only = 0x20;
#ifdef SYS_statx
    // The system call itself, into the kernel's own layout: a C library may have no wrapper for it,
    // no structure for it (musl before 1.2.5, without the kernel's headers), or no names for these
    // attributes (musl 1.2.5). The layout and the values are the kernel's, and fixed.
    constexpr std::size_t statx_size = 256, attributes_at = 8;
    constexpr unsigned type_only = 1; // STATX_TYPE
#ifdef STATX_ATTR_APPEND
    static_assert(STATX_ATTR_IMMUTABLE == immutable && STATX_ATTR_APPEND == append_only);
    static_assert(sizeof(struct statx) == statx_size &&
                  offsetof(struct statx, stx_attributes) == attributes_at);
#endif
    alignas(8) unsigned char answer[statx_size];
    if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH, type_only, answer) == 0) {
        std::uint64_t attributes;
        std::memcpy(&attributes, answer + attributes_at, sizeof attributes);
        sealed = (attributes & (append_only | immutable)) != 0;
        return 0;
    }
#endif
    // No statx (a kernel before 4.11, a container that denies it): the flags themselves, which
    // need a handle that is open for reading; a folder's handle for names is not.
    static_assert(FS_APPEND_FL == append_only && FS_IMMUTABLE_FL == immutable);
    struct stat file;
    if (fstat(fd, &file) != 0) return errno;
    opened readable;
    if (S_ISDIR(file.st_mode)) {
        readable = open_at(fd, ".", O_RDONLY | O_DIRECTORY);
        if (readable.error != 0) return readable.error;
    }
    int flags = 0;
    const int asked =
        ioctl(readable.handle.is_open() ? fd_of(readable.handle) : fd, FS_IOC_GETFLAGS, &flags);
    if (asked == 0) {
        sealed = (static_cast<unsigned>(flags) & (append_only | immutable)) != 0;
        return 0;
    }
    // A file system without such flags keeps nothing from changing.
    if (errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL) return 0;
    return errno;
#else
    static_cast<void>(fd);
    return 0;
#endif
}

} // namespace zakrilb::posix
