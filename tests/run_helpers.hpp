// What the run tests share: the built zakrilb and its sample, fresh folders, runs and their
// console, and on POSIX systems the processes, signals and tools the cases drive it with. Included
// by every file of the run tests.
#pragma once

#include "same_bytes.hpp"
#include "sample.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif
#ifdef __APPLE__
#include <sys/acl.h>
#endif
#ifdef __linux__
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#endif

namespace fs = std::filesystem;
using zakrilb::test_io::same_bytes;

// Made absolute before any case moves away from the test's starting folder, where the cases are.
inline const fs::path program_under_test = fs::absolute(ZAKRILB_FILE);
inline const fs::path cases_root = fs::absolute(ZAKRILB_CASES);

// Whether the zakrilb under test gives its new output a name from the start rather than only when
// it is complete: where the system has no unnamed files (macOS, the BSDs), and in the build that
// takes that path here.
#if defined(ZAKRILB_NAMED_FRESH) || (!defined(_WIN32) && !defined(O_TMPFILE))
#define FRESH_FILE_HAS_A_NAME 1
constexpr bool named_fresh = true;
#else
#define FRESH_FILE_HAS_A_NAME 0
constexpr bool named_fresh = false;
#endif

// A case that needs what the machine may lack (root, strace, unshare: REQUIRE names it) skips
// without it, but fails where ZAKRILB_NO_SKIPS is set, as CI does, which has all of it: a case that
// stopped running is seen.
#define SKIP_UNLESS(condition, why)                                                                \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            if (std::getenv("ZAKRILB_NO_SKIPS")) FAIL() << "cannot run here: " << why;             \
            GTEST_SKIP() << why;                                                                   \
        }                                                                                          \
    } while (false)

// Each pause counts to a billion; no build can do that in less.
constexpr double min_pause_seconds = 0.05;

struct sample_set {
    std::string input;
    std::string output;
};

inline const sample_set& sample_files() {
    static const sample_set set = [] {
        std::ostringstream input;
        std::string output = sample::write_input(input, 3000000);
        return sample_set{input.str(), output};
    }();
    return set;
}

#ifndef _WIN32
// A word for the shell, in single quotes. Built by appending: GCC 12 reports the concatenation of
// a literal and a string as an overlapping copy in C++20 and later.
inline std::string quoted(const std::string& word) {
    std::string text;
    text += '\'';
    text += word;
    text += '\'';
    return text;
}

#endif

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.flush()) << path;
}

struct run_result {
    int status;
    std::string console; // standard output: the messages
    double seconds;
    std::string errors; // standard error: their reasons
};

// What a folder holds before a run: an output from an earlier run, which a failed run must leave
// as it was.
inline const std::string earlier_output = "01001001\r\n_an earlier output\r\n";

// A fresh folder named after the running test, with the files asked for and an earlier output.
inline fs::path fresh_folder(bool with_input, bool with_list) {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    const fs::path folder =
        cases_root / (std::string(test->test_suite_name()) + "." + test->name());
    std::error_code kept;
    fs::remove_all(folder, kept);
#ifndef _WIN32
    // A case stopped midway can leave a flag that keeps its files (chattr +a, +i): cleared first.
    if (kept) {
        EXPECT_EQ(std::system(("chattr -R -ai " + quoted(folder.string())).c_str()), 0) << folder;
    }
#endif
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (with_input) write_file(folder / "ZAKRIL102214.txt", sample_files().input);
    if (with_list) write_file(folder / "BibVerNums.txt", "01001001\r\n01001002\r\n");
    write_file(folder / "ZAKRILB.txt", earlier_output);
    return folder;
}

// The names in a folder: an unfinished output left behind shows here.
inline std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

inline const std::set<std::string> the_three_files = {"ZAKRILB.txt", "ZAKRIL102214.txt",
                                                      "BibVerNums.txt"};

