// The built zakrilb, run in a fresh folder for each case.
#include "sample.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Made absolute before any case moves away from the test's starting folder, where the cases are.
const fs::path zakrilb = fs::absolute(ZAKRILB_FILE);
const fs::path cases_root = fs::absolute("run-cases");

// Each pause counts to a billion; no build can do that in less.
constexpr double min_pause_seconds = 0.05;

struct sample_set {
    std::string input;
    std::string output;
};

const sample_set& sample_files() {
    static const sample_set set = [] {
        std::ostringstream input;
        std::string output = sample::write_input(input, 3000000);
        return sample_set{input.str(), output};
    }();
    return set;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.flush()) << path;
}

struct run_result {
    int status;
    std::string console;
    double seconds;
};

// What a folder holds before a run: an output from an earlier run, which a failed run must leave
// as it was.
const std::string earlier_output = "01001001\r\n_an earlier output\r\n";

// A fresh folder named after the running test, with the files asked for and an earlier output.
fs::path fresh_folder(bool with_input, bool with_list) {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    const fs::path folder =
        cases_root / (std::string(test->test_suite_name()) + "." + test->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (with_input) write_file(folder / "ZAKRIL102214.txt", sample_files().input);
    if (with_list) write_file(folder / "BibVerNums.txt", "01001001\r\n01001002\r\n");
    write_file(folder / "ZAKRILB.txt", earlier_output);
    return folder;
}

// The names in a folder: an unfinished output left behind shows here.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

const std::set<std::string> the_three_files = {"ZAKRILB.txt", "ZAKRIL102214.txt", "BibVerNums.txt"};

// Calls start() with `folder` as the current folder, which zakrilb works in.
template <class Start>
auto started_in(const fs::path& folder, Start start) {
    const fs::path home = fs::current_path();
    fs::current_path(folder);
    auto started = start();
    fs::current_path(home);
    return started;
}

// Runs zakrilb in `folder` through the shell, `before` being shell commands to run first in the
// same shell.
run_result run_in(const fs::path& folder, const std::string& arguments = "",
                  const std::string& before = "") {
    const fs::path console = folder.string() + ".console";
#ifdef _WIN32
    // cmd strips one pair of outer quotes.
    const std::string command = before + "\"\"" + zakrilb.string() + "\" " + arguments + " > \"" +
                                console.string() + "\"\"";
#else
    const std::string command =
        before + "'" + zakrilb.string() + "' " + arguments + " > '" + console.string() + "'";
#endif
    const auto start = std::chrono::steady_clock::now();
    int status = started_in(folder, [&] { return std::system(command.c_str()); });
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
#ifndef _WIN32
    status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return {status, read_file(console), took.count()};
}

std::uint64_t fnv1a(const std::string& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325;
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 0x100000001b3;
    return hash;
}

// The runs below compare zakrilb's output with the sample's own expectation; pinning the sample
// here makes every platform compare against the same bytes. A change to the generator changes
// these.
TEST(Run, SampleIsTheSameOnEveryPlatform) {
    EXPECT_EQ(sample_files().input.size(), 3000000u);
    EXPECT_EQ(fnv1a(sample_files().input), 10050703779899484726u);
    EXPECT_EQ(sample_files().output.size(), 1118934u);
    EXPECT_EQ(fnv1a(sample_files().output), 8110790633705235821u);
}

TEST(Run, WritesTheSliceSilently) {
    for (const char* arguments : {"", "extra arguments --help /?"}) {
        const fs::path folder = fresh_folder(true, true);
        const run_result run = run_in(folder, arguments);
        EXPECT_EQ(run.status, 0) << arguments;
        EXPECT_EQ(run.console, "") << arguments;
        EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == sample_files().output) << arguments;
    }
}

TEST(Run, ReplacesAnEarlierOutputWhole) {
    const fs::path folder = fresh_folder(true, true);
    write_file(folder / "ZAKRILB.txt", std::string(5000000, 'o'));
    EXPECT_EQ(run_in(folder).status, 0);
    EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == sample_files().output);
    EXPECT_EQ(names_in(folder), the_three_files);
}

