// Messages, their order, and consoles that cannot take them.
#include "../run_helpers.hpp"

#ifndef _WIN32
#include <sys/ioctl.h>
#endif

namespace {

#ifndef _WIN32
// A run takes well under a second here; this bound only stops one that waits for what never comes,
// so that the test fails in seconds rather than at the minute that wait_for allows any run.
#if defined(ZAKRILB_UNDER_QEMU) || defined(ZAKRILB_SANITIZED)
// Emulated, a pause alone takes seconds, and a run may pause three times.
constexpr auto hang_bound = std::chrono::seconds(180);
#else
constexpr auto hang_bound = std::chrono::seconds(10);
#endif

// What nobody will ever take or give: a console pipe that nobody reads, full; a list that is a FIFO
// with no writer. zakrilb waits for neither: its messages are lost, and the list is held open
// without a read.
struct stuck_case : row {
    bool console_full; // else the console is /dev/null
    bool list_a_fifo;  // else there is no list, which is reported
    bool with_input;
    int status;
};

using NothingToWaitFor = table<stuck_case>;

TEST_P(NothingToWaitFor, RunEndsByItself) {
    const stuck_case& c = GetParam();
    const fs::path folder = fresh_folder(c.with_input, false);
    if (c.list_a_fifo) {
        ASSERT_EQ(mkfifo((folder / "BibVerNums.txt").c_str(), 0644), 0);
    }
    int console[2] = {-1, -1};
    std::size_t filled = 0;
    if (c.console_full) {
        ASSERT_TRUE(close_on_exec_pipe(console));
        ASSERT_EQ(fcntl(console[1], F_SETFL, O_NONBLOCK), 0);
        // Whole pages first, then single bytes into whatever room is left.
        const std::string fill(4096, 'f');
        for (const std::size_t piece : {fill.size(), std::size_t{1}}) {
            for (ssize_t put; (put = write(console[1], fill.data(), piece)) > 0;)
                filled += static_cast<std::size_t>(put);
        }
        ASSERT_EQ(errno, EAGAIN);
        ASSERT_EQ(fcntl(console[1], F_SETFL, 0), 0);
    } else {
        console[1] = null_console();
    }

    const ending end = wait_for(start_in(folder, console[1]), hang_bound);
    close(console[1]);
    EXPECT_TRUE(end.exited) << "ended by signal " << end.code;
    EXPECT_EQ(end.code, c.status);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"),
                        c.status == 0 ? sample_files().output : earlier_output);
    if (c.list_a_fifo) {
        EXPECT_TRUE(fs::is_fifo(folder / "BibVerNums.txt"));
    }
    if (c.console_full) {
        // Not a byte of any message went into the pipe: it holds what filled it, and that alone.
        std::string held;
        char bytes[4096];
        for (ssize_t got; (got = read(console[0], bytes, sizeof bytes)) > 0;)
            held.append(bytes, static_cast<std::size_t>(got));
        close(console[0]);
        EXPECT_EQ(held.size(), filled);
        EXPECT_EQ(held.find_first_not_of('f'), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, NothingToWaitFor,
    testing::Values(stuck_case{"ConsoleAFullPipe", true, false, true, 0},
                    stuck_case{"ConsoleAFullPipeEveryMessageLost", true, false, false, 1},
                    stuck_case{"ListAFifoWithNoWriter", false, true, true, 0},
                    stuck_case{"ListAFifoConsoleAFullPipeNoInput", true, true, false, 1}),
    by_name());
#endif

} // namespace

namespace {

// The file that a message is about, as the line of its reason names it.
std::string file_of(const std::string& message) {
    if (message == "Can't out. " || message == "Can't write out. ") return "ZAKRILB.txt";
    return message == "Can't in f2. " ? "BibVerNums.txt" : "ZAKRIL102214.txt";
}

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
    if (!under_test.short_pause) {
        EXPECT_GE(run.seconds, min_pause_seconds * static_cast<double>(c.messages.size()))
            << "each message is followed by its pause";
    }
    // And by one line on standard error, in the same order, naming the message's file.
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'),
              static_cast<std::ptrdiff_t>(c.messages.size()))
        << run.errors;
    std::istringstream reasons(run.errors);
    std::string line;
    for (const std::string& message : c.messages) {
        EXPECT_TRUE(std::getline(reasons, line) &&
                    line.rfind("zakrilb: " + file_of(message) + ": ", 0) == 0)
            << message << " / " << line;
    }

