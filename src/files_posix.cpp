// The program's files on POSIX systems.
#define _FILE_OFFSET_BITS 64 // large inputs on 32-bit systems too

#include "files.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/capability.h>
#include <linux/limits.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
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
    if (fresh_to_remove && fstat(fresh_file, &made) == 0 &&
        still_names(fresh_folder, fresh_to_remove, made))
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

void close_handle(std::intptr_t& handle) {
    if (handle >= 0) ::close(static_cast<int>(handle));
    handle = -1;
}

int folder_of(std::intptr_t folder) {
    return folder >= 0 ? static_cast<int>(folder) : AT_FDCWD;
}

// Opens the file that `name` leads to for writing, without emptying it, following links one at a
// time: `folder` and `base` end up naming the file in its own folder. Each hop is taken from a
// handle, so that what is opened is what the last name led to, whatever happens to the names
// meanwhile. -1 with `missing` set where the last name does not exist (the file is to be made);
// errno ELOOP past most_links.
int open_through_links(const char* name, std::intptr_t& folder, native_path& base, bool& missing) {
    close_handle(folder);
    missing = false;
    if (!base.assign(name, std::strlen(name))) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (int links = 0; links <= most_links; ++links) {
        const int flags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW;
        int fd = open_at(folder_of(folder), base.c_str(), flags);
        // A FIFO that nobody reads yet: wait for a reader, as any program would.
        if (fd == -1 && errno == ENXIO)
            fd = open_at(folder_of(folder), base.c_str(), flags & ~O_NONBLOCK);
        if (fd != -1) return fd;
        missing = errno == ENOENT;
        // FreeBSD says EMLINK where Linux and macOS say ELOOP for a link and O_NOFOLLOW.
        if (errno != ELOOP && errno != EMLINK) return -1;

        char target[4096];
        const ssize_t length = readlinkat(folder_of(folder), base.c_str(), target, sizeof target);
        if (length == -1 && errno == EINVAL) continue; // no longer a link: open it again
        if (length <= 0 || static_cast<std::size_t>(length) == sizeof target) return -1;
        target[length] = '\0';
        char* const slash = std::strrchr(target, '/');
        if (slash != nullptr) {
            *slash = '\0';
            const int inner =
                open_at(folder_of(folder), slash == target ? "/" : target, folder_flags);
            if (inner == -1) return -1;
            close_handle(folder);
            folder = inner;
        }
        const char* const leaf = slash != nullptr ? slash + 1 : target;
        if (*leaf == '\0' || std::strcmp(leaf, ".") == 0 || std::strcmp(leaf, "..") == 0) {
            errno = EISDIR;
            return -1;
        }
        if (!base.assign(leaf, std::strlen(leaf))) {
            errno = ENAMETOOLONG;
            return -1;
        }
    }
    errno = ELOOP;
    return -1;
}

// The output was opened without waiting; written in place, a FIFO or a device that is full waits,
// as for any program.
int blocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

#ifdef __linux__
// Whether the user namespace maps every user, as outside any: `map` (/proc/self/uid_map or
// gid_map) is then the one line "0 0 4294967295". Unknown counts as no.
bool maps_everyone(const char* map) {
    const int fd = open_at(AT_FDCWD, map, O_RDONLY);
    char text[128] = {};
    const ssize_t size = fd == -1 ? -1 : ::read(fd, text, sizeof text - 1);
    if (fd != -1) ::close(fd);
    unsigned long inside = 1, outside = 1, count = 0;
    int taken = 0;
    return size > 0 &&
           std::sscanf(text, "%lu %lu %lu %n", &inside, &outside, &count, &taken) == 3 &&
           inside == 0 && outside == 0 && count == 4294967295UL && text[taken] == '\0';
}
#endif