// Calls start() with `folder` as the current folder, which zakrilb works in.
template <class Start>
inline auto started_in(const fs::path& folder, Start start) {
    const fs::path home = fs::current_path();
    fs::current_path(folder);
    auto started = start();
    fs::current_path(home);
    return started;
}

#ifndef _WIN32
// In a child about to start a program: every signal's action back to the default and none held,
// as a program started by a login shell gets them, whatever this test process (or whoever started
// it: a background job ignores SIGINT and SIGQUIT) did to its own.
inline void as_a_new_process() {
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        signal(signal_number, SIG_DFL); // SIGKILL and SIGSTOP refuse, and need not
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}
#endif

// Runs zakrilb in `folder` through the shell, `before` being shell commands to run first in the
// same shell. Standard error is kept apart, but where `arguments` send it elsewhere.
inline run_result run_in(const fs::path& folder, const std::string& arguments = "",
                         const std::string& before = "") {
    const fs::path console = folder.string() + ".console";
    const fs::path errors = folder.string() + ".errors";
#ifdef _WIN32
    // cmd strips one pair of outer quotes.
    const std::string command = before + "\"\"" + program_under_test.string() + "\" 2> \"" +
                                errors.string() + "\" " + arguments + " > \"" + console.string() +
                                "\"\"";
#else
    const std::string command = before + quoted(program_under_test.string()) + " 2> " +
                                quoted(errors.string()) + " " + arguments + " > " +
                                quoted(console.string());
#endif
    const auto start = std::chrono::steady_clock::now();
#ifdef _WIN32
    const int status = started_in(folder, [&] { return std::system(command.c_str()); });
#else
    // Started as a program of its own, not as this test's child that inherits what the tests did
    // to their own signals.
    int status = -1;
    const pid_t shell = fork();
    if (shell == 0) {
        if (chdir(folder.c_str()) != 0) _exit(126);
        as_a_new_process();
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (shell != -1 && waitpid(shell, &status, 0) == shell)
        status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    else
        status = -1;
#endif
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    run_result run = {status, read_file(console), took.count(), read_file(errors)};
    // Anything there but reasons (a sanitizer's report) is shown, as it was on the tests' own.
    std::istringstream lines(run.errors);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("zakrilb: ", 0) != 0) {
            std::cerr << run.errors;
            break;
        }
    }
    return run;
}

inline std::uint64_t fnv1a(const std::string& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325;
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 0x100000001b3;
    return hash;
}

// On Windows the console ends a line with CR LF.
inline std::string console_lines(std::vector<std::string> lines) {
    std::string text;
    for (const auto& line : lines) {
#ifdef _WIN32
        text += line + "\r\n";
#else
        text += line + "\n";
#endif
    }
    return text;
}

// What stands where a file is expected.
enum class setup {
    file,
    missing,
    folder,
    link_to_input,      // a symbolic link to ZAKRIL102214.txt
    hard_link_to_input, // another name of ZAKRIL102214.txt
};

struct failure_case {
    const char* name;
    setup output;
    setup input;
    bool with_list;
    std::vector<std::string> messages;
    int status;
};

inline void PrintTo(const failure_case& c, std::ostream* os) {
    *os << c.name;
}

class Failure : public testing::TestWithParam<failure_case> {};

#ifdef _WIN32
// Windows cannot open a folder as a file at all.
inline const char* const input_folder_message = "Can't in f1. ";
#else
inline const char* const input_folder_message = "Can't read f1. ";
#endif

#ifndef _WIN32
// A failed run: its message, status 1, the earlier output as it was, and nothing left behind.
inline void expect_failed_and_kept(const fs::path& folder, const run_result& run,
                                   const std::string& message) {
    EXPECT_EQ(run.console, message);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == earlier_output);
    EXPECT_EQ(names_in(folder), the_three_files);
}

inline bool can_run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool is_root() {
    return geteuid() == 0;
}

