// The program's files on POSIX systems.
#define _FILE_OFFSET_BITS 64 // large inputs on 32-bit systems too

#include "files.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/limits.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#endif
#ifdef __APPLE__
#include <sys/acl.h>
#endif

namespace zakrilb {

namespace {

// As many links as Linux follows in one path; more is a loop, as open() would say.
constexpr int most_links = 40;
// The longest name of one folder entry on the systems this runs on.
constexpr std::size_t longest_name = 255;

// A handle on a folder, to look names up in, even one that the user may enter but not list.
#if defined(O_PATH)
constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int folder_flags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// ---- Signals ----

// Every signal whose default action ends the process and that a handler may catch, besides the
// real-time ones, and SIGPIPE and SIGXFSZ, which the program ignores: a failed write reports them.
// They are held back while a new file is made, named, put in place or removed. Where a new file
// has a name during the run, or where the default action is dropped (as the first process of a
// PID namespace, a container's entry point, the kernel ignores a signal that has no handler), they
// are caught too, so that the unfinished output is removed and the process ends; those that were
// ignored at the start stay ignored (nohup), and those that already had a handler keep it (the
// sanitizers' own).
const int ending_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGSYS,  SIGVTALRM, SIGPROF,
#ifdef __linux__
    SIGIO, // elsewhere ignored by default
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

bool ends_by_default(int signal_number) {
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX) return true;
#endif
    return std::find(std::begin(ending_signals), std::end(ending_signals), signal_number) !=
           std::end(ending_signals);
}

// The signals whose default action ends the process, set once at the start, and whether
// remove_fresh_and_end catches them yet.
sigset_t ending_set;
bool caught = false;

// The unfinished output, for a signal to remove: its folder, its name there, and the file itself,
// so that a file that another process put under that name is left alone. Changed only while the
// ending signals are held.
volatile int fresh_folder = AT_FDCWD;
const char* volatile fresh_to_remove = nullptr;
volatile int fresh_file = -1;

// This process's number, for the new file's name; and whether it is the first process of a PID
// namespace (a container's entry point), which the kernel sends no signal whose action is the
// default.
long process_id = 0;
bool first_process = false;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in `folder` is still `file` itself, and not whatever was put there since.
bool still_names(int folder, const char* name, const struct stat& file) {
    struct stat named;
    return fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, file);
}

extern "C" void remove_fresh_and_end(int signal_number) {
    struct stat made;
    // A file already given to another user in a sticky folder is taken back first, so that this
    // process may remove it.
    if (fresh_to_remove && fstat(fresh_file, &made) == 0 &&
        still_names(fresh_folder, fresh_to_remove, made) &&
        unlinkat(fresh_folder, fresh_to_remove, 0) != 0 && (errno == EPERM || errno == EACCES) &&
        fchown(fresh_file, geteuid(), static_cast<gid_t>(-1)) == 0)
        unlinkat(fresh_folder, fresh_to_remove, 0);
    // Ends the process by the same signal, as if it had not been caught: the signal is held while
    // its handler runs, and delivered once it is let through. The first process of a PID
    // namespace would never see it (and some emulators then hang), so it need not try.
    if (!first_process) {
        signal(signal_number, SIG_DFL);
        raise(signal_number);
        sigset_t this_one;
        sigemptyset(&this_one);
        sigaddset(&this_one, signal_number);
        sigprocmask(SIG_UNBLOCK, &this_one, nullptr);
    }
    // Still here where the default action was dropped: ending as a shell reports a process ended
    // by that signal.
    _exit(128 + signal_number);
}

} // namespace

// Holds the ending signals back for its lifetime, so that a file is never made, named or removed
// unseen by them.
class signals_held {
  public:
    signals_held() { sigprocmask(SIG_BLOCK, &ending_set, &before_); }
    ~signals_held() {
        if (!kept_) sigprocmask(SIG_SETMASK, &before_, nullptr);
    }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

    // Whether a signal came that would have ended the process, had it not been held: one that the
    // caller had not held already, and that is neither ignored (nohup; Linux keeps a held signal
    // pending even then) nor left to a handler of another's (a sanitizer's). The dispositions are
    // asked for only here, of the few signals pending, if any.
    bool any_came() const {
        sigset_t pending;
        if (sigpending(&pending) != 0) return false;
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
            struct sigaction action;
            if (sigismember(&pending, signal_number) == 1 &&
                sigismember(&ending_set, signal_number) == 1 &&
                sigismember(&before_, signal_number) != 1 &&
                sigaction(signal_number, nullptr, &action) == 0 &&
                !(action.sa_flags & SA_SIGINFO) &&
                (action.sa_handler == SIG_DFL || action.sa_handler == remove_fresh_and_end))
                return true;
        }
        return false;
    }
    // Holds them for the rest of the process.
    void keep() { kept_ = true; }

  private:
    sigset_t before_;
    bool kept_ = false;
};

