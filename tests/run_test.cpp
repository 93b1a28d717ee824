// The built zakrilb, run in a fresh folder for each case, in suites by what they check: the
// basics, messages, faults, the new file, signals, writing in place, what a replaced output keeps,
// links, and never writing into the input.
#include "run_helpers.hpp"

namespace {

// The runs below compare zakrilb's output with the sample's own expectation; pinning the sample
// here makes every platform compare against the same bytes. A change to the generator changes
// these.
TEST(Basics, SampleIsTheSameOnEveryPlatform) {
    EXPECT_EQ(sample_files().input.size(), 3000000u);
    EXPECT_EQ(fnv1a(sample_files().input), 10050703779899484726u);
    EXPECT_EQ(sample_files().output.size(), 1118934u);
    EXPECT_EQ(fnv1a(sample_files().output), 8110790633705235821u);
}

TEST(Basics, WritesTheSliceSilently) {
    for (const char* arguments : {"", "extra arguments --helpme -help --Version /h -?"}) {
        const fs::path folder = fresh_folder(true, true);
        const run_result run = run_in(folder, arguments);
        EXPECT_EQ(run.status, 0) << arguments;
        EXPECT_EQ(run.console, "") << arguments;
        EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == sample_files().output) << arguments;
    }
}

TEST(Basics, ReplacesAnEarlierOutputWhole) {
    const fs::path folder = fresh_folder(true, true);
    write_file(folder / "ZAKRILB.txt", std::string(5000000, 'o'));
    EXPECT_EQ(run_in(folder).status, 0);
    EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == sample_files().output);
    EXPECT_EQ(names_in(folder), the_three_files);
}

// Asked for help or the version, zakrilb answers on standard output and touches no file, whatever
// the folder holds: not the old output, nor a missing one.
TEST(Basics, HelpAndVersionTouchNoFile) {
    std::vector<const char*> arguments = {"--help", "-h", "--version", "extra -h --version"};
#ifdef _WIN32
    arguments.push_back("/?");
#endif
    for (const char* asked : arguments) {
        for (const bool empty_folder : {false, true}) {
            const fs::path folder = fresh_folder(!empty_folder, !empty_folder);
            if (empty_folder) fs::remove(folder / "ZAKRILB.txt");
            const std::set<std::string> before = names_in(folder);
            const run_result run = run_in(folder, asked);
            EXPECT_EQ(run.status, 0) << asked;
            if (std::string(asked) == "--version") {
                EXPECT_EQ(run.console, console_lines({"zakrilb " ZAKRILB_VERSION})) << asked;
            } else {
                EXPECT_EQ(run.console.rfind(console_lines({"Usage: zakrilb"}), 0), 0u) << asked;
                for (const char* option : {"--help", "-h", "--version"})
                    EXPECT_NE(run.console.find(option), std::string::npos) << option;
            }
            EXPECT_EQ(names_in(folder), before) << asked;
            if (!empty_folder) {
                EXPECT_EQ(read_file(folder / "ZAKRILB.txt"), earlier_output) << asked;
            }
        }
    }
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
    [](const auto& info) { return std::string(info.param.name); });