// The words that run what follows as the unprivileged user nobody: for start_in, and for the shell.
inline const std::vector<std::string> as_nobody_words = {"setpriv", "--reuid=65534",
                                                         "--regid=65534", "--clear-groups"};
inline const std::string as_nobody = [] {
    std::string words;
    for (const std::string& word : as_nobody_words)
        words += word + " ";
    return words;
}();

constexpr uid_t nobody = 65534;

// Shell words that run what follows, in place of the shell, under strace with `options`, its
// log going to `log`. (LeakSanitizer, in the sanitized build, cannot work in a traced process.)
inline std::string traced(const std::string& options, const std::string& log = "/dev/null") {
    return "ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 exec strace -f -o " + quoted(log) + " " +
           options + " ";
}

// Shell words that make every file system call of what follows (and its fstat) slow, so that
// whatever another process does to the names meanwhile lands between any two of them.
inline std::string slowed(int microseconds) {
    std::string options = "-e trace=%file,%fstat -e inject=%file,%fstat:delay_exit=";
    options += std::to_string(microseconds);
    return traced(options);
}

// A device for a run to write to: as root, a node of its own in `folder`, so that a faulty zakrilb
// that replaced it could not damage the system's; otherwise the system's, which only root could
// replace. Returns where it is.
inline fs::path device_in(const fs::path& folder, const char* name, unsigned minor) {
    const fs::path own = folder / name;
#ifdef __linux__
    if (is_root() && mknod(own.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0) return own;
#else
    static_cast<void>(minor); // device numbers differ from system to system
#endif
    return fs::path("/dev") / name;
}

// The octal permission bits of a file.
inline unsigned permissions_of(const fs::path& path) {
    struct stat file;
    return stat(path.c_str(), &file) == 0 ? file.st_mode & 07777 : 0xffff;
}

// The inode of the file at `path`, 0 where there is none: the same one after a run where the file
// was written in place, another where it was replaced.
inline ino_t inode_of(const fs::path& path) {
    struct stat file;
    return stat(path.c_str(), &file) == 0 ? file.st_ino : 0;
}

// zakrilb started in `folder`, its standard output on `console` (closed for -1), through the
// program and arguments of `wrapper` where there are any.
// With `held_signal`, zakrilb starts with that signal held back and pending, as a caller that
// blocks it leaves it.
inline pid_t start_in(const fs::path& folder, int console, std::vector<std::string> wrapper = {},
                      int held_signal = 0) {
    wrapper.push_back(program_under_test.string());
    std::vector<char*> arguments;
    for (std::string& word : wrapper)
        arguments.push_back(word.data());
    arguments.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0) _exit(126);
        as_a_new_process();
        if (console == -1) close(STDOUT_FILENO);
        if (console != -1 && console != STDOUT_FILENO) dup2(console, STDOUT_FILENO);
        if (held_signal != 0) {
            sigset_t held;
            sigemptyset(&held);
            sigaddset(&held, held_signal);
            sigprocmask(SIG_BLOCK, &held, nullptr);
            raise(held_signal);
        }
        execvp(arguments[0], arguments.data());
        _exit(127);
    }
    return pid;
}

struct ending {
    bool exited;
    int code; // the exit status, or the signal that ended the process
};

// Waits for a process; one that hangs is killed after `limit` (a minute unless said), and the test
// fails.
inline ending wait_for(pid_t pid, std::chrono::seconds limit = std::chrono::minutes(1)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "zakrilb hung";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? ending{true, WEXITSTATUS(status)} : ending{false, WTERMSIG(status)};
}

// Whether a process ended by `signal_number`, itself or as a shell reports it (128 + the number).
inline bool ended_by(const ending& end, int signal_number) {
    return end.exited ? end.code == 128 + signal_number : end.code == signal_number;
}