// On Windows the console ends a line with CR LF.
std::string console_lines(std::vector<std::string> lines) {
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

void PrintTo(const failure_case& c, std::ostream* os) {
    *os << c.name;
}

class Failure : public testing::TestWithParam<failure_case> {};

TEST_P(Failure, IsReportedAndPausedAndKeepsTheEarlierOutput) {
    const failure_case& c = GetParam();
    const fs::path folder = fresh_folder(c.input == setup::file, c.with_list);
    const fs::path output = folder / "ZAKRILB.txt";
    const fs::path input = folder / "ZAKRIL102214.txt";
    if (c.input == setup::folder) fs::create_directory(input);
    if (c.output != setup::file) fs::remove(output);
    if (c.output == setup::folder) fs::create_directory(output);
    if (c.output == setup::link_to_input) fs::create_symlink("ZAKRIL102214.txt", output);
    if (c.output == setup::hard_link_to_input) fs::create_hard_link(input, output);

    const run_result run = run_in(folder);
    EXPECT_EQ(run.console, console_lines(c.messages));
    EXPECT_EQ(run.status, c.status);
    EXPECT_GE(run.seconds, min_pause_seconds * static_cast<double>(c.messages.size()))
        << "each message is followed by its pause";

    if (c.input == setup::file) {
        EXPECT_TRUE(read_file(input) == sample_files().input);
    }
    if (c.output == setup::folder) {
        EXPECT_TRUE(fs::is_directory(output));
    }
    if (c.output == setup::link_to_input) {
        EXPECT_TRUE(fs::is_symlink(output));
    }
    if (c.output == setup::file) {
        EXPECT_TRUE(read_file(output) == (c.status == 0 ? sample_files().output : earlier_output));
    }
    // Nothing is left behind, and nothing is made where nothing was.
    std::set<std::string> expected = the_three_files;
    if (!c.with_list) expected.erase("BibVerNums.txt");
    if (c.input == setup::missing) expected.erase("ZAKRIL102214.txt");
    EXPECT_EQ(names_in(folder), expected);
}

// Windows cannot open a folder as a file at all.
#ifdef _WIN32
const char* const input_folder_message = "Can't in f1. ";
#else
const char* const input_folder_message = "Can't read f1. ";
#endif

INSTANTIATE_TEST_SUITE_P(
    Run, Failure,
    testing::Values(
        failure_case{"ListMissing", setup::file, setup::file, false, {"Can't in f2. "}, 0},
        failure_case{"InputMissing", setup::file, setup::missing, true, {"Can't in f1. "}, 1},
        failure_case{"InputAFolder", setup::file, setup::folder, true, {input_folder_message}, 1},
        failure_case{"OutputAFolder", setup::folder, setup::file, true, {"Can't out. "}, 1},
        failure_case{
            "OutputLinkedToInput", setup::link_to_input, setup::file, true, {"Can't out. "}, 1},
        failure_case{"OutputHardLinkedToInput",
                     setup::hard_link_to_input,
                     setup::file,
                     true,
                     {"Can't out. "},
                     1},
        failure_case{"AllFailInOrder",
                     setup::folder,
                     setup::missing,
                     false,
                     {"Can't out. ", "Can't in f1. ", "Can't in f2. "},
                     1}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32

// A failed run: its message, status 1, the earlier output as it was, and nothing left behind.
void expect_failed_and_kept(const fs::path& folder, const run_result& run,
                            const std::string& message) {
    EXPECT_EQ(run.console, message);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == earlier_output);
    EXPECT_EQ(names_in(folder), the_three_files);
}

// A device is written in place, as any program would, and its failure is reported.
TEST(Run, FullDeviceIsAWriteError) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "this system has no /dev/full (macOS)";
    const fs::path folder = fresh_folder(true, true);
    fs::remove(folder / "ZAKRILB.txt");
    fs::create_symlink("/dev/full", folder / "ZAKRILB.txt");
    const run_result run = run_in(folder);
    EXPECT_EQ(run.console, "Can't write out. \n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(fs::is_symlink(folder / "ZAKRILB.txt"));
}

TEST(Run, FileSizeLimitIsAWriteError) {
    const fs::path folder = fresh_folder(true, true);
    expect_failed_and_kept(folder, run_in(folder, "", "ulimit -f 100; "), "Can't write out. \n");
}

TEST(Run, FullDiskIsAWriteError) {
    const fs::path folder = fresh_folder(true, true);
    // The output lives on a disk too small for it, and is reached through a link.
    const fs::path disk = folder / "disk";
    fs::create_directory(disk);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=600k") != 0)
        GTEST_SKIP() << "cannot mount a small disk here (needs root): " << std::strerror(errno);
    struct unmount {
        const fs::path& disk;
        ~unmount() { umount2(disk.c_str(), MNT_DETACH); }
    } unmounted_at_end{disk};
    write_file(disk / "ZAKRILB.txt", earlier_output);
    fs::remove(folder / "ZAKRILB.txt");
    fs::create_symlink("disk/ZAKRILB.txt", folder / "ZAKRILB.txt");

    const run_result run = run_in(folder);
    EXPECT_EQ(run.console, "Can't write out. \n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(read_file(disk / "ZAKRILB.txt") == earlier_output);
    EXPECT_EQ(names_in(disk), std::set<std::string>{"ZAKRILB.txt"});
}

TEST(Run, ReadErrorMidwayKeepsTheEarlierOutput) {
    if (std::system("strace -o /dev/null true 2>/dev/null") != 0)
        GTEST_SKIP() << "strace cannot trace programs here";
    const fs::path folder = fresh_folder(true, true);
    // The third read of the main input fails, well inside the slice, as a failing disk would.
    // (LeakSanitizer, in the sanitized build, cannot work in a traced process.)
    const run_result run = run_in(folder, "2>/dev/null",
                                  "ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 "
                                  "strace -f -o /dev/null -P ZAKRIL102214.txt -e trace=read "
                                  "-e inject=read:error=EIO:when=3+ ");
    expect_failed_and_kept(folder, run, "Can't read f1. \n");
}

// zakrilb started in `folder`, its standard output on `console`, or closed for -1.
pid_t start_in(const fs::path& folder, int console) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0) _exit(126);
        if (console == -1) close(STDOUT_FILENO);
        if (console != -1 && console != STDOUT_FILENO) dup2(console, STDOUT_FILENO);
        execl(zakrilb.c_str(), zakrilb.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

struct ending {
    bool exited;
    int code; // the exit status, or the signal that ended the process
};

// Waits for a process; one that hangs is killed after a minute, and the test fails.
ending wait_for(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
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

int null_console() {
    return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

TEST(Run, InterruptDuringAPauseKeepsTheEarlierOutput) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        const fs::path folder = fresh_folder(true, false);
        int console[2];
        ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
        const pid_t run = start_in(folder, console[1]);
        close(console[1]);
        // The message comes before its pause, so the run is pausing now, its new output open.
        char message[64] = {};
        EXPECT_GT(read(console[0], message, sizeof message - 1), 0);
        EXPECT_STREQ(message, "Can't in f2. \n");
        EXPECT_EQ(names_in(folder).size(), 3u) << "the new output is made beside the old one";

        kill(run, signal_number);
        const ending end = wait_for(run);
        close(console[0]);
        EXPECT_FALSE(end.exited) << signal_number;
        EXPECT_EQ(end.code, signal_number) << "the run still ends by the signal";
        EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == earlier_output) << signal_number;
        EXPECT_EQ(names_in(folder), (std::set<std::string>{"ZAKRILB.txt", "ZAKRIL102214.txt"}))
            << signal_number;
    }
}

// A message that cannot be written is lost, and takes nothing with it: no file of the run takes the
// place of a closed standard output, and a full pipe does not hold the run up.
TEST(Run, LostMessagesLeaveTheOutputRight) {
    enum console_kind { closed, closed_pipe, full_pipe };
    for (const console_kind kind : {closed, closed_pipe, full_pipe}) {
        const fs::path folder = fresh_folder(true, false);
        int console[2] = {-1, -1};
        if (kind != closed) {
            ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
        }
        if (kind == closed_pipe) close(console[0]);
        if (kind == full_pipe) {
            const int flags = fcntl(console[1], F_GETFL);
            fcntl(console[1], F_SETFL, flags | O_NONBLOCK);
            const std::string fill(4096, 'f');
            while (write(console[1], fill.data(), fill.size()) > 0) {
            }
            fcntl(console[1], F_SETFL, flags);
        }
        const ending end = wait_for(start_in(folder, console[1]));
        for (const int fd : console)
            if (fd != -1) close(fd);
        EXPECT_TRUE(end.exited) << kind;
        EXPECT_EQ(end.code, 0) << kind;
        EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == sample_files().output) << kind;
    }
}

TEST(Run, ListThatIsAFifoDoesNotBlock) {
    const fs::path folder = fresh_folder(true, false);
    ASSERT_EQ(mkfifo((folder / "BibVerNums.txt").c_str(), 0644), 0);
    const int console = null_console();
    const ending end = wait_for(start_in(folder, console));
    close(console);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
    EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == sample_files().output);
}

