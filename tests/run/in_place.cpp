// An old output that must be written in place: only whole, and only where it can finish.
#include "../run_helpers.hpp"

namespace {

#ifndef _WIN32
#if !FRESH_FILE_HAS_A_NAME
// A file system without unnamed files, as a newer and an older kernel say it (only the open that
// would make the unnamed new file fails): the new output gets a name from the start instead, and
// still replaces the old one, which is never written in place. A hard link to the old output keeps
// the old bytes. The open is found in a run traced first, by its flag.
class NoUnnamedFiles : public testing::TestWithParam<const char*> {};

TEST_P(NoUnnamedFiles, OldOutputIsStillReplaced) {
    const std::string error = GetParam();
    SKIP_UNLESS(can_run("strace -o /dev/null true"), "strace cannot trace programs here");
    const fs::path folder = fresh_folder(true, true);
    const fs::path output = folder / "ZAKRILB.txt";
    const std::string log = folder.string() + ".strace";
    ASSERT_EQ(run_in(folder, "2>/dev/null", traced("-e trace=openat", log)).status, 0);
    int opens = 0;
    int unnamed_open = 0;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" openat(") == std::string::npos) continue;
        ++opens;
        if (line.find("O_TMPFILE") != std::string::npos) {
            unnamed_open = opens;
            break;
        }
    }
    ASSERT_GT(unnamed_open, 0) << "no unnamed file was made:\n" << read_file(log);

    write_file(output, earlier_output);
    fs::create_hard_link(output, folder / "old");
    const ino_t before = inode_of(output);
    const run_result run = run_in(folder, "2>/dev/null",
                                  traced("-e trace=openat -e inject=openat:error=" + error +
                                             ":when=" + std::to_string(unnamed_open),
                                         log));
    std::string injected;
    std::istringstream traced_lines(read_file(log));
    for (std::string line; std::getline(traced_lines, line);)
        if (line.find("(INJECTED)") != std::string::npos) injected += line + "\n";
    EXPECT_NE(injected.find("O_TMPFILE"), std::string::npos)
        << "the fault never came, or came elsewhere: " << injected;
    EXPECT_EQ(run.console, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(output), sample_files().output);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "old"), earlier_output);
    EXPECT_NE(inode_of(output), before) << "written in place";
    EXPECT_EQ(strays_in(folder), std::set<std::string>{"old"});
}

INSTANTIATE_TEST_SUITE_P(InPlace, NoUnnamedFiles, testing::Values("EOPNOTSUPP", "EISDIR"),
                         [](const auto& info) { return std::string(info.param); });
#endif

#ifdef __linux__ // mounts
// Where the folder takes no new file from the user (nobody, in a folder it may not write), the old
// output is written in place, and its whole new version waits first where TMPDIR says: on a disk
// too small for it, the run fails before it touches the old output; with room there, it ends
// well. Either way nothing stays in that folder.
struct staging_case {
    const char* name;
    const char* mount_options; // a disk of its own for TMPDIR, or none: a folder with room
    const char* console;
    int status;
};

void PrintTo(const staging_case& c, std::ostream* os) {
    *os << c.name;
}

class StagedWhereTmpdirSays : public testing::TestWithParam<staging_case> {};

TEST_P(StagedWhereTmpdirSays, OrNotAtAll) {
    const staging_case& c = GetParam();
    SKIP_UNLESS(is_root() && can_run("setpriv --version"),
                "needs root, to mount and to run as another user, and setpriv");
    const fs::path folder = fresh_folder(true, true);
    const fs::path output = folder / "ZAKRILB.txt";
    const fs::path staging = folder.string() + ".tmpdir";
    fs::remove_all(staging);
    fs::create_directory(staging);
    const mounted_at unmounted_at_end{c.mount_options ? staging : fs::path()};
    if (c.mount_options)
        SKIP_UNLESS(mount("tmpfs", staging.c_str(), "tmpfs", 0, c.mount_options) == 0,
                    "cannot mount a small disk here: " << std::strerror(errno));
    fs::permissions(staging, fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(output, fs::perms::all);
    const ino_t before = inode_of(output);
    fs::permissions(folder, fs::perms::owner_write, fs::perm_options::remove);

    const run_result run =
        run_in(folder, "", "TMPDIR=" + quoted(staging.string()) + " " + as_nobody);
    fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(run.console, c.console);
    EXPECT_EQ(run.status, c.status);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(output),
                        c.status == 0 ? sample_files().output : earlier_output);
    EXPECT_EQ(inode_of(output), before);
    EXPECT_EQ(strays_in(folder), std::set<std::string>{});
    EXPECT_EQ(names_in(staging), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(InPlace, StagedWhereTmpdirSays,
                         testing::Values(
                             // Half of what the new output takes.
                             staging_case{"TooSmallADiskFailsTheRun", "size=600k,mode=1777",
                                          "Can't write out. \n", 1},
                             staging_case{"RoomEndsWell", nullptr, "", 0}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

// A folder made append-only (chattr +a) while the run reads its input: a name given there could
// never be taken back, so none is given at the end. The new output is copied over the old one
// instead, and the run ends well. Where the new output has a name from the start, that name was
// given before the folder was closed, and stays: it is the one name left, the hidden kind, and it
// holds no byte of the output.
TEST(InPlace, FolderMadeAppendOnlyDuringTheRun) {
    const fs::path folder = fresh_folder(false, true);
    const std::string flag = quoted(folder.string());
    SKIP_UNLESS(can_run("chattr +a " + flag) && can_run("chattr -a " + flag),
                "chattr +a needs root and a file system that has the flag");
    const flags_cleared cleared_at_end{folder};
    const fs::path output = folder / "ZAKRILB.txt";
    const ino_t before = inode_of(output);
    ASSERT_NE(before, 0u);
    const ending end =
        run_changing_meanwhile(folder, {}, [&] { EXPECT_TRUE(can_run("chattr +a " + flag)); });
    ASSERT_TRUE(can_run("chattr -a " + flag));
    EXPECT_TRUE(end.exited && end.code == 0) << end.exited << " " << end.code;
    EXPECT_PRED_FORMAT2(same_bytes, read_file(output), sample_files().output);
    EXPECT_EQ(inode_of(output), before) << "not written in place";
    const std::set<std::string> strays = strays_in(folder);
    if (named_fresh) {
        ASSERT_EQ(strays.size(), 1u);
        EXPECT_EQ(strays.begin()->rfind(".ZAKRILB.txt.", 0), 0u) << *strays.begin();
        EXPECT_EQ(fs::file_size(folder / *strays.begin()), 0u) << *strays.begin();
    } else {
        EXPECT_EQ(strays, std::set<std::string>{});
    }
}
#endif

} // namespace