// Whether this process may rename and remove other users' files in a sticky folder: on Linux, with
// CAP_FOWNER, which root has unless it was dropped (as some containers drop it), and in a user
// namespace that maps every user: in one that does not, the right covers only the files of users it
// maps, which cannot be told from a file's owner as seen here. Elsewhere, as root.
bool may_remove_others_files() {
#ifdef __linux__
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, sets) != 0) return false;
    return (sets[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0 &&
           maps_everyone("/proc/self/uid_map") && maps_everyone("/proc/self/gid_map");
#else
    return geteuid() == 0;
#endif
}

// Whether the folder lets the old output (`was`, where there is one) be replaced and a new file's
// name be removed again: not an append-only or immutable folder (chattr +a, +i), nor a sticky one
// (/tmp) where the old output and the folder are other users', unless this process may remove
// their files.
bool allows_replacing(int folder, const struct stat* was) {
    const auto sticky_and_others = [was](mode_t mode, uid_t owner) {
        return was && (mode & S_ISVTX) && was->st_uid != geteuid() && owner != geteuid() &&
               !may_remove_others_files();
    };
#if defined(__linux__) && defined(STATX_ATTR_APPEND)
    struct statx attributes;
    if (statx(folder, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_UID, &attributes) == 0)
        return (attributes.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) == 0 &&
               !sticky_and_others(attributes.stx_mode, attributes.stx_uid);
#endif
    struct stat attributes_here;
    return fstatat(folder, ".", &attributes_here, 0) != 0 ||
           !sticky_and_others(attributes_here.st_mode, attributes_here.st_uid);
}

// The name a new file gets beside the final file `base`: hidden, and numbered by the process and
// by `attempt`, so that concurrent runs and files left by killed ones are passed over.
native_path hidden_name(const native_path& base, int attempt) {
    char text[longest_name + 1];
    int size = std::snprintf(text, sizeof text, ".%s.%ld-%d", base.c_str(), process_id, attempt);
    if (size < 0 || static_cast<std::size_t>(size) > longest_name)
        size = std::snprintf(text, sizeof text, ".zakrilb.%ld-%d", process_id, attempt);
    native_path name;
    name.assign(text, static_cast<std::size_t>(std::max(size, 0)));
    return name;
}

// ZAKRILB_NO_UNNAMED_FILES builds what systems without them run, for the tests to cover it here.
#if defined(O_TMPFILE) && !defined(ZAKRILB_NO_UNNAMED_FILES)
#define ZAKRILB_UNNAMED_FILES 1
#else
#define ZAKRILB_UNNAMED_FILES 0
#endif

// A new file in `folder` for the output, open for writing. Where the system can, it has no name
// until it is complete, so that nothing a crash or SIGKILL ends can leave it behind; elsewhere it
// gets a fresh hidden name at once, which `fresh` is then set to.
// An unnamed file gets `unnamed_permissions`: no one but its maker (and root) can reach it before
// it has a name, so it may be made with what it is to have.
int make_fresh(int folder, const native_path& base, mode_t unnamed_permissions, mode_t permissions,
               native_path& fresh) {
#if ZAKRILB_UNNAMED_FILES
    const int unnamed = open_at(folder, ".", O_TMPFILE | O_WRONLY, unnamed_permissions);
    // No unnamed files on this system or file system: a named one instead.
    if (unnamed != -1 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return unnamed;
#else
    static_cast<void>(unnamed_permissions);
#endif
    // A named file must be removed by whatever signal ends the run.
    catch_ending_signals();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const native_path name = hidden_name(base, attempt);
        const int fd = open_at(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, permissions);
        if (fd != -1) fresh = name;
        if (fd != -1 || errno != EEXIST) return fd;
    }
    return -1;
}

// Gives an unnamed file a fresh hidden name in `folder`.
bool name_fresh(int fd, int folder, const native_path& base, native_path& fresh) {
#if ZAKRILB_UNNAMED_FILES
    char through_proc[32];
    std::snprintf(through_proc, sizeof through_proc, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const native_path name = hidden_name(base, attempt);
        int linked = linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH);
        // Older kernels let only privileged processes link an open file directly.
        if (linked == -1 && (errno == ENOENT || errno == EPERM))
            linked = linkat(AT_FDCWD, through_proc, folder, name.c_str(), AT_SYMLINK_FOLLOW);
        if (linked == 0) fresh = name;
        if (linked == 0 || errno != EEXIST) return linked == 0;
    }
#else
    static_cast<void>(fd), static_cast<void>(folder), static_cast<void>(base),
        static_cast<void>(fresh);
#endif
    return false;
}

