// Making the new output, naming it, and putting it in place.
#include "new_file.hpp"

#include "identity.hpp"
#include "signals.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#ifdef __linux__
#include <sys/syscall.h>
#endif

// ZAKRILB_NO_UNNAMED_FILES builds what systems without them run, for the tests to cover it here.
#if defined(O_TMPFILE) && !defined(ZAKRILB_NO_UNNAMED_FILES)
#define ZAKRILB_UNNAMED_FILES 1
#else
#define ZAKRILB_UNNAMED_FILES 0
#endif

namespace zakrilb::posix {

namespace {

// The longest name of one folder entry on the systems this runs on.
constexpr std::size_t longest_name = 255;

#if defined(__linux__) && defined(SYS_renameat2)
constexpr unsigned no_replace = 1, exchange = 2; // RENAME_NOREPLACE, RENAME_EXCHANGE

int rename_with(int folder, const char* from, const char* to, unsigned flags) {
    return error_of(syscall(SYS_renameat2, folder, from, folder, to, flags));
}
#endif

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
        const opened source = open_at(AT_FDCWD, "/dev/urandom", O_RDONLY);
        got = source.error == 0 &&
              ::read(fd_of(source.handle), bytes, count) == static_cast<ssize_t>(count);
    }
    // Where even that fails, a name that is at least new: exclusive creation passes over one that
    // is taken.
    static unsigned long long counter = 0;
    unsigned long long mixed = ++counter * 0x9e3779b97f4a7c15ULL;
    if (!got) mixed ^= static_cast<unsigned long long>(getpid()) << 32;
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
opened create_hidden(int folder, const native_path& base, mode_t permissions, native_path& name) {
    opened made;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = hidden_name(base);
        made = open_at(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL, permissions);
        if (made.error != EEXIST) break;
    }
    // A sandbox that grants making a file but not writing it (Landlock) refuses the open only
    // after the kernel made the name, which is this run's: no one else could guess its letters.
    if (made.error != 0 && made.error != EEXIST)
        static_cast<void>(unlinkat(folder, name.c_str(), 0));
    if (made.error != 0) name.clear();
    return made;
}

#if ZAKRILB_UNNAMED_FILES
// Gives the unnamed file `fd` the name `name` in `folder`, where no file has it: a link never
// replaces one.
int link_unnamed(int fd, int folder, const char* name) {
    if (linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return 0;
    // Older kernels let only privileged processes link an open file directly.
    if (errno != ENOENT && errno != EPERM) return errno;
    char through_proc[32];
    std::snprintf(through_proc, sizeof through_proc, "/proc/self/fd/%d", fd);
    return error_of(linkat(AT_FDCWD, through_proc, folder, name, AT_SYMLINK_FOLLOW));
}

// Gives an unnamed file a fresh hidden name in `folder`.
int name_fresh(int fd, int folder, const native_path& base, native_path& fresh) {
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        const native_path name = hidden_name(base);
        error = link_unnamed(fd, folder, name.c_str());
        if (error == 0) fresh = name;
    }
    return error;
}
#endif

// Puts a new output under `final`, where no file is: never over one that came meanwhile, and
// only the file this run made, whatever its hidden name holds by then.
int name_new_output(int fd, const struct stat& made, int folder, native_path& fresh,
                    const native_path& final) {
    if (fresh.empty()) {
#if ZAKRILB_UNNAMED_FILES
        return link_unnamed(fd, folder, final.c_str()); // the file itself, by its handle
#else
        static_cast<void>(fd);
        return EBADF;
#endif
    }
    int error = ENOSYS;
#if defined(__linux__) && defined(SYS_renameat2)
    error = rename_with(folder, fresh.c_str(), final.c_str(), no_replace);
    if (error == 0) {
        // A file swapped in under the hidden name meanwhile went with it: moved back.
        if (what_holds(folder, final.c_str(), made) == holds::this_file) {
            fresh.clear();
            return 0;
        }
        static_cast<void>(rename_with(folder, final.c_str(), fresh.c_str(), no_replace));
        return changed_meanwhile;
    }
#endif
    if (error != ENOSYS && error != EINVAL) return error;
    // A second name, which never replaces, then the first one gone, once the second is known to
    // hold this run's file.
    if (linkat(folder, fresh.c_str(), folder, final.c_str(), 0) == 0) {
        if (what_holds(folder, final.c_str(), made) != holds::this_file) {
            static_cast<void>(unlinkat(folder, final.c_str(), 0)); // the link just made, undone
            return changed_meanwhile;
        }
        static_cast<void>(unlinkat(folder, fresh.c_str(), 0)); // the new output has its name
        fresh.clear();
        return 0;
    }
    // A file system without hard links: a rename it is, where the names are as they must be.
    if (errno == EEXIST || what_holds(folder, final.c_str(), made) != holds::nothing ||
        what_holds(folder, fresh.c_str(), made) != holds::this_file)
        return EEXIST;
    if (renameat(folder, fresh.c_str(), folder, final.c_str()) != 0) return errno;
    fresh.clear();
    return 0;
}

// Whether what a name held before the new output took it may go: anything but the input, which
// `overlay` says is told apart by the weaker test of identity.
bool may_go(int folder, const char* name, const identity* input, bool overlay) {
    identity displaced;
    displaced.overlay = overlay;
    return fstatat(folder, name, &displaced.status, AT_SYMLINK_NOFOLLOW) == 0 &&
           (input == nullptr || !may_be(displaced, *input));
}

