// Following links by the kernel's rules, and asking the kernel where an open file is.
#include "locate.hpp"

#include "identity.hpp"
#include "system.hpp"

#include <cstdio>
#include <cstring>

namespace zakrilb::posix {

namespace {

// Whether the kernel protects links in shared folders (fs.protected_symlinks); unknown counts as
// yes.
bool links_protected() {
#ifdef __linux__
    const opened setting = open_at(AT_FDCWD, "/proc/sys/fs/protected_symlinks", O_RDONLY);
    char value = '1';
    return setting.error != 0 || ::read(fd_of(setting.handle), &value, 1) != 1 || value != '0';
#else
    return true;
#endif
}

// Whether a link named `base` in `folder` may be followed by the rule with which the kernel
// protects links in a sticky folder that anyone may write (/tmp): only where the link is this
// process's user's or the folder owner's, so that another user cannot plant one that leads
// elsewhere. A look that fails follows nothing.
bool may_follow(int folder, const char* base) {
    struct stat shared, link;
    if (fstat(folder, &shared) != 0 || fstatat(folder, base, &link, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    const mode_t sticky_and_open = S_ISVTX | S_IWOTH;
    return (shared.st_mode & sticky_and_open) != sticky_and_open || link.st_uid == geteuid() ||
           link.st_uid == shared.st_uid || !links_protected();
}

int assign(native_path& base, const char* text) {
    return base.assign(text, std::strlen(text)) ? 0 : ENAMETOOLONG;
}

} // namespace

int follow_links(const char* name, os_handle& folder, native_path& base) {
    opened start = open_at(AT_FDCWD, ".", folder_flags);
    if (start.error != 0) return start.error;
    folder = std::move(start.handle);
    if (const int error = assign(base, name)) return error;
    for (int links = 0; links <= most_links; ++links) {
        char target[4096];
        const ssize_t length = readlinkat(fd_of(folder), base.c_str(), target, sizeof target);
        // No link there, or nothing: the name is found.
        if (length == -1) return errno == EINVAL || errno == ENOENT ? 0 : errno;
        if (length == 0 || static_cast<std::size_t>(length) == sizeof target) return ENAMETOOLONG;
        if (links == most_links) break;
        if (!may_follow(fd_of(folder), base.c_str())) return EACCES;
        target[length] = '\0';
        char* const slash = std::strrchr(target, '/');
        if (slash != nullptr) {
            *slash = '\0';
            opened next = open_at(fd_of(folder), slash == target ? "/" : target, folder_flags);
            if (next.error != 0) return next.error;
            folder = std::move(next.handle);
        }
        const char* const leaf = slash != nullptr ? slash + 1 : target;
        if (*leaf == '\0' || std::strcmp(leaf, ".") == 0 || std::strcmp(leaf, "..") == 0)
            return EISDIR;
        if (const int error = assign(base, leaf)) return error;
    }
    return ELOOP;
}

bool where_is(int file, const struct stat& seen, os_handle& folder, native_path& base) {
    char path[4097];
    ssize_t length = -1;
#if defined(__linux__)
    char through_proc[32];
    std::snprintf(through_proc, sizeof through_proc, "/proc/self/fd/%d", file);
    length = readlink(through_proc, path, sizeof path - 1);
#elif defined(F_GETPATH)
    if (fcntl(file, F_GETPATH, path) != -1)
        length = static_cast<ssize_t>(strnlen(path, sizeof path));
#endif
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path - 1 || path[0] != '/')
        return false;
    path[length] = '\0';
    char* const slash = std::strrchr(path, '/');
    if (!base.assign(slash + 1, std::strlen(slash + 1)) || base.empty()) return false;
    *slash = '\0';
    opened found = open_at(AT_FDCWD, slash == path ? "/" : path, folder_flags);
    if (found.error != 0) return false;
    folder = std::move(found.handle);
    return what_holds(fd_of(folder), base.c_str(), seen) == holds::this_file;
}

} // namespace zakrilb::posix
