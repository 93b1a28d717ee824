// Folders that anyone may write into (sticky), where the kernel protects their files.
#include "../run_helpers.hpp"

#ifdef __linux__ // fs.protected_regular and fs.protected_fifos
#include <poll.h>
#include <sys/syscall.h>

namespace {

// The user who plants the file in the shared folder, and reads the FIFO he planted.
constexpr uid_t planter = 1234;

// A reader of the planted FIFO, of the planter's, which counts what it gets until every writer is
// gone, and then says how much that was.
class fifo_reader {
  public:
    explicit fifo_reader(const fs::path& fifo) : fifo_(fifo) {
        int said[2];
        if (!close_on_exec_pipe(said)) return;
        pid_ = fork();
        if (pid_ == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(planter) != 0 || setuid(planter) != 0)
                _exit(2);
            const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
            unsigned long long got = 0;
            char bytes[1 << 16];
            for (ssize_t n; fd != -1 && (n = read(fd, bytes, sizeof bytes)) > 0;)
                got += static_cast<unsigned long long>(n);
            const std::string count = fd == -1 ? "no open" : std::to_string(got);
            if (write(said[1], count.data(), count.size()) < 0) _exit(3);
            _exit(0);
        }
        close(said[1]);
        said_ = said[0];
    }
    ~fifo_reader() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (said_ != -1) close(said_);
    }
    fifo_reader(const fifo_reader&) = delete;
    fifo_reader& operator=(const fifo_reader&) = delete;

    // How many bytes the reader got. A reader that no writer ever came to still waits in its open,
    // or for a first byte: it is given a writer that writes nothing. Within seconds.
    std::string got() {
        if (said_ == -1) return "no reader";
        std::string count;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd answer = {said_, POLLIN, 0};
            if (poll(&answer, 1, 10) == 1) {
                char bytes[32];
                const ssize_t n = read(said_, bytes, sizeof bytes);
                if (n <= 0) return count;
                count.append(bytes, static_cast<std::size_t>(n));
                continue;
            }
            const int writer = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer != -1) close(writer);
        }
        return "no answer";
    }

  private:
    fs::path fifo_;
    pid_t pid_ = -1;
    int said_ = -1;
};

enum class planted { file, fifo };

struct planted_case : row {
    planted what;
    const char* setting; // under /proc/sys/fs
    const char* value;
    unsigned folder_mode;
    bool as_root;
    bool refused; // by the kernel, to the user's own open with O_CREAT
};

using PlantedOutput = table<planted_case>;

