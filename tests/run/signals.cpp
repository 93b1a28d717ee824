// Signals that come at any point of a run.
#include "../run_helpers.hpp"

namespace {

#ifndef _WIN32
struct ending_signal {
    std::string name;
    int number;
};

void PrintTo(const ending_signal& s, std::ostream* os) {
    *os << s.name;
}

std::vector<ending_signal> ending_signals() {
    std::vector<ending_signal> named;
    // Under qemu-user strace sends the signal to the emulator, which keeps real-time signals of
    // its own and passes them on by another number: only the classic ones reach the program.
#ifdef ZAKRILB_UNDER_QEMU
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM}) {
#else
    for (const int number : with_real_time({SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM})) {
#endif
        std::string name = "signal" + std::to_string(number);
        for (const auto& [known, text] :
             {std::pair{SIGTERM, "TERM"}, std::pair{SIGINT, "INT"}, std::pair{SIGHUP, "HUP"},
              std::pair{SIGQUIT, "QUIT"}, std::pair{SIGUSR1, "USR1"}, std::pair{SIGALRM, "ALRM"}})
            if (number == known) name = text;
#if defined(SIGRTMIN) && defined(SIGRTMAX)
        if (number == SIGRTMIN) name = "RTMIN";
        if (number == SIGRTMAX) name = "RTMAX";
#endif
        named.push_back({name, number});
    }
    return named;
}

