// Faults of the system a run meets: full devices and disks, file size limits, failed system calls.
#include "../run_helpers.hpp"

namespace {

#ifndef _WIN32
// A device is written in place, as any program would, and its failure is reported.
TEST(Faults, FullDeviceIsAWriteError) {
    REQUIRE(need::dev_full);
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
    for (const bool reader_first : {true, false}) {
        const fs::path folder = fresh_folder(true, true);
        const fs::path output = folder / "ZAKRILB.txt";
        fs::remove(output);
        ASSERT_EQ(mkfifo(output.c_str(), 0644), 0);
        // The FIFO itself, whatever comes to stand under its name.
#ifdef O_PATH
        const int fifo = open(output.c_str(), O_PATH | O_CLOEXEC);
        ASSERT_NE(fifo, -1) << std::strerror(errno);
        const std::string fifo_again = "/proc/self/fd/" + std::to_string(fifo);
#else
        const int fifo = -1;
        const std::string fifo_again = output.string();
#endif
        std::string got;
        std::atomic<bool> read_all{false};
        const auto read_the_fifo = [&] {
            const int fd = open(fifo_again.c_str(), O_RDONLY | O_CLOEXEC);
            char piece[4096];
            for (ssize_t n; fd != -1 && (n = read(fd, piece, sizeof piece)) > 0;) {
                got.append(piece, static_cast<std::size_t>(n));
                std::this_thread::sleep_for(std::chrono::microseconds(50)); // a slow reader
            }
            if (fd != -1) close(fd);
            read_all = true;
        };
        std::thread reader;
        if (reader_first) reader = std::thread(read_the_fifo);
        const fs::path console = folder.string() + ".console";
        const int console_fd =
            open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t run = start_in(folder, console_fd);
        close(console_fd);
        if (!reader_first) {
            EXPECT_TRUE(comes_to_wait_in_an_open(run)) << "the run never waited for a reader";
            reader = std::thread(read_the_fifo);
        }
        const ending end = wait_for(run);
        // A run that gave up on the FIFO leaves the reader waiting for a writer: it gets one.
        while (!read_all) {
            const int writer = open(fifo_again.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer != -1) close(writer);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        reader.join();
        if (fifo != -1) close(fifo);
        EXPECT_EQ(read_file(console), "") << reader_first;
        EXPECT_TRUE(end.exited && end.code == 0) << reader_first << " " << end.code;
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
    REQUIRE(need::mounts);
    const fs::path folder = fresh_folder(true, true);
    // The output lives on a disk too small for it, and is reached through a link.
    const fs::path disk = folder / "disk";
    fs::create_directory(disk);
    const mounted_at unmounted_at_end{disk};
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=600k"), 0) << std::strerror(errno);
    write_file(disk / "ZAKRILB.txt", earlier_output);
    fs::remove(folder / "ZAKRILB.txt");
    fs::create_symlink("disk/ZAKRILB.txt", folder / "ZAKRILB.txt");

    const run_result run = run_in(folder);
    EXPECT_EQ(run.console, "Can't write out. \n");
    EXPECT_EQ(run.status, 1);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(disk / "ZAKRILB.txt"), earlier_output);
    EXPECT_EQ(names_in(disk), std::set<std::string>{"ZAKRILB.txt"});
}
#endif

// System calls made to fail, or to be interrupted, on purpose: a failure is reported and keeps the
// earlier output; an interrupted call is made again, and the run ends well.
struct fault_case : row {
    const char* strace; // what to trace, and what to inject
    const char* console;
    int status;
};

std::vector<fault_case> faults_in_system_calls() {
    std::vector<fault_case> cases = {
        // The third read of the main input fails, well inside the slice, as a failing disk would.
        {"ReadFails", "-P ZAKRIL102214.txt -e trace=read -e inject=read:error=EIO:when=3+",
         "Can't read f1. \n", 1},
        {"ReadsInterrupted",
         "-P ZAKRIL102214.txt -e trace=read -e inject=read:error=EINTR:when=1+2", "", 0},
        {"WritesInterrupted", "-e trace=write -e inject=write:error=EINTR:when=1+2", "", 0},
        {"OpensInterrupted",
         "-P ZAKRIL102214.txt -P ZAKRILB.txt -P BibVerNums.txt -e trace=openat "
         "-e inject=openat:error=EINTR:when=1+2",
         "", 0},
        {"RenameFails", "-e trace=/^rename -e inject=/^rename:error=EIO", "Can't write out. \n", 1},
        // The system will not have the old output replaced (another's file in a sticky folder, a
        // file mounted over its name): the whole new output is copied over it.
        {"RenameRefused", "-e trace=/^rename -e inject=/^rename:error=EPERM", "", 0},
        {"RenameOverAMount", "-e trace=/^rename -e inject=/^rename:error=EBUSY", "", 0},
        // Written in place, the old output is not touched, not even cut to length, before its
        // first bytes are written; and a signal during the copy is held back until the run ends
        // well.
        {"FirstWriteFailsInPlace",
         "-e 'trace=/^(rename|pwrite)' -e inject=/^rename:error=EPERM "
         "-e inject=/^pwrite:error=ENOSPC:when=1",
         "Can't write out. \n", 1},
        {"SignalDuringTheCopyInPlace",
         "-e 'trace=/^(rename|pwrite)' -e inject=/^rename:error=EPERM "
         "-e inject=/^pwrite:signal=SIGTERM:when=2",
         "", 0},
    };
    return cases;
}

using FaultsInSystemCalls = table<fault_case>;

TEST_P(FaultsInSystemCalls, AreReportedOrOvercome) {
    const fault_case& c = GetParam();
    REQUIRE(need::strace);
    const fs::path folder = fresh_folder(true, true);
    const std::string log = folder.string() + ".strace";
    const run_result run = run_in(folder, "2>/dev/null", traced(c.strace, log));
    EXPECT_NE(read_file(log).find("(INJECTED)"), std::string::npos) << "the fault never came";
    EXPECT_EQ(run.console, c.console);
    EXPECT_EQ(run.status, c.status);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"),
                        (c.status == 0 ? sample_files().output : earlier_output));
    EXPECT_EQ(names_in(folder), the_three_files);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultsInSystemCalls, testing::ValuesIn(faults_in_system_calls()),
                         by_name());

// Faults in making or linking an unnamed new file, which a new file named from the start never
// meets.
INSTANTIATE_TEST_SUITE_P(
    UnnamedFile, FaultsInSystemCalls,
    testing::Values(
        // A file system without unnamed files (the new file is made by opening its folder), as a
        // newer and an older kernel say it: a named new file instead.
        fault_case{"NoUnnamedFiles", "-P . -e trace=openat -e inject=openat:error=EOPNOTSUPP", "",
                   0},
        fault_case{"NoUnnamedFilesOlderKernel",
                   "-P . -e trace=openat -e inject=openat:error=EISDIR", "", 0},
        // Older kernels refuse to link an open file directly to an unprivileged user, with ENOENT
        // or EPERM: the run links it through /proc instead.
        fault_case{"OpenFileNotLinkedENOENT",
                   "-e trace=linkat -e inject=linkat:error=ENOENT:when=1", "", 0},
        fault_case{"OpenFileNotLinkedEPERM", "-e trace=linkat -e inject=linkat:error=EPERM:when=1",
                   "", 0},
        fault_case{"LinkFails", "-e trace=linkat -e inject=linkat:error=EIO", "Can't write out. \n",
                   1}),
    by_name());

// A failed close of the new file, as a network file system reports a write that failed late, fails
// the run: the new file is not put in place. strace makes the last close before the rename fail,
// counted in a run traced first (a dynamically linked program's loader closes files of its own).
TEST(Faults, FailedCloseOfTheNewFileIsAWriteError) {
    REQUIRE(need::strace);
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

// A device or FIFO output whose close fails (a driver that reports a write that failed late)
// fails the run, as a failed write would.
TEST(Faults, FailedCloseOfAStreamOutputIsAWriteError) {
    REQUIRE(need::strace);
    const fs::path folder = fresh_folder(true, true);
    fs::remove(folder / "ZAKRILB.txt");
    const fs::path device = device_in(folder, "null", 3);
    fs::create_symlink(device, folder / "ZAKRILB.txt");
    const std::string log = folder.string() + ".strace";
    const run_result run = run_in(folder, "2>/dev/null",
                                  traced("-P " + quoted(fs::canonical(device).string()) +
                                             " -e trace=close -e inject=close:error=EIO",
                                         log));
    EXPECT_NE(read_file(log).find("(INJECTED)"), std::string::npos) << "the fault never came";
    EXPECT_EQ(run.console, "Can't write out. \n");
    EXPECT_EQ(run.status, 1);
}

// Written in place, an old output whose length cannot be set (the kernel says so when asked for
// the length it has) is never started on: every byte of it is kept, longer than the new output
// though it is, with nothing of the new one over its first bytes.
TEST(Faults, LengthThatCannotBeSetKeepsTheOldOutputWhole) {
    REQUIRE(need::strace);
    const fs::path folder = fresh_folder(true, true);
    const std::string longer(2 * sample_files().output.size(), 'A');
    write_file(folder / "ZAKRILB.txt", longer);
    const std::string log = folder.string() + ".strace";
    const run_result run =
        run_in(folder, "2>/dev/null",
               traced("-e 'trace=/^(rename|ftruncate)' -e inject=/^rename:error=EPERM "
                      "-e inject=ftruncate:error=EIO:when=1",
                      log));
    EXPECT_NE(read_file(log).find("ftruncate("), std::string::npos) << "never written in place";
    EXPECT_EQ(run.console, "Can't write out. \n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == longer) << "the old output changed";
}

// A failed run removes its new output from the folder it made it in, even when that folder has
// been renamed meanwhile.
TEST(Faults, FailedRunCleansUpAfterItsFolderWasRenamed) {
    const fs::path folder = fresh_folder(false, false);
    fs::create_directory(folder / "out");
    fs::rename(folder / "ZAKRILB.txt", folder / "out" / "ZAKRILB.txt");
    fs::create_symlink("out/ZAKRILB.txt", folder / "ZAKRILB.txt");
    console_pipe console;
    const auto run = held_after_its_first_message(folder, console.writer());
    console.close_writer();
    ASSERT_TRUE(run->held());
    EXPECT_EQ(console.next(), "Can't in f1. \n");
    fs::rename(folder / "out", folder / "moved");
    const ending end = run->go_on();
    EXPECT_TRUE(end.exited && end.code == 1);
    EXPECT_EQ(names_in(folder / "moved"), std::set<std::string>{"ZAKRILB.txt"});
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "moved" / "ZAKRILB.txt"), earlier_output);
}
#endif

} // namespace