// Another user plants ZAKRILB.txt in a shared folder, ahead of the user who runs zakrilb there:
// his own file, which anyone may write, or a FIFO that a process of his reads. Where the kernel
// protects such folders (fs.protected_regular, fs.protected_fifos), it refuses the user's own
// `> ZAKRILB.txt`, root's too: zakrilb refuses it as well, writes not a byte into that file nor to
// its reader, and puts nothing in its place. Where the protection is off, it is written as ever.
TEST_P(PlantedOutput, IsRefusedWhereTheKernelRefusesIt) {
    const planted_case& c = GetParam();
    REQUIRE(need::root, need::setpriv);
    const kernel_setting protection(std::string("fs/") + c.setting, c.value);
    SKIP_UNLESS(protection.holds(), protection.why_not());

    const fs::path folder = fresh_folder(true, true);
    const fs::path output = folder / "ZAKRILB.txt";
    const std::string planted_bytes = "planted by another user\n";
    fs::remove(output);
    if (c.what == planted::file) {
        write_file(output, planted_bytes);
    } else {
        ASSERT_EQ(mkfifo(output.c_str(), 0666), 0);
    }
    ASSERT_EQ(chown(output.c_str(), planter, planter), 0);
    ASSERT_EQ(chmod(output.c_str(), 0666), 0);
    const ino_t planted_inode = inode_of(output);
    // The folder is root's, as /tmp is; the user may write there as one of its group, or as
    // anyone.
    ASSERT_EQ(chown(folder.c_str(), 0, nobody), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
    std::unique_ptr<fifo_reader> reader;
    if (c.what == planted::fifo) reader = std::make_unique<fifo_reader>(output);

    const std::string as = c.as_root ? "" : as_nobody;
    const bool shell_may =
        can_run("cd " + quoted(folder.string()) + " && " + as + "sh -c ': > ZAKRILB.txt'");
    ASSERT_EQ(shell_may, !c.refused) << "the kernel's own answer to `> ZAKRILB.txt`";

    const run_result run = run_in(folder, "", as);
    if (c.refused) {
        EXPECT_EQ(run.console, "Can't out. \n");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(inode_of(output), planted_inode) << "the planted file was replaced";
        if (c.what == planted::file) {
            EXPECT_PRED_FORMAT2(same_bytes, read_file(output), planted_bytes)
                << read_file(output).size();
        } else {
            EXPECT_TRUE(fs::is_fifo(output));
            EXPECT_EQ(reader->got(), "0") << "bytes the planter's reader got";
        }
    } else {
        EXPECT_EQ(run.console, "");
        EXPECT_EQ(run.status, 0);
        EXPECT_PRED_FORMAT2(same_bytes, read_file(output), sample_files().output);
    }
    EXPECT_EQ(names_in(folder), the_three_files);
}

INSTANTIATE_TEST_SUITE_P(
    SharedFolders, PlantedOutput,
    testing::Values(
        planted_case{"File", planted::file, "protected_regular", "1", 01777, false, true},
        planted_case{"FileAsRoot", planted::file, "protected_regular", "1", 01777, true, true},
        // The stricter setting protects folders that only a group may write into as well.
        planted_case{"FileInAGroupsFolder", planted::file, "protected_regular", "2", 01770, false,
                     true},
        planted_case{"Fifo", planted::fifo, "protected_fifos", "1", 01777, false, true},
        planted_case{"FifoAsRoot", planted::fifo, "protected_fifos", "1", 01777, true, true},
        // Where the kernel lets the user write the file, so does zakrilb: in place, as the folder
        // lets no one but its owner replace another's file.
        planted_case{"FileUnprotected", planted::file, "protected_regular", "0", 01777, false,
                     false},
        planted_case{"FileInAGroupsFolderFirstLevel", planted::file, "protected_regular", "1",
                     01770, false, false}),
    by_name());

// Not under qemu-user, where nothing holds a run at a chosen call for as long as a case needs.
#ifndef ZAKRILB_UNDER_QEMU
// In a sticky folder the run asks the kernel, by an open that may make the file, whether the user's
// own redirect could write ZAKRILB.txt; written in place, it opens it so again. Where the name was
// removed while such an open was on its way, the open made a new empty file there, which the run
// removes again: it fails, and leaves the name as the removal left it.
struct removed_case {
    const char* name;
    bool as_nobody; // the old output another user's, written in place by nobody
    int access;     // of the open held up: O_RDONLY asks, O_WRONLY writes in place
    const char* console;
};

using NameRemovedDuringAnOpen = table<removed_case>;

TEST_P(NameRemovedDuringAnOpen, LeavesNoFileBehind) {
    const removed_case& c = GetParam();
    REQUIRE(need::root, need::setpriv);
    const kernel_setting unprotected("fs/protected_regular", "0");
    SKIP_UNLESS(unprotected.holds(), unprotected.why_not());
    const fs::path folder = fresh_folder(true, true);
    const fs::path output = folder / "ZAKRILB.txt";
    if (c.as_nobody) {
        ASSERT_EQ(chown(output.c_str(), planter, planter), 0);
        fs::permissions(output, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                    ~fs::perms::others_exec);
    }
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
    console_pipe console;
    held_run run(folder, console.writer(),
                 c.as_nobody ? as_nobody_words : std::vector<std::string>{},
                 call_to_hold{{"openat", "open"}, "ZAKRILB.txt", O_CREAT, c.access});
    console.close_writer();
    ASSERT_TRUE(run.held()) << "the run never came to the open";
    fs::remove(output);
    const ending end = run.go_on();
    fs::permissions(folder, fs::perms::all);
    EXPECT_TRUE(end.exited && end.code == 1) << end.exited << " " << end.code;
    EXPECT_EQ(console.next(), c.console);
    EXPECT_FALSE(fs::exists(fs::symlink_status(output))) << "a file was left under the name";
    EXPECT_EQ(strays_in(folder), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(SharedFolders, NameRemovedDuringAnOpen,
                         testing::Values(removed_case{"Asking", false, O_RDONLY, "Can't out. \n"},
                                         removed_case{"InPlace", true, O_WRONLY,
                                                      "Can't write out. \n"}),
                         by_name());
#endif

} // namespace

#endif