// The lines of a log.
std::vector<std::string> lines_of(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream text(read_file(log));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

// A signal that comes as an in-place run sets about copying the whole new output over the old one
// (a folder that nobody, who runs it, may not write; an output it may): the last moment at which it
// can still end the run with the output unchanged. The run holds the ending signals back for the
// copy, so that none cuts it short; one that came just as it did so must still end the run, by the
// signal or with status 1, and leave the old output byte for byte as it was. A run traced first
// tells which of the calls that hold signals back comes last before the old output is first
// changed; the signal is sent as that call is made.
using SignalJustBeforeTheCopyInPlace = table<ending_signal>;

TEST_P(SignalJustBeforeTheCopyInPlace, KeepsTheOldOutput) {
    const ending_signal& s = GetParam();
    REQUIRE(need::strace, need::root, need::setpriv);
    const fs::path folder = fresh_folder(true, true);
    const fs::path output = folder / "ZAKRILB.txt";
    fs::permissions(output, fs::perms::all);
    fs::permissions(folder, fs::perms::owner_write, fs::perm_options::remove);
    struct writable_again {
        const fs::path& folder;
        ~writable_again() {
            fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
        }
    } writable_at_end{folder};
    const ino_t before = inode_of(output);
    const std::string log = folder.string() + ".strace";
    const auto run_traced = [&](const std::string& options) {
        const int console = null_console();
        const pid_t strace =
            start_in(folder, console, {"sh", "-c", traced(options, log) + as_nobody + "\"$0\""});
        close(console);
        return wait_for(strace);
    };

    const ending listed = run_traced("-e trace=openat,rt_sigprocmask,fallocate,pwrite64,pwritev,"
                                     "write,writev,ftruncate,copy_file_range,sendfile");
    ASSERT_TRUE(listed.exited && listed.code == 0) << "the traced run failed";
    ASSERT_EQ(inode_of(output), before) << "not written in place";
    std::string old_output; // the number of its descriptor
    int holds = 0;          // calls that change what the run holds back, so far
    int last_hold = 0;      // the one that holds the signals back last before the change
    std::string last_hold_line;
    for (const std::string& line : lines_of(log)) {
        const std::size_t is = line.rfind(" = ");
        if (old_output.empty() && line.find("openat(") != std::string::npos &&
            line.find("\"ZAKRILB.txt\"") != std::string::npos &&
            line.find("O_WRONLY") != std::string::npos && is != std::string::npos) {
            old_output = line.substr(is + 3);
            continue;
        }
        if (line.find("rt_sigprocmask(") != std::string::npos) {
            ++holds;
            if (line.find("SIG_BLOCK") != std::string::npos) {
                last_hold = holds;
                last_hold_line = line;
            }
            continue;
        }
        // The first call that changes it; a copy between files names it as its third argument.
        if (!old_output.empty() && line.find("openat(") == std::string::npos &&
            (line.find("(" + old_output + ",") != std::string::npos ||
             (line.find("copy_file_range(") != std::string::npos &&
              line.find(", " + old_output + ",") != std::string::npos)))
            break;
    }
    ASSERT_FALSE(old_output.empty()) << "the old output was never opened for writing";
    ASSERT_GT(last_hold, 0) << "signals were never held back before the copy";

    write_file(output, earlier_output);
    const ending end = run_traced("-e trace=rt_sigprocmask -e inject=rt_sigprocmask:signal=" +
                                  std::to_string(s.number) + ":when=" + std::to_string(last_hold));
    // The call that took the signal is the one the listing found.
    int seen = 0;
    std::string taken_at;
    for (const std::string& line : lines_of(log))
        if (line.find("rt_sigprocmask(") != std::string::npos && ++seen == last_hold)
            taken_at = line;
    EXPECT_NE(taken_at.find("SIG_BLOCK"), std::string::npos)
        << "the signal came elsewhere: " << taken_at << "\nexpected at " << last_hold_line;
    EXPECT_TRUE(ended_by(end, s.number) || (end.exited && end.code == 1))
        << "ended well, or otherwise: " << end.exited << " " << end.code;
    EXPECT_PRED_FORMAT2(same_bytes, read_file(output), earlier_output);
    EXPECT_EQ(inode_of(output), before);
    EXPECT_EQ(strays_in(folder), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalJustBeforeTheCopyInPlace,
                         testing::ValuesIn(ending_signals()), by_name());
#endif

} // namespace

namespace {

#ifndef _WIN32
// Every signal whose default action ends a process ends zakrilb, and takes the new output with it.
TEST(Signals, SignalDuringAPauseKeepsTheEarlierOutput) {
    for (const int signal_number :
         with_real_time({SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM})) {
        const fs::path folder = fresh_folder(true, false);
        console_pipe console;
        const pid_t run = start_in(folder, console.writer());
        console.close_writer();
        // The message comes before its pause, so the run is pausing now, its new output open.
        EXPECT_EQ(console.next(), "Can't in f2. \n");
        EXPECT_EQ(names_in(folder).size(), under_test.named ? 3u : 2u)
            << "the new output has a name only where the system has no unnamed files";

        kill(run, signal_number);
        const ending end = wait_for(run);
        EXPECT_FALSE(end.exited) << signal_number;
        EXPECT_EQ(end.code, signal_number) << "the run still ends by the signal";
        EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), earlier_output)
            << signal_number;
        EXPECT_EQ(names_in(folder), (std::set<std::string>{"ZAKRILB.txt", "ZAKRIL102214.txt"}))
            << signal_number;
    }
}

// A signal ignored by whoever started zakrilb (nohup) stays ignored.
TEST(Signals, SignalIgnoredAtTheStartStaysIgnored) {
    const fs::path folder = fresh_folder(true, false);
    console_pipe console;
#ifdef ZAKRILB_UNDER_QEMU
    // qemu-user, held up by strace, takes the signal for its own: sent during the pause after the
    // first message instead, on zakrilb as it ships, whose pause is long (tests/CMakeLists.txt).
    const pid_t run = start_in(folder, console.writer(), {"sh", "-c", "trap '' HUP; exec \"$0\""});
    console.close_writer();
    EXPECT_EQ(console.next(), "Can't in f2. \n");
    kill(run, SIGHUP);
    const ending end = wait_for(run);
#else
    const auto run = held_after_its_first_message(folder, console.writer(),
                                                  {"sh", "-c", "trap '' HUP; exec \"$0\""});
    console.close_writer();
    ASSERT_TRUE(run->held());
    EXPECT_EQ(console.next(), "Can't in f2. \n");
    kill(run->pid(), SIGHUP);
    const ending end = run->go_on();
#endif
    EXPECT_TRUE(end.exited && end.code == 0) << end.exited << " " << end.code;
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), sample_files().output);
}