#ifdef _WIN32
// Another program opens the new file as soon as the run lets it go, without letting it be renamed
// or removed, and holds it for a moment, as virus scanners, indexers and backup agents do. The run
// either replaces the old output whole or leaves it as it was, and leaves no file behind.
TEST(NewFile, ProgramHoldingTheNewFileCostsNothing) {
    const fs::path folder = fresh_folder(true, true);
    std::atomic<bool> running{true};
    std::atomic<int> held{0};
    std::thread scanner([&] {
        std::set<std::wstring> seen; // each file is held once, as a scanner would
        while (running) {
            WIN32_FIND_DATAW found;
            const HANDLE search = FindFirstFileW((folder / ".*").c_str(), &found);
            if (search == INVALID_HANDLE_VALUE) continue;
            do {
                if (seen.count(found.cFileName)) continue;
                const HANDLE file = CreateFileW((folder / found.cFileName).c_str(), GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                OPEN_EXISTING, 0, nullptr);
                if (file == INVALID_HANDLE_VALUE) continue;
                seen.insert(found.cFileName);
                ++held;
                Sleep(50);
                CloseHandle(file);
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
    });
    for (int n = 0; n < 20; ++n) {
        const run_result run = run_in(folder);
        const std::string now = read_file(folder / "ZAKRILB.txt");
        EXPECT_TRUE(run.status == 0 ? now == sample_files().output
                                    : run.status == 1 && now == earlier_output)
            << n << ": status " << run.status << ", " << now.size() << " bytes";
        write_file(folder / "ZAKRILB.txt", earlier_output);
    }
    running = false;
    scanner.join();
    EXPECT_EQ(names_in(folder), the_three_files);
    std::cout << held << " times the new file was held\n";
}

#endif

#ifndef _WIN32
// A device is written in place, as any program would, and its failure is reported.
TEST(Faults, FullDeviceIsAWriteError) {
    SKIP_UNLESS(fs::exists("/dev/full"), "this system has no /dev/full (macOS)");
    const fs::path folder = fresh_folder(true, true);
    fs::remove(folder / "ZAKRILB.txt");
    fs::create_symlink(device_in(folder, "full", 7), folder / "ZAKRILB.txt");
    const run_result run = run_in(folder);
    EXPECT_EQ(run.console, "Can't write out. \n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(fs::is_symlink(folder / "ZAKRILB.txt"));
}

// A FIFO is written in place, and its reader, slower than zakrilb, gets every byte.
TEST(Faults, FifoOutputIsWrittenWhole) {
    // A reader that is there first, and one that comes only once the run waits for it.
    for (const int reader_delay_ms : {0, 300}) {
        const fs::path folder = fresh_folder(true, true);
        const fs::path output = folder / "ZAKRILB.txt";
        fs::remove(output);
        ASSERT_EQ(mkfifo(output.c_str(), 0644), 0);
        std::string got;
        std::atomic<bool> read_all{false};
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(reader_delay_ms));
            const int fd = open(output.c_str(), O_RDONLY | O_CLOEXEC);
            char piece[4096];
            for (ssize_t n; fd != -1 && (n = read(fd, piece, sizeof piece)) > 0;) {
                got.append(piece, static_cast<std::size_t>(n));
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            if (fd != -1) close(fd);
            read_all = true;
        });
        const run_result run = run_in(folder);
        // A run that gave up on the FIFO leaves the reader waiting for a writer: it gets one.
        while (!read_all) {
            const int writer = open(output.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer != -1) close(writer);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        reader.join();
        EXPECT_EQ(run.console, "") << reader_delay_ms;
        EXPECT_EQ(run.status, 0) << reader_delay_ms;
        EXPECT_TRUE(got == sample_files().output) << got.size() << " bytes";
        EXPECT_TRUE(fs::is_fifo(output));
    }
}

TEST(Faults, FileSizeLimitIsAWriteError) {
    const fs::path folder = fresh_folder(true, true);
    expect_failed_and_kept(folder, run_in(folder, "", "ulimit -f 100; "), "Can't write out. \n");
}

#ifdef __linux__ // mounting a small disk
TEST(Faults, FullDiskIsAWriteError) {
    const fs::path folder = fresh_folder(true, true);
    // The output lives on a disk too small for it, and is reached through a link.
    const fs::path disk = folder / "disk";
    fs::create_directory(disk);
    const bool mounted = mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=600k") == 0;
    SKIP_UNLESS(mounted, "cannot mount a small disk here (needs root): " << std::strerror(errno));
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

#endif

// System calls made to fail, or to be interrupted, on purpose: a failure is reported and keeps the
// earlier output; an interrupted call is made again, and the run ends well.
TEST(Faults, FaultsInSystemCalls) {
    SKIP_UNLESS(can_run("strace -o /dev/null true"), "strace cannot trace programs here");
    struct fault_case {
        const char* name;
        const char* strace; // what to trace, and what to inject
        const char* console;
        int status;
        bool unnamed_only = false; // the fault is in making or linking an unnamed new file
    };
    for (const fault_case& c : {
             // The third read of the main input fails, well inside the slice, as a failing disk
             // would.
             fault_case{"read fails",
                        "-P ZAKRIL102214.txt -e trace=read -e inject=read:error=EIO:when=3+",
                        "Can't read f1. \n", 1},
             fault_case{"reads interrupted",
                        "-P ZAKRIL102214.txt -e trace=read -e inject=read:error=EINTR:when=1+2", "",
                        0},
             fault_case{"writes interrupted", "-e trace=write -e inject=write:error=EINTR:when=1+2",
                        "", 0},
             fault_case{"opens interrupted",
                        "-P ZAKRIL102214.txt -P ZAKRILB.txt -P BibVerNums.txt -e trace=openat "
                        "-e inject=openat:error=EINTR:when=1+2",
                        "", 0},
             // A file system without unnamed files (the new file is made by opening its folder),
             // as a newer and an older kernel say it: a named new file instead.
             fault_case{"no unnamed files",
                        "-P . -e trace=openat -e inject=openat:error=EOPNOTSUPP", "", 0, true},
             fault_case{"no unnamed files, older kernel",
                        "-P . -e trace=openat -e inject=openat:error=EISDIR", "", 0, true},
             fault_case{"rename fails", "-e trace=/^rename -e inject=/^rename:error=EIO",
                        "Can't write out. \n", 1},
             // The system will not have the old output replaced (another's file in a sticky
             // folder, a file mounted over its name): the whole new output is copied over it.
             fault_case{"rename refused", "-e trace=/^rename -e inject=/^rename:error=EPERM", "",
                        0},
             fault_case{"rename over a mount", "-e trace=/^rename -e inject=/^rename:error=EBUSY",
                        "", 0},
             // Written in place, the old output is not touched, not even cut to length, before
             // its first bytes are written; and a signal during the copy is held back until the
             // run ends well.
             fault_case{"first write fails, in place",
                        "-e 'trace=/^(rename|pwrite)' -e inject=/^rename:error=EPERM "
                        "-e inject=/^pwrite:error=ENOSPC:when=1",
                        "Can't write out. \n", 1},
             fault_case{"signal during the copy in place",
                        "-e 'trace=/^(rename|pwrite)' -e inject=/^rename:error=EPERM "
                        "-e inject=/^pwrite:signal=SIGTERM:when=2",
                        "", 0},

             // Older kernels refuse to link an open file directly to an unprivileged user, with
             // ENOENT or EPERM: the run links it through /proc instead.
             fault_case{"open file not linked, ENOENT",
                        "-e trace=linkat -e inject=linkat:error=ENOENT:when=1", "", 0, true},
             fault_case{"open file not linked, EPERM",
                        "-e trace=linkat -e inject=linkat:error=EPERM:when=1", "", 0, true},
             fault_case{"link fails", "-e trace=linkat -e inject=linkat:error=EIO",
                        "Can't write out. \n", 1, true},
         }) {
        // Where the new file has a name from the start, nothing makes or links an unnamed one.
        if (c.unnamed_only && named_fresh) continue;
        const fs::path folder = fresh_folder(true, true);
        const std::string log = folder.string() + ".strace";
        const run_result run = run_in(folder, "2>/dev/null", traced(c.strace, log));
        EXPECT_NE(read_file(log).find("(INJECTED)"), std::string::npos)
            << c.name << ": the fault never came";
        EXPECT_EQ(run.console, c.console) << c.name;
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") ==
                    (c.status == 0 ? sample_files().output : earlier_output))
            << c.name;
        EXPECT_EQ(names_in(folder), the_three_files) << c.name;
    }
}

#ifdef __linux__
// Letters drawn at random from 0-9, A-Z and a-z: twelve such have fewer than six different ones
// about once in three million names.
void expect_random_letters(const std::string& ending) {
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    EXPECT_EQ(ending.find_first_not_of(alphabet), std::string::npos) << ending;
    EXPECT_GE(std::set<char>(ending.begin(), ending.end()).size(), 6u) << ending;
}

// The new file's hidden name is the final one's, with letters no one can guess, where that fits in
// the 255 bytes a folder takes, and else a short one, as a watcher of the folder sees it made; with
// final names of many lengths, so that one of the hidden names ends exactly at the limit, and one
// final name is at the limit itself. Each run replaces the old output, never writing it in place.
TEST(NewFile, HiddenNameFitsTheFolder) {
    std::size_t letters = 0;       // after the final name's own, as the first runs show
    std::size_t longest_own = 0;   // the longest hidden name made of the final one's
    std::set<std::string> endings; // each run's letters
    constexpr std::size_t shortest = 232;
    constexpr std::size_t longest = 255;
    for (std::size_t length = shortest; length <= longest; ++length) {
        const fs::path folder = fresh_folder(true, true);
        const std::string leaf(length, 'n');
        fs::rename(folder / "ZAKRILB.txt", folder / leaf);
        fs::create_symlink(leaf, folder / "ZAKRILB.txt");
        const ino_t old_output = inode_of(folder / leaf);
        ASSERT_NE(old_output, 0u);
        const std::vector<std::string> made =
            names_made_in(folder, [&] { EXPECT_EQ(run_in(folder).status, 0) << length; });
        ASSERT_EQ(made.size(), 1u) << length << ": one hidden name, for the new file";
        const std::string& named = made[0];
        EXPECT_NE(inode_of(folder / leaf), old_output) << length << ": written in place";
        EXPECT_TRUE(read_file(folder / leaf) == sample_files().output) << length;
        EXPECT_EQ(fs::read_symlink(folder / "ZAKRILB.txt"), leaf) << length;

        const std::string own = "." + leaf + ".";
        std::string ending;
        if (named.compare(0, own.size(), own) == 0) {
            ending = named.substr(own.size());
            letters = ending.size();
            longest_own = std::max(longest_own, named.size());
        } else {
            EXPECT_EQ(named.compare(0, 9, ".zakrilb."), 0) << named;
            EXPECT_GT(own.size() + letters, 255u) << "the final name's own would have fitted";
            ending = named.substr(9);
            EXPECT_EQ(ending.size(), letters) << named;
        }
        expect_random_letters(ending);
        endings.insert(ending);
    }
    EXPECT_EQ(longest_own, 255u) << "no name of the final one's ended exactly at the limit";
    EXPECT_GE(letters, 8u) << "too few letters to be beyond guessing";
    EXPECT_EQ(endings.size(), longest - shortest + 1) << "runs gave the same letters";
}

// The hidden name's letters owe nothing to the process number: runs that each have the same one,
// as the first process of a PID namespace, give different names.
TEST(NewFile, HiddenNamesOweNothingToTheProcessNumber) {
    SKIP_UNLESS(is_root() && can_run("unshare --pid --fork true"),
                "only root may make a PID namespace");
    std::set<std::string> names;
    for (int run = 0; run < 3; ++run) {
        const fs::path folder = fresh_folder(true, true);
        const std::vector<std::string> made = names_made_in(
            folder, [&] { EXPECT_EQ(run_in(folder, "", "unshare --pid --fork ").status, 0); });
        ASSERT_EQ(made.size(), 1u);
        names.insert(made[0]);
    }
    EXPECT_EQ(names.size(), 3u) << "runs with the same process number gave the same name";
}
#endif

// A failed close of the new file, as a network file system reports a write that failed late, fails
// the run: the new file is not put in place. strace makes the last close before the rename fail,
// counted in a run traced first (a dynamically linked program's loader closes files of its own).
TEST(Faults, FailedCloseOfTheNewFileIsAWriteError) {
    SKIP_UNLESS(can_run("strace -o /dev/null true"), "strace cannot trace programs here");
    const fs::path folder = fresh_folder(true, true);
    const std::string log = folder.string() + ".strace";
    ASSERT_EQ(run_in(folder, "2>/dev/null",
                     traced("-o " + quoted(log) + " -e trace=close,rename,renameat,renameat2"))
                  .status,
              0);
    int closes = 0;
    int closes_before_rename = 0;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" close(") != std::string::npos) ++closes;
        if (line.find(" rename") != std::string::npos) {
            closes_before_rename = closes;
            break;
        }
    }
    ASSERT_GT(closes_before_rename, 0) << read_file(log);
    write_file(folder / "ZAKRILB.txt", earlier_output);

    const run_result run = run_in(folder, "2>/dev/null",
                                  traced("-e trace=close -e inject=close:error=EIO:when=" +
                                         std::to_string(closes_before_rename)));
    expect_failed_and_kept(folder, run, "Can't write out. \n");
}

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
        EXPECT_EQ(names_in(folder).size(), named_fresh ? 3u : 2u)
            << "the new output has a name only where the system has no unnamed files";

        kill(run, signal_number);
        const ending end = wait_for(run);
        EXPECT_FALSE(end.exited) << signal_number;
        EXPECT_EQ(end.code, signal_number) << "the run still ends by the signal";
        EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == earlier_output) << signal_number;
        EXPECT_EQ(names_in(folder), (std::set<std::string>{"ZAKRILB.txt", "ZAKRIL102214.txt"}))
            << signal_number;
    }
}

// A signal ignored by whoever started zakrilb (nohup) stays ignored.
TEST(Signals, SignalIgnoredAtTheStartStaysIgnored) {
    const fs::path folder = fresh_folder(true, false);
    console_pipe console;
    const pid_t run = start_in(folder, console.writer(), {"sh", "-c", "trap '' HUP; exec \"$0\""});
    console.close_writer();
    EXPECT_EQ(console.next(), "Can't in f2. \n");
    kill(run, SIGHUP);
    const ending end = wait_for(run);
    EXPECT_TRUE(end.exited && end.code == 0) << end.exited << " " << end.code;
    EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == sample_files().output);
}

// A signal while the output is being written, half of the input read: nothing is left behind, and
// where the system has unnamed files, not even after SIGKILL.
TEST(Signals, SignalDuringTheRunLeavesNothingBehind) {
    std::vector<int> signals = {SIGQUIT, SIGTERM};
    if (!named_fresh) signals.push_back(SIGKILL);
    for (const int signal_number : signals) {
        const fs::path folder = fresh_folder(false, true);
        fed_input input(folder);
        const int console = null_console();
        const pid_t run = start_in(folder, console);
        close(console);
        input.feed(0, sample::min_size - 100000, folder);
        kill(run, signal_number);
        const ending end = wait_for(run);
        input.end();
        EXPECT_TRUE(ended_by(end, signal_number)) << signal_number;
        EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == earlier_output) << signal_number;
        EXPECT_EQ(strays_in(folder), std::set<std::string>{}) << signal_number;
    }
}

// The same where root without CAP_FOWNER, in a sticky folder of another user's, has already given
// its new file to the old output's owner, whose file it could then no longer remove by name alone.
TEST(Signals, SignalRemovesANewFileGivenToAnother) {
    const std::vector<std::string> no_fowner = {"setpriv", "--inh-caps=-fowner",
                                                "--bounding-set=-fowner"};
    SKIP_UNLESS(is_root() && can_run("setpriv --version"), "needs root and setpriv (util-linux)");
#ifdef __linux__
    // Another's file in a sticky folder, which the kernel may protect from a redirect: not here.
    const kernel_setting unprotected("fs/protected_regular", "0");
    SKIP_UNLESS(unprotected.changed(), "the protection of files cannot be switched off here");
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
    EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == earlier_output);
    EXPECT_EQ(strays_in(folder), std::set<std::string>{});
}