// Puts the named new file under `final` in place of what is there, which must not be the input.
// The hidden name must still hold this run's file: what is exchanged goes wherever the other name
// is. Once exchanged, `final` may change hands at any moment (another run puts its own output
// there), so only what was displaced is looked at.
int replace_output(const struct stat& made, int folder, native_path& fresh,
                   const native_path& final, const identity* input, bool overlay) {
    if (what_holds(folder, fresh.c_str(), made) != holds::this_file) return changed_meanwhile;
#if defined(__linux__) && defined(SYS_renameat2)
    // Exchanged, so that what was displaced is seen, and given its name back where it is the input
    // (moved there meanwhile), or cannot be told.
    int error = rename_with(folder, fresh.c_str(), final.c_str(), exchange);
    if (error == 0) {
        const bool may = may_go(folder, fresh.c_str(), input, overlay);
        if (may && unlinkat(folder, fresh.c_str(), 0) == 0) {
            fresh.clear();
            return 0;
        }
        // Exchanged back, and the run fails: the old output, or the input, under its name again.
        // Where even that is refused, the new output is in place, and the old one keeps the hidden
        // name: the run ended well, with one name left over; but the input is never left there
        // unsaid.
        const bool undone = rename_with(folder, fresh.c_str(), final.c_str(), exchange) == 0;
        if (!undone && may) {
            fresh.clear();
            return 0;
        }
        return changed_meanwhile;
    }
    if (error != EINVAL && error != ENOSYS) return error;
#endif
    // No exchange here (some network and FUSE file systems, other systems): what the output's name
    // holds is checked just before the rename, the narrowest window there is.
    if (!may_go(folder, final.c_str(), input, overlay)) return changed_meanwhile;
    if (renameat(folder, fresh.c_str(), folder, final.c_str()) != 0) return errno;
    fresh.clear();
    return 0;
}

} // namespace

bool takes_names_back(int folder) {
    bool sealed = true;
    return append_only_or_immutable(folder, sealed) == 0 && !sealed;
}

opened make_fresh(int folder, const native_path& base, mode_t unnamed_permissions,
                  mode_t permissions, native_path& fresh) {
#if ZAKRILB_UNNAMED_FILES
    opened unnamed = open_at(folder, ".", O_TMPFILE | O_RDWR, unnamed_permissions);
    // No unnamed files on this system or file system: a named one instead.
    if (unnamed.error != EOPNOTSUPP && unnamed.error != EISDIR && unnamed.error != EINVAL)
        return unnamed;
#else
    static_cast<void>(unnamed_permissions);
#endif
    opened named = create_hidden(folder, base, permissions, fresh);
    // A named file must be removed by whatever signal ends the run.
    if (named.error == 0) arm(folder, fresh.c_str(), fd_of(named.handle));
    return named;
}

opened make_staging() {
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || folder[0] != '/') folder = "/tmp";
#ifdef O_TMPFILE
    opened unnamed = open_at(AT_FDCWD, folder, O_TMPFILE | O_RDWR | O_EXCL, 0600);
    if (unnamed.error == 0) return unnamed;
#endif
#if defined(__linux__) && defined(SYS_memfd_create)
    const int in_memory = static_cast<int>(syscall(SYS_memfd_create, "zakrilb", 1U /*CLOEXEC*/));
    if (in_memory > STDERR_FILENO) return {os_handle(in_memory), 0};
    if (in_memory != -1) ::close(in_memory);
#endif
    // Elsewhere a named file, whose name is removed at once.
    const opened temporary = open_at(AT_FDCWD, folder, folder_flags);
    if (temporary.error != 0) return {os_handle(), temporary.error};
    native_path base, name;
    base.assign("zakrilb", 7);
    const signals_held held;
    opened staged = create_hidden(fd_of(temporary.handle), base, 0600, name);
    if (staged.error == 0 && unlinkat(fd_of(temporary.handle), name.c_str(), 0) != 0)
        return {os_handle(), errno}; // a name that stays would be a stray
    return staged;
}

int put_in_place(int fd, const struct stat& made, int folder, native_path& fresh,
                 const native_path& final, bool replacing, const identity* input, bool overlay) {
    if (!replacing) return name_new_output(fd, made, folder, fresh, final);
#if ZAKRILB_UNNAMED_FILES
    if (fresh.empty()) {
        // A folder made append-only meanwhile would keep the name for good.
        if (!takes_names_back(folder)) return EPERM;
        if (const int error = name_fresh(fd, folder, final, fresh)) return error;
    }
#endif
    return replace_output(made, folder, fresh, final, input, overlay);
}

void take_back(int fd, int folder, native_path& fresh) {
    if (fresh.empty()) return;
    struct stat made;
    const holds there =
        fstat(fd, &made) == 0 ? what_holds(folder, fresh.c_str(), made) : holds::unknown;
    // A name that cannot be looked at is still this run's: it was made by exclusive creation, with
    // letters no one can guess, moments ago.
    if (there == holds::another || there == holds::nothing) {
        fresh.clear();
        return;
    }
    bool removed = unlinkat(folder, fresh.c_str(), 0) == 0;
    if (!removed && (errno == EPERM || errno == EACCES) &&
        fchown(fd, geteuid(), static_cast<gid_t>(-1)) == 0)
        removed = unlinkat(folder, fresh.c_str(), 0) == 0;
    if (removed || errno == ENOENT) fresh.clear();
}

} // namespace zakrilb::posix
