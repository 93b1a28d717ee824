// The new output: made whole, then put in place, and nothing left behind.
#include "../run_helpers.hpp"

#ifndef _WIN32
namespace {

#if FRESH_FILE_HAS_A_NAME
// Where there was no output yet, the new one still has a hidden name while it is written: another
// file put under that name meanwhile never becomes the output, for only the file that the run made
// may ever take the final name. The run fails and leaves that file alone. (An unnamed new file has
// no name to swap.)
TEST(NewFile, FirstOutputSwappedForAnotherIsNotPutInPlace) {
    const fs::path folder = fresh_folder(true, false);
    fs::remove(folder / "ZAKRILB.txt");
    console_pipe console;
    const pid_t run = start_in(folder, console.writer());
    console.close_writer();
    EXPECT_EQ(console.next(), "Can't in f2. \n");
    const std::set<std::string> strays = strays_in(folder);
    ASSERT_EQ(strays.size(), 1u);
    write_file(folder / "other", "another file");
    fs::rename(folder / "other", folder / *strays.begin());
    const ending end = wait_for(run);
    EXPECT_TRUE(end.exited && end.code == 1) << end.exited << " " << end.code;
    EXPECT_EQ(console.next(), "Can't write out. \n");
    EXPECT_FALSE(fs::exists(folder / "ZAKRILB.txt")) << read_file(folder / "ZAKRILB.txt").size();
    EXPECT_EQ(read_file(folder / *strays.begin()), "another file");
}
#endif

#ifdef __linux__ // chattr, and statx made to fail

#if FRESH_FILE_HAS_A_NAME
// A folder made append-only while the run reads its input keeps the new file's name for good: the
// new output can neither take the old one's name nor lose its own, so it is copied in place, and
// the run ends well. What stays under the hidden name must not be a second copy of the output,
// readable by whoever the folder lets in: it is left empty.
TEST(NewFile, NameLeftInAFolderMadeAppendOnlyHoldsNothing) {
    const fs::path folder = fresh_folder(false, true);
    const fs::path output = folder / "ZAKRILB.txt";
    const flags_cleared cleared_at_end{folder};
    SKIP_UNLESS(can_run("chattr +a " + quoted(folder.string())) &&
                    can_run("chattr -a " + quoted(folder.string())),
                "chattr +a needs root and a file system that has the flag");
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
#endif

class StatxDenied : public testing::TestWithParam<const char*> {};

// Where the statx system call fails (a kernel before 4.11 says ENOSYS, a container's seccomp
// profile EPERM), a folder that is append-only from the start must still be seen as one, by some
// other way: a name made there could never be taken back. The output is written in place, and the
// folder gets no new name.
TEST_P(StatxDenied, AppendOnlyFolderIsStillSeen) {
    SKIP_UNLESS(can_run("strace -o /dev/null true"), "strace cannot trace programs here");
    const fs::path folder = fresh_folder(true, true);
    const fs::path output = folder / "ZAKRILB.txt";
    const ino_t before = inode_of(output);
    ASSERT_NE(before, 0u);
    const flags_cleared cleared_at_end{folder};
    SKIP_UNLESS(can_run("chattr +a " + quoted(folder.string())),
                "chattr +a needs root and a file system that has the flag");
    const std::string error = GetParam();
    const run_result run =
        run_in(folder, "2>/dev/null", traced("-e trace=statx -e inject=statx:error=" + error));
    EXPECT_EQ(run.console, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(output), sample_files().output);
    EXPECT_EQ(inode_of(output), before) << "not written in place";
    EXPECT_EQ(strays_in(folder), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(NewFile, StatxDenied, testing::Values("ENOSYS", "EPERM"),
                         [](const auto& info) { return std::string(info.param); });
#endif

} // namespace

#endif
