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
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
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
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/user.h>
#endif

namespace fs = std::filesystem;
using zakrilb::test_io::same_bytes;

// The zakrilb under test, as the command line tells it (run/main.cpp): where it is, made absolute
// before any case moves away from the test's starting folder; whether it gives its new output a
// name from the start rather than only when it is complete (where the system has no unnamed
// files, and in the build that takes that path here); whether its pause after a message is short.
struct program_under_test_t {
    fs::path program;
    bool named = false;
    bool short_pause = false;
};
inline program_under_test_t under_test;
// Where the cases make their folders: a folder for each program under test, so that its cases and
// another's may run at once. Made absolute before any case moves away from the test's starting
// folder (run/main.cpp).
inline fs::path cases_root;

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

// What tells this build of the cases from any other, where its sample is kept for the cases that
// come after (run/main.cpp): the size and time of the program of the cases. Empty where unknown.
inline std::string sample_key;

// The sample, made once for all the cases of a build, which share it: each case is a process of its
// own, and making the sample takes a good part of a fast one. Kept beside the cases' folders,
// under the build's key, put there whole or not at all.
inline const sample_set& sample_files() {
    static const sample_set set = [] {
        const fs::path kept = cases_root.parent_path() / ("sample-" + sample_key);
        constexpr std::size_t size = 3000000;
        if (!sample_key.empty()) {
            sample_set read{read_file(kept.string() + ".input"),
                            read_file(kept.string() + ".output")};
            if (read.input.size() == size && !read.output.empty()) return read;
        }
        std::ostringstream input;
        std::string output = sample::write_input(input, size);
        sample_set made{input.str(), output};
        if (!sample_key.empty()) {
            std::error_code ignored;
            fs::create_directories(kept.parent_path(), ignored);
            // Appended: GCC 12 reports a literal before a string as an overlapping copy.
            std::string mine = ".";
            mine += std::to_string(std::random_device{}());
            mine += std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
            // The output first: the input is what says that both are there.
            for (const auto& [part, bytes] :
                 {std::pair{".output", &made.output}, std::pair{".input", &made.input}}) {
                const fs::path whole = kept.string() + part;
                std::ofstream out(whole.string() + mine, std::ios::binary);
                out << *bytes;
                if (out.flush()) fs::rename(whole.string() + mine, whole, ignored);
                fs::remove(whole.string() + mine, ignored);
            }
        }
        return made;
    }();
    return set;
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
    const std::string command = before + "\"\"" + under_test.program.string() + "\" 2> \"" +
                                errors.string() + "\" " + arguments + " > \"" + console.string() +
                                "\"\"";
#else
    const std::string command = before + quoted(under_test.program.string()) + " 2> " +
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

// A table of cases, each row a test of its own: a row is a `row`, which prints as its name, and
// names its test (`by_name`); a table is a `table` of its rows.
struct row {
    // Implicit, so that a row's name begins its braces as any member would, and no compiler asks
    // for braces of its own around it.
    row(const char* row_name) : name(row_name) {}
    const char* name;
};
template <class Row, std::enable_if_t<std::is_base_of_v<row, Row>, int> = 0>
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << r.name;
}
template <class Row>
class table : public testing::TestWithParam<Row> {};
// The name of a row in its test's name: its own, or the row itself where it is a word.
struct by_name {
    template <class Row>
    std::string operator()(const testing::TestParamInfo<Row>& info) const {
        if constexpr (std::is_convertible_v<Row, std::string>)
            return std::string(info.param);
        else
            return std::string(info.param.name);
    }
};

struct failure_case : row {
    setup output;
    setup input;
    bool with_list;
    std::vector<std::string> messages;
    int status;
};

using Failure = table<failure_case>;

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
    wrapper.push_back(under_test.program.string());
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
               under_test.program.c_str(), static_cast<char*>(nullptr));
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