    if (c.input == setup::file) {
        EXPECT_PRED_FORMAT2(same_bytes, read_file(input), sample_files().input);
    }
    if (c.output == setup::folder) {
        EXPECT_TRUE(fs::is_directory(output));
    }
    if (c.output == setup::link_to_input) {
        EXPECT_TRUE(fs::is_symlink(output));
    }
    if (c.output == setup::file) {
        EXPECT_PRED_FORMAT2(same_bytes, read_file(output),
                            (c.status == 0 ? sample_files().output : earlier_output));
    }
    // Nothing is left behind, and nothing is made where nothing was.
    std::set<std::string> expected = the_three_files;
    if (!c.with_list) expected.erase("BibVerNums.txt");
    if (c.input == setup::missing) expected.erase("ZAKRIL102214.txt");
    EXPECT_EQ(names_in(folder), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Failure,
    testing::Values(
        failure_case{"ListMissing", setup::file, setup::file, false, {"Can't in f2. "}, 0},
        failure_case{"InputMissing", setup::file, setup::missing, true, {"Can't in f1. "}, 1},
        failure_case{"InputAFolder", setup::file, setup::folder, true, {input_folder_message}, 1},
        failure_case{"OutputAFolder", setup::folder, setup::file, true, {"Can't out. "}, 1},
        // The input is still read, and its failure reported, when the output cannot be written.
        failure_case{"OutputAndInputFolders",
                     setup::folder,
                     setup::folder,
                     true,
                     {"Can't out. ", input_folder_message},
                     1},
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
    by_name());

#ifndef _WIN32
// Each reason exactly: the system's words for its error, or the program's own where no call
// failed. What it adds goes to standard error alone: standard output holds the messages, byte for
// byte, and the status is theirs.
struct reason_case : row {
    // Makes the fault in a folder that holds every file; false where it cannot be made here.
    bool (*make)(const fs::path& folder);
    const char* before; // shell words the run starts with
    std::vector<std::string> messages;
    std::vector<std::string> reasons;
    int status;
};

using Reason = table<reason_case>;

TEST_P(Reason, FollowsItsMessageOnStandardError) {
    const reason_case& c = GetParam();
    const fs::path folder = fresh_folder(true, true);
    const flags_cleared cleared_at_end{folder};
    SKIP_UNLESS(c.make(folder), "the fault needs root, and the tools to make it");
    const fs::path output = folder / "ZAKRILB.txt";
    const bool a_file = fs::is_regular_file(output); // not a folder, nor a device
    const std::string was = a_file ? read_file(output) : "";
    const run_result run = run_in(folder, "", c.before);
    EXPECT_EQ(run.console, console_lines(c.messages));
    EXPECT_EQ(run.errors, console_lines(c.reasons));
    EXPECT_EQ(run.status, c.status);
    if (a_file) {
        EXPECT_PRED_FORMAT2(same_bytes, read_file(output),
                            c.status == 0 ? sample_files().output : was);
    }
}

bool as_it_is(const fs::path&) {
    return true;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Reason,
    testing::Values(
        reason_case{"ListMissing",
                    [](const fs::path& folder) { return fs::remove(folder / "BibVerNums.txt"); },
                    "",
                    {"Can't in f2. "},
                    {"zakrilb: BibVerNums.txt: No such file or directory"},
                    0},
        reason_case{"InputMissing",
                    [](const fs::path& folder) { return fs::remove(folder / "ZAKRIL102214.txt"); },
                    "",
                    {"Can't in f1. "},
                    {"zakrilb: ZAKRIL102214.txt: No such file or directory"},
                    1},
        reason_case{"InputAFolder",
                    [](const fs::path& folder) {
                        fs::remove(folder / "ZAKRIL102214.txt");
                        return fs::create_directory(folder / "ZAKRIL102214.txt");
                    },
                    "",
                    {"Can't read f1. "},
                    {"zakrilb: ZAKRIL102214.txt: Is a directory"},
                    1},
        reason_case{"OutputAFolder",
                    [](const fs::path& folder) {
                        fs::remove(folder / "ZAKRILB.txt");
                        return fs::create_directory(folder / "ZAKRILB.txt");
                    },
                    "",
                    {"Can't out. "},
                    {"zakrilb: ZAKRILB.txt: Is a directory"},
                    1},
        // No call fails here: the program's own reason.
        reason_case{"OutputIsTheInput",
                    [](const fs::path& folder) {
                        fs::remove(folder / "ZAKRILB.txt");
                        fs::create_hard_link(folder / "ZAKRIL102214.txt", folder / "ZAKRILB.txt");
                        return true;
                    },
                    "",
                    {"Can't out. "},
                    {"zakrilb: ZAKRILB.txt: is the input"},
                    1},
        reason_case{"ReadOnlyFolder",
                    [](const fs::path& folder) {
                        // The folder is root's, and the run nobody's, which may make no file there.
                        fs::remove(folder / "ZAKRILB.txt");
                        return is_root() && can_run(as_nobody + "true");
                    },
                    as_nobody.c_str(),
                    {"Can't out. "},
                    {"zakrilb: ZAKRILB.txt: Permission denied"},
                    1},
        reason_case{"ReadOnlyMount",
                    [](const fs::path& folder) {
                        fs::remove(folder / "ZAKRILB.txt");
                        return is_root() && can_run("unshare -m true");
                    },
                    "unshare -m sh -c 'mount --bind \"$PWD\" \"$PWD\" && "
                    "mount -o remount,bind,ro \"$PWD\" && cd \"$PWD\" && exec \"$0\"' ",
                    {"Can't out. "},
                    {"zakrilb: ZAKRILB.txt: Read-only file system"},
                    1},
        reason_case{"AppendOnlyFolder",
                    [](const fs::path& folder) {
                        fs::remove(folder / "ZAKRILB.txt");
                        return can_run("chattr +a " + quoted(folder.string()));
                    },
                    "",
                    {"Can't out. "},
                    {"zakrilb: ZAKRILB.txt: its folder is append-only or immutable"},
                    1},
        reason_case{"DiskFull",
                    [](const fs::path& folder) {
                        fs::remove(folder / "ZAKRILB.txt");
                        fs::create_symlink(device_in(folder, "full", 7), folder / "ZAKRILB.txt");
                        return true;
                    },
                    "",
                    {"Can't write out. "},
                    {"zakrilb: ZAKRILB.txt: No space left on device"},
                    1},
        reason_case{"FileSizeLimit",
                    as_it_is,
                    "ulimit -f 100; ",
                    {"Can't write out. "},
                    {"zakrilb: ZAKRILB.txt: File too large"},
                    1},
        reason_case{"AllFailInOrder",
                    [](const fs::path& folder) {
                        fs::remove(folder / "ZAKRILB.txt");
                        fs::create_directory(folder / "ZAKRILB.txt");
                        return fs::remove(folder / "ZAKRIL102214.txt") &&
                               fs::remove(folder / "BibVerNums.txt");
                    },
                    "",
                    {"Can't out. ", "Can't in f1. ", "Can't in f2. "},
                    {"zakrilb: ZAKRILB.txt: Is a directory",
                     "zakrilb: ZAKRIL102214.txt: No such file or directory",
                     "zakrilb: BibVerNums.txt: No such file or directory"},
                    1}),
    by_name());

// A reason that cannot be written is lost, and takes nothing with it: the messages, the status and
// the output are what they are where it can be, and a full pipe does not hold the run up.
TEST(Messages, LostReasonsChangeNothingElse) {
    enum errors_kind { closed, full_device, closed_pipe, full_pipe };
    for (const bool with_input : {true, false}) {
        for (const errors_kind kind : {closed, full_device, closed_pipe, full_pipe}) {
            const fs::path folder = fresh_folder(with_input, false);
            const fs::path console = folder.string() + ".console";
            int errors[2] = {-1, -1};
            const char* redirect = kind == closed ? " 2>&-" : " 2>/dev/full";
            if (kind == closed_pipe || kind == full_pipe) {
                ASSERT_TRUE(close_on_exec_pipe(errors));
                redirect = " 2>&1"; // the pipe, which start_in makes the shell's standard output
            }
            if (kind == closed_pipe) {
                close(errors[0]);
                errors[0] = -1;
            }
            if (kind == full_pipe) {
                const int flags = fcntl(errors[1], F_GETFL);
                fcntl(errors[1], F_SETFL, flags | O_NONBLOCK);
                const std::string fill(4096, 'f');
                while (write(errors[1], fill.data(), fill.size()) > 0) {
                }
                fcntl(errors[1], F_SETFL, flags);
            }
            const pid_t run =
                start_in(folder, errors[1],
                         {"sh", "-c",
                          std::string("exec \"$0\"") + redirect + " >" + quoted(console.string())});
            const ending end = wait_for(run, hang_bound);
            for (const int fd : errors)
                if (fd != -1) close(fd);
            EXPECT_TRUE(end.exited && end.code == (with_input ? 0 : 1))
                << kind << " " << with_input << ": " << end.code;
            EXPECT_EQ(read_file(console), with_input
                                              ? console_lines({"Can't in f2. "})
                                              : console_lines({"Can't in f1. ", "Can't in f2. "}))
                << kind;
            EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"),
                                with_input ? sample_files().output : earlier_output)
                << kind;
        }
    }
}

// Where no /dev/null can be opened (a bare container, a chroot), a closed standard output must
// still not pass its number to a file of the run: a message would be written into it.
TEST(Messages, ClosedConsoleWithoutDevNull) {
    REQUIRE(need::root, need::mount_namespace);
    const fs::path folder = fresh_folder(true, false);
    const run_result run =
        run_in(folder, "", "unshare -m sh -c 'mount -t tmpfs none /dev && exec \"$0\" >&-' ");
    EXPECT_EQ(run.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), sample_files().output);
}