// A signal that comes while the complete output is put in place, or just after, may no longer end
// the run by the signal: whoever sent it would think the output unchanged. Either the signal came
// first and the output is as it was, or the run ends well with the new output.
TEST(Signals, SignalAtTheEndEitherKeepsOrEndsWell) {
    SKIP_UNLESS(can_run("strace -o /dev/null true"), "strace cannot trace programs here");
    for (const int delay_ms : {0, 20, 60, 120, 200})
        for (const int signal_number : with_real_time({SIGTERM})) {
            const fs::path folder = fresh_folder(false, true);
            fed_input input(folder);
            const int console = null_console();
            // Renaming takes its time here, before and after the system call does its work.
            const pid_t strace = start_in(
                folder, console,
                {"sh", "-c",
                 traced(
                     "-e trace=/^rename -e inject=/^rename:delay_enter=100000:delay_exit=100000") +
                     "\"$0\""});
            close(console);
            const pid_t run = child_of(strace);
            ASSERT_GT(run, 0);
            input.feed(0, sample_files().input.size(), folder);
            input.end();
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            kill(run, signal_number);
            const ending end = wait_for(strace);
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
    SKIP_UNLESS(can_run("strace -o /dev/null true"), "strace cannot trace programs here");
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
            EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == earlier_output);
        } else {
            EXPECT_TRUE(end.exited && end.code == 0)
                << c.signal_number << ": " << end.exited << " " << end.code;
            EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == sample_files().output);
        }
        EXPECT_EQ(strays_in(folder), std::set<std::string>{}) << c.signal_number;
    }
}

// A signal that the caller holds back stays its own, even pending: it does not end the run, which
// ends well and leaves the signal held.
TEST(Signals, SignalHeldByTheCallerIsLeftToIt) {
    const fs::path folder = fresh_folder(true, true);
    const int console = null_console();
    const pid_t run = start_in(folder, console, {}, SIGUSR1);
    close(console);
    const ending end = wait_for(run);
    EXPECT_TRUE(end.exited && end.code == 0) << end.exited << " " << end.code;
    EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == sample_files().output);
    EXPECT_EQ(strays_in(folder), std::set<std::string>{});
}

// As the first process of a PID namespace (a container's entry point), a signal's default action is
// dropped by the kernel: the run must end all the same, and change nothing.
TEST(Signals, SignalEndsTheFirstProcessOfAContainer) {
    SKIP_UNLESS(is_root() && can_run("unshare --pid --fork true"),
                "making a PID namespace needs root and unshare");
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
        EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == earlier_output) << signal_number;
        EXPECT_EQ(strays_in(folder), (std::set<std::string>{})) << signal_number;
    }
}

// Where no /dev/null can be opened (a bare container, a chroot), a closed standard output must
// still not pass its number to a file of the run: a message would be written into it.
TEST(Messages, ClosedConsoleWithoutDevNull) {
    SKIP_UNLESS(is_root() && can_run("unshare -m true"), "a private /dev needs root and unshare");
    const fs::path folder = fresh_folder(true, false);
    const run_result run =
        run_in(folder, "", "unshare -m sh -c 'mount -t tmpfs none /dev && exec \"$0\" >&-' ");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == sample_files().output);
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
        EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == sample_files().output) << kind;
    }
}

TEST(Messages, ListThatIsAFifoDoesNotBlock) {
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
TEST(NewFile, ConcurrentRunsAndReadersSeeWholeOutputs) {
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

// Names that another user could make beforehand, knowing the run's process number (a killed run's
// leftovers, or every name numbered by it): the run's own are beyond guessing, so it still ends
// well, and leaves those files alone.
TEST(NewFile, NamesTakenBeforehandAreLeftAlone) {
    const fs::path folder = fresh_folder(false, true);
    fed_input input(folder);
    const int console = null_console();
    const pid_t run = start_in(folder, console);
    close(console);
    // The run waits for its input: its process number is known before it makes its new output.
    std::set<std::string> taken;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name =
            ".ZAKRILB.txt." + std::to_string(run) + "-" + std::to_string(attempt);
        write_file(folder / name, "not the output");
        taken.insert(name);
    }
    input.feed(0, sample_files().input.size(), folder);
    input.end();
    const ending end = wait_for(run);
    EXPECT_TRUE(end.exited && end.code == 0);
    EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == sample_files().output);
    EXPECT_EQ(strays_in(folder), taken);
    for (const auto& name : taken)
        EXPECT_EQ(read_file(folder / name), "not the output") << name;
}

// Where there was no output, the new one takes the name only if it is still free when the run ends:
// a file that another process made there meanwhile is left alone, and the run fails. The input ends
// early (the run ends well with what it got), and the call that gives the name waits two seconds,
// so that the file comes while it waits.
TEST(NewFile, OutputMadeMeanwhileIsNotReplaced) {
    SKIP_UNLESS(can_run("strace -o /dev/null true"), "strace cannot trace programs here");
    const fs::path folder = fresh_folder(false, true);
    fs::remove(folder / "ZAKRILB.txt");
    fed_input input(folder);
    const std::vector<std::string> wrapper = {
        "sh", "-c",
        traced("-e 'trace=/^(renameat2|linkat)' "
               "-e 'inject=/^(renameat2|linkat):delay_enter=2000000'") +
            "\"$0\""};
    console_pipe console;
    const pid_t run = start_in(folder, console.writer(), wrapper);
    console.close_writer();
    input.feed(0, sample::min_size - 100000, folder);
    input.end();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    write_file(folder / "ZAKRILB.txt", "made meanwhile");
    const ending end = wait_for(run);
    EXPECT_TRUE(end.exited && end.code == 1) << end.code;
    EXPECT_EQ(console.next(), "Can't write out. \n");
    EXPECT_EQ(read_file(folder / "ZAKRILB.txt"), "made meanwhile");
    EXPECT_EQ(names_in(folder), the_three_files);
}

#if FRESH_FILE_HAS_A_NAME
// Where the new output has a name while it is written, another file put under that name meanwhile
// is not put in place, nor removed: only the file the run made is ever renamed over the output, or
// removed by a signal or a failed run.
TEST(NewFile, NewOutputSwappedForAnotherIsNotPutInPlace) {
    enum class then { commits, is_signalled, fails_to_read };
    for (const then next : {then::commits, then::is_signalled, then::fails_to_read}) {
        std::vector<std::string> wrapper;
        if (next == then::fails_to_read) {
            SKIP_UNLESS(can_run("strace -o /dev/null true"), "strace cannot trace programs here");
            wrapper = {"sh", "-c",
                       traced("-P ZAKRIL102214.txt -e trace=read -e inject=read:error=EIO") +
                           "\"$0\""};
        }
        const int step = static_cast<int>(next);
        const fs::path folder = fresh_folder(true, false);
        console_pipe console;
        const pid_t run = start_in(folder, console.writer(), wrapper);
        console.close_writer();
        EXPECT_EQ(console.next(), "Can't in f2. \n");
        const std::set<std::string> strays = strays_in(folder);
        ASSERT_EQ(strays.size(), 1u);
        write_file(folder / "other", "another file");
        fs::rename(folder / "other", folder / *strays.begin());
        if (next == then::is_signalled) kill(run, SIGTERM);
        const ending end = wait_for(run);
        if (next == then::is_signalled) {
            EXPECT_TRUE(ended_by(end, SIGTERM));
        } else {
            EXPECT_TRUE(end.exited && end.code == 1) << step;
            EXPECT_EQ(console.next(),
                      next == then::commits ? "Can't write out. \n" : "Can't read f1. \n");
        }
        EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == earlier_output) << step;
        EXPECT_EQ(read_file(folder / *strays.begin()), "another file") << step;
    }
}

#endif

// The input itself, moved under the output's name during the run, is never replaced: the run fails
// and leaves it there.
TEST(NeverTheInput, InputMovedOverTheOutputIsNotReplaced) {
    const fs::path folder = fresh_folder(true, false);
    console_pipe console;
    const pid_t run = start_in(folder, console.writer());
    console.close_writer();
    EXPECT_EQ(console.next(), "Can't in f2. \n");
    fs::rename(folder / "ZAKRIL102214.txt", folder / "ZAKRILB.txt");
    const ending end = wait_for(run);
    EXPECT_TRUE(end.exited && end.code == 1);
    EXPECT_EQ(console.next(), "Can't write out. \n");
    EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == sample_files().input);
    EXPECT_EQ(names_in(folder), std::set<std::string>{"ZAKRILB.txt"});
}

// A failed run removes its new output from the folder it made it in, even when that folder has
// been renamed meanwhile.
TEST(Faults, FailedRunCleansUpAfterItsFolderWasRenamed) {
    const fs::path folder = fresh_folder(false, false);
    fs::create_directory(folder / "out");
    fs::rename(folder / "ZAKRILB.txt", folder / "out" / "ZAKRILB.txt");
    fs::create_symlink("out/ZAKRILB.txt", folder / "ZAKRILB.txt");
    console_pipe console;
    const pid_t run = start_in(folder, console.writer());
    console.close_writer();
    EXPECT_EQ(console.next(), "Can't in f1. \n");
    fs::rename(folder / "out", folder / "moved");
    const ending end = wait_for(run);
    EXPECT_TRUE(end.exited && end.code == 1);
    EXPECT_EQ(names_in(folder / "moved"), std::set<std::string>{"ZAKRILB.txt"});
    EXPECT_TRUE(read_file(folder / "moved" / "ZAKRILB.txt") == earlier_output);
}

