// The new output: made whole, then put in place, and nothing left behind.
#include "../run_helpers.hpp"

#if defined(__linux__) && __has_include(<linux/landlock.h>)
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#ifndef _WIN32
namespace {

#ifdef __linux__ // chattr, and statx made to fail

// A folder made append-only while the run reads its input keeps the new file's name for good: the
// new output can neither take the old one's name nor lose its own, so it is copied in place, and
// the run ends well. What stays under the hidden name must not be a second copy of the output,
// readable by whoever the folder lets in: it is left empty.
TEST(NamedFile, NameLeftInAFolderMadeAppendOnlyHoldsNothing) {
    REQUIRE(need::chattr_flags);
    const fs::path folder = fresh_folder(false, true);
    const fs::path output = folder / "ZAKRILB.txt";
    const flags_cleared cleared_at_end{folder};
    const ino_t before = inode_of(output);
    ASSERT_NE(before, 0u);
    bool made = false;
    const ending end = run_changing_meanwhile(
        folder, {}, [&] { made = can_run("chattr +a " + quoted(folder.string())); });
    ASSERT_TRUE(made);
    EXPECT_TRUE(end.exited && end.code == 0) << end.exited << " " << end.code;
    EXPECT_PRED_FORMAT2(same_bytes, read_file(output), sample_files().output);
    EXPECT_EQ(inode_of(output), before) << "not written in place";
    for (const std::string& name : strays_in(folder))
        EXPECT_EQ(fs::file_size(folder / name), 0u) << name;
}

// So too where the run then fails (its output meets a file size limit): the old output stays, and
// the name the folder keeps holds nothing of the new one.
TEST(NamedFile, NameLeftByAFailedRunInAFolderMadeAppendOnlyHoldsNothing) {
    REQUIRE(need::chattr_flags);
    const fs::path folder = fresh_folder(false, true);
    const flags_cleared cleared_at_end{folder};
    bool made = false;
    // Blocks of 512 bytes, half the new output: it meets the limit after the skipped input.
    const std::string limit = std::to_string(sample_files().output.size() / 1024);
    const ending end =
        run_changing_meanwhile(folder, {"sh", "-c", "ulimit -f " + limit + " && exec \"$0\""},
                               [&] { made = can_run("chattr +a " + quoted(folder.string())); });
    ASSERT_TRUE(made);
    EXPECT_TRUE(end.exited && end.code == 1) << end.exited << " " << end.code;
    EXPECT_EQ(read_file(folder / "ZAKRILB.txt"), earlier_output);
    const std::set<std::string> strays = strays_in(folder);
    EXPECT_EQ(strays.size(), 1u) << "the folder keeps the name";
    for (const std::string& name : strays)
        EXPECT_EQ(fs::file_size(folder / name), 0u) << name;
}

// Not under qemu-user: there strace fails the emulator's own statx, which then answers the
// program from another call, so that the program never sees the failure.
#ifndef ZAKRILB_UNDER_QEMU
using StatxDenied = table<const char*>;

// Where the statx system call fails (a kernel before 4.11 says ENOSYS, a container's seccomp
// profile EPERM), a folder that is append-only from the start must still be seen as one, by some
// other way: a name made there could never be taken back. The output is written in place, and the
// folder gets no new name.
TEST_P(StatxDenied, AppendOnlyFolderIsStillSeen) {
    REQUIRE(need::strace, need::chattr_flags);
    const fs::path folder = fresh_folder(true, true);
    const fs::path output = folder / "ZAKRILB.txt";
    const ino_t before = inode_of(output);
    ASSERT_NE(before, 0u);
    const flags_cleared cleared_at_end{folder};
    ASSERT_TRUE(can_run("chattr +a " + quoted(folder.string())));
    const std::string error = GetParam();
    const run_result run =
        run_in(folder, "2>/dev/null", traced("-e trace=statx -e inject=statx:error=" + error));
    EXPECT_EQ(run.console, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(output), sample_files().output);
    EXPECT_EQ(inode_of(output), before) << "not written in place";
    EXPECT_EQ(strays_in(folder), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(NewFile, StatxDenied, testing::Values("ENOSYS", "EPERM"), by_name());

#if defined(SYS_landlock_create_ruleset) && defined(LANDLOCK_ACCESS_FS_MAKE_REG)
// zakrilb started in `folder` under a Landlock sandbox that lets files there be made and removed,
// but no file anywhere be opened for writing; -1 where the kernel has no Landlock.
pid_t start_making_but_not_writing(const fs::path& folder) {
    const landlock_ruleset_attr handled = {LANDLOCK_ACCESS_FS_WRITE_FILE |
                                           LANDLOCK_ACCESS_FS_MAKE_REG |
                                           LANDLOCK_ACCESS_FS_REMOVE_FILE};
    const int ruleset =
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &handled, sizeof handled, 0U));
    if (ruleset == -1) return -1;
    const int beneath = open(folder.c_str(), O_PATH | O_CLOEXEC);
    const landlock_path_beneath_attr granted = {
        LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE, beneath};
    const bool ruled =
        syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &granted, 0U) == 0;
    close(beneath);
    const std::string program = under_test.program.string();
    const pid_t pid = ruled ? fork() : -1;
    if (pid == 0) {
        as_a_new_process();
        const int console = null_console();
        if (chdir(folder.c_str()) != 0 || console == -1 || dup2(console, STDOUT_FILENO) == -1 ||
            prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            syscall(SYS_landlock_restrict_self, ruleset, 0U) != 0)
            _exit(125);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ruleset);
    return pid;
}