// What a replaced output keeps: its access ACL and permission bits, then its owner and group where
// the user may set them. The ACL and the bits are set while the file is still its maker's, who may
// change them (root without CAP_FOWNER may not, once the file is another's); the group's rights are
// given only once the group is the old output's, and the set-user and set-group bits only with
// both owner and group. No step grants anyone more than the old output did. Each change is made
// only where it changes something: each is written to the disk's journal.
void take_over(int fresh, int old, const struct stat& was) {
    struct stat now;
    bool known = fstat(fresh, &now) == 0;
#ifdef __linux__
    const char* const acl = "system.posix_acl_access";
    // As large as any attribute's value may be; only the pages an ACL fills are ever touched.
    static char entries[XATTR_SIZE_MAX];
    const ssize_t size = fgetxattr(old, acl, entries, sizeof entries);
    // An ACL set or removed changes the permission bits too.
    if (size > 0) {
        fsetxattr(fresh, acl, entries, static_cast<std::size_t>(size), 0);
        known = fstat(fresh, &now) == 0;
    } else if (size == -1 && fgetxattr(fresh, acl, nullptr, 0) >= 0) {
        fremovexattr(fresh, acl); // none to keep, and none inherited from the folder either
        known = fstat(fresh, &now) == 0;
    }
#else
    static_cast<void>(old);
#endif
    // The bits the file may have for now, whoever its group.
    const bool group_kept = known && now.st_gid == was.st_gid;
    const mode_t for_now = was.st_mode & (group_kept ? 0777 : 0707);
    if (!known || (now.st_mode & 07777) != for_now) fchmod(fresh, for_now);

    // Where the owner cannot be set, a member of the group may still give the file to the group;
    // where neither, the file stays its maker's, as any copy would.
    if (!known || now.st_uid != was.st_uid || now.st_gid != was.st_gid) {
        if (fchown(fresh, was.st_uid, was.st_gid) != 0 &&
            fchown(fresh, static_cast<uid_t>(-1), was.st_gid) != 0) {
        }
    }
    known = fstat(fresh, &now) == 0;
    mode_t permissions = was.st_mode & 07777;
    if (!known || now.st_uid != was.st_uid || now.st_gid != was.st_gid) permissions &= 01777;
    if (!known || now.st_gid != was.st_gid) permissions &= ~mode_t{070};
    if (!known || (now.st_mode & 07777) != permissions) fchmod(fresh, permissions);
}

} // namespace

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
    // A pipe that is not full takes a message this short whole, without waiting.
    pollfd console = {STDOUT_FILENO, POLLOUT, 0};
    if (poll(&console, 1, 0) != 1 || !(console.revents & POLLOUT)) return;
    if (::write(STDOUT_FILENO, message, std::strlen(message)) < 0) return; // lost, as promised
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
    close();
    handle_ = open_at(AT_FDCWD, name, O_RDONLY | (never_block ? O_NONBLOCK : 0));
    return is_open();
}

void input_file::close() {
    if (is_open()) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

std::int64_t input_file::read(char* into, std::int64_t size) {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(handle_), into, static_cast<std::size_t>(size));
        if (got >= 0 || errno != EINTR) return got;
    }
}

std::int64_t input_file::skip(std::int64_t bytes) {
    const int fd = static_cast<int>(handle_);
    struct stat file;
    if (fstat(fd, &file) != 0) return -1;
    if (!S_ISREG(file.st_mode)) return 0;
    const off_t here = lseek(fd, 0, SEEK_CUR);
    if (here == -1) return 0;
    const std::int64_t passed = std::clamp<std::int64_t>(file.st_size - here, 0, bytes);
    return lseek(fd, here + passed, SEEK_SET) == -1 ? -1 : passed;
}