// A signal while the output is being written, half of the input read: nothing is left behind, and
// where the system has unnamed files, not even after SIGKILL, which no run can catch (a new file
// named from the start keeps its name then).
using SignalDuringTheRun = table<ending_signal>;

TEST_P(SignalDuringTheRun, LeavesNothingBehind) {
    const ending_signal& s = GetParam();
    const fs::path folder = fresh_folder(false, true);
    fed_input input(folder);
    const int console = null_console();
    const pid_t run = start_in(folder, console);
    close(console);
    input.feed(0, sample::min_size - 100000, folder);
    kill(run, s.number);
    const ending end = wait_for(run);
    input.end();
    EXPECT_TRUE(ended_by(end, s.number)) << end.exited << " " << end.code;
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), earlier_output);
    EXPECT_EQ(strays_in(folder), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringTheRun,
                         testing::Values(ending_signal{"QUIT", SIGQUIT},
                                         ending_signal{"TERM", SIGTERM}),
                         by_name());
// A new file named from the start keeps its name after SIGKILL.
INSTANTIATE_TEST_SUITE_P(UnnamedFile, SignalDuringTheRun,
                         testing::Values(ending_signal{"KILL", SIGKILL}), by_name());

// The same where root without CAP_FOWNER, in a sticky folder of another user's, has already given
// its new file to the old output's owner, whose file it could then no longer remove by name alone.
TEST(Signals, SignalRemovesANewFileGivenToAnother) {
    const std::vector<std::string> no_fowner = {"setpriv", "--inh-caps=-fowner",
                                                "--bounding-set=-fowner"};
    REQUIRE(need::root, need::setpriv);
#ifdef __linux__
    // Another's file in a sticky folder, which the kernel may protect from a redirect: not here.
    const kernel_setting unprotected("fs/protected_regular", "0");
    SKIP_UNLESS(unprotected.holds(), unprotected.why_not());
#endif
    const fs::path folder = fresh_folder(false, true);
    ASSERT_EQ(chown((folder / "ZAKRILB.txt").c_str(), nobody, nobody), 0);
    fs::permissions(folder / "ZAKRILB.txt", fs::perms::all);
    ASSERT_EQ(chown(folder.c_str(), 1234, 1234), 0);
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
    fed_input input(folder);
    const int console = null_console();
    const pid_t run = start_in(folder, console, no_fowner);
    close(console);
    input.feed(0, sample::min_size - 100000, folder);
    kill(run, SIGTERM);
    const ending end = wait_for(run);
    input.end();
    fs::permissions(folder, fs::perms::all);
    EXPECT_TRUE(ended_by(end, SIGTERM));
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), earlier_output);
    EXPECT_EQ(strays_in(folder), std::set<std::string>{});
}

// A signal that comes while the complete output is put in place, or just after, may no longer end
// the run by the signal: whoever sent it would think the output unchanged. Either the signal came
// first and the output is as it was, or the run ends well with the new output. Sent with the run
// held just before the call that puts the output in place, and just after it.
TEST(Signals, SignalAtTheEndEitherKeepsOrEndsWell) {
    for (const held_run::when at : {held_run::before, held_run::after})
        for (const int signal_number : with_real_time({SIGTERM})) {
            const fs::path folder = fresh_folder(true, true);
            const int console = null_console();
            held_run run(folder, console, {}, call_to_hold{{"renameat2", "renameat", "rename"}},
                         at);
            close(console);
            ASSERT_TRUE(run.held()) << "the run never came to put its output in place";
            kill(run.pid(), signal_number);
            const ending end = run.go_on();
            const std::string output = read_file(folder / "ZAKRILB.txt");
            if (ended_by(end, signal_number)) {
                EXPECT_TRUE(output == earlier_output)
                    << "ended by the signal, yet the output is new";
            } else {
                EXPECT_TRUE(end.exited && end.code == 0) << end.code;
                EXPECT_TRUE(output == sample_files().output);
            }
            EXPECT_EQ(strays_in(folder), std::set<std::string>{});
        }
}