// A message that cannot be written is lost, and takes nothing with it: no file of the run takes the
// place of a closed standard output, and a full pipe does not hold the run up.
TEST(Messages, LostMessagesLeaveTheOutputRight) {
    enum console_kind { closed, closed_pipe, full_pipe };
    for (const console_kind kind : {closed, closed_pipe, full_pipe}) {
        const fs::path folder = fresh_folder(true, false);
        int console[2] = {-1, -1};
        if (kind != closed) {
            ASSERT_TRUE(close_on_exec_pipe(console));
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
        EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), sample_files().output)
            << kind;
    }
}

// Standard output and standard error that a caller sent into the input, or into the old output,
// are no console: a message there would change a file that the run must keep, and is lost instead.
// The run itself is as it would be.
struct kept_file_case : row {
    const char* streams; // the shell's redirections of both standard streams
    const char* before;  // shell words before the program
    int status;
};

using StreamsIntoItsOwnFiles = table<kept_file_case>;

TEST_P(StreamsIntoItsOwnFiles, LoseTheMessages) {
    const kept_file_case& c = GetParam();
    const fs::path folder = fresh_folder(true, false);
    const ending end = wait_for(start_in(
        folder, null_console(), {"sh", "-c", std::string(c.before) + "exec \"$0\" " + c.streams}));
    EXPECT_TRUE(end.exited && end.code == c.status) << end.exited << " " << end.code;
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRIL102214.txt"), sample_files().input);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"),
                        c.status == 0 ? sample_files().output : earlier_output);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, StreamsIntoItsOwnFiles,
    testing::Values(kept_file_case{"IntoTheInput", ">>ZAKRIL102214.txt 2>&1", "", 0},
                    kept_file_case{"ErrorsIntoTheInput", "2>>ZAKRIL102214.txt", "", 0},
                    kept_file_case{"IntoAnOldOutputKept", ">>ZAKRILB.txt 2>&1", "ulimit -f 100; ",
                                   1},
                    kept_file_case{"ErrorsIntoALinkToTheOldOutput", "2>>kept.txt",
                                   "ln -s ZAKRILB.txt kept.txt; ulimit -f 100; ", 1}),
    by_name());