// What a user may not write is refused as a plain open would refuse it, or written in place where
// only the folder is closed to new files; and then not touched before the whole new output is
// there: a run that fails before (a file size limit met by the new output) leaves it as it was.
TEST(InPlace, ReadOnlyOutputOrFolder) {
    // Root may write anything: run as nobody then.
    std::string as_user;
    if (is_root()) {
        SKIP_UNLESS(can_run("setpriv --version"),
                    "runs as root, and setpriv is missing to run as another user");
        as_user = as_nobody;
    }
    struct rights_case {
        const char* name;
        fs::perms output; // fs::perms::none: no output yet
        fs::perms folder;
        bool with_input;
        const char* before; // shell words run first
        const char* console;
        int status;
    };
    const auto all = fs::perms::all;
    const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const auto read_and_enter =
        read_only | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    for (const rights_case& c : {
             rights_case{"read-only output", read_only, all, true, "", "Can't out. \n", 1},
             rights_case{"read-only folder", all, read_and_enter, true, "", "", 0},
             rights_case{"read-only folder, no input", all, read_and_enter, false, "",
                         "Can't in f1. \n", 1},
             rights_case{"read-only folder, no output", fs::perms::none, read_and_enter, true, "",
                         "Can't out. \n", 1},
             rights_case{"read-only folder, size limit", all, read_and_enter, true,
                         "ulimit -f 100; ", "Can't write out. \n", 1},
             // A file of another user in a sticky folder (/tmp) may be written, but not replaced.
             rights_case{"sticky folder", all, all | fs::perms::sticky_bit, true, "", "", 0},
             rights_case{"sticky folder, size limit", all, all | fs::perms::sticky_bit, true,
                         "ulimit -f 100; ", "Can't write out. \n", 1},
         }) {
        const fs::path folder = fresh_folder(c.with_input, true);
        const fs::path output = folder / "ZAKRILB.txt";
        // Longer than the new output, whose bytes written in place must leave none of it behind.
        const std::string longer_output =
            earlier_output + std::string(sample_files().output.size(), '.');
        write_file(output, longer_output);
        if (c.output == fs::perms::none) fs::remove(output);
        if (c.output != fs::perms::none) fs::permissions(output, c.output);
        fs::permissions(folder, c.folder);

        const run_result run = run_in(folder, "", c.before + as_user);
        fs::permissions(folder, all);
        EXPECT_EQ(run.console, c.console) << c.name;
        EXPECT_EQ(run.status, c.status) << c.name;
        if (c.output == fs::perms::none) {
            EXPECT_FALSE(fs::exists(output)) << c.name;
        } else {
            EXPECT_TRUE(read_file(output) ==
                        (c.status == 0 ? sample_files().output : longer_output))
                << c.name;
        }
        EXPECT_EQ(strays_in(folder), std::set<std::string>{}) << c.name;
    }

    // Written in place, a run that has nothing to write (an input that ends before the slice) ends
    // well with the output emptied, as a run that wrote it would leave it.
    const fs::path folder = fresh_folder(false, true);
    write_file(folder / "ZAKRIL102214.txt", "01001001_too short to reach the slice\r\n");
    fs::permissions(folder / "ZAKRILB.txt", all);
    fs::permissions(folder, read_and_enter);
    const run_result run = run_in(folder, "", as_user);
    fs::permissions(folder, all);
    EXPECT_EQ(run.console, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(folder / "ZAKRILB.txt"), "");
}