// Runs at once in one folder, read meanwhile: every read sees a whole output, the old or the new.
TEST(Run, ConcurrentRunsAndReadersSeeWholeOutputs) {
    const fs::path folder = fresh_folder(true, true);
    const int console = null_console();
    std::vector<pid_t> running;
    for (int n = 0; n < 3; ++n)
        running.push_back(start_in(folder, console));
    close(console);

    int reads = 0;
    int torn = 0;
    while (!running.empty()) {
        const std::string seen = read_file(folder / "ZAKRILB.txt");
        ++reads;
        if (seen != earlier_output && seen != sample_files().output) ++torn;
        for (auto run = running.begin(); run != running.end();) {
            int status;
            if (waitpid(*run, &status, WNOHANG) != *run) {
                ++run;
                continue;
            }
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            run = running.erase(run);
        }
    }
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == sample_files().output);
    EXPECT_EQ(names_in(folder), the_three_files);
}

// What a user may not write is refused as a plain open would refuse it, or written in place where
// only the folder is closed to new files.
TEST(Run, ReadOnlyOutputOrFolder) {
    // Root may write anything: run as nobody then.
    std::string as_user;
    if (geteuid() == 0) {
        if (std::system("setpriv --version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "runs as root, and setpriv is missing to run as another user";
        as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    struct rights_case {
        const char* name;
        fs::perms output; // fs::perms::none: no output yet
        fs::perms folder;
        const char* console;
        int status;
    };
    const auto all = fs::perms::all;
    const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const auto read_and_enter =
        read_only | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    for (const rights_case& c : {
             rights_case{"read-only output", read_only, all, "Can't out. \n", 1},
             rights_case{"read-only folder", all, read_and_enter, "", 0},
             rights_case{"read-only folder, no output", fs::perms::none, read_and_enter,
                         "Can't out. \n", 1},
         }) {
        const fs::path folder = fresh_folder(true, true);
        const fs::path output = folder / "ZAKRILB.txt";
        if (c.output == fs::perms::none) fs::remove(output);
        if (c.output != fs::perms::none) fs::permissions(output, c.output);
        fs::permissions(folder, c.folder);

        const run_result run = run_in(folder, "", as_user);
        fs::permissions(folder, all);
        EXPECT_EQ(run.console, c.console) << c.name;
        EXPECT_EQ(run.status, c.status) << c.name;
        if (c.output == fs::perms::none) {
            EXPECT_FALSE(fs::exists(output)) << c.name;
        } else {
            EXPECT_TRUE(read_file(output) ==
                        (c.status == 0 ? sample_files().output : earlier_output))
                << c.name;
        }
    }
}

// A linked output is followed: the link stays, and what it points to is replaced, or made.
TEST(Run, LinkedOutputKeepsItsLink) {
    for (const bool target_exists : {true, false}) {
        const fs::path folder = fresh_folder(true, true);
        const fs::path elsewhere = folder / "elsewhere";
        fs::create_directory(elsewhere);
        if (target_exists) fs::rename(folder / "ZAKRILB.txt", elsewhere / "kept.txt");
        fs::remove(folder / "ZAKRILB.txt");
        fs::create_symlink("elsewhere/kept.txt", folder / "ZAKRILB.txt");

        EXPECT_EQ(run_in(folder).status, 0) << target_exists;
        EXPECT_TRUE(fs::is_symlink(folder / "ZAKRILB.txt")) << target_exists;
        EXPECT_TRUE(read_file(elsewhere / "kept.txt") == sample_files().output) << target_exists;
        EXPECT_EQ(names_in(elsewhere), std::set<std::string>{"kept.txt"}) << target_exists;
    }
}

// Read through a pipe, a message must arrive when it is printed, before its pause, not at exit.
TEST(Run, MessagesArriveBeforeTheirPauses) {
    const fs::path folder = fresh_folder(false, false);
    FILE* console =
        started_in(folder, [] { return popen(("'" + zakrilb.string() + "'").c_str(), "r"); });
    ASSERT_NE(console, nullptr);

    char line[64];
    ASSERT_NE(std::fgets(line, sizeof line, console), nullptr);
    const auto first_message = std::chrono::steady_clock::now();
    while (std::fgets(line, sizeof line, console)) {
    }
    const std::chrono::duration<double> before_exit =
        std::chrono::steady_clock::now() - first_message;
    pclose(console);
    EXPECT_STREQ(line, "Can't in f2. \n");
    EXPECT_GE(before_exit.count(), min_pause_seconds) << "the first message waited for the exit";
}

#endif

} // namespace