namespace {

// Has remove_fresh_and_end catch every ending signal that has its default action; one call a
// signal, some fifty, so only where a handler is needed: before a new file is named where a signal
// could end the run, and as the first process of a PID namespace. A handler taken over from another
// is given back at once.
void catch_ending_signals() {
    if (caught) return;
    caught = true;
    struct sigaction on_signal = {};
    on_signal.sa_handler = remove_fresh_and_end;
    on_signal.sa_mask = ending_set;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction before;
        if (sigismember(&ending_set, signal_number) == 1 &&
            sigaction(signal_number, &on_signal, &before) == 0 &&
            ((before.sa_flags & SA_SIGINFO) || before.sa_handler != SIG_DFL))
            sigaction(signal_number, &before, nullptr);
    }
}

// ---- Names and handles ----

// Opens with the flags every file of ours gets; never takes a standard stream's number (0 to 2)
// even where one of them is closed.
int open_at(int folder, const char* name, int flags, mode_t permissions = 0) {
    int fd;
    do
        fd = ::openat(folder, name, flags | O_CLOEXEC | O_NOCTTY, permissions);
    while (fd == -1 && errno == EINTR);
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

int fd_of(const os_handle& handle) {
    return static_cast<int>(handle.get());
}

// What tells a file from the input: its status, and whether it is seen through an overlay.
struct identity {
    struct stat status = {};
    bool overlay = false;
};

bool identify(int fd, identity& file) {
    if (fstat(fd, &file.status) != 0) return false;
#ifdef __linux__
    struct statfs system;
    file.overlay = fstatfs(fd, &system) == 0 &&
                   static_cast<std::uint32_t>(system.f_type) == 0x794c7630; // overlayfs
#endif
    return true;
}

// Whether `file` may be the input: the same file, or another node of the same device. Overlays (as
// containers mount them) show a file under another device number than its own layer does, and under
// another inode number too once it was copied up or where inode numbers are remapped (xino): a file
// with the input's inode number, or on an overlay, that has the input's size and time of last
// change counts as the input, as nothing can tell them apart.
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

// Whether the device `fd` is a loop device backed by the file `backing`.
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

// Opens an existing output for writing, without emptying it, as any program would open it: the
// system follows the links, by all of its rules (loops, links it protects in shared folders).
int open_existing(const char* name) {
    int fd = open_at(AT_FDCWD, name, O_WRONLY | O_NONBLOCK);
    // A FIFO that nobody reads yet, or a file that another process holds a lease on: wait for the
    // reader, or for the lease to be given up, as any program would.
    if (fd == -1 && (errno == ENXIO || errno == EAGAIN || errno == EWOULDBLOCK))
        fd = open_at(AT_FDCWD, name, O_WRONLY);
    // Written in place, a FIFO or a device that is full waits, as for any program.
    if (fd != -1) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Whether the kernel protects links in shared folders (fs.protected_symlinks); unknown counts as
// yes.
bool links_protected() {
#ifdef __linux__
    const os_handle setting(open_at(AT_FDCWD, "/proc/sys/fs/protected_symlinks", O_RDONLY));
    char value = '1';
    return !setting.is_open() || ::read(fd_of(setting), &value, 1) != 1 || value != '0';
#else
    return true;
#endif
}

// Whether a link named `base` in `folder` may be followed by the rule with which the kernel
// protects links in a sticky folder that anyone may write (/tmp): only where the link is this
// process's user's or the folder owner's, so that another user cannot plant one that leads
// elsewhere.
bool may_follow(int folder, const char* base) {
    struct stat shared, link;
    if (fstat(folder, &shared) != 0 || fstatat(folder, base, &link, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    const mode_t sticky_and_open = S_ISVTX | S_IWOTH;
    return (shared.st_mode & sticky_and_open) != sticky_and_open || link.st_uid == geteuid() ||
           link.st_uid == shared.st_uid || !links_protected();
}

// Follows the links that `name` leads through, one at a time, each relative one read from its own
// folder and by the kernel's rule for shared folders, to a name that is no link: `folder` and
// `base`. The file there need not exist. For an output that is still to be made, and for systems
// that cannot tell an open file's path, whose result is then checked against the file that the
// system opened.
bool follow_links(const char* name, os_handle& folder, native_path& base) {
    folder.reset(open_at(AT_FDCWD, ".", folder_flags));
    if (!folder.is_open()) return false;
    if (!base.assign(name, std::strlen(name))) {
        errno = ENAMETOOLONG;
        return false;
    }
    for (int links = 0; links <= most_links; ++links) {
        char target[4096];
        const ssize_t length = readlinkat(fd_of(folder), base.c_str(), target, sizeof target);
        // No link there, or nothing: the name is found.
        if (length == -1) return errno == EINVAL || errno == ENOENT;
        if (length == 0 || static_cast<std::size_t>(length) == sizeof target) return false;
        if (!may_follow(fd_of(folder), base.c_str())) {
            errno = EACCES;
            return false;
        }
        target[length] = '\0';
        char* const slash = std::strrchr(target, '/');
        if (slash != nullptr) {
            *slash = '\0';
            folder.reset(open_at(fd_of(folder), slash == target ? "/" : target, folder_flags));
            if (!folder.is_open()) return false;
        }
        const char* const leaf = slash != nullptr ? slash + 1 : target;
        if (*leaf == '\0' || std::strcmp(leaf, ".") == 0 || std::strcmp(leaf, "..") == 0) {
            errno = EISDIR;
            return false;
        }
        if (!base.assign(leaf, std::strlen(leaf))) {
            errno = ENAMETOOLONG;
            return false;
        }
    }
    errno = ELOOP;
    return false;
}

// The folder and name of the open file `file`, whose status is `seen`, as the system recorded the
// path it opened (Linux: /proc/self/fd; macOS: F_GETPATH), and only where that path still leads to
// this very file. False where it cannot be told: no /proc, a file removed or moved meanwhile.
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
    folder.reset(open_at(AT_FDCWD, slash == path ? "/" : path, folder_flags));
    return folder.is_open() && still_names(fd_of(folder), base.c_str(), seen);
}

// Whether a name made in `folder` can be taken back: not in an append-only or immutable folder
// (chattr +a, +i), where a new file could be named but never renamed or removed again.
bool takes_names_back(int folder) {
#if defined(__linux__) && defined(SYS_statx)
    // The system call itself, into the kernel's own layout: a C library may have no wrapper for it,
    // no structure for it (musl before 1.2.5, without the kernel's headers), or no names for these
    // attributes (musl 1.2.5). The layout and the values are the kernel's, and fixed.
    constexpr std::size_t statx_size = 256, attributes_at = 8;
    constexpr unsigned type_only = 1; // STATX_TYPE
    constexpr std::uint64_t immutable = 0x10, append_only = 0x20;
#ifdef STATX_ATTR_APPEND
    static_assert(STATX_ATTR_IMMUTABLE == immutable && STATX_ATTR_APPEND == append_only);
    static_assert(sizeof(struct statx) == statx_size &&
                  offsetof(struct statx, stx_attributes) == attributes_at);
#endif
    alignas(8) unsigned char answer[statx_size];
    std::uint64_t attributes;
    if (syscall(SYS_statx, folder, "", AT_EMPTY_PATH, type_only, answer) == 0) {
        std::memcpy(&attributes, answer + attributes_at, sizeof attributes);
        return (attributes & (append_only | immutable)) == 0;
    }
#endif
    static_cast<void>(folder);
    return true;
}

// Letters that no one can guess, for a new file's name: another user who could guess them could
// take every name a run would try first.
void random_letters(char* into, std::size_t count) {
    static const char letters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char bytes[32] = {};
    count = std::min(count, sizeof bytes);
    bool got = false;
#if defined(__linux__) && defined(SYS_getrandom)
    got = syscall(SYS_getrandom, bytes, count, 0) == static_cast<long>(count);
#elif !defined(__linux__)
    arc4random_buf(bytes, count);
    got = true;
#endif
    if (!got) {
        const int source = open_at(AT_FDCWD, "/dev/urandom", O_RDONLY);
        got = source != -1 && ::read(source, bytes, count) == static_cast<ssize_t>(count);
        if (source != -1) ::close(source);
    }
    // Where even that fails, a name that is at least new: exclusive creation passes over one that
    // is taken.
    static unsigned long long counter = 0;
    unsigned long long mixed =
        ++counter * 0x9e3779b97f4a7c15ULL ^ static_cast<unsigned long long>(process_id) << 32;
    for (std::size_t n = 0; n < count; ++n) {
        if (!got) mixed = mixed * 6364136223846793005ULL + 1442695040888963407ULL;
        into[n] = letters[(got ? bytes[n] : static_cast<unsigned char>(mixed >> 33)) %
                          (sizeof letters - 1)];
    }
}

// The name a new file gets beside the final file `base`: hidden, with random letters, so that
// concurrent runs, files left by killed ones and names that someone made first are passed over.
native_path hidden_name(const native_path& base) {
    constexpr std::size_t letters = 12;
    char text[longest_name + 1];
    int size = std::snprintf(text, sizeof text, ".%s.", base.c_str());
    if (size < 0 || static_cast<std::size_t>(size) + letters > longest_name)
        size = std::snprintf(text, sizeof text, ".zakrilb.");
    random_letters(text + size, letters);
    native_path name;
    name.assign(text, static_cast<std::size_t>(size) + letters);
    return name;
}

// A new file, open for reading and writing, under a fresh hidden name beside `base` in `folder`,
// which goes to `name`; names taken already are passed over.
int create_hidden(int folder, const native_path& base, mode_t permissions, native_path& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = hidden_name(base);
        const int fd = open_at(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL, permissions);
        if (fd != -1) return fd;
        if (errno != EEXIST) break;
    }
    name.clear();
    return -1;
}

// ZAKRILB_NO_UNNAMED_FILES builds what systems without them run, for the tests to cover it here.
#if defined(O_TMPFILE) && !defined(ZAKRILB_NO_UNNAMED_FILES)
#define ZAKRILB_UNNAMED_FILES 1
#else
#define ZAKRILB_UNNAMED_FILES 0
#endif

// A new file in `folder` for the output, open for reading and writing. Where the system can, it
// has no name until it is complete, so that nothing a crash or SIGKILL ends can leave it behind;
// elsewhere it gets a fresh hidden name at once, which `fresh` is then set to, and which a signal
// then removes. -1 where the folder takes no new file.
// An unnamed file gets `unnamed_permissions`: no one but its maker (and root) can reach it before
// it has a name, so it may be made with what it is to have.
int make_fresh(int folder, const native_path& base, mode_t unnamed_permissions, mode_t permissions,
               native_path& fresh) {
#if ZAKRILB_UNNAMED_FILES
    const int unnamed = open_at(folder, ".", O_TMPFILE | O_RDWR, unnamed_permissions);
    // No unnamed files on this system or file system: a named one instead.
    if (unnamed != -1 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return unnamed;
#else
    static_cast<void>(unnamed_permissions);
#endif
    // A named file must be removed by whatever signal ends the run.
    catch_ending_signals();
    const int fd = create_hidden(folder, base, permissions, fresh);
    if (fd != -1) {
        fresh_folder = folder;
        fresh_file = fd;
        fresh_to_remove = fresh.c_str();
    }
    return fd;
}

// Where a new output waits whole before it is copied over an old file that must be written in
// place: a file no other process can open, in the system's folder for them, else in memory.
int make_staging() {
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || folder[0] != '/') folder = "/tmp";
#ifdef O_TMPFILE
    const int unnamed = open_at(AT_FDCWD, folder, O_TMPFILE | O_RDWR | O_EXCL, 0600);
    if (unnamed != -1) return unnamed;
#endif
#if defined(__linux__) && defined(SYS_memfd_create)
    const int in_memory = static_cast<int>(syscall(SYS_memfd_create, "zakrilb", 1U /*CLOEXEC*/));
    if (in_memory > STDERR_FILENO) return in_memory;
    if (in_memory != -1) ::close(in_memory);
#endif
    // Elsewhere a named file, whose name is removed at once.
    const os_handle temporary(open_at(AT_FDCWD, folder, folder_flags));
    if (!temporary.is_open()) return -1;
    native_path base, name;
    base.assign("zakrilb", 7);
    const signals_held held;
    const int fd = create_hidden(fd_of(temporary), base, 0600, name);
    if (fd != -1) unlinkat(fd_of(temporary), name.c_str(), 0);
    return fd;
}

#if ZAKRILB_UNNAMED_FILES
// Gives the unnamed file `fd` the name `name` in `folder`, where no file has it: a link never
// replaces one.
bool link_unnamed(int fd, int folder, const char* name) {
    if (linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return true;
    // Older kernels let only privileged processes link an open file directly.
    if (errno != ENOENT && errno != EPERM) return false;
    char through_proc[32];
    std::snprintf(through_proc, sizeof through_proc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, through_proc, folder, name, AT_SYMLINK_FOLLOW) == 0;
}
#endif

// Gives an unnamed file a fresh hidden name in `folder`.
bool name_fresh(int fd, int folder, const native_path& base, native_path& fresh) {
#if ZAKRILB_UNNAMED_FILES
    for (int attempt = 0; attempt < 100; ++attempt) {
        const native_path name = hidden_name(base);
        const bool linked = link_unnamed(fd, folder, name.c_str());
        if (linked) fresh = name;
        if (linked || errno != EEXIST) return linked;
    }
#else
    static_cast<void>(fd), static_cast<void>(folder), static_cast<void>(base),
        static_cast<void>(fresh);
#endif
    return false;
}

// Puts the new file `fd` (named `fresh`, or unnamed where that is empty) under `final` in
// `folder`, where no file is: never over one that came meanwhile.
bool name_new_output(int fd, int folder, const native_path& fresh, const native_path& final) {
    if (fresh.empty()) {
#if ZAKRILB_UNNAMED_FILES
        return link_unnamed(fd, folder, final.c_str());
#else
        static_cast<void>(fd);
        return false;
#endif
    }
#if defined(__linux__) && defined(SYS_renameat2)
    if (syscall(SYS_renameat2, folder, fresh.c_str(), folder, final.c_str(), 1U /*NOREPLACE*/) == 0)
        return true;
    if (errno != ENOSYS && errno != EINVAL) return false;
#endif
    // A second name, which never replaces, and then the first one gone.
    if (linkat(folder, fresh.c_str(), folder, final.c_str(), 0) == 0) {
        unlinkat(folder, fresh.c_str(), 0);
        return true;
    }
    // A file system without hard links: a rename it is.
    return errno != EEXIST && renameat(folder, fresh.c_str(), folder, final.c_str()) == 0;
}

// Removes the name `fresh` in `folder`, where it still holds the new file `fd`. A file given to
// another user in a sticky folder is taken back first, so that this process may remove it.
void take_back(int fd, int folder, const native_path& fresh) {
    struct stat made;
    if (fresh.empty() || fstat(fd, &made) != 0 || !still_names(folder, fresh.c_str(), made)) return;
    if (unlinkat(folder, fresh.c_str(), 0) == 0 || (errno != EPERM && errno != EACCES)) return;
    if (fchown(fd, geteuid(), static_cast<gid_t>(-1)) == 0) unlinkat(folder, fresh.c_str(), 0);
}

// Whether the file system of `fd` has room for `size` bytes more: a check where room cannot be
// reserved, or where a reservation holds nothing (a file system that copies on write).
bool has_room(int fd, off_t size) {
#ifdef __linux__
    struct statfs system;
    if (fstatfs(fd, &system) != 0) return true; // unknown: the copy itself tells
    const auto free =
        static_cast<unsigned long long>(geteuid() == 0 ? system.f_bfree : system.f_bavail) *
        static_cast<unsigned long long>(system.f_bsize);
    return free >= static_cast<unsigned long long>(size);
#else
    static_cast<void>(fd), static_cast<void>(size);
    return true;
#endif
}

// Copies the complete new output `from` over the old file `to`, and cuts that to its length. First
// what can be known to fail: a file sealed against the change (a sealed memfd), and a disk without
// room for the new bytes (reserved where the file system can, so that a full disk fails the run
// before a byte of the old output has changed; a file size limit cannot, the new output met it
// already). The length is set last, after the bytes: a first write that fails leaves the old
// output as it was. Only a failure in this last copy (a disk that fails, a power cut, a file
// system that runs out of room it could not reserve) can cost the old output.
bool copy_over(int from, int to) {
    struct stat staged, target;
    if (fstat(from, &staged) != 0 || fstat(to, &target) != 0) return false;
    const off_t size = staged.st_size;
#if defined(F_GET_SEALS) && defined(F_SEAL_WRITE) && defined(F_SEAL_SHRINK) && defined(F_SEAL_GROW)
    const int seals = fcntl(to, F_GET_SEALS);
    if (seals > 0 &&
        ((seals & F_SEAL_WRITE) || (size < target.st_size && (seals & F_SEAL_SHRINK)) ||
         (size > target.st_size && (seals & F_SEAL_GROW))))
        return false;
#endif
    bool reserved = false;
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    int result = 0;
    if (size > 0) {
        do
            result = fallocate(to, FALLOC_FL_KEEP_SIZE, 0, size);
        while (result == -1 && errno == EINTR);
    }
    if (result != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return false;
    // A file system that copies on write reserves nothing for bytes written over old ones.
    struct statfs system;
    // The magic numbers are 32 bits wide, which a 32-bit system's signed f_type holds as negative.
    constexpr std::uint32_t copies_on_write[] = {0x9123683e /*btrfs*/, 0x2fc12fc1 /*zfs*/,
                                                 0xca451a4e /*bcachefs*/};
    reserved = result == 0 && fstatfs(to, &system) == 0 &&
               std::find(std::begin(copies_on_write), std::end(copies_on_write),
                         static_cast<std::uint32_t>(system.f_type)) == std::end(copies_on_write);
#endif
    if (!reserved && !has_room(to, size)) {
        errno = ENOSPC;
        return false;
    }
    static char buffer[1 << 16];
    for (off_t at = 0; at < size;) {
        const ssize_t got = pread(
            from, buffer,
            static_cast<std::size_t>(std::min<off_t>(size - at, static_cast<off_t>(sizeof buffer))),
            at);
        if (got == -1 && errno == EINTR) continue;
        if (got <= 0) return false;
        for (ssize_t put_all = 0; put_all < got;) {
            const ssize_t put =
                pwrite(to, buffer + put_all, static_cast<std::size_t>(got - put_all), at + put_all);
            if (put == -1 && errno == EINTR) continue;
            if (put <= 0) return false;
            put_all += put;
        }
        at += got;
    }
    return size >= target.st_size || ftruncate(to, size) == 0;
}

#ifdef __linux__
// The permission bits that give no one more than the access ACL `acl` (as the system stores it)
// gave, for a file that cannot keep the ACL: the owner's entry; for the group and for others only
// what every named user and group was allowed as well (one of them may be in the group, or fall
// to others once the entries are gone); group entries within the mask.
mode_t bits_within(const char* acl, std::size_t size, mode_t bits) {
    const auto number = [acl](std::size_t at, int bytes) {
        unsigned long value = 0;
        for (int n = bytes - 1; n >= 0; --n)
            value = value << 8 | static_cast<unsigned char>(acl[at + static_cast<std::size_t>(n)]);
        return value;
    };
    constexpr std::size_t header = 4, entry = 8;
    if (size < header || (size - header) % entry != 0 || number(0, 4) != 2) return bits & 0700;
    mode_t owner = 0, group = 0, mask = 7, others = 0, named = 7;
    for (std::size_t at = header; at < size; at += entry) {
        const auto rights = static_cast<mode_t>(number(at + 2, 2) & 7);
        switch (number(at, 2)) {
        case 0x01:
            owner = rights;
            break;
        case 0x04:
            group = rights;
            break;
        case 0x10:
            mask = rights;
            break;
        case 0x20:
            others = rights;
            break;
        default:
            named &= rights; // a named user or group
        }
    }
    named &= mask;
    return owner << 6 | (group & mask & named) << 3 | (others & named);
}
#endif

// What a replaced output keeps: its group, then its access ACL and permission bits, then its owner,
// where the user may set them. The group comes first, so that the rights the ACL or the bits give
// the group go to the old output's group and to no other, not even for a moment; the owner last,
// while the file is still its maker's, who may change it (root without CAP_FOWNER may not, once the
// file is another's). Where the ACL cannot be kept, the bits give no one more than it did; where
// the group cannot, neither the new group nor others get more than the old group had. No step
// grants anyone more than the old output did. Returns the set-user and set-group bits that the
// file gets once it is written (a write by any but root clears them): the old output's, where the
// file has its owner and group, for the bits speak for those two; else none.
// Each change is made only where it changes something: each is written to the disk's journal.
mode_t take_over(int fresh, int old, const struct stat& was) {
    struct stat now;
    if (fstat(fresh, &now) != 0) return 0; // the file keeps what it was made with: its maker's
    const bool group_kept =
        now.st_gid == was.st_gid || fchown(fresh, static_cast<uid_t>(-1), was.st_gid) == 0;
    mode_t bits = was.st_mode & 0777;
    bool acl_kept = false;
#ifdef __linux__
    const char* const acl = "system.posix_acl_access";
    // As large as any attribute's value may be; only the pages an ACL fills are ever touched.
    static char entries[XATTR_SIZE_MAX];
    const ssize_t size = fgetxattr(old, acl, entries, sizeof entries);
    if (size > 0) {
        acl_kept =
            group_kept && fsetxattr(fresh, acl, entries, static_cast<std::size_t>(size), 0) == 0;
        if (!acl_kept) bits = bits_within(entries, static_cast<std::size_t>(size), bits);
    }
    // An ACL that the folder gave the new file, where none was kept: removed, or else its mask
    // made to shut out every entry but the owner's.
    if (!acl_kept && fgetxattr(fresh, acl, nullptr, 0) >= 0 && fremovexattr(fresh, acl) != 0)
        bits &= 0700;
#elif defined(__APPLE__)
    // macOS keeps an ACL beside the bits and weighs it first: it may deny what the bits allow. The
    // old output's ACL, or none, replaces whatever the folder gave the new file; where that fails,
    // or the old ACL cannot be read, only the owner keeps any rights.
    acl_t entries = acl_get_fd_np(old, ACL_TYPE_EXTENDED);
    const bool old_acl_known = entries || errno == ENOENT;
    if (!entries) entries = acl_init(0);
    if (!old_acl_known || !entries || acl_set_fd_np(fresh, entries, ACL_TYPE_EXTENDED) != 0)
        bits &= 0700;
    if (entries) acl_free(entries);
#else
    static_cast<void>(old);
#endif
    // Where the group cannot be kept, its members count among others: others get only what the
    // group had, and the maker's group nothing.
    if (!group_kept) bits = (bits & 0700) | (bits & (bits >> 3) & 07);
    if (!acl_kept && (now.st_mode & 07777) != bits) fchmod(fresh, bits);

    // Where the owner cannot be set, the file stays its maker's, as any copy would.
    if (now.st_uid != was.st_uid && fchown(fresh, was.st_uid, static_cast<gid_t>(-1)) != 0) {
    }
    const bool both_kept =
        fstat(fresh, &now) == 0 && now.st_uid == was.st_uid && now.st_gid == was.st_gid;
    return both_kept ? was.st_mode & 07000 : 0;
}

// Gives the written file `fd` the set-user and set-group `bits`, which its writes cleared.
void give_special_bits(int fd, mode_t bits) {
    struct stat now;
    if (bits != 0 && fstat(fd, &now) == 0 && (now.st_mode & 07000) != bits)
        fchmod(fd, (now.st_mode & 0777) | bits);
}

} // namespace

bool os_handle::close() {
    if (!is_open()) return true;
    // Not retried on EINTR: the descriptor is released either way.
    return ::close(static_cast<int>(release())) == 0;
}

void prepare_process() {
    // A closed standard stream would pass its number to the next file opened, and a message
    // would be written into that file. Where even /dev/null is missing (a bare container), the
    // root folder holds the number: nothing can be written to it.
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (::open("/dev/null", O_RDWR | O_NOCTTY) == -1) ::open("/", O_RDONLY | O_DIRECTORY);
    }

    // A console that is gone, or a file that outgrows its limit, fails the write instead.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    process_id = static_cast<long>(getpid());
    first_process = process_id == 1;
    sigemptyset(&ending_set);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (ends_by_default(signal_number)) sigaddset(&ending_set, signal_number);
    // Elsewhere the kernel's default action ends the run, which leaves no unnamed new file behind:
    // the handlers wait until a new file has a name while signals are not held.
    if (first_process) catch_ending_signals();
}

void tell(const char* message) {
    // A pipe that is not full takes a message this short whole, without waiting. Asked by select,
    // which answers for a terminal too, where the poll of macOS cannot.
    fd_set console;
    FD_ZERO(&console);
    FD_SET(STDOUT_FILENO, &console);
    timeval at_once = {0, 0};
    if (select(STDOUT_FILENO + 1, nullptr, &console, nullptr, &at_once) != 1) return;
    if (::write(STDOUT_FILENO, message, std::strlen(message)) < 0) return; // lost, as promised
}

bool answer(const char* text) {
    for (std::size_t left = std::strlen(text); left > 0;) {
        const ssize_t put = ::write(STDOUT_FILENO, text, left);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        text += put;
        left -= static_cast<std::size_t>(put);
    }
    return true;
}

char* ready_memory(std::int64_t size) {
#ifdef MAP_POPULATE
    void* const memory = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (memory != MAP_FAILED) return static_cast<char*>(memory);
#endif
    static_cast<void>(size);
    return nullptr;
}

bool input_file::open(const char* name, bool never_block) {
    // A file opened before prepare_process could take the number of a closed standard stream.
    ZAKRILB_CHECK(process_id != 0);
    handle_.reset(open_at(AT_FDCWD, name, O_RDONLY | (never_block ? O_NONBLOCK : 0)));
    return is_open();
}

std::int64_t input_file::read(char* into, std::int64_t size) {
    for (;;) {
        const ssize_t got = ::read(fd_of(handle_), into, static_cast<std::size_t>(size));
        if (got >= 0 || errno != EINTR) return got;
    }
}

std::int64_t input_file::skip(std::int64_t bytes) {
    const int fd = fd_of(handle_);
    struct stat file;
    if (fstat(fd, &file) != 0) return -1;
    if (!S_ISREG(file.st_mode)) return 0;
    const off_t here = lseek(fd, 0, SEEK_CUR);
    if (here == -1) return 0;
    const std::int64_t passed = std::clamp<std::int64_t>(file.st_size - here, 0, bytes);
    return lseek(fd, here + passed, SEEK_SET) == -1 ? -1 : passed;
}

bool output_file::open(const char* name, const input_file& input) {
    ZAKRILB_CHECK(process_id != 0); // and signals would find no unfinished output to remove
    discard();
    identity input_was;
    if (input.is_open() && !identify(fd_of(input.handle_), input_was)) return false;

    identity old;
    const struct stat& was = old.status;
    // Another run may put its output in place just after this one opened the old output: the name
    // then holds a newer output, which is opened instead. A few times at most.
    for (int attempt = 0;; ++attempt) {
        old_.reset(open_existing(name));
        if (!old_.is_open()) break;
        // A loop device on the input, or an input that is a loop device on this file, would
        // write into the input.
        if (!identify(fd_of(old_), old) ||
            (input.is_open() &&
             (may_be(old, input_was) ||
              (S_ISBLK(was.st_mode) && backed_by(fd_of(old_), input_was)) ||
              (S_ISBLK(input_was.status.st_mode) && backed_by(fd_of(input.handle_), old))))) {
            discard();
            return false;
        }
        if (!S_ISREG(was.st_mode)) {
            written_ = std::move(old_);
            way_ = way::stream;
            return true;
        }
        if (where_is(fd_of(old_), was, folder_, final_) ||
            (follow_links(name, folder_, final_) &&
             still_names(fd_of(folder_), final_.c_str(), was)))
            break;
        // Where the file's own folder and name cannot be told for sure, nothing is made beside
        // it: the file is written in place.
        folder_.reset();
        struct stat now;
        if (attempt == 10 || fstat(fd_of(old_), &now) != 0 || now.st_nlink > 0) break;
    }
    if (!old_.is_open() && (errno != ENOENT || !follow_links(name, folder_, final_))) {
        discard();
        return false;
    }

    if (folder_.is_open() && takes_names_back(fd_of(folder_))) {
        const signals_held held;
        // A new output gets what any new file gets (the umask, the folder's default ACL); a
        // replaced one gets the old one's permissions, and no one may open it before that.
        written_.reset(old_.is_open()
                           ? make_fresh(fd_of(folder_), final_, was.st_mode & 0777, 0600, fresh_)
                           : make_fresh(fd_of(folder_), final_, 0666, 0666, fresh_));
    }
    if (written_.is_open()) {
        if (old_.is_open()) special_bits_ = take_over(fd_of(written_), fd_of(old_), was);
        way_ = way::replace;
    } else if (old_.is_open()) {
        // The folder takes no new file (no right to, a read-only mount), or is not known.
        written_.reset(make_staging());
        way_ = way::in_place;
    }
    if (!written_.is_open()) {
        discard();
        return false;
    }
    // Kept to make sure, just before the rename, that the input was not put under the final name
    // meanwhile.
    if (input.is_open()) input_.reset(fcntl(fd_of(input.handle_), F_DUPFD_CLOEXEC, 3));
    return true;
}

bool output_file::write(const char* bytes, std::int64_t size) {
    ZAKRILB_CHECK(written_.is_open());
    const int fd = fd_of(written_);
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, static_cast<std::size_t>(size));
        if (put == -1 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        size -= put;
    }
    return true;
}

bool output_file::commit() {
    if (!is_open()) return false;
    signals_held held;
    bool ok = false;
    if (way_ == way::stream) {
        ok = written_.close();
    } else if (way_ == way::in_place) {
        ZAKRILB_CHECK(old_.is_open());
        // A signal that came by now ends the run with the output unchanged.
        ok = !held.any_came() && copy_in_place() && old_.close();
    } else {
        ok = put_in_place(held);
    }
    // A signal that comes later is held back until the end of a run that succeeded.
    if (ok) held.keep();
    discard();
    return ok;
}

bool output_file::put_in_place(const signals_held& held) {
    // A new file is made only in a folder that is known.
    ZAKRILB_CHECK(folder_.is_open() && written_.is_open());
    const int fd = fd_of(written_);
    const int folder = fd_of(folder_);
    struct stat made;
    // A write that fails late (a network file system) is reported when a copy of the handle is
    // closed; the new file itself stays open for what follows.
    os_handle copy(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    give_special_bits(fd, special_bits_);
    if (fstat(fd, &made) != 0 || !copy.is_open() || !copy.close()) return false;
    // Nor is the input ever replaced, were it put under the final name meanwhile.
    if (input_.is_open()) {
        identity input, named; // named.overlay: whether the folder is on one
        if (!identify(fd_of(input_), input) || !identify(folder, named)) return false;
        if (fstatat(folder, final_.c_str(), &named.status, AT_SYMLINK_NOFOLLOW) == 0 &&
            may_be(named, input))
            return false;
    }
    // A signal that came by now ends the run with the output unchanged.
    if (held.any_came()) return false;
    if (!old_.is_open()) return name_new_output(fd, folder, fresh_, final_);

    // The signals stay held until the new file's name is taken back or in place: no handler
    // needs to know the name this gives it. A folder made append-only meanwhile would keep it.
    bool named = !fresh_.empty();
    if (!named && takes_names_back(folder))
        named = name_fresh(fd, folder, final_, fresh_);
    else if (!named)
        errno = EPERM;
    if (named) {
        // Only the file this run made is put in place: a name that another process took over
        // is not ours, neither to rename nor to remove.
        if (!still_names(folder, fresh_.c_str(), made)) {
            fresh_.clear();
            return false;
        }
        if (renameat(folder, fresh_.c_str(), folder, final_.c_str()) == 0) {
            fresh_.clear();
            return true;
        }
    }
    // The system would not have the old output replaced (another's file in a sticky folder, a
    // file mounted over its name, no right to name a file there): written in place instead, now
    // that the new output is whole.
    const int error = errno;
    take_back(fd, folder, fresh_);
    fresh_.clear();
    return (error == EPERM || error == EACCES || error == EBUSY || error == EXDEV) &&
           copy_in_place() && old_.close();
}

bool output_file::copy_in_place() {
    // A file that was removed or replaced meanwhile is no longer the output: writing it would end
    // the run well with the output not written.
    struct stat old;
    if (fstat(fd_of(old_), &old) != 0 || old.st_nlink == 0 ||
        !copy_over(fd_of(written_), fd_of(old_)))
        return false;
    give_special_bits(fd_of(old_), old.st_mode & 07000);
    return true;
}

void output_file::discard() {
    // An unnamed new file vanishes as it is closed; a named one is removed, if it is still the
    // file this run made, unseen by the signals, whose handler would remove it too.
    if (!fresh_.empty() || fresh_to_remove != nullptr) {
        const signals_held held;
        if (written_.is_open()) take_back(fd_of(written_), fd_of(folder_), fresh_);
        fresh_to_remove = nullptr;
        fresh_.clear();
    }
    written_.reset();
    old_.reset();
    folder_.reset();
    input_.reset();
    special_bits_ = 0;
    way_ = way::none;
}

} // namespace zakrilb