// The process that `parent` started, once it is there, waited for as long as `parent` lives; 0
// where it ended without one.
inline pid_t child_of(pid_t parent) {
    // pid (name) state ppid: the name may hold blanks and parentheses.
    const auto state_and_parent = [](const fs::path& process, char& state, pid_t& ppid) {
        std::ifstream stat(process / "stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        return static_cast<bool>(fields >> state >> ppid);
    };
    for (;;) {
        char state = 0;
        pid_t ppid = 0;
        for (const auto& entry : fs::directory_iterator("/proc"))
            if (state_and_parent(entry.path(), state, ppid) && ppid == parent)
                return static_cast<pid_t>(std::stol(entry.path().filename().string()));
        if (!state_and_parent("/proc/" + std::to_string(parent), state, ppid) || state == 'Z')
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The names in a folder besides those of the run's three files: what a run left behind.
inline std::set<std::string> strays_in(const fs::path& folder) {
    std::set<std::string> names = names_in(folder);
    for (const auto& name : the_three_files)
        names.erase(name);
    return names;
}

// Whether the process `pid` comes to wait in an open for writing that may wait (without
// O_NONBLOCK: for a FIFO's reader, or a lease's holder), as /proc shows a call under way; waited
// for as long as the process lives. Under qemu-user, where /proc shows the emulator's own calls, by
// the host's numbers, and where there is no /proc, after a moment: time is the only signal there.
inline bool comes_to_wait_in_an_open(pid_t pid) {
#if defined(ZAKRILB_UNDER_QEMU) || !defined(__linux__)
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return kill(pid, 0) == 0;
#else
    for (;;) {
        std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
        long number = -1;
        unsigned long at = 0, name = 0, flags = 0;
        if (!call.is_open()) return false;
        // "running" where it is in no call at all.
        if (call >> number >> std::hex >> at >> name >> flags) {
#ifdef SYS_open
            if (number == SYS_open) flags = name; // open(name, flags): no folder first
#endif
            if ((number == SYS_openat
#ifdef SYS_open
                 || number == SYS_open
#endif
                 ) &&
                (flags & O_ACCMODE) == O_WRONLY && (flags & O_NONBLOCK) == 0)
                return true;
        }
        char state = 0;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (std::getline(stat, line)) state = line[line.rfind(')') + 2];
        if (state == 'Z' || state == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
#endif
}

// A system call to hold a run at: the first that has one of `names`, and where `path` is given, a
// path whose last part it is, opened with all of `flags` and with `access` (O_ACCMODE) where one is
// given; where `fd` is given, a write to that descriptor.
struct call_to_hold {
    std::vector<std::string> names;
    std::string path = "";
    int flags = 0;
    int access = -1;
    int fd = -1;
};

// A call made to fail on purpose while a run is held: the `occurrence`th call of that name fails
// with `error` instead of being made.
struct fault_to_inject {
    std::string name;
    int error;
    int occurrence = 1;
};

#ifdef __linux__
// zakrilb started in `folder` (through the program and arguments of `wrapper`, whose own calls
// pass alike), and held where it first makes the call: `before` the kernel does it, or `after` it
// has been done; `faults` fail meanwhile. The case then changes what it likes, as another process
// would at that moment, and lets the run go on. A run that ends without making such a call is not
// held; one never let go is killed.
//
// This process traces the run itself: the run is held for as long as the case takes, and waited
// for as long as it takes to come there, never for a time. Under qemu-user, which can trace no
// program and shows its own calls in /proc rather than the program's (and natively, for `faults`,
// on CPUs other than x86-64, whose registers this does not set), strace holds the call up for
// two seconds instead, of which this process waits 0.7: time is then the only signal left.
class held_run {
  public:
    enum when { before, after };

    held_run(const fs::path& folder, int console, std::vector<std::string> wrapper,
             const call_to_hold& call, when held_when = before,
             const std::vector<fault_to_inject>& faults = {}) {
#if defined(ZAKRILB_UNDER_QEMU)
        held_by_strace(folder, console, wrapper, call, held_when, faults);
#else
#ifndef __x86_64__
        if (!faults.empty()) {
            held_by_strace(folder, console, wrapper, call, held_when, faults);
            return;
        }
#endif
        wrapper.push_back(under_test.program.string());
        std::vector<char*> arguments;
        for (std::string& word : wrapper)
            arguments.push_back(word.data());
        arguments.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(folder.c_str()) != 0) _exit(126);
            as_a_new_process();
            if (console == -1) close(STDOUT_FILENO);
            if (console != -1 && console != STDOUT_FILENO) dup2(console, STDOUT_FILENO);
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
            raise(SIGSTOP); // until this process has set its options
            execvp(arguments[0], arguments.data());
            _exit(127);
        }
        tracer_ = pid_;
        int status = 0;
        if (pid_ == -1 || waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) {
            ADD_FAILURE() << "the run could not be traced";
            return;
        }
        traced_ = true;
        ptrace(PTRACE_SETOPTIONS, pid_, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC |
                                       PTRACE_O_EXITKILL));
        faults_ = faults;
        seen_.assign(faults.size(), 0);
        held_ = go_to(call, held_when);
#endif
    }
    ~held_run() {
        if (tracer_ > 0) {
            kill(tracer_, SIGKILL);
            if (pid_ > 0 && pid_ != tracer_) kill(pid_, SIGKILL);
            waitpid(tracer_, nullptr, 0);
        }
    }
    held_run(const held_run&) = delete;
    held_run& operator=(const held_run&) = delete;

    bool held() const {
        return held_;
    }
    pid_t pid() const {
        return pid_;
    }
    // Lets the run go on, untraced but where faults are still to come, and waits for it to end.
    ending go_on() {
#ifndef ZAKRILB_UNDER_QEMU
        if (held_ && traced_) {
            if (faults_done())
                ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
            else
                go_to(call_to_hold{}, before); // on, until the last fault is made
        }
#endif
        held_ = false;
        if (tracer_ <= 0) return end_;
        const ending end = wait_for(tracer_);
        pid_ = tracer_ = -1;
        return end;
    }

  private:
    void held_by_strace(const fs::path& folder, int console,
                        const std::vector<std::string>& wrapper, const call_to_hold& call,
                        when held_when, const std::vector<fault_to_inject>& faults) {
        std::string held, names, injected;
        for (const std::string& name : call.names)
            held += (held.empty() ? "" : ",") + name;
        names = held;
        for (const fault_to_inject& fault : faults) {
            injected += " -e inject=" + fault.name + ":error=" + std::to_string(fault.error) +
                        ":when=" + std::to_string(fault.occurrence);
            names += "," + fault.name;
        }
        std::string options = call.path.empty() ? "" : "-P " + quoted(call.path) + " ";
        options += "-e trace=" + names + " -e inject=" + held +
                   (held_when == before ? ":delay_enter=2000000" : ":delay_exit=2000000") +
                   ":when=1" + injected + " ";
        std::string words;
        for (const std::string& word : wrapper)
            words += quoted(word) + " ";
        tracer_ = start_in(folder, console, {"sh", "-c", traced(options) + words + "\"$0\""});
        pid_ = child_of(tracer_);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        held_ = pid_ > 0;
    }

#ifndef ZAKRILB_UNDER_QEMU
    // Linux 5.3's, which not every C library names yet (those take the request as an int).
#ifdef PTRACE_GET_SYSCALL_INFO
    static constexpr auto get_call_info = PTRACE_GET_SYSCALL_INFO;
#else
    static constexpr int get_call_info = 0x420e;
#endif
    static constexpr std::uint8_t entering = 1, returning = 2;
    struct call_info {
        std::uint8_t op;
        std::uint8_t pad[3];
        std::uint32_t arch;
        std::uint64_t instruction_pointer, stack_pointer;
        std::uint64_t number;
        std::uint64_t arguments[6];
    };
    struct known {
        const char* name;
        long number;
        int path;  // the argument that is the path, -1 for none
        int flags; // the argument that holds an open's flags, -1 for none
    };
    static const known* known_call(long number) {
        static const known calls[] = {
            {"openat", SYS_openat, 1, 2},
            {"readlinkat", SYS_readlinkat, 1, -1},
            {"renameat2", SYS_renameat2, 3, -1},
            {"linkat", SYS_linkat, 3, -1},
            {"write", SYS_write, -1, -1},
            {"rt_sigpending", SYS_rt_sigpending, -1, -1},
#ifdef SYS_open
            {"open", SYS_open, 0, 1},
#endif
#ifdef SYS_rename
            {"rename", SYS_rename, 1, -1},
#endif
#ifdef SYS_renameat
            {"renameat", SYS_renameat, 3, -1},
#endif
        };
        for (const known& k : calls)
            if (k.number == number) return &k;
        return nullptr;
    }

    // Runs the traced program on to `call`, failing the faults on its way; false where it ended
    // first (or, with no call named, once it has ended).
    bool go_to(const call_to_hold& call, when held_when) {
        bool picked = false;
        int failing = 0; // the error of the fault whose call is under way
        int status = 0;
        for (long signal_number = 0;; signal_number = 0) {
            if (ptrace(PTRACE_SYSCALL, pid_, nullptr, reinterpret_cast<void*>(signal_number)) !=
                    0 ||
                waitpid(pid_, &status, 0) != pid_) {
                ADD_FAILURE() << "the run was lost: " << std::strerror(errno);
                return false;
            }
            if (!WIFSTOPPED(status)) {
                end_ = WIFEXITED(status) ? ending{true, WEXITSTATUS(status)}
                                         : ending{false, WTERMSIG(status)};
                pid_ = tracer_ = -1;
                return false;
            }
            if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
                // An exec, or a signal, which the program gets as it would untraced.
                if (status >> 16 == 0) signal_number = WSTOPSIG(status);
                continue;
            }
            call_info info{};
            if (ptrace(get_call_info, pid_, reinterpret_cast<void*>(sizeof info), &info) <= 0)
                continue;
            if (info.op == returning) {
                if (failing != 0) fail_the_call(failing);
                // Untraced from the last fault on, as the program would run (the sanitizers'
                // leak check, at its end, traces it itself).
                if (failing != 0 && call.names.empty() && faults_done()) {
                    ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
                    return false;
                }
                failing = 0;
                if (picked && held_when == after) return true;
                continue;
            }
            if (info.op != entering) continue;
            const known* const k = known_call(static_cast<long>(info.number));
            for (std::size_t f = 0; k != nullptr && f < faults_.size(); ++f)
                if (faults_[f].name == k->name && ++seen_[f] == faults_[f].occurrence) {
                    failing = faults_[f].error;
                    skip_the_call();
                }
            picked = k != nullptr && is(call, *k, info);
            if (picked && held_when == before) return true;
        }
    }

    bool faults_done() const {
        for (std::size_t f = 0; f < faults_.size(); ++f)
            if (seen_[f] < faults_[f].occurrence) return false;
        return true;
    }

#ifdef __x86_64__
    // The call is not made: its number becomes one that no call has.
    void skip_the_call() {
        user_regs_struct registers;
        ptrace(PTRACE_GETREGS, pid_, nullptr, &registers);
        registers.orig_rax = static_cast<unsigned long long>(-1);
        ptrace(PTRACE_SETREGS, pid_, nullptr, &registers);
    }
    // What the call that was not made returns: `error`.
    void fail_the_call(int error) {
        user_regs_struct registers;
        ptrace(PTRACE_GETREGS, pid_, nullptr, &registers);
        registers.rax = static_cast<unsigned long long>(-error);
        ptrace(PTRACE_SETREGS, pid_, nullptr, &registers);
    }
#else
    void skip_the_call() {}
    void fail_the_call(int) {}
#endif

    // The text that the call's argument `n` points to (a path), read from the held program.
    std::string text_of(const call_info& info, int n) const {
        std::string text;
        for (std::uint64_t at = info.arguments[n]; text.size() < 4096; at += sizeof(long)) {
            errno = 0;
            const long word = ptrace(PTRACE_PEEKDATA, pid_, reinterpret_cast<void*>(at), nullptr);
            if (errno != 0) break;
            const char* bytes = reinterpret_cast<const char*>(&word);
            for (std::size_t i = 0; i < sizeof word; ++i) {
                if (bytes[i] == '\0') return text;
                text += bytes[i];
            }
        }
        return text;
    }

    // Whether the call entered is the one to hold at.
    bool is(const call_to_hold& call, const known& k, const call_info& info) const {
        if (std::find(call.names.begin(), call.names.end(), k.name) == call.names.end())
            return false;
        if (call.fd != -1 && static_cast<int>(info.arguments[0]) != call.fd) return false;
        if (call.path.empty() || k.path == -1) return true;
        const std::string path = text_of(info, k.path);
        const std::size_t part = path.size() - std::min(path.size(), call.path.size());
        if (path.compare(part, std::string::npos, call.path) != 0 ||
            (part > 0 && path[part - 1] != '/'))
            return false;
        if (k.flags == -1) return true;
        const int flags = static_cast<int>(info.arguments[k.flags]);
        return (flags & call.flags) == call.flags &&
               (call.access == -1 || (flags & O_ACCMODE) == call.access);
    }
    std::vector<fault_to_inject> faults_;
    std::vector<int> seen_; // how many calls of each fault's name came so far
#endif
    pid_t tracer_ = -1; // the traced run itself, or strace where it holds the run
    pid_t pid_ = -1;
    bool held_ = false;
    bool traced_ = false; // by this process, else by strace
    ending end_{false, 0};
};
#else
// Where nothing here can trace a run (systems other than Linux), it is started and let be, and the
// case acts after a moment: time is the only signal there.
class held_run {
  public:
    enum when { before, after };
    held_run(const fs::path& folder, int console, const std::vector<std::string>& wrapper,
             const call_to_hold&, when = before, const std::vector<fault_to_inject>& = {})
        : pid_(start_in(folder, console, wrapper)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    ~held_run() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    held_run(const held_run&) = delete;
    held_run& operator=(const held_run&) = delete;
    bool held() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    ending go_on() {
        const ending end = wait_for(pid_);
        pid_ = -1;
        return end;
    }

  private:
    pid_t pid_ = -1;
};
#endif

// zakrilb started in `folder`, held once it holds the old output open (its first open of
// ZAKRILB.txt has returned), so that the name can be changed before the run has looked where the
// file is.
inline std::unique_ptr<held_run> held_with_the_output_open(const fs::path& folder, int console) {
    return std::make_unique<held_run>(folder, console, std::vector<std::string>{},
                                      call_to_hold{{"openat", "open"}, "ZAKRILB.txt"},
                                      held_run::after);
}

// zakrilb started in `folder` (through `wrapper`), held once its first message is on `console`:
// the run has opened its files, and would pause now.
inline std::unique_ptr<held_run>
held_after_its_first_message(const fs::path& folder, int console,
                             const std::vector<std::string>& wrapper = {}) {
    return std::make_unique<held_run>(folder, console, wrapper,
                                      call_to_hold{{"write"}, "", 0, -1, STDOUT_FILENO},
                                      held_run::after);
}

#ifdef __linux__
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

// What a case changes beyond its own folder (a mount, a loop device, a file's flags, a setting of
// the kernel) is undone by the command `undo` however the case ends: as this goes, or where the
// test process is killed first (its time limit, Ctrl-C on ctest), by a keeper of its own that
// outlives it, in a session of its own and deaf to the terminal's signals. The keeper also holds
// `kept` (a lock) until the change is undone.
class undone_at_end {
  public:
    explicit undone_at_end(std::vector<std::string> undo, int kept = -1) {
        int go[2], done[2];
        if (!close_on_exec_pipe(go)) return;
        if (!close_on_exec_pipe(done)) {
            close(go[0]);
            close(go[1]);
            return;
        }
        std::vector<char*> words;
        for (std::string& word : undo)
            words.push_back(word.data());
        words.push_back(nullptr);
        const pid_t middle = fork();
        if (middle == 0) {
            if (setsid() == -1 || fork() != 0) _exit(0);
            for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
                signal(signal_number, SIG_IGN);
            // Nothing else of the test's held open here: a pipe that a case waits to see closed, or
            // ctest's own.
            const int null = open("/dev/null", O_RDWR);
            if (dup2(go[0], 3) == -1 || dup2(done[1], 4) == -1 ||
                (kept != -1 && dup2(kept, 5) == -1) || null == -1 || dup2(null, 0) == -1 ||
                dup2(null, 1) == -1 || dup2(null, 2) == -1)
                _exit(126);
            for (int fd = kept != -1 ? 6 : 5; fd < 1024; ++fd)
                close(fd);
            char byte;
            while (read(3, &byte, 1) == -1 && errno == EINTR) {
            }
            // What `undo` runs holds both until it ends.
            fcntl(4, F_SETFD, 0);
            if (kept != -1) fcntl(5, F_SETFD, 0);
            close(3);
            execvp(words[0], words.data());
            _exit(127);
        }
        close(go[0]);
        close(done[1]);
        if (middle != -1) waitpid(middle, nullptr, 0);
        go_ = go[1];
        done_ = done[0];
    }
    ~undone_at_end() {
        if (go_ == -1) return;
        close(go_);
        char byte;
        for (ssize_t got; (got = read(done_, &byte, 1)) != 0;)
            if (got == -1 && errno != EINTR) break;
        close(done_);
    }
    undone_at_end(const undone_at_end&) = delete;
    undone_at_end& operator=(const undone_at_end&) = delete;

  private:
    int go_ = -1;
    int done_ = -1;
};

#ifdef __linux__ // /proc/sys
// A setting of the kernel under /proc/sys, holding `value` for as long as this lives, and its old
// value back however the test ends. It is the whole machine's, so it is changed only where asked
// (ZAKRILB_KERNEL_SETTINGS set, as CI sets it); a case whose setting does not hold skips, saying
// why. An exclusive lock on the setting's own file keeps every test that changes it (here, in the
// other twin's cases, and in any other build's tests on the machine) from running meanwhile, and so
// from seeing another's value.
class kernel_setting {
  public:
    kernel_setting(const std::string& name, const std::string& value) : path_("/proc/sys/" + name) {
        std::string shown = name; // as sysctl names it
        std::replace(shown.begin(), shown.end(), '/', '.');
        lock_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (lock_ == -1 || flock(lock_, LOCK_EX) != 0) {
            why_not_ = "the kernel has no " + shown;
            return;
        }
        const std::string before = read_file(path_);
        if (before == value + "\n") return; // as it is
        if (!std::getenv("ZAKRILB_KERNEL_SETTINGS")) {
            why_not_ =
                shown + " is " + before.substr(0, before.find('\n')) + ", and changing it " +
                "changes the whole machine: set ZAKRILB_KERNEL_SETTINGS=1 to let the tests " +
                "change it while they run";
            return;
        }
        restored_ = std::make_unique<undone_at_end>(
            std::vector<std::string>{"sh", "-c", "printf %s \"$1\" >\"$0\"", path_, before}, lock_);
        if (!write_all(path_, value)) why_not_ = shown + " cannot be changed here";
    }
    ~kernel_setting() {
        restored_.reset();
        if (lock_ != -1) close(lock_); // and the lock with it, once the keeper lets it go too
    }
    kernel_setting(const kernel_setting&) = delete;
    kernel_setting& operator=(const kernel_setting&) = delete;
    // Whether the setting holds the value; else why not.
    bool holds() const { return why_not_.empty(); }
    const std::string& why_not() const { return why_not_; }

  private:
    std::string path_;
    int lock_ = -1;
    std::unique_ptr<undone_at_end> restored_;
    std::string why_not_;
};
#endif

// Clears what chattr set on a file or folder, however the case ends: nothing in an append-only
// folder, nor an immutable file, could be removed after.
struct flags_cleared {
    fs::path path;
    undone_at_end cleared{{"chattr", "-ai", path.string()}};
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
// A mount, undone when the test ends however it ends (made before the mount, so that no moment
// is left where it would not be). An empty path is no mount.
struct mounted_at {
    fs::path where;
    undone_at_end unmounted{where.empty()
                                ? std::vector<std::string>{"true"}
                                : std::vector<std::string>{"umount", "-l", where.string()}};
};

// A loop device on a file, as `losetup` makes it, detached when the test ends however it ends:
// `path`, or "" where none can be made.
struct loop_device {
    explicit loop_device(const fs::path& file) {
        FILE* attached =
            popen(("losetup -f --show " + quoted(file.string()) + " 2>/dev/null").c_str(), "r");
        char device[64] = {};
        const bool got = attached && std::fgets(device, sizeof device, attached);
        if (attached) pclose(attached);
        device[std::strcspn(device, "\n")] = '\0';
        if (!got || device[0] != '/') return;
        path = device;
        detached = std::make_unique<undone_at_end>(std::vector<std::string>{"losetup", "-d", path});
    }
    std::string path;
    std::unique_ptr<undone_at_end> detached;
};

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