// A sandbox that lets a file be made but not opened for writing refuses the open only after the
// kernel has made the name: the run that cannot write its output leaves no name behind.
TEST(NewFile, SandboxThatLetsAFileBeMadeButNotWrittenKeepsNoName) {
    const fs::path folder = fresh_folder(true, true);
    fs::remove(folder / "ZAKRILB.txt");
    const pid_t run = start_making_but_not_writing(folder);
    SKIP_UNLESS(run != -1, "the kernel has no Landlock");
    const ending end = wait_for(run);
    EXPECT_TRUE(end.exited && end.code == 1) << end.exited << " " << end.code;
    EXPECT_FALSE(fs::exists(folder / "ZAKRILB.txt"));
    EXPECT_EQ(strays_in(folder), std::set<std::string>{});
}
#endif

// The old output moved to another name just after the run opened it (a user keeping it, another
// run's exchange): the new output still goes to ZAKRILB.txt, where the name leads now, and the
// file under its new name is left alone.
TEST(NewFile, OldOutputMovedAsTheRunOpensItIsLeftAlone) {
    const fs::path folder = fresh_folder(true, true);
    const int console = null_console();
    const auto run = held_with_the_output_open(folder, console);
    close(console);
    ASSERT_TRUE(run->held()) << "the run never opened the old output";
    fs::rename(folder / "ZAKRILB.txt", folder / "kept.txt");
    const ending end = run->go_on();
    EXPECT_TRUE(end.exited && end.code == 0) << end.exited << " " << end.code;
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), sample_files().output);
    EXPECT_EQ(read_file(folder / "kept.txt"), earlier_output);
    EXPECT_EQ(strays_in(folder), std::set<std::string>{"kept.txt"});
}
#endif
#endif

} // namespace

#endif

namespace {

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
        EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / leaf), sample_files().output) << length;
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
    REQUIRE(need::pid_namespace);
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
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), sample_files().output);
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
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), sample_files().output);
    EXPECT_EQ(strays_in(folder), taken);
    for (const auto& name : taken)
        EXPECT_EQ(read_file(folder / name), "not the output") << name;
}

