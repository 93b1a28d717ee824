// The program's files on POSIX systems: the process, the console, the input, and the output's way
// from its open to its place. The decisions each live in a room of their own under posix/.
#include "files.hpp"
#include "posix/identity.hpp"
#include "posix/in_place.hpp"
#include "posix/locate.hpp"
#include "posix/metadata.hpp"
#include "posix/new_file.hpp"
#include "posix/signals.hpp"
#include "posix/system.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/mman.h>
#include <sys/select.h>

#ifdef __linux__
#include <sys/syscall.h>
// Older C libraries (musl before 1.2.2) have no name for it; its number is one for every CPU, as
// for every call added since Linux 5.1.
#ifndef SYS_faccessat2
#define SYS_faccessat2 439
#endif
#endif

namespace zakrilb {

using posix::fd_of;
using posix::holds;
using posix::opened;

namespace {

// Whether prepare_process ran: before it, a file of ours could take a closed standard stream's
// number, and no signal would find an unfinished output to remove.
bool prepared = false;

// Opens an existing output to look at it, without writing to it: open for writing, an overlay
// would copy it up, and a lease on it would be broken, for a file that is then only replaced. A
// file that the user may write but not read is opened for writing instead, as before. `readable`
// says which.
opened open_old(const char* name, bool& readable) {
    readable = true;
    opened old = posix::open_at(AT_FDCWD, name, O_RDONLY | O_NONBLOCK);
    if (old.error == EACCES) {
        readable = false;
        old = posix::open_at(AT_FDCWD, name, O_WRONLY | O_NONBLOCK);
    }
    // A lease that another process holds: wait for it to be given up, as any program would.
    if (old.error == EAGAIN || old.error == EWOULDBLOCK)
        old = posix::open_at(AT_FDCWD, name, readable ? O_RDONLY : O_WRONLY);
    return old;
}

// Whether the user may write the old output `fd`, as the kernel answers for the user's own
// redirect, asked on the handle: its rights and ACL, a read-only mount, an immutable or
// append-only file (which a redirect could not empty). 0, or why not.
int may_write(int fd, const char* name, const struct stat& old, bool readable) {
    bool sealed = false;
    if (const int error = posix::append_only_or_immutable(fd, sealed)) return error;
    if (sealed) return EPERM;
    if (!readable) return 0; // opened for writing already
#ifdef __linux__
    if (syscall(SYS_faccessat2, fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return 0;
    // A kernel before 5.8, or a container profile that denies the call, gives no answer.
    if (errno != ENOSYS && errno != EINVAL && errno != EPERM) return errno;
#endif
    // No answer: opened for writing, as the only test left, by the same name.
    opened trial = posix::open_at(AT_FDCWD, name, O_WRONLY | O_NONBLOCK);
    if (trial.error == EAGAIN || trial.error == EWOULDBLOCK || trial.error == ENXIO) return 0;
    if (trial.error != 0) return trial.error;
    struct stat now;
    if (fstat(fd_of(trial.handle), &now) != 0) return errno;
    return posix::same_file(now, old) ? 0 : changed_meanwhile;
}

// Whether the kernel would let the user's own redirect open the old output `was`, `base` in
// `folder`. In a sticky folder it may refuse what the rights allow (fs.protected_regular and
// fs.protected_fifos: another's file, planted where anyone may write): asked by an open that
// would create the file, as the redirect's does, and that writes nothing. 0, or why not.
int redirect_allowed(int folder, const native_path& base, const struct stat& was, bool readable) {
    struct stat shared;
    if (fstat(folder, &shared) != 0) return errno;
    if (!(shared.st_mode & S_ISVTX)) return 0;
    const opened asked =
        posix::open_at(folder, base.c_str(),
                       (readable ? O_RDONLY : O_WRONLY) | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0);
    if (asked.error == ENXIO || asked.error == EAGAIN || asked.error == EWOULDBLOCK) return 0;
    if (asked.error != 0) return asked.error;
    struct stat now;
    if (fstat(fd_of(asked.handle), &now) != 0) return errno;
    if (posix::same_file(now, was)) return 0;
    // The name was gone meanwhile, and this open made a file there: removed again.
    if (posix::made_by_asking(now) &&
        posix::what_holds(folder, base.c_str(), now) == holds::this_file)
        static_cast<void>(unlinkat(folder, base.c_str(), 0));
    return changed_meanwhile;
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
    // One poll tells all three (a closed one answers POLLNVAL); where it cannot, each is asked.
    pollfd standard[] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    const bool polled = poll(standard, 3, 0) >= 0;
    for (const pollfd& stream : standard) {
        const bool closed = polled ? (stream.revents & POLLNVAL) != 0
                                   : fcntl(stream.fd, F_GETFD) == -1 && errno == EBADF;
        if (closed && ::open("/dev/null", O_RDWR | O_NOCTTY) == -1)
            ::open("/", O_RDONLY | O_DIRECTORY);
    }

    // A console that is gone, or a file that outgrows its limit, fails the write instead.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    posix::prepare_signals(getpid() == 1);
    prepared = true;
}

const char* error_text(int error) {
    return std::strerror(error);
}

namespace {
bool silent[STDERR_FILENO + 1] = {}; // by descriptor: the streams a message must not reach
} // namespace

void keep_messages_out_of(const input_file& input, const char* output) {
    // Told as the output is told from the input: the same file, a loop device on it, a disk image
    // that holds it or that it holds.
    posix::identity input_was, output_was;
    const bool input_known =
        input.is_open() && posix::identify(fd_of(input.handle_), input_was) == 0;
    const opened old = posix::open_at(AT_FDCWD, output, O_RDONLY | O_NONBLOCK);
    const bool output_known = old.error == 0 && posix::identify(fd_of(old.handle), output_was) == 0;
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        posix::identity stream;
        if (posix::identify(fd, stream) != 0) continue;
        silent[fd] = (input_known &&
                      posix::one_reaches_the_other(fd, stream, fd_of(input.handle_), input_was)) ||
                     (output_known &&
                      posix::one_reaches_the_other(fd, stream, fd_of(old.handle), output_was));
    }
}

void tell(const char* message, stream to) {
    // A pipe that is not full takes a message this short whole, without waiting. Asked by select,
    // which answers for a terminal too, where the poll of macOS cannot.
    const int fd = to == stream::error ? STDERR_FILENO : STDOUT_FILENO;
    if (silent[fd]) return;
    fd_set console;
    FD_ZERO(&console);
    // By its constant number, which a fortified FD_SET checks as it is built, not as it runs.
    if (to == stream::error)
        FD_SET(STDERR_FILENO, &console);
    else
        FD_SET(STDOUT_FILENO, &console);
    timeval at_once = {0, 0};
    if (select(fd + 1, nullptr, &console, nullptr, &at_once) != 1) return;
    // A background job's write to a terminal that stops them (stty tostop) would stop the run:
    // with SIGTTOU held back, the terminal takes the message instead.
    sigset_t stop, before;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTTOU);
    const bool held = sigprocmask(SIG_BLOCK, &stop, &before) == 0;
    [[maybe_unused]] const ssize_t put = ::write(fd, message, std::strlen(message)); // or lost
    if (held) sigprocmask(SIG_SETMASK, &before, nullptr);
}

int answer(const char* text) {
    for (std::size_t left = std::strlen(text); left > 0;) {
        const ssize_t put = ::write(STDOUT_FILENO, text, left);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return put == 0 ? EIO : errno;
        text += put;
        left -= static_cast<std::size_t>(put);
    }
    return 0;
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

int input_file::open(const char* name, bool never_block) {
    ZAKRILB_CHECK(prepared);
    opened file = posix::open_at(AT_FDCWD, name, O_RDONLY | (never_block ? O_NONBLOCK : 0));
    handle_ = std::move(file.handle);
    return file.error;
}

std::int64_t input_file::read(char* into, std::int64_t size) {
    for (;;) {
        const ssize_t got = ::read(fd_of(handle_), into, static_cast<std::size_t>(size));
        if (got >= 0 || errno != EINTR) {
            if (got < 0) error_ = errno;
            return got;
        }
    }
}

std::int64_t input_file::skip(std::int64_t bytes) {
    const int fd = fd_of(handle_);
    struct stat file;
    if (fstat(fd, &file) != 0) {
        error_ = errno;
        return -1;
    }
    if (!S_ISREG(file.st_mode)) return 0;
    // One seek from wherever the file is; only one that went past the end is taken back to it.
    const off_t reached = lseek(fd, static_cast<off_t>(bytes), SEEK_CUR);
    if (reached == -1) return 0; // not moved: the bytes are read instead
    if (reached <= file.st_size) return bytes;
    if (lseek(fd, file.st_size, SEEK_SET) == -1) {
        error_ = errno;
        return -1;
    }
    return std::clamp<std::int64_t>(bytes - (reached - file.st_size), 0, bytes);
}

int output_file::open(const char* name, const input_file& input) {
    ZAKRILB_CHECK(prepared);
    discard();
    if (!name_.assign(name, std::strlen(name))) return ENAMETOOLONG;
    posix::identity input_was;
    if (input.is_open())
        if (const int error = posix::identify(fd_of(input.handle_), input_was)) return error;

    posix::identity old;
    const struct stat& was = old.status;
    bool readable = true;
    // Another run may put its output in place just after this one opened the old output: the name
    // then holds a newer output, which is opened instead. A few times at most.
    for (int attempt = 0;; ++attempt) {
        opened found = open_old(name, readable);
        if (found.error == ENOENT) break;
        if (found.error != 0) return fail(found.error);
        old_ = std::move(found.handle);
        if (const int error = posix::identify(fd_of(old_), old)) return fail(error);
        if (S_ISDIR(was.st_mode)) return fail(EISDIR);
        // A loop device on the input, an input that is a loop device on this file, or a disk
        // image that holds the other's file system, would write into the input.
        if (input.is_open() &&
            posix::one_reaches_the_other(fd_of(old_), old, fd_of(input.handle_), input_was))
            return fail(is_the_input);
        if (!S_ISREG(was.st_mode)) {
            // A device or a FIFO: written as it comes, opened for writing as the redirect would,
            // once this run is no reader of it.
            old_.reset();
            opened stream = posix::open_for_writing(name, was);
            if (stream.error != 0) return fail(stream.error);
            written_ = std::move(stream.handle);
            way_ = way::stream;
            return 0;
        }
        // The new output goes where the name leads now, never where the opened file went: the
        // file moved or replaced since it was opened is opened by the name again.
        const holds there = posix::follow_links(name, folder_, final_) == 0
                                ? posix::what_holds(fd_of(folder_), final_.c_str(), was)
                                : holds::unknown;
        if (there == holds::this_file) break;
        folder_.reset();
        if (there != holds::unknown) {
            if (attempt == 10) return fail(changed_meanwhile);
            old_.reset();
            continue;
        }
        // Where the file's own folder and name cannot be told for sure, nothing is made beside
        // it: the file is written in place.
        struct stat now;
        if (attempt == 10 || fstat(fd_of(old_), &now) != 0 || now.st_nlink > 0) break;
        old_.reset();
    }
    if (!old_.is_open())
        if (const int error = posix::follow_links(name, folder_, final_)) return fail(error);
    if (old_.is_open()) {
        int error = may_write(fd_of(old_), name, was, readable);
        if (error == 0 && folder_.is_open())
            error = redirect_allowed(fd_of(folder_), final_, was, readable);
        if (error != 0) return fail(error);
    }

    int error = folder_keeps_names; // where no new file is made, nor one to stage the output in
    if (folder_.is_open() && posix::takes_names_back(fd_of(folder_))) {
        const posix::signals_held held;
        // A new output gets what any new file gets (the umask, the folder's default ACL); a
        // replaced one what the old one has, and no one may open it before that.
        opened made =
            old_.is_open()
                ? posix::make_fresh(fd_of(folder_), final_, was.st_mode & 0777, 0600, fresh_)
                : posix::make_fresh(fd_of(folder_), final_, 0666, 0666, fresh_);
        error = made.error;
        written_ = std::move(made.handle);
    }
    if (written_.is_open()) {
        way_ = way::replace;
    } else if (old_.is_open()) {
        // The folder takes no new file (no right to, a read-only mount), or is not known.
        opened staged = posix::make_staging();
        error = staged.error;
        written_ = std::move(staged.handle);
        way_ = way::in_place;
    }
    if (!written_.is_open()) return fail(error);
    input_ = input.is_open() ? &input : nullptr;
    overlay_ = old.overlay || input_was.overlay;
    return 0;
}

bool output_file::write(const char* bytes, std::int64_t size) {
    ZAKRILB_CHECK(written_.is_open());
    const int fd = fd_of(written_);
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, static_cast<std::size_t>(size));
        if (put == -1 && errno == EINTR) continue;
        if (put <= 0) {
            error_ = put == 0 ? EIO : errno;
            return false;
        }
        bytes += put;
        size -= put;
    }
    return true;
}

int output_file::commit() {
    if (!is_open()) return EBADF;
    posix::signals_held held;
    int error = 0;
    if (way_ == way::stream)
        error = written_.close() ? 0 : errno;
    else if (way_ == way::in_place)
        error = copy_in_place(held);
    else
        error = put_in_place(held);
    // A signal that comes later is held back until the end of a run that succeeded.
    if (error == 0) held.keep();
    discard();
    return error;
}

int output_file::put_in_place(const posix::signals_held& held) {
    // A new file is made only in a folder that is known.
    ZAKRILB_CHECK(folder_.is_open() && written_.is_open());
    const int fd = fd_of(written_);
    const int folder = fd_of(folder_);
    // A write that fails late (a network file system) is reported when a copy of the handle is
    // closed; the new file itself stays open for what follows.
    os_handle copy(fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!copy.is_open() || !copy.close()) return errno;
    struct stat made;
    if (fstat(fd, &made) != 0) return errno;
    if (old_.is_open()) {
        // One look at the old output, just before the new one takes its place: all it keeps is
        // from this look.
        struct stat was;
        mode_t special_bits = 0;
        if (fstat(fd_of(old_), &was) != 0) return errno;
        if (const int error = posix::take_over(fd, made, fd_of(old_), was, special_bits))
            return error;
        if (const int error = posix::give_special_bits(fd, special_bits)) return error;
    }
    // The input as it is now; whether either is on an overlay was learned at the open.
    posix::identity input;
    if (input_ != nullptr && fstat(fd_of(input_->handle_), &input.status) != 0) return errno;
    // A signal that came by now ends the run with the output unchanged.
    if (held.any_came()) return EINTR;
    int error = posix::put_in_place(fd, made, folder, fresh_, final_, old_.is_open(),
                                    input_ != nullptr ? &input : nullptr, overlay_);
    if (error == 0 || !old_.is_open() ||
        (error != EPERM && error != EACCES && error != EBUSY && error != EXDEV))
        return error;
    // The system would not have the old output replaced (another's file in a sticky folder, a file
    // mounted over its name, a folder closed to new names meanwhile): written in place instead,
    // now that the new output is whole.
    posix::take_back(fd, folder, fresh_);
    error = copy_in_place(held);
    // A hidden name that could not be taken back (an append-only folder, a sandbox that lets
    // names be made but not removed) keeps no copy of the output; where even that is refused, it
    // keeps one, and the output, written in place, is still as the run ended it.
    if (!fresh_.empty()) [[maybe_unused]]
        const int emptied = ftruncate(fd, 0);
    return error;
}

int output_file::copy_in_place(const posix::signals_held& held) {
    // A file that was removed or replaced meanwhile is no longer the output: writing it would end
    // the run well with the output not written.
    struct stat was;
    if (fstat(fd_of(old_), &was) != 0) return errno;
    if (was.st_nlink == 0) return changed_meanwhile;
    opened target = posix::open_for_writing(name_.c_str(), was);
    if (target.error != 0) return target.error;
    // A signal that came by now (the open may have waited for a lease) ends the run with the
    // output unchanged.
    if (held.any_came()) return EINTR;
    const int to = fd_of(target.handle);
    if (const int error = posix::copy_over(fd_of(written_), to)) return error;
    // The writes cleared the set-user and set-group bits (for any but root): given back.
    if (const int error = posix::give_special_bits(to, was.st_mode & 07000)) return error;
    return target.handle.close() ? 0 : errno;
}

void output_file::discard() {
    // An unnamed new file vanishes as it is closed; a named one is removed, if it is still the
    // file this run made, unseen by the signals, whose handler would remove it too.
    if (!fresh_.empty()) {
        const posix::signals_held held;
        if (written_.is_open()) {
            posix::take_back(fd_of(written_), fd_of(folder_), fresh_);
            // A name that stays (an append-only folder) keeps no copy of the output.
            // Nothing more can be done where even that fails: ignored.
            if (!fresh_.empty()) [[maybe_unused]]
                const int emptied = ftruncate(fd_of(written_), 0);
        }
        posix::disarm();
        fresh_.clear();
    }
    written_.reset();
    old_.reset();
    folder_.reset();
    input_ = nullptr;
    overlay_ = false;
    way_ = way::none;
}

} // namespace zakrilb