// A folder that its owner closes to new names while the run reads its input: the new output
// cannot be given the old one's name, and is copied over it instead, the run ending well. Where
// the new file had a name from the start, that name cannot be taken back from a closed folder.
TEST(InPlace, FolderClosedDuringTheRun) {
    // Root may write anything: run as nobody then.
    std::vector<std::string> as_user;
    if (is_root()) {
        SKIP_UNLESS(can_run("setpriv --version"),
                    "runs as root, and setpriv is missing to run as another user");
        as_user = as_nobody_words;
    }
    const fs::path folder = fresh_folder(false, true);
    const fs::path output = folder / "ZAKRILB.txt";
    if (is_root()) {
        ASSERT_EQ(chown(output.c_str(), nobody, nobody), 0);
        ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
    }
    const ino_t before = inode_of(output);
    ASSERT_NE(before, 0u);
    const ending end = run_changing_meanwhile(folder, as_user, [&] {
        fs::permissions(folder,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    });
    fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_TRUE(end.exited && end.code == 0);
    EXPECT_TRUE(read_file(output) == sample_files().output);
    EXPECT_EQ(inode_of(output), before) << "not written in place";
    if (!named_fresh) {
        EXPECT_EQ(strays_in(folder), std::set<std::string>{});
    }
}

// In a sticky folder (as /tmp) a file may be renamed over, or removed, only by its owner, the
// folder's, or whoever may remove others' files there: root, unless it has dropped that right
// (CAP_FOWNER, as some containers drop it) or is root only in a user namespace that does not map
// both the file's owner and its group. Where the system allows it, the old output is replaced (a
// hard link to it keeps the old bytes); where not, it is written in place, whole, and nothing is
// left behind, even where the new file was already given to the old output's owner.
TEST(InPlace, StickyFolderReplacesOrWritesInPlace) {
    SKIP_UNLESS(is_root(), "only root may give files to other users");
#ifdef __linux__
    // Where the kernel protects others' files in sticky folders, the run refuses them as a
    // redirect would (the SharedFolders cases); here it does not.
    const kernel_setting unprotected("fs/protected_regular", "0");
    SKIP_UNLESS(unprotected.changed(), "the protection of files cannot be switched off here");
#endif
    struct sticky_case {
        const char* as; // shell words that run zakrilb as someone else, or with fewer rights
        uid_t folder_owner;
        uid_t file_owner;
        bool replaced;
    };
    const std::string no_fowner = "setpriv --inh-caps=-fowner --bounding-set=-fowner ";
    for (const sticky_case& c : {
             sticky_case{"", nobody, 1234, true},
             sticky_case{no_fowner.c_str(), nobody, 1234, false},
             sticky_case{"unshare --user --map-root-user ", nobody, 1234, false},
             // An ordinary user: its own folder, its own file, or neither.
             sticky_case{as_nobody.c_str(), nobody, 1234, true},
             sticky_case{as_nobody.c_str(), 1234, nobody, true},
             sticky_case{as_nobody.c_str(), 1234, 1235, false},
         }) {
        SKIP_UNLESS(can_run(std::string(c.as) + "true"), "setpriv and unshare (util-linux)");
        const fs::path folder = fresh_folder(true, true);
        const fs::path output = folder / "ZAKRILB.txt";
        ASSERT_EQ(chown(output.c_str(), c.file_owner, c.file_owner), 0);
        fs::permissions(output, fs::perms::all);
        fs::create_hard_link(output, folder / "old");
        ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
        fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
        const run_result run = run_in(folder, "", c.as);
        fs::permissions(folder, fs::perms::all);
        EXPECT_EQ(run.console, "") << c.as;
        EXPECT_EQ(run.status, 0) << c.as;
        EXPECT_TRUE(read_file(output) == sample_files().output) << c.as;
        EXPECT_TRUE(read_file(folder / "old") ==
                    (c.replaced ? earlier_output : sample_files().output))
            << c.as;
        if (c.replaced && c.as[0] == '\0') {
            struct stat replaced;
            ASSERT_EQ(stat(output.c_str(), &replaced), 0);
            EXPECT_EQ(replaced.st_uid, c.file_owner) << "root keeps the old output's owner";
        }
        std::set<std::string> strays = strays_in(folder);
        strays.erase("old");
        EXPECT_EQ(strays, std::set<std::string>{}) << c.as;
    }

#ifdef __linux__ // user namespaces
    // Root in a namespace that maps every user but not every group: the file's group is not mapped,
    // so the file may not be replaced.
    const fs::path folder = fresh_folder(true, true);
    const fs::path output = folder / "ZAKRILB.txt";
    ASSERT_EQ(chown(output.c_str(), 1234, 1234), 0);
    fs::permissions(output, fs::perms::all);
    fs::create_hard_link(output, folder / "old");
    ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
    const ending end = wait_for(start_mapped(folder, "0 0 4294967295", "0 0 1000"));
    fs::permissions(folder, fs::perms::all);
    EXPECT_TRUE(end.exited && end.code == 0) << end.code;
    EXPECT_TRUE(read_file(output) == sample_files().output);
    EXPECT_TRUE(read_file(folder / "old") == sample_files().output) << "written in place";
    EXPECT_EQ(strays_in(folder), std::set<std::string>{"old"});
#endif
}

#ifndef ZAKRILB_SANITIZED
// Without /proc (a bare container), where the run cannot read what rights it has: root replaces
// another user's file in a sticky folder all the same, as the system allows it, and so a new output
// that meets a file size limit leaves the old one as it was. Not in the sanitized build, whose
// runtime reads its options, and the threads it stops at the end, from /proc.
TEST(InPlace, WithoutProcTheOldOutputIsStillKept) {
    SKIP_UNLESS(is_root() && can_run("unshare -m true"), "unmounting /proc needs root and unshare");
    const std::string without_proc =
        "unshare -m sh -c 'mount --make-rprivate / && umount -l /proc && exec \"$0\"' ";
    for (const bool limited : {false, true}) {
        const fs::path folder = fresh_folder(true, true);
        const fs::path output = folder / "ZAKRILB.txt";
        ASSERT_EQ(chown(output.c_str(), 1234, 1234), 0);
        fs::permissions(output, fs::perms::all);
        ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
        fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
        const run_result run =
            run_in(folder, "", std::string(limited ? "ulimit -f 100; " : "") + without_proc);
        fs::permissions(folder, fs::perms::all);
        if (limited) {
            expect_failed_and_kept(folder, run, "Can't write out. \n");
        } else {
            EXPECT_EQ(run.status, 0);
            EXPECT_TRUE(read_file(output) == sample_files().output);
            EXPECT_EQ(names_in(folder), the_three_files);
        }
    }
}

#endif

#ifdef __linux__ // mounts
// In an overlay (as containers mount them) a file shows other numbers than at its own path: another
// device number, and another inode number too once it was copied up to the upper layer, or where
// the overlay remaps inode numbers (xino, a lower layer on another file system). The output, a link
// to the input's own file in a layer, is still the input: refused, by root, and by a user who could
// not make a file beside it either.
TEST(NeverTheInput, OutputThatIsTheInputUnderAnOverlayIsRefused) {
    struct overlay_case {
        const char* name;
        std::string as;
        bool copied_up;   // the link leads to the upper layer's copy
        bool lower_apart; // the lower layer on a file system of its own, with xino
    };
    for (const overlay_case& c : {
             overlay_case{"lower layer", "", false, false},
             overlay_case{"lower layer, as a user", as_nobody, false, false},
             overlay_case{"upper layer, copied up", "", true, false},
             overlay_case{"lower layer apart, xino", "", false, true},
         }) {
        const fs::path folder = fresh_folder(false, false);
        fs::remove(folder / "ZAKRILB.txt");
        for (const char* part : {"lower", "upper", "work", "merged"})
            fs::create_directory(folder / part);
        const mounted_at lower_unmounted_at_end{c.lower_apart ? folder / "lower" : fs::path()};
        if (c.lower_apart)
            SKIP_UNLESS(mount("tmpfs", (folder / "lower").c_str(), "tmpfs", 0, nullptr) == 0,
                        "cannot mount here (needs root): " << std::strerror(errno));
        write_file(folder / "lower" / "ZAKRIL102214.txt", sample_files().input);
        write_file(folder / "lower" / "BibVerNums.txt", "01001001\r\n");
        const fs::path merged = folder / "merged";
        const std::string layers =
            "lowerdir=" + (folder / "lower").string() + ",upperdir=" + (folder / "upper").string() +
            ",workdir=" + (folder / "work").string() + (c.lower_apart ? ",xino=on" : "");
        const bool mounted = mount("overlay", merged.c_str(), "overlay", 0, layers.c_str()) == 0;
        SKIP_UNLESS(mounted, "cannot mount an overlay here (needs root): " << std::strerror(errno));
        const mounted_at unmounted_at_end{merged};
        // Anyone may write the input, as the test's owner may: only its being the input stops it.
        // Changed through the overlay, it is copied up.
        const fs::path layer = folder / (c.copied_up ? "upper" : "lower");
        const auto writable = fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::group_write |
                              fs::perms::others_read | fs::perms::others_write;
        fs::permissions((c.copied_up ? merged : layer) / "ZAKRIL102214.txt", writable);
        fs::create_symlink(layer / "ZAKRIL102214.txt", merged / "ZAKRILB.txt");
        const std::set<std::string> in_layer = names_in(layer);

        const run_result run = run_in(merged, "", c.as);
        EXPECT_EQ(run.console, "Can't out. \n") << c.name;
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_TRUE(read_file(layer / "ZAKRIL102214.txt") == sample_files().input) << c.name;
        EXPECT_TRUE(read_file(merged / "ZAKRIL102214.txt") == sample_files().input) << c.name;
        EXPECT_EQ(names_in(layer), in_layer) << c.name;
    }
}

// A file mounted over the output's name (as containers mount single files), in a folder that may
// be written or on a read-only mount: it cannot be replaced, so it is written in place, whole, and
// nothing is left behind.
TEST(InPlace, OutputMountedOverItsNameIsWrittenInPlace) {
    for (const bool read_only_folder : {false, true}) {
        const fs::path folder = fresh_folder(true, true);
        const fs::path file = folder.string() + ".mounted";
        write_file(file, earlier_output);
        const fs::path output = folder / "ZAKRILB.txt";
        const bool mounted = mount(file.c_str(), output.c_str(), nullptr, MS_BIND, nullptr) == 0;
        SKIP_UNLESS(mounted, "cannot mount here (needs root): " << std::strerror(errno));
        const mounted_at file_unmounted_at_end{output};
        // The folder on a read-only mount of itself, which keeps the file's own writable mount.
        const mounted_at folder_unmounted_at_end{read_only_folder ? folder : fs::path()};
        if (read_only_folder) {
            ASSERT_EQ(mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
            ASSERT_EQ(
                mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                0);
        }
        const run_result run = run_in(folder);
        EXPECT_EQ(run.console, "") << read_only_folder;
        EXPECT_EQ(run.status, 0) << read_only_folder;
        EXPECT_TRUE(read_file(file) == sample_files().output) << read_only_folder;
        EXPECT_EQ(names_in(folder), the_three_files) << read_only_folder;
    }
}

// A user namespace that does not map a user that the old output's ACL names (as `unshare -U -r`
// maps only its maker) cannot give the new file that ACL. The permission bits, whose group part
// was the ACL's mask, then give the owning group no more than its own entry did; and the ACL that
// the folder gives new files by default, which the mask would wake, is gone too.
TEST(Metadata, ACLThatCannotBeKeptGivesNoMoreRights) {
    SKIP_UNLESS(is_root() && can_run("unshare --user --map-root-user true"),
                "a user namespace of its own needs root and unshare");
    const fs::path folder = fresh_folder(true, true);
    const std::string output = quoted((folder / "ZAKRILB.txt").string());
    SKIP_UNLESS(can_run("chmod 600 " + output + " && setfacl -m u:1234:r,g::---,m::r " + output +
                        " && setfacl -d -m u:5000:rw " + quoted(folder.string())),
                "setfacl (Debian: acl) is missing, or the file system has no ACLs");
    ASSERT_EQ(permissions_of(folder / "ZAKRILB.txt"), 0640u) << "the group's bits are the mask";
    const run_result run = run_in(folder, "", "unshare --user --map-root-user ");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == sample_files().output);
    EXPECT_EQ(permissions_of(folder / "ZAKRILB.txt"), 0600u);
    EXPECT_FALSE(can_run("getfacl -cn " + output + " | grep -q 5000")) << "the folder's ACL stayed";
}

// Written in place onto a small disk: room for the whole new output is made sure of before a byte
// of the old one changes, so a disk too small for it leaves the old output as it was. The old
// output has holes in it (a sparse file) on a disk that reserves room (tmpfs), or lies on one that
// cannot (ext2), where the disk's free room is asked.
TEST(InPlace, FullDiskBeforeTheCopyInPlaceKeepsTheOldOutput) {
    for (const bool reserves : {true, false}) {
        const fs::path folder = fresh_folder(true, true);
        const fs::path disk = folder.string() + ".disk";
        fs::create_directories(disk);
        const fs::path image = folder.string() + ".image";
        bool mounted = false;
        if (reserves) {
            mounted = mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=600k") == 0;
        } else {
            SKIP_UNLESS(can_run("mkfs.ext2 -V"), "mkfs.ext2 (e2fsprogs) is missing");
            mounted = can_run("truncate -s 1M " + quoted(image.string()) + " && mkfs.ext2 -q -F " +
                              quoted(image.string()) + " && mount -o loop " +
                              quoted(image.string()) + " " + quoted(disk.string()));
        }
        SKIP_UNLESS(mounted, "cannot mount a small disk here (needs root)");
        const mounted_at disk_unmounted_at_end{disk};
        const fs::path old = disk / "old";
        write_file(old, earlier_output);
        if (reserves) fs::resize_file(old, 2000000);
        const std::string before = read_file(old);
        const fs::path output = folder / "ZAKRILB.txt";
        ASSERT_EQ(mount(old.c_str(), output.c_str(), nullptr, MS_BIND, nullptr), 0);
        const mounted_at file_unmounted_at_end{output};

        const run_result run = run_in(folder);
        EXPECT_EQ(run.console, "Can't write out. \n") << reserves;
        EXPECT_EQ(run.status, 1) << reserves;
        EXPECT_TRUE(read_file(old) == before) << reserves;
        EXPECT_EQ(names_in(folder), the_three_files) << reserves;
    }
}

// A device that writes into the input is the input too: a loop device on it, another node of the
// same device, or an input that is a loop device on the output's own file. All are refused.
TEST(NeverTheInput, DeviceThatReachesTheInputIsRefused) {
    SKIP_UNLESS(is_root() && can_run("losetup --version"), "needs root and losetup");
    enum class reached { output_on_input, other_node, input_on_output };
    for (const reached how :
         {reached::output_on_input, reached::other_node, reached::input_on_output}) {
        const fs::path folder = fresh_folder(true, true);
        // The file whose bytes are the input's, whichever name reads it.
        const fs::path bytes =
            folder / (how == reached::input_on_output ? "ZAKRILB.txt" : "backing");
        fs::rename(folder / "ZAKRIL102214.txt", bytes);
        const std::string device = loop_device_on(bytes);
        SKIP_UNLESS(!device.empty(), "no loop device here");
        struct detached {
            std::string device;
            ~detached() { can_run("losetup -d " + device); }
        } detached_at_end{device};
        fs::create_symlink(device, folder / "ZAKRIL102214.txt");
        if (how == reached::output_on_input) {
            fs::remove(folder / "ZAKRILB.txt");
            fs::create_symlink(device, folder / "ZAKRILB.txt");
        }
        if (how == reached::other_node) {
            struct stat node;
            ASSERT_EQ(stat(device.c_str(), &node), 0);
            fs::remove(folder / "ZAKRILB.txt");
            ASSERT_EQ(mknod((folder / "ZAKRILB.txt").c_str(), S_IFBLK | 0600, node.st_rdev), 0);
        }
        // Written in place, as a folder that allows no removal has it.
        const bool append_only = can_run("chattr +a " + quoted(folder.string()));
        const run_result run = run_in(folder);
        if (append_only) can_run("chattr -a " + quoted(folder.string()));
        EXPECT_EQ(run.console, "Can't out. \n") << static_cast<int>(how);
        EXPECT_EQ(run.status, 1) << static_cast<int>(how);
        EXPECT_TRUE(read_file(bytes) == sample_files().input) << static_cast<int>(how);
    }
}

// The old output, replaced by another file after the run opened it, as another run that ends first
// replaces it: before the run learned where the file is, the name is opened again, and the newer
// file replaced. Later, while the old one is written in place (a folder that the user may not
// write), the file the run holds is no longer the output, and writing it would end the run well
// with the output not written: the run fails, and the other file stays.
TEST(InPlace, OutputReplacedAfterTheOpenIsNotWrittenBlindly) {
    SKIP_UNLESS(can_run("strace -o /dev/null true"), "strace cannot trace programs here");
    SKIP_UNLESS(is_root() && can_run("setpriv --version"), "needs root and setpriv (util-linux)");
    for (const bool in_place : {false, true}) {
        const fs::path folder = fresh_folder(in_place ? false : true, true);
        write_file(folder / "other", "another file");
        fs::permissions(folder / "ZAKRILB.txt", fs::perms::all);
        std::vector<std::string> wrapper = {
            "sh", "-c",
            traced("-e trace=readlink -e inject=readlink:delay_enter=2000000") + "\"$0\""};
        std::unique_ptr<fed_input> input;
        if (in_place) {
            input = std::make_unique<fed_input>(folder);
            wrapper = as_nobody_words;
            fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
        }
        console_pipe console;
        const pid_t run = start_in(folder, console.writer(), wrapper);
        console.close_writer();
        if (in_place)
            input->feed(0, sample::min_size - 100000, folder);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        fs::rename(folder / "other", folder / "ZAKRILB.txt");
        if (in_place) input->end();
        const ending end = wait_for(run);
        fs::permissions(folder, fs::perms::all);
        if (in_place) {
            EXPECT_TRUE(end.exited && end.code == 1) << end.code;
            EXPECT_EQ(console.next(), "Can't write out. \n");
            EXPECT_EQ(read_file(folder / "ZAKRILB.txt"), "another file");
        } else {
            EXPECT_TRUE(end.exited && end.code == 0) << end.code;
            EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == sample_files().output);
        }
        EXPECT_EQ(names_in(folder), the_three_files) << in_place;
    }
}