// A signal that comes just before the rename, while the signals are held, ends the run and leaves
// the earlier output; one that the caller ignores (nohup) is left ignored, and the run ends well.
TEST(Signals, SignalPendingBeforeTheRename) {
    REQUIRE(need::strace);
    struct pending_case {
        int signal_number;
        std::string shell; // what the shell does before it starts zakrilb
        bool ends_the_run;
    };
    for (const pending_case& c :
         {pending_case{SIGTERM, "", true}, pending_case{SIGHUP, "trap '' HUP; ", false}}) {
        const fs::path folder = fresh_folder(true, true);
        const int console = null_console();
        const std::string inject = "-e trace=rt_sigpending -e inject=rt_sigpending:signal=" +
                                   std::to_string(c.signal_number);
        const pid_t strace =
            start_in(folder, console, {"sh", "-c", c.shell + traced(inject) + "\"$0\""});
        close(console);
        const ending end = wait_for(strace);
        if (c.ends_the_run) {
            EXPECT_TRUE(ended_by(end, c.signal_number))
                << "the run never looked for a pending signal, or ignored it";
            EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), earlier_output);
        } else {
            EXPECT_TRUE(end.exited && end.code == 0)
                << c.signal_number << ": " << end.exited << " " << end.code;
            EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"),
                                sample_files().output);
        }
        EXPECT_EQ(strays_in(folder), std::set<std::string>{}) << c.signal_number;
    }
}

// A signal that the caller holds back stays its own, even pending: it does not end the run, which
// ends well. Midway the run (its input fed slowly) is seen still holding it, pending; had it let
// it through at any moment, the signal would have ended it.
TEST(Signals, SignalHeldByTheCallerIsLeftToIt) {
    const fs::path folder = fresh_folder(false, true);
    fed_input input(folder);
    const int console = null_console();
    const pid_t run = start_in(folder, console, {}, SIGUSR1);
    close(console);
    input.feed(0, sample::skip_count, folder);
#ifdef __linux__
    // /proc/PID/status shows the held and pending signals as hexadecimal masks, bit n-1 for n.
    const auto mask = [&](const std::string& field) {
        std::ifstream status("/proc/" + std::to_string(run) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind(field + ":", 0) == 0)
                return std::stoull(line.substr(field.size() + 1), nullptr, 16);
        return 0ULL;
    };
    const unsigned long long usr1 = 1ULL << (SIGUSR1 - 1);
    EXPECT_NE(mask("SigBlk") & usr1, 0u) << "no longer held midway";
    EXPECT_NE(mask("SigPnd") & usr1, 0u) << "not pending midway";
#endif
    input.feed(sample::skip_count, sample_files().input.size(), folder);
    input.end();
    const ending end = wait_for(run);
    EXPECT_TRUE(end.exited && end.code == 0) << end.exited << " " << end.code;
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), sample_files().output);
    EXPECT_EQ(strays_in(folder), std::set<std::string>{});
}

// As the first process of a PID namespace (a container's entry point), a signal's default action is
// dropped by the kernel: the run must end all the same, and change nothing. The signal comes during
// the pause after the first message, on zakrilb as it ships (tests/CMakeLists.txt), whose pause is
// long enough: the run is unshare's child, which this process cannot hold itself.
TEST(Signals, SignalEndsTheFirstProcessOfAContainer) {
    REQUIRE(need::pid_namespace);
    for (const int signal_number : with_real_time({SIGTERM, SIGINT})) {
        const fs::path folder = fresh_folder(true, false);
        console_pipe console;
        const pid_t unshare =
            start_in(folder, console.writer(), {"unshare", "--pid", "--kill-child"});
        console.close_writer();
        EXPECT_EQ(console.next(), "Can't in f2. \n");
        // zakrilb is the child of unshare, process 1 of its namespace.
        const pid_t run = child_of(unshare);
        ASSERT_GT(run, 0);
        kill(run, signal_number);
        const ending end = wait_for(unshare);
        EXPECT_TRUE(ended_by(end, signal_number)) << end.exited << " " << end.code;
        EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), earlier_output)
            << signal_number;
        EXPECT_EQ(strays_in(folder), (std::set<std::string>{})) << signal_number;
    }
}
#endif

} // namespace