#ifdef __linux__ // loop devices
// So too where the stream is a loop device on the input, whose bytes it writes.
TEST(Messages, NoneWrittenThroughALoopDeviceOnTheInput) {
    REQUIRE(need::loop_device);
    const fs::path folder = fresh_folder(true, false);
    const loop_device loop(folder / "ZAKRIL102214.txt");
    const std::string& device = loop.path;
    ASSERT_FALSE(device.empty());
    const ending end = wait_for(
        start_in(folder, null_console(), {"sh", "-c", "exec \"$0\" 1<>" + device + " 2>&1"}));
    EXPECT_TRUE(end.exited && end.code == 0) << end.exited << " " << end.code;
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRIL102214.txt"), sample_files().input);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), sample_files().output);
}
#endif

TEST(Messages, ListThatIsAFifoDoesNotBlock) {
    const fs::path folder = fresh_folder(true, false);
    ASSERT_EQ(mkfifo((folder / "BibVerNums.txt").c_str(), 0644), 0);
    const int console = null_console();
    const ending end = wait_for(start_in(folder, console));
    close(console);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), sample_files().output);
}

// Read through a pipe, a message must arrive when it is printed, before its pause, not at exit.
TEST(Messages, MessagesArriveBeforeTheirPauses) {
    const fs::path folder = fresh_folder(false, false);
    FILE* console =
        started_in(folder, [] { return popen(quoted(under_test.program.string()).c_str(), "r"); });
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

// A terminal, which some systems cannot ask whether it takes a write, still shows every message,
// each as it is printed.
// Not under qemu-user, which keeps the signal mask of its own process for itself.
#ifndef ZAKRILB_UNDER_QEMU
// A run in the background of a shell with job control, whose terminal stops background jobs that
// write to it (`stty tostop`): a message reaches the terminal all the same, and the run is never
// stopped. Its session leader, standing for the shell, tells how the run ended: its status, or
// 100 where it was stopped.
TEST(Messages, BackgroundRunIsNotStoppedByItsTerminal) {
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_NE(terminal, -1);
    ASSERT_TRUE(grantpt(terminal) == 0 && unlockpt(terminal) == 0);
    const std::string console_name = ptsname(terminal);
    const fs::path folder = fresh_folder(false, false);
    const std::string program = under_test.program.string();
    const pid_t shell = fork();
    if (shell == 0) {
        as_a_new_process();
        const int console = setsid() == -1 ? -1 : open(console_name.c_str(), O_RDWR);
        termios settings;
        if (console == -1 || ioctl(console, TIOCSCTTY, 0) == -1 ||
            tcgetattr(console, &settings) != 0)
            _exit(125);
        settings.c_lflag |= TOSTOP;
        if (tcsetattr(console, TCSANOW, &settings) != 0) _exit(125);
        const pid_t job = fork();
        if (job == 0) {
            if (setpgid(0, 0) != 0 || chdir(folder.c_str()) != 0 ||
                dup2(console, STDOUT_FILENO) == -1)
                _exit(126);
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (job == -1 || waitpid(job, &status, WUNTRACED) != job) _exit(125);
        if (WIFSTOPPED(status)) {
            kill(job, SIGKILL);
            _exit(100);
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
    }
    std::string shown;
    std::thread reader([&] {
        char bytes[64];
        for (ssize_t got; shown.size() < 28 && (got = read(terminal, bytes, sizeof bytes)) > 0;)
            shown.append(bytes, static_cast<std::size_t>(got));
    });
    const ending end = wait_for(shell);
    reader.join(); // which ends once the terminal's last writer has gone
    close(terminal);
    EXPECT_TRUE(end.exited && end.code == 1) << end.exited << " " << end.code << " (100: stopped)";
    EXPECT_EQ(shown, "Can't in f1. \r\nCan't in f2. \r\n");
}
#endif

TEST(Messages, MessagesReachATerminal) {
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_NE(terminal, -1);
    ASSERT_TRUE(grantpt(terminal) == 0 && unlockpt(terminal) == 0);
    const int console = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_NE(console, -1);
    // The bytes as written, without the terminal's own line ends.
    termios settings;
    ASSERT_EQ(tcgetattr(console, &settings), 0);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ASSERT_EQ(tcsetattr(console, TCSANOW, &settings), 0);

    const fs::path folder = fresh_folder(false, false);
    const pid_t run = start_in(folder, console);
    close(console);
    std::string shown;
    char bytes[64];
    // Read while the run pauses after each message: a terminal whose every writer has gone may
    // drop what it still holds. On zakrilb as it ships, whose pause is long enough for that.
    for (ssize_t got; shown.size() < 28 && (got = read(terminal, bytes, sizeof bytes)) > 0;)
        shown.append(bytes, static_cast<std::size_t>(got));
    const ending end = wait_for(run);
    close(terminal);
    EXPECT_EQ(shown, "Can't in f1. \nCan't in f2. \n");
    EXPECT_TRUE(end.exited && end.code == 1) << end.code;
}
#endif

} // namespace