// With the kernel's protection of links in shared folders on (fs.protected_symlinks, Debian's
// default), open(2) follows no link that another user planted in a sticky folder that anyone may
// write: nor does zakrilb, and the runner's file that the link leads to stays as it was.
TEST(Links, LinkPlantedInASharedFolderIsRefused) {
    SKIP_UNLESS(is_root(), "switching the protection on needs root");
    const kernel_setting protection("fs/protected_symlinks", "1");
    SKIP_UNLESS(protection.changed(), "the protection of links cannot be switched on here");
    const fs::path folder = fresh_folder(true, true);
    fs::create_directory(folder / "mine");
    fs::rename(folder / "ZAKRILB.txt", folder / "mine" / "kept.txt");
    fs::create_symlink(folder / "mine" / "kept.txt", folder / "ZAKRILB.txt");
    ASSERT_EQ(lchown((folder / "ZAKRILB.txt").c_str(), nobody, nobody), 0);
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
    const run_result run = run_in(folder);
    fs::permissions(folder, fs::perms::all);
    EXPECT_EQ(run.console, "Can't out. \n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(read_file(folder / "mine" / "kept.txt") == earlier_output);
    EXPECT_EQ(names_in(folder / "mine"), std::set<std::string>{"kept.txt"});

    // A link that leads nowhere yet is followed by zakrilb itself, to make the file it leads to; it
    // keeps the same rule, even for a link planted just after the kernel looked (the run's first
    // look at the link waits two seconds for it).
    SKIP_UNLESS(can_run("strace -o /dev/null true"), "strace cannot trace programs here");
    {
        fs::remove(folder / "ZAKRILB.txt");
        fs::remove(folder / "mine" / "kept.txt");
        fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
        console_pipe console;
        const pid_t planted_late = start_in(
            folder, console.writer(),
            {"sh", "-c",
             traced("-e trace=readlinkat -e inject=readlinkat:delay_enter=2000000:when=1") +
                 "\"$0\""});
        console.close_writer();
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        fs::create_symlink(folder / "mine" / "kept.txt", folder / "ZAKRILB.txt");
        ASSERT_EQ(lchown((folder / "ZAKRILB.txt").c_str(), nobody, nobody), 0);
        const ending end = wait_for(planted_late);
        fs::permissions(folder, fs::perms::all);
        EXPECT_TRUE(end.exited && end.code == 1) << end.code;
        EXPECT_EQ(console.next(), "Can't out. \n");
        EXPECT_EQ(names_in(folder / "mine"), std::set<std::string>{});
    }
}

// Another process holds a lease on the old output (as file servers do), which must be written in
// place (its folder takes no new file from nobody): the run waits until the holder gives it up, as
// any open for writing would, and then writes it. A replaced output leaves the lease alone
// (Metadata.LeaseOnAReplacedOutputIsLeftAlone).
TEST(InPlace, LeasedOutputIsWaitedFor) {
    SKIP_UNLESS(is_root() && can_run("setpriv --version"), "needs root and setpriv (util-linux)");
    const fs::path folder = fresh_folder(true, true);
    ASSERT_EQ(chown((folder / "ZAKRILB.txt").c_str(), nobody, nobody), 0);
    int said[2];
    ASSERT_TRUE(close_on_exec_pipe(said));
    const pid_t holder = fork();
    if (holder == 0) {
        // The holder is told by SIGIO that someone wants the file, says so, and gives the lease up.
        static int leased = -1, says = -1;
        says = said[1];
        leased = open((folder / "ZAKRILB.txt").c_str(), O_RDONLY);
        signal(SIGIO, [](int) {
            if (write(says, "B", 1) != 1) _exit(1);
            fcntl(leased, F_SETLEASE, F_UNLCK);
        });
        const char answer = fcntl(leased, F_SETLEASE, F_RDLCK) == 0 ? 'L' : 'N';
        if (write(said[1], &answer, 1) != 1) _exit(1);
        for (;;)
            pause();
    }
    close(said[1]);
    char answer = 0;
    const bool leased = read(said[0], &answer, 1) == 1 && answer == 'L';
    const run_result run = leased ? run_in(folder, "", as_nobody) : run_result{};
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    char broken = 0;
    const bool waited = leased && read(said[0], &broken, 1) == 1 && broken == 'B';
    close(said[0]);
    SKIP_UNLESS(leased, "no lease could be taken here");
    EXPECT_TRUE(waited) << "the run did not ask the holder to give the lease up";
    EXPECT_EQ(run.console, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), sample_files().output);
}

#endif

// A folder that allows no removal (append-only): a new file named there could never be taken back,
// so the output is written in place, and nothing is left behind.
TEST(InPlace, AppendOnlyFolder) {
    for (const bool with_input : {true, false}) {
        const fs::path folder = fresh_folder(with_input, true);
        const bool made = can_run("chattr +a " + quoted(folder.string()));
        SKIP_UNLESS(made, "chattr +a needs root and a file system that has the flag");
        const run_result run = run_in(folder);
        can_run("chattr -a " + quoted(folder.string()));
        EXPECT_EQ(run.status, with_input ? 0 : 1);
        EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") ==
                    (with_input ? sample_files().output : earlier_output));
        EXPECT_EQ(strays_in(folder), std::set<std::string>{}) << with_input;
    }
}

// A replaced output keeps its exact permissions (the umask is for new files only), its owner and
// group, and its ACL.
TEST(Metadata, ReplacedOutputKeepsItsPermissions) {
    for (const unsigned mode : {0666u, 0640u, 0604u, 0600u, 0751u, 06755u}) {
        const fs::path folder = fresh_folder(true, true);
        chmod((folder / "ZAKRILB.txt").c_str(), mode);
        EXPECT_EQ(run_in(folder, "", "umask 022; ").status, 0) << std::oct << mode;
        EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == sample_files().output);
        EXPECT_EQ(permissions_of(folder / "ZAKRILB.txt"), mode) << std::oct << mode;
    }
    // A new output is made as any new file is.
    const fs::path folder = fresh_folder(true, true);
    fs::remove(folder / "ZAKRILB.txt");
    EXPECT_EQ(run_in(folder, "", "umask 027; ").status, 0);
    EXPECT_EQ(permissions_of(folder / "ZAKRILB.txt"), 0640u);
}