bool output_file::open(const char* name, const input_file& input) {
    discard();
    bool missing;
    const int old = open_through_links(name, folder_, final_, missing);
    if (old == -1 && !missing) {
        close_handle(folder_);
        return false;
    }
    const int folder = folder_of(folder_);

    struct stat was = {};
    if (old != -1) {
        struct stat input_was;
        if (fstat(old, &was) != 0 ||
            (input.is_open() && fstat(static_cast<int>(input.handle_), &input_was) == 0 &&
             same_file(was, input_was))) {
            ::close(old);
            return false;
        }
        if (!S_ISREG(was.st_mode)) {
            // A device or a FIFO: written as it is, and never emptied.
            handle_ = blocking(old);
            in_place_ = true;
            return true;
        }
    }

    int fresh = -1;
    if (allows_replacing(folder, old == -1 ? nullptr : &was)) {
        const signals_held held;
        // A new output gets what any new file gets (the umask, the folder's default ACL); a
        // replaced one gets the old one's permissions, and no one may read it before that.
        fresh = old == -1 ? make_fresh(folder, final_, 0666, 0666, fresh_)
                          : make_fresh(folder, final_, was.st_mode & 0777, 0600, fresh_);
        if (fresh != -1 && !fresh_.empty()) {
            fresh_folder = folder;
            fresh_file = fresh;
            fresh_to_remove = fresh_.c_str();
        }
    } else {
        errno = EPERM;
    }
    if (fresh != -1) {
        if (old != -1) take_over(fresh, old, was);
        if (old != -1) ::close(old);
        handle_ = fresh;
        // Kept to make sure, just before the rename, that the input was not put under the final
        // name meanwhile.
        if (input.is_open()) input_ = fcntl(static_cast<int>(input.handle_), F_DUPFD_CLOEXEC, 3);
        return true;
    }
    // A folder that takes no new file, with a file in it that may be written; but a full disk
    // would only fail later, and then the old output would be lost.
    const bool refused = errno == EACCES || errno == EPERM || errno == ENAMETOOLONG;
    if (old == -1 || !refused) {
        if (old != -1) ::close(old);
        close_handle(folder_);
        return false;
    }
    handle_ = blocking(old);
    in_place_ = true;
    empty_first_ = true;
    return true;
}

bool output_file::write(const char* bytes, std::int64_t size) {
    const int fd = static_cast<int>(handle_);
    if (empty_first_) {
        empty_first_ = false;
        if (ftruncate(fd, 0) != 0) return false;
    }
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
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    if (in_place_) {
        // A run that wrote nothing still leaves an emptied output, as it would have written it.
        const bool emptied = !empty_first_ || ftruncate(fd, 0) == 0;
        // Not retried on EINTR: the descriptor is released either way.
        const bool closed = ::close(fd) == 0;
        discard();
        return emptied && closed;
    }

    const int folder = folder_of(folder_);
    signals_held held;
    struct stat made;
    // The signals stay held until the new file's name is taken back or in place: no handler
    // needs to know the name this gives it.
    bool ok = fstat(fd, &made) == 0 && (!fresh_.empty() || name_fresh(fd, folder, final_, fresh_));
    ok = ::close(fd) == 0 && ok;
    // Only the file this run made is put in place, or removed: a name that another process took
    // over is not ours.
    const bool ours = !fresh_.empty() && still_names(folder, fresh_.c_str(), made);
    // Nor is the input ever replaced, were it put under the final name meanwhile.
    struct stat input;
    const bool final_is_input = input_ != -1 && fstat(static_cast<int>(input_), &input) == 0 &&
                                still_names(folder, final_.c_str(), input);
    // A signal that came by now ends the run with the output unchanged; one that comes later is
    // held back until the end of a run that succeeded.
    ok = ok && ours && !final_is_input && !held.any_came() &&
         renameat(folder, fresh_.c_str(), folder, final_.c_str()) == 0;
    if (ok) held.keep();
    if (!ok && ours) unlinkat(folder, fresh_.c_str(), 0);
    fresh_to_remove = nullptr;
    fresh_.clear();
    discard();
    return ok;
}

void output_file::discard() {
    if (is_open()) {
        const int fd = static_cast<int>(handle_);
        struct stat made;
        const signals_held held;
        // An unnamed new file vanishes as it is closed; a named one is removed, if it is still
        // the file this run made.
        if (!fresh_.empty() && fstat(fd, &made) == 0 &&
            still_names(folder_of(folder_), fresh_.c_str(), made))
            unlinkat(folder_of(folder_), fresh_.c_str(), 0);
        fresh_to_remove = nullptr;
        fresh_.clear();
        ::close(fd);
        handle_ = -1;
    }
    close_handle(folder_);
    close_handle(input_);
    in_place_ = false;
    empty_first_ = false;
}

} // namespace zakrilb