// Where there was no output, the new one takes the name only if it is still free when the run ends:
// a file that another process made there meanwhile is left alone, and the run fails. The input ends
// early (the run ends well with what it got), and the run is held just before the call that gives
// the name, while the file comes.
TEST(NewFile, OutputMadeMeanwhileIsNotReplaced) {
    const fs::path folder = fresh_folder(false, true);
    fs::remove(folder / "ZAKRILB.txt");
    fed_input input(folder);
    console_pipe console;
    std::unique_ptr<held_run> run;
    std::thread feeder([&] {
        input.feed(0, sample::min_size - 100000, folder);
        input.end();
    });
    run = std::make_unique<held_run>(folder, console.writer(), std::vector<std::string>{},
                                     call_to_hold{{"renameat2", "linkat"}});
    feeder.join();
    console.close_writer();
    ASSERT_TRUE(run->held()) << "the run never came to give the name";
    write_file(folder / "ZAKRILB.txt", "made meanwhile");
    const ending end = run->go_on();
    EXPECT_TRUE(end.exited && end.code == 1) << end.code;
    EXPECT_EQ(console.next(), "Can't write out. \n");
    EXPECT_EQ(read_file(folder / "ZAKRILB.txt"), "made meanwhile");
    EXPECT_EQ(names_in(folder), the_three_files);
}

// Where the new output has a name while it is written, another file put under that name meanwhile
// is not put in place, nor removed: only the file the run made may ever take the final name, where
// there was no output yet too, or be renamed over the old output, or removed by a signal or a
// failed run. The run fails and leaves that file alone. (An unnamed new file has no name to swap.)
enum class then { commits, is_signalled, fails_to_read };

struct swap_case : row {
    bool first_output; // there was no output yet
    then next;
};

using OutputSwappedForAnother = table<swap_case>;

TEST_P(OutputSwappedForAnother, IsNotPutInPlace) {
    const swap_case& c = GetParam();
    const fs::path folder = fresh_folder(true, false);
    const fs::path output = folder / "ZAKRILB.txt";
    if (c.first_output) fs::remove(output);
    if (c.next == then::fails_to_read) {
        fs::remove(folder / "ZAKRIL102214.txt");
        fs::create_directory(folder / "ZAKRIL102214.txt");
    }
    console_pipe console;
    const auto run = held_after_its_first_message(folder, console.writer());
    console.close_writer();
    ASSERT_TRUE(run->held());
    EXPECT_EQ(console.next(), "Can't in f2. \n");
    std::set<std::string> strays = strays_in(folder);
    ASSERT_EQ(strays.size(), 1u);
    write_file(folder / "other", "another file");
    fs::rename(folder / "other", folder / *strays.begin());
    if (c.next == then::is_signalled) kill(run->pid(), SIGTERM);
    const ending end = run->go_on();
    if (c.next == then::is_signalled) {
        EXPECT_TRUE(ended_by(end, SIGTERM)) << end.exited << " " << end.code;
    } else {
        EXPECT_TRUE(end.exited && end.code == 1) << end.exited << " " << end.code;
        EXPECT_EQ(console.next(),
                  c.next == then::commits ? "Can't write out. \n" : "Can't read f1. \n");
    }
    if (c.first_output) {
        EXPECT_FALSE(fs::exists(output)) << read_file(output).size();
    } else {
        EXPECT_PRED_FORMAT2(same_bytes, read_file(output), earlier_output);
    }
    EXPECT_EQ(read_file(folder / *strays.begin()), "another file");
}

INSTANTIATE_TEST_SUITE_P(NamedFile, OutputSwappedForAnother,
                         testing::Values(swap_case{"FirstOutput", true, then::commits},
                                         swap_case{"NewOutput", false, then::commits},
                                         swap_case{"NewOutputSignalled", false, then::is_signalled},
                                         swap_case{"NewOutputReadFails", false,
                                                   then::fails_to_read}),
                         by_name());
#endif

} // namespace