// The set-user and set-group bits, which the system clears as anyone but root writes a file, stay
// with an output that its owner, not root, had replaced, or written in place where the folder
// takes no new file; and only with the owner and group they speak for: never on a file that could
// not keep the old one's owner or group, nor on bits that were not the old output's as the run
// began.
TEST(Metadata, SetUserAndSetGroupBitsOnlyWithTheirOwnerAndGroup) {
    SKIP_UNLESS(is_root(), "only root may give a file to another user");
    SKIP_UNLESS(can_run("setpriv --version"), "setpriv (util-linux) is missing");
    const std::string no_chown = "setpriv --inh-caps=-chown --bounding-set=-chown ";
    struct bits_case {
        const char* name;
        const std::string& as; // shell words that run zakrilb as someone else, or with fewer rights
        gid_t group;           // of the old output, nobody's
        unsigned mode;
        bool in_place; // the folder is root's, which takes no new file from nobody
        unsigned kept;
    };
    for (const bits_case& c : {
             bits_case{"replaced by its owner", as_nobody, nobody, 04755, false, 04755},
             bits_case{"both, replaced by its owner", as_nobody, nobody, 06755, false, 06755},
             bits_case{"written in place by its owner", as_nobody, nobody, 04755, true, 04755},
             bits_case{"both, in place by its owner", as_nobody, nobody, 06755, true, 06755},
             // Not in the old group: the group gets nothing, and others only what it had.
             bits_case{"group not kept", as_nobody, 1234, 06755, false, 0705},
             // Root that may not give files away: the new file stays root's.
             bits_case{"owner not kept", no_chown, 0, 06755, false, 0755},
         }) {
        const fs::path folder = fresh_folder(true, true);
        const fs::path output = folder / "ZAKRILB.txt";
        ASSERT_EQ(chown(output.c_str(), nobody, c.group), 0);
        ASSERT_EQ(chmod(output.c_str(), c.mode), 0);
        if (!c.in_place) {
            ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
        }
        const ino_t before = inode_of(output);
        ASSERT_NE(before, 0u);
        const run_result run = run_in(folder, "", c.as);
        EXPECT_EQ(run.console, "") << c.name;
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_TRUE(read_file(output) == sample_files().output) << c.name;
        EXPECT_EQ(inode_of(output) == before, c.in_place) << c.name;
        EXPECT_EQ(permissions_of(output), c.kept)
            << c.name << std::oct << ": " << permissions_of(output);
        EXPECT_EQ(strays_in(folder), std::set<std::string>{}) << c.name;
    }

    // The owner makes the old output set-user and closed to others while the run reads: the new
    // output is as the old one is when it takes its place, all from that one look, never set-user
    // and open to others at once.
    const fs::path folder = fresh_folder(false, true);
    const fs::path output = folder / "ZAKRILB.txt";
    ASSERT_EQ(chown(output.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(output.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
    const ending end = run_changing_meanwhile(folder, as_nobody_words,
                                              [&] { EXPECT_EQ(chmod(output.c_str(), 04700), 0); });
    EXPECT_TRUE(end.exited && end.code == 0);
    EXPECT_EQ(permissions_of(output), 04700u);
}

// What a replaced output keeps of its owner, group and ACL. Each case starts from a fresh folder
// whose old output is another's, set up as the case says, and runs zakrilb as the case says.
TEST(Metadata, ReplacedOutputKeepsItsOwnerAndACL) {
    SKIP_UNLESS(is_root(), "only root may give a file to another user");
    SKIP_UNLESS(can_run("setpriv --version"), "setpriv (util-linux) is missing");
    SKIP_UNLESS(can_run("setfacl -m u:65534:rw " +
                        quoted((fresh_folder(false, false) / "ZAKRILB.txt").string())),
                "setfacl (Debian: acl) is missing, or the file system has no ACLs");
    const auto acl_of = [](const fs::path& file) {
        FILE* listing =
            popen(("getfacl -cn " + quoted(file.string()) + " 2>/dev/null").c_str(), "r");
        std::string text;
        char line[256];
        while (listing && std::fgets(line, sizeof line, listing))
            text += line;
        if (listing) pclose(listing);
        return text;
    };
    const auto set_up = [](const fs::path& file, uid_t owner, gid_t group, unsigned bits,
                           const std::string& acl) {
        EXPECT_EQ(chown(file.c_str(), owner, group), 0);
        EXPECT_EQ(chmod(file.c_str(), bits), 0);
        if (!acl.empty()) {
            EXPECT_TRUE(can_run("setfacl -m " + acl + " " + quoted(file.string()))) << acl;
        }
    };
    struct owner_case {
        const char* name;
        std::string as; // shell words that run zakrilb as someone else, or with fewer rights
        std::function<void(const fs::path& output)> prepare;
        std::function<void(const fs::path& output, const std::string& acl_before)> check;
    };
    const std::vector<owner_case> cases = {
        {"root keeps the owner, the group and the ACL", "",
         [&](const fs::path& output) {
             set_up(output, nobody, nobody, 0644, "u:65534:rw,g:65534:r");
         },
         [&](const fs::path& output, const std::string& acl_before) {
             struct stat file;
             ASSERT_EQ(stat(output.c_str(), &file), 0);
             EXPECT_EQ(file.st_uid, nobody);
             EXPECT_EQ(file.st_gid, nobody);
             EXPECT_NE(acl_before.find("user:65534:rw-"), std::string::npos) << acl_before;
             EXPECT_EQ(acl_of(output), acl_before);
         }},
        // A user who cannot keep the group gives its rights to no other group; and as the old
        // group's members count among others now, others get no more than that group had.
        {"group not kept, 0646", as_nobody,
         [&](const fs::path& output) { set_up(output, 1234, 5678, 0646, ""); },
         [&](const fs::path& output, const std::string&) {
             EXPECT_EQ(permissions_of(output), 0604u);
         }},
        {"group not kept, 0606", as_nobody,
         [&](const fs::path& output) { set_up(output, 1234, 5678, 0606, ""); },
         [&](const fs::path& output, const std::string&) {
             EXPECT_EQ(permissions_of(output), 0600u);
         }},
        // A member of the old output's group, who may not give the file to its owner, still gives
        // it to the group, with the group's rights; the set-user and set-group bits go with the
        // owner.
        {"a member of the group", "setpriv --reuid=65534 --regid=65534 --groups=5678 ",
         [&](const fs::path& output) { set_up(output, 1234, 5678, 06664, ""); },
         [&](const fs::path& output, const std::string&) {
             struct stat member;
             ASSERT_EQ(stat(output.c_str(), &member), 0);
             EXPECT_EQ(member.st_uid, nobody);
             EXPECT_EQ(member.st_gid, 5678u);
             EXPECT_EQ(permissions_of(output), 0664u);
         }},
        // Nor does the old output's ACL go to a new file that cannot have the old output's group:
        // its entry for the owning group would then be the maker's group's.
        {"ACL without the group", as_nobody,
         [&](const fs::path& output) {
             set_up(output, nobody, 5678, 0660, "u::rw,u:1234:r,g::rw,m::rw,o::---");
         },
         [&](const fs::path& output, const std::string&) {
             EXPECT_EQ(acl_of(output).find("1234"), std::string::npos) << acl_of(output);
             EXPECT_EQ(permissions_of(output), 0600u);
         }},
        // Root without CAP_FOWNER may set no bits once the file is another's: they are set before,
        // and the group's rights withheld until the group is the old output's, so that at no
        // moment, and not after, may the group read what it could not.
        {"root without CAP_FOWNER", "setpriv --inh-caps=-fowner --bounding-set=-fowner ",
         [&](const fs::path& output) {
             set_up(output, nobody, nobody, 0600, "u:1:rw,g::---,m::rw");
         },
         [&](const fs::path& output, const std::string&) {
             const std::string kept = acl_of(output);
             EXPECT_EQ(kept.find("group::r"), std::string::npos) << kept;
             EXPECT_EQ(kept.find("other::r"), std::string::npos) << kept;
         }},
        // Without an ACL on the old output, the new one has none either, not even the one that the
        // folder gives a new file by default.
        {"no ACL, the folder's default one", "",
         [&](const fs::path& output) {
             set_up(output, nobody, nobody, 0644, "");
             EXPECT_TRUE(can_run("setfacl -d -m u:1:rwx " + quoted(output.parent_path().string())));
         },
         [&](const fs::path& output, const std::string& acl_before) {
             EXPECT_EQ(acl_of(output), acl_before);
         }},
    };
    for (const owner_case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = fresh_folder(true, true);
        const fs::path output = folder / "ZAKRILB.txt";
        chmod(folder.c_str(), 0777);
        c.prepare(output);
        const std::string acl_before = acl_of(output);
        EXPECT_EQ(run_in(folder, "", c.as).status, 0);
        EXPECT_TRUE(read_file(output) == sample_files().output);
        c.check(output, acl_before);
        EXPECT_EQ(strays_in(folder), std::set<std::string>{});
    }
}

#ifdef __APPLE__
// An ACL of macOS is weighed before the bits and may deny what they allow: a replaced output keeps
// the old one's ACL, or none, never the one that its folder gives new files.
TEST(Metadata, ReplacedOutputKeepsItsMacOSACL) {
    const auto acl_of = [](const fs::path& file) {
        std::string text;
        if (acl_t entries = acl_get_file(file.c_str(), ACL_TYPE_EXTENDED)) {
            if (char* const written = acl_to_text(entries, nullptr)) {
                text = written;
                acl_free(written);
            }
            acl_free(entries);
        }
        return text;
    };
    for (const bool old_has_one : {true, false}) {
        const fs::path folder = fresh_folder(true, true);
        const fs::path output = folder / "ZAKRILB.txt";
        ASSERT_TRUE(can_run("chmod +a 'everyone allow read,write,file_inherit' " +
                            quoted(folder.string())));
        if (old_has_one)
            ASSERT_TRUE(can_run("chmod +a 'everyone deny execute' " + quoted(output.string())));
        const std::string acl = acl_of(output);
        EXPECT_EQ(acl.empty(), !old_has_one) << acl;

        EXPECT_EQ(run_in(folder).status, 0);
        EXPECT_TRUE(read_file(output) == sample_files().output);
        EXPECT_EQ(acl_of(output), acl) << old_has_one;
    }
}

#endif

// A private output stays private while its new version is written: another user who watches the
// folder never opens any file of the run.
TEST(Metadata, PrivateOutputIsNeverReadableByOthers) {
    SKIP_UNLESS(is_root(), "watching as another user needs root");
    struct privacy_case {
        const char* name;
        unsigned mode;
        gid_t group;
        const char* acl; // what setfacl -m adds, if anything
        bool watcher_in_runners_group;
    };
    for (const privacy_case& c : {
             privacy_case{"private", 0600, 0, nullptr, false},
             // Readable by all but the watcher, whom an ACL entry shuts out.
             privacy_case{"shut out by its ACL", 0644, 0, "u:65534:---", false},
             // Readable by a group that the watcher is not in, but it is in the runner's.
             privacy_case{"another group's", 0640, 1, nullptr, true},
             // The same with an ACL, whose entry for the owning group must never be given to the
             // runner's group, not even while a named new file is written.
             privacy_case{"another group's, with an ACL", 0640, 1, "u:1234:r", true},
         }) {
        const fs::path folder = fresh_folder(true, true);
        const fs::path output = folder / "ZAKRILB.txt";
        ASSERT_EQ(chown(output.c_str(), 0, c.group), 0);
        chmod(output.c_str(), c.mode);
        if (c.acl)
            SKIP_UNLESS(can_run(std::string("setfacl -m ") + c.acl + " " + quoted(output.string())),
                        "setfacl (Debian: acl) is missing, or the file system has no ACLs");
        chmod(folder.c_str(), 0777);
        int result[2];
        ASSERT_TRUE(close_on_exec_pipe(result));
        // The watcher says 'L' once it could open the input, which anyone may read, and 'X' for
        // each file of the run that it could open.
        const pid_t watcher = fork();
        if (watcher == 0) {
            const gid_t runners_group = 0;
            if (setgroups(c.watcher_in_runners_group ? 1 : 0, &runners_group) != 0 ||
                setgid(nobody) != 0 || setuid(nobody) != 0)
                _exit(2);
            bool listed = false;
            for (;;) {
                std::error_code ignored;
                for (const auto& entry : fs::directory_iterator(folder, ignored)) {
                    const std::string name = entry.path().filename().string();
                    const int fd = open(entry.path().c_str(), O_RDONLY | O_NONBLOCK);
                    if (fd == -1) continue;
                    close(fd);
                    const bool ours = name != "ZAKRIL102214.txt" && name != "BibVerNums.txt";
                    if (!ours && listed) continue;
                    listed = listed || !ours;
                    if (write(result[1], ours ? "X" : "L", 1) < 0) _exit(3);
                }
            }
        }
        close(result[1]);
        // Slowed down where strace can, so that the watcher looks between any two steps of a run.
        const std::string before = can_run("strace -o /dev/null true") ? slowed(2000) : "";
        for (int n = 0; n < 20; ++n)
            EXPECT_EQ(run_in(folder, "", before).status, 0) << c.name;
        kill(watcher, SIGKILL);
        waitpid(watcher, nullptr, 0);
        char said[64] = {};
        const ssize_t length = read(result[0], said, sizeof said - 1);
        close(result[0]);
        EXPECT_EQ(std::string(said, static_cast<std::size_t>(std::max<ssize_t>(length, 0))), "L")
            << c.name << ": L: the watcher could see the folder; X: it opened a file of the run";
        EXPECT_EQ(permissions_of(output), c.mode) << c.name;
    }
}

// A linked output is followed: the link stays, and what it points to is replaced, or made. Each
// relative link is read from its own folder.
TEST(Links, LinkedOutputKeepsItsLinks) {
    for (const bool target_exists : {true, false}) {
        const fs::path folder = fresh_folder(true, true);
        fs::create_directories(folder / "a");
        fs::create_directories(folder / "b");
        if (target_exists) fs::rename(folder / "ZAKRILB.txt", folder / "b" / "kept.txt");
        fs::remove(folder / "ZAKRILB.txt");
        fs::create_symlink("a/first", folder / "ZAKRILB.txt");
        fs::create_symlink("../b/second", folder / "a" / "first");
        fs::create_symlink("kept.txt", folder / "b" / "second");

        EXPECT_EQ(run_in(folder).status, 0) << target_exists;
        EXPECT_EQ(fs::read_symlink(folder / "ZAKRILB.txt"), "a/first");
        EXPECT_EQ(fs::read_symlink(folder / "a" / "first"), "../b/second");
        EXPECT_EQ(fs::read_symlink(folder / "b" / "second"), "kept.txt");
        EXPECT_TRUE(read_file(folder / "b" / "kept.txt") == sample_files().output) << target_exists;
        EXPECT_EQ(names_in(folder / "b"), (std::set<std::string>{"kept.txt", "second"}));
        EXPECT_EQ(names_in(folder / "a"), std::set<std::string>{"first"});
    }
}

// A link may lead to a file in the root folder ("/name"), which is replaced like any other. The run
// gets a root folder of its own (root only: a private mount namespace, and the test's folder as its
// root, with the system's libraries, /proc and zakrilb itself mounted in), so that nothing is
// written into the system's.
TEST(Links, LinkIntoTheRootFolderIsFollowed) {
    SKIP_UNLESS(is_root() && can_run("unshare -m true"),
                "a root folder of its own needs root and unshare");
    const fs::path folder = fresh_folder(true, true);
    fs::rename(folder / "ZAKRILB.txt", folder / "kept.txt");
    fs::create_symlink("/kept.txt", folder / "ZAKRILB.txt");
    const std::string in_own_root =
        "unshare -m sh -c 'set -e; for d in usr lib lib32 lib64; do"
        " if [ -L /$d ]; then ln -s \"$(readlink /$d)\" $d;"
        " elif [ -d /$d ]; then mkdir $d; mount --bind /$d $d; fi; done;"
        " mkdir proc; mount --bind /proc proc;"
        " mkdir -p \"./${0%/*}\"; : >\"./$0\"; mount --bind \"$0\" \"./$0\";"
        " exec unshare --root=. --wd=/ \"$0\"' ";

    const run_result run = run_in(folder, "", in_own_root);
    EXPECT_EQ(run.console, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(read_file(folder / "kept.txt") == sample_files().output);
    EXPECT_EQ(fs::read_symlink(folder / "ZAKRILB.txt"), "/kept.txt");
    for (const std::string& name : names_in(folder))
        EXPECT_NE(name.front(), '.') << "left behind: " << name;
}

// A link may lead to a name as long as a folder takes (255 bytes): that file is replaced, its new
// file's hidden name made shorter to fit, and nothing is left beside it. A longer one is refused as
// open() refuses it.
TEST(Links, LinkToTheLongestNameIsFollowed) {
    for (const std::size_t length : {254, 255, 256}) {
        const fs::path folder = fresh_folder(true, true);
        const std::string longest(length, 'n');
        if (length <= 255) fs::rename(folder / "ZAKRILB.txt", folder / longest);
        fs::remove(folder / "ZAKRILB.txt");
        fs::create_symlink(longest, folder / "ZAKRILB.txt");

        const run_result run = run_in(folder);
        EXPECT_TRUE(fs::is_symlink(folder / "ZAKRILB.txt")) << length;
        std::set<std::string> strays = strays_in(folder);
        if (length > 255) {
            EXPECT_EQ(run.console, "Can't out. \n");
            EXPECT_EQ(run.status, 1);
        } else {
            EXPECT_EQ(run.console, "") << length;
            EXPECT_EQ(run.status, 0) << length;
            EXPECT_TRUE(read_file(folder / longest) == sample_files().output) << length;
            strays.erase(longest);
        }
        EXPECT_EQ(strays, std::set<std::string>{}) << length;
    }
}

// A loop of links, a chain longer than the system follows, or a link into a folder that does not
// exist, is refused as open() refuses it, and every link stays as it was.
TEST(Links, LinkLoopsAndDeadEndsAreRefused) {
    struct loop_case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links; // name, target
    };
    // A chain of `links` links from ZAKRILB.txt to `end`, through l1, l2 and so on.
    const auto chain = [](int links, const std::string& end) {
        std::vector<std::pair<std::string, std::string>> made;
        std::string name = "ZAKRILB.txt";
        for (int n = 1; n < links; ++n) {
            // Appended, not added up: GCC 12 in C++20 mistakes the sum for overlapping copies.
            std::string next = "l";
            next += std::to_string(n);
            made.push_back({name, next});
            name = next;
        }
        made.push_back({name, end});
        return made;
    };
    for (const loop_case& c : {
             loop_case{"itself", {{"ZAKRILB.txt", "ZAKRILB.txt"}}},
             loop_case{"two", {{"ZAKRILB.txt", "x"}, {"x", "y"}, {"y", "x"}}},
             loop_case{"through a folder", {{"ZAKRILB.txt", "d/x"}, {"d/x", "../ZAKRILB.txt"}}},
             // One more than open follows, to a file that is missing.
             loop_case{"41 links", chain(41, "missing")},
             loop_case{"into no folder", {{"ZAKRILB.txt", "missing/ZAKRILB.txt"}}},
             loop_case{"into a file", {{"ZAKRILB.txt", "ZAKRIL102214.txt/ZAKRILB.txt"}}},
         }) {
        const fs::path folder = fresh_folder(true, true);
        fs::remove(folder / "ZAKRILB.txt");
        fs::create_directory(folder / "d");
        for (const auto& [name, target] : c.links)
            fs::create_symlink(target, folder / name);
        const std::set<std::string> before = names_in(folder);
        const std::set<std::string> before_in_d = names_in(folder / "d");

        const run_result run = run_in(folder);
        EXPECT_EQ(run.console, "Can't out. \n") << c.name;
        EXPECT_EQ(run.status, 1) << c.name;
        for (const auto& [name, target] : c.links)
            EXPECT_TRUE(fs::is_symlink(folder / name) && fs::read_symlink(folder / name) == target)
                << c.name << ": " << name;
        EXPECT_EQ(names_in(folder), before) << c.name;
        EXPECT_EQ(names_in(folder / "d"), before_in_d) << c.name;
    }

    // The longest chain that open follows, 40 links, is followed: the file at its end is replaced.
    const fs::path folder = fresh_folder(true, true);
    fs::rename(folder / "ZAKRILB.txt", folder / "end");
    for (const auto& [name, target] : chain(40, "end"))
        fs::create_symlink(target, folder / name);
    const run_result run = run_in(folder);
    EXPECT_EQ(run.console, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(read_file(folder / "end") == sample_files().output);
    EXPECT_TRUE(fs::is_symlink(folder / "ZAKRILB.txt"));
}

TEST(NeverTheInput, NamesSwappedDuringRunsNeverReachTheInput) {
    swap_names_during_runs("", 30);
}

// The same with every file system call of the run slowed down, so that swaps land between each
// check and what follows it.
TEST(NeverTheInput, NamesSwappedBetweenCheckAndWriteNeverReachTheInput) {
    SKIP_UNLESS(can_run("strace -o /dev/null true"), "strace cannot trace programs here");
    swap_names_during_runs(slowed(3000), 8);
}

// Read through a pipe, a message must arrive when it is printed, before its pause, not at exit.
TEST(Messages, MessagesArriveBeforeTheirPauses) {
    const fs::path folder = fresh_folder(false, false);
    FILE* console =
        started_in(folder, [] { return popen(quoted(program_under_test.string()).c_str(), "r"); });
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

// Help or the version that cannot be written (a closed or full standard output) is an error, as
// any failed write is.
TEST(Basics, AnswerThatCannotBeWrittenFails) {
    const fs::path folder = fresh_folder(false, false);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    for (const int console : {-1, full}) {
        const pid_t run = start_in(folder, console, {"sh", "-c", "exec \"$0\" --version"});
        const ending end = wait_for(run);
        EXPECT_TRUE(end.exited && end.code == 1) << console << " " << end.code;
    }
    if (full != -1) close(full);
    EXPECT_EQ(names_in(folder), std::set<std::string>{"ZAKRILB.txt"});
}

// A terminal, which some systems cannot ask whether it takes a write, still shows every message,
// each as it is printed.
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
    // drop what it still holds.
    for (ssize_t got; shown.size() < 28 && (got = read(terminal, bytes, sizeof bytes)) > 0;)
        shown.append(bytes, static_cast<std::size_t>(got));
    const ending end = wait_for(run);
    close(terminal);
    EXPECT_EQ(shown, "Can't in f1. \nCan't in f2. \n");
    EXPECT_TRUE(end.exited && end.code == 1) << end.code;
}

#endif

} // namespace