// A pipe whose ends no program started from here inherits. macOS has no pipe2: there the flag is
// set afterwards, which is enough while no other thread of the tests starts a program meanwhile.
inline bool close_on_exec_pipe(int ends[2]) {
#ifdef __linux__
    return pipe2(ends, O_CLOEXEC) == 0;
#else
    return pipe(ends) == 0 && fcntl(ends[0], F_SETFD, FD_CLOEXEC) == 0 &&
           fcntl(ends[1], F_SETFD, FD_CLOEXEC) == 0;
#endif
}

inline int null_console() {
    return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

#ifdef __linux__
// Writes `text` to an existing file in one call, as /proc's files want it.
inline bool write_all(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written =
        fd != -1 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd != -1) close(fd);
    return written;
}

// zakrilb started in `folder` as root of a user namespace of its own whose maps (as
// /proc/PID/uid_map and gid_map take them) are written from outside, as only root there may. The
// namespace is made by unshare(1), which runs natively also where the tests run under an emulator,
// whose own threads would keep a process from entering a new user namespace.
inline pid_t start_mapped(const fs::path& folder, const std::string& users,
                          const std::string& groups) {
    int go[2];
    if (!close_on_exec_pipe(go)) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0 || dup2(go[0], STDIN_FILENO) == -1) _exit(126);
        as_a_new_process();
        dup2(null_console(), STDOUT_FILENO);
        execlp("unshare", "unshare", "--user", "sh", "-c", "read go && exec \"$0\"",
               program_under_test.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(go[0]);
    // The process is in its namespace once its namespace differs from this one's.
    const std::string process = "/proc/" + std::to_string(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::error_code ignored;
    while (fs::read_symlink(process + "/ns/user", ignored) ==
               fs::read_symlink("/proc/self/ns/user") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool mapped =
        write_all(process + "/uid_map", users) && write_all(process + "/gid_map", groups);
    EXPECT_TRUE(mapped && write(go[1], "go\n", 3) == 3) << "the namespace was not mapped";
    close(go[1]);
    return pid;
}

#endif

// A console to read zakrilb's messages from as they come.
struct console_pipe {
    int ends[2] = {-1, -1};
    console_pipe() { EXPECT_TRUE(close_on_exec_pipe(ends)); }
    ~console_pipe() {
        for (const int end : ends)
            if (end != -1) close(end);
    }
    int writer() const { return ends[1]; }
    void close_writer() {
        close(ends[1]);
        ends[1] = -1;
    }
    // The next message, which comes just before its pause.
    std::string next() {
        char message[64] = {};
        const ssize_t got = read(ends[0], message, sizeof message - 1);
        return got > 0 ? std::string(message, static_cast<std::size_t>(got)) : "";
    }
};

// An input that zakrilb reads as the test hands it over, through a FIFO in place of the file: the
// run can be caught at any point of it.
struct fed_input {
    int fd = -1;
    explicit fed_input(const fs::path& folder) {
        fs::remove(folder / "ZAKRIL102214.txt");
        EXPECT_EQ(mkfifo((folder / "ZAKRIL102214.txt").c_str(), 0644), 0);
    }
    ~fed_input() { end(); }
    // Waits for zakrilb to open the input (a minute at most), then hands over `bytes` of the
    // sample from `from` on.
    void feed(std::size_t from, std::size_t bytes, const fs::path& folder) {
        // A run that ends meanwhile must not end the test.
        signal(SIGPIPE, SIG_IGN);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (fd == -1 && std::chrono::steady_clock::now() < deadline) {
            fd = open((folder / "ZAKRIL102214.txt").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd == -1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_NE(fd, -1) << "zakrilb never opened its input";
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        const std::string& input = sample_files().input;
        bytes = std::min(bytes, input.size() - from);
        for (std::size_t put = 0; put < bytes;) {
            const ssize_t now = write(fd, input.data() + from + put, bytes - put);
            if (now <= 0) break; // the run ended: it stopped, or was killed
            put += static_cast<std::size_t>(now);
        }
    }
    void end() {
        if (fd != -1) close(fd);
        fd = -1;
    }
};

// Runs zakrilb in `folder` through `wrapper`, its input fed through a FIFO, and calls `meanwhile`
// once the run has taken the bytes it skips, and so has made its new output.
inline ending run_changing_meanwhile(const fs::path& folder, std::vector<std::string> wrapper,
                                     const std::function<void()>& meanwhile) {
    fed_input input(folder);
    const int console = null_console();
    const pid_t run = start_in(folder, console, std::move(wrapper));
    close(console);
    input.feed(0, sample::skip_count, folder);
    if (input.fd == -1) {
        kill(run, SIGKILL);
        return wait_for(run);
    }
    meanwhile();
    input.feed(sample::skip_count, sample_files().input.size(), folder);
    input.end();
    return wait_for(run);
}

// The process that `parent` started, once it is there (a minute at most); 0 if none came.
inline pid_t child_of(pid_t parent) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            // pid (name) state ppid: the name may hold blanks and parentheses.
            std::istringstream fields(line.substr(line.rfind(')') + 1));
            char state;
            pid_t ppid = 0;
            if (fields >> state >> ppid && ppid == parent)
                return static_cast<pid_t>(std::stol(entry.path().filename().string()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

// The names in a folder besides those of the run's three files: what a run left behind.
inline std::set<std::string> strays_in(const fs::path& folder) {
    std::set<std::string> names = names_in(folder);
    for (const auto& name : the_three_files)
        names.erase(name);
    return names;
}

#ifdef __linux__
// zakrilb started in `folder` under strace, with its open of the old output held up on its way
// back for a second and a half; returns once it holds that file open, so that the name can be
// changed before the run has looked where the file is. A run that this process saw too late (a
// busy machine) is waited for, and another started, a few times; 0 where none was seen in time.
inline pid_t start_held_with_the_output_open(const fs::path& folder, int console) {
    const fs::path output = fs::canonical(folder) / "ZAKRILB.txt";
    const std::string earlier = read_file(output);
    for (int attempt = 0; attempt < 5; ++attempt) {
        write_file(output, earlier); // as a run seen too late may have left it
        const pid_t run = start_in(folder, console,
                                   {"sh", "-c",
                                    traced("-P ZAKRILB.txt -e trace=openat,open -e "
                                           "inject=openat,open:delay_exit=1500000:when=1") +
                                        "\"$0\""});
        const pid_t program = child_of(run);
        const fs::path fds = "/proc/" + std::to_string(program) + "/fd";
        // True once it holds the file; false once it is gone without having been seen to.
        const auto holds_the_output = [&] {
            for (;;) {
                std::error_code gone, closed;
                for (const auto& fd : fs::directory_iterator(fds, gone))
                    if (fs::read_symlink(fd.path(), closed) == output) return true;
                if (gone || program == 0) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        if (holds_the_output()) return run;
        wait_for(run);
    }
    return 0;
}

// The names that entries got in `folder` while `during` ran, made or linked there (not renamed to),
// in order, as anyone watching the folder sees them.
inline std::vector<std::string> names_made_in(const fs::path& folder,
                                              const std::function<void()>& during) {
    std::vector<std::string> names;
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0) << std::strerror(errno);
    if (watch < 0) return names;
    EXPECT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0) << std::strerror(errno);
    during();
    alignas(inotify_event) char events[1 << 16];
    for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;) {
        for (const char* at = events; at < events + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            EXPECT_EQ(event->mask & IN_Q_OVERFLOW, 0u) << "events were lost";
            if (event->len > 0) names.emplace_back(event->name);
            at += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    return names;
}
#endif

// The signals given, and the first and last real-time ones where the system has them (macOS has
// none). qemu-user keeps the last one for itself: no program that it runs can catch it.
inline std::vector<int> with_real_time(std::vector<int> signals) {
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    signals.push_back(SIGRTMIN);
#ifndef ZAKRILB_UNDER_QEMU
    signals.push_back(SIGRTMAX);
#endif
#endif
    return signals;
}

#ifdef __linux__ // /proc/sys
// A setting of the kernel under /proc/sys, given `value` for as long as this lives, and its old
// value back however the test ends. It is the whole machine's: an exclusive lock on the setting's
// own file keeps every test that changes it (here, in the other build's twin, and in any other
// build's tests on the machine) from running meanwhile, and so from seeing another's value.
class kernel_setting {
  public:
    kernel_setting(const std::string& name, const std::string& value) : path_("/proc/sys/" + name) {
        lock_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (lock_ == -1 || flock(lock_, LOCK_EX) != 0) return;
        before_ = read_file(path_);
        changed_ = !before_.empty() && write_all(path_, value);
    }
    ~kernel_setting() {
        if (changed_) write_all(path_, before_);
        if (lock_ != -1) close(lock_); // and the lock with it
    }
    kernel_setting(const kernel_setting&) = delete;
    kernel_setting& operator=(const kernel_setting&) = delete;
    bool changed() const { return changed_; }

  private:
    std::string path_;
    std::string before_;
    int lock_ = -1;
    bool changed_ = false;
};
#endif

// Clears what chattr set on a file or folder, however the case ends: nothing in an append-only
// folder, nor an immutable file, could be removed after.
struct flags_cleared {
    fs::path path;
    ~flags_cleared() { can_run("chattr -ai " + quoted(path.string())); }
};

// What a case needs that a machine may lack.
enum class need {
    root,
    strace,          // to fail, delay or interrupt a program's system calls, or signal it at one
    setpriv,         // util-linux: to run as another user, or with fewer rights
    mounts,          // root that may mount
    mount_namespace, // unshare -m
    pid_namespace,   // unshare --pid
    user_namespace,  // unshare --user, as root there
    loop_device,     // losetup, and a free loop device
    mkfs_ext2,       // e2fsprogs
    btrfs,           // btrfs-progs
    acl,             // setfacl, on the cases' file system
    chattr_flags,    // append-only and immutable, set by chattr on the cases' file system
    overlay,         // an overlay whose layers lie with the cases
    dev_full,
};

// Why this machine cannot give a case what it needs: "" where it can. What the cases' file system
// takes is tried in a folder of its own beside them, removed again.
inline std::string lacking(need what) {
    const auto tried_beside_the_cases = [](const std::string& commands) {
        const fs::path probe = cases_root / ("probe." + std::to_string(getpid()));
        fs::create_directories(probe);
        const bool done = can_run("cd " + quoted(probe.string()) + " && " + commands);
        can_run("chattr -R -ai " + quoted(probe.string()));
        std::error_code ignored;
        fs::remove_all(probe, ignored);
        return done;
    };
    const auto unless = [](bool can, const char* why) { return can ? "" : why; };
    switch (what) {
    case need::root:
        return unless(is_root(), "needs root");
    case need::strace:
        return unless(can_run("strace -o /dev/null true"), "strace cannot trace programs here");
    case need::setpriv:
        return unless(can_run("setpriv --version"), "setpriv (util-linux) is missing");
    case need::mounts:
        return unless(tried_beside_the_cases("mkdir m && mount -t tmpfs none m && umount m"),
                      "cannot mount here (needs root)");
    case need::mount_namespace:
        return unless(can_run("unshare -m true"),
                      "unshare cannot make a mount namespace here (needs root and util-linux)");
    case need::pid_namespace:
        return unless(can_run("unshare --pid --fork true"),
                      "unshare cannot make a PID namespace here (needs root and util-linux)");
    case need::user_namespace:
        return unless(can_run("unshare --user --map-root-user true"),
                      "unshare cannot make a user namespace here (util-linux)");
    case need::loop_device:
        return unless(is_root() && can_run("losetup -f"),
                      "no loop device here (needs root and losetup)");
    case need::mkfs_ext2:
        return unless(can_run("mkfs.ext2 -V"), "mkfs.ext2 (e2fsprogs) is missing");
    case need::btrfs:
        return unless(can_run("mkfs.btrfs -V && btrfs --version"),
                      "mkfs.btrfs and btrfs (Debian: btrfs-progs) are missing");
    case need::acl:
        return unless(tried_beside_the_cases(": > f && setfacl -m u:65534:r f"),
                      "setfacl (Debian: acl) is missing, or the cases' file system has no ACLs");
    case need::chattr_flags:
        return unless(tried_beside_the_cases("mkdir d && chattr +a d && chattr -a d && : > f && "
                                             "chattr +i f && chattr -i f"),
                      "chattr +a and +i need root, e2fsprogs and a file system with the flags");
    case need::overlay:
        return unless(tried_beside_the_cases("mkdir l u w m && mount -t overlay none -o "
                                             "\"lowerdir=$PWD/l,upperdir=$PWD/u,workdir=$PWD/w\" m "
                                             "&& umount m"),
                      "cannot mount an overlay with its layers beside the cases (needs root)");
    case need::dev_full:
        return unless(fs::exists("/dev/full"), "this system has no /dev/full (macOS)");
    }
    return "";
}

// A case, or a row of a table, says first what it needs: without it, it skips (or fails, where
// ZAKRILB_NO_SKIPS is set) before any part of it has run.
#define REQUIRE(...)                                                                               \
    do {                                                                                           \
        for (const need required_ : {__VA_ARGS__}) {                                               \
            const std::string lacked_ = lacking(required_);                                        \
            SKIP_UNLESS(lacked_.empty(), lacked_);                                                 \
        }                                                                                          \
    } while (false)

#ifdef __linux__ // mounts
// A mount, undone when the test ends however it ends.
struct mounted_at {
    fs::path where;
    ~mounted_at() { umount2(where.c_str(), MNT_DETACH); }
};

// A loop device on a file, as `losetup` makes it: its path, or "" where none can be made.
inline std::string loop_device_on(const fs::path& file) {
    FILE* attached =
        popen(("losetup -f --show " + quoted(file.string()) + " 2>/dev/null").c_str(), "r");
    char device[64] = {};
    const bool got = attached && std::fgets(device, sizeof device, attached);
    if (attached) pclose(attached);
    device[std::strcspn(device, "\n")] = '\0';
    return got && device[0] == '/' ? device : "";
}

#endif

// While runs go on, another process keeps putting a plain file, a link to /dev/null and a link to
// the input in turn under the output's name. No run may ever write into the input, empty it, or
// put anything in its place.
inline void swap_names_during_runs(const std::string& before, int runs) {
    const fs::path folder = fresh_folder(true, true);
    const fs::path output = folder / "ZAKRILB.txt";
    const fs::path spare = folder / "spare";
    const fs::path null = device_in(folder, "null", 3);
    std::atomic<bool> running{true};
    std::thread swapper([&] {
        for (int turn = 0; running; ++turn) {
            std::error_code ignored;
            fs::remove(spare, ignored);
            if (turn % 3 == 0) write_file(spare, earlier_output);
            if (turn % 3 == 1) fs::create_symlink(null, spare, ignored);
            if (turn % 3 == 2) fs::create_symlink("ZAKRIL102214.txt", spare, ignored);
            fs::rename(spare, output, ignored);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int n = 0; n < runs; ++n) {
        const run_result run = run_in(folder, "", before);
        EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status;
    }
    running = false;
    swapper.join();
    EXPECT_TRUE(read_file(folder / "ZAKRIL102214.txt") == sample_files().input);
    EXPECT_FALSE(fs::is_symlink(folder / "ZAKRIL102214.txt"));
    std::set<std::string> strays = strays_in(folder);
    strays.erase("spare");
    strays.erase("null");
    EXPECT_TRUE(fs::is_character_file(null));
    EXPECT_EQ(strays, std::set<std::string>{});
}

#endif
