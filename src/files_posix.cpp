// The program's files on POSIX systems.
#define _FILE_OFFSET_BITS 64 // large inputs on 32-bit systems too

#include "files.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zakrilb {

namespace {

const int interrupts[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : interrupts)
        sigaddset(&set, signal_number);
    return set;
}

// The unfinished output, for an interrupt to remove. Changed only while interrupts are held.
const char* volatile fresh_to_remove = nullptr;

extern "C" void remove_fresh_and_end(int signal_number) {
    if (fresh_to_remove) unlink(fresh_to_remove);
    // Ends the process by the same signal, as if it had not been caught.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Holds interrupts back for its lifetime, so that a file is never made or renamed unseen by them.
class interrupts_held {
  public:
    interrupts_held() {
        const sigset_t held = interrupt_set();
        sigprocmask(SIG_BLOCK, &held, &before_);
    }
    ~interrupts_held() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    interrupts_held(const interrupts_held&) = delete;
    interrupts_held& operator=(const interrupts_held&) = delete;

  private:
    sigset_t before_;
};

int open_retrying(const char* name, int flags, mode_t permissions = 0) {
    int fd;
    do
        fd = ::open(name, flags | O_CLOEXEC | O_NOCTTY, permissions);
    while (fd == -1 && errno == EINTR);
    return fd;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file that `path` names once symbolic links are followed, even one that does not exist yet.
std::string without_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat link;
        char target[PATH_MAX];
        if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
        const ssize_t length = readlink(path.c_str(), target, sizeof target);
        if (length <= 0 || length == sizeof target) break;
        const std::string next(target, static_cast<std::size_t>(length));
        const std::string::size_type slash = path.rfind('/');
        path =
            next[0] == '/' || slash == std::string::npos ? next : path.substr(0, slash + 1) + next;
    }
    return path;
}

} // namespace

void prepare_process() {
    // A closed standard stream would pass its number to the next file opened, and a message
    // would be written into that file.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open_retrying("/dev/null", O_RDWR);

    // A console that is gone, or a file that outgrows its limit, fails the write instead.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    struct sigaction on_interrupt = {};
    on_interrupt.sa_handler = remove_fresh_and_end;
    on_interrupt.sa_mask = interrupt_set();
    for (int signal_number : interrupts) {
        // An interrupt ignored by whoever started the program (nohup) stays ignored.
        struct sigaction before;
        if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            sigaction(signal_number, &on_interrupt, nullptr);
    }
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
    handle_ = open_retrying(name, O_RDONLY | (never_block ? O_NONBLOCK : 0));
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

bool output_file::open(const char* name, const char* input_name) {
    discard();
    struct stat existing;
    const bool exists = stat(name, &existing) == 0;
    if (exists) {
        struct stat input;
        if (stat(input_name, &input) == 0 && same_file(input, existing)) return false;
        if (S_ISDIR(existing.st_mode)) return false;
        if (!S_ISREG(existing.st_mode)) return open_in_place(name);
        // The rename needs only the folder's permission: a file the user may not write is
        // refused here, as writing it in place would be.
        const int probe = open_retrying(name, O_WRONLY | O_NONBLOCK);
        if (probe == -1) return false;
        ::close(probe);
    }
    final_ = without_links(name);
    if (create_fresh(exists ? existing.st_mode & 0777 : 0666)) return true;
    // A folder that takes no new file, with a file in it that may be written; but a full disk
    // would only fail later, after the old output was emptied.
    const bool refused = errno == EACCES || errno == EPERM || errno == ENAMETOOLONG;
    return refused && open_in_place(name);
}

bool output_file::create_fresh(unsigned permissions) {
    const std::string::size_type slash = final_.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : final_.substr(0, slash + 1);
    const std::string hidden = folder + "." + final_.substr(folder.size()) + ".";
    // The process number keeps concurrent runs apart; the attempt counts past a file that a
    // killed run of the same number left behind.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string fresh = hidden + std::to_string(getpid()) + "-" + std::to_string(attempt);
        const interrupts_held held;
        const int fd = open_retrying(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd != -1) {
            handle_ = fd;
            fresh_ = std::move(fresh);
            fresh_to_remove = fresh_.c_str();
            // The umask applies to a new output; a replaced one keeps its permissions.
            if (permissions != 0666) fchmod(fd, permissions);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

bool output_file::open_in_place(const native_path& name) {
    handle_ = open_retrying(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    return is_open();
}

bool output_file::write(const char* bytes, std::int64_t size) {
    while (size > 0) {
        const ssize_t put =
            ::write(static_cast<int>(handle_), bytes, static_cast<std::size_t>(size));
        if (put == -1 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        size -= put;
    }
    return true;
}

bool output_file::close() {
    if (!is_open()) return true;
    // Not retried on EINTR: the descriptor is released either way.
    const bool closed = ::close(static_cast<int>(handle_)) == 0;
    handle_ = -1;
    return closed;
}

bool output_file::commit() {
    const bool closed = close();
    if (fresh_.empty()) return closed;
    const interrupts_held held;
    if (closed && rename(fresh_.c_str(), final_.c_str()) == 0) {
        fresh_to_remove = nullptr;
        fresh_.clear();
        return true;
    }
    discard();
    return false;
}

void output_file::discard() {
    close();
    if (fresh_.empty()) return;
    const interrupts_held held;
    unlink(fresh_.c_str());
    fresh_to_remove = nullptr;
    fresh_.clear();
}

} // namespace zakrilb
