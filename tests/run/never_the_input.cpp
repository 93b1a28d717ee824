// Never writing into the input, however the names around it change.
#include "../run_helpers.hpp"

namespace {

#ifndef _WIN32
// A copy of the input that keeps its size and times (cp -p), as a user makes a backup of it: the
// same bytes, another file. Only the input is refused; its copy is an output like any other.
struct copy_case {
    const char* name;
    bool linked;   // ZAKRILB.txt leads to the copy, which has a name of its own
    bool in_place; // the folder takes no new file from the user: the copy is written in place
};

void PrintTo(const copy_case& c, std::ostream* os) {
    *os << c.name;
}

class CopyOfTheInput : public testing::TestWithParam<copy_case> {};

TEST_P(CopyOfTheInput, IsReplacedLikeAnyOutput) {
    const copy_case& c = GetParam();
    if (c.in_place)
        SKIP_UNLESS(is_root() && can_run("setpriv --version"),
                    "a folder closed to the user needs root and setpriv (util-linux)");
    const fs::path folder = fresh_folder(true, true);
    const fs::path input = folder / "ZAKRIL102214.txt";
    const fs::path copy = folder / (c.linked ? "backup.txt" : "ZAKRILB.txt");
    fs::remove(folder / "ZAKRILB.txt");
    fs::copy_file(input, copy);
    struct stat original;
    ASSERT_EQ(stat(input.c_str(), &original), 0);
    const timespec times[2] = {original.st_atim, original.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
    if (c.linked) fs::create_symlink("backup.txt", folder / "ZAKRILB.txt");
    struct stat copied;
    ASSERT_EQ(stat(copy.c_str(), &copied), 0);
    ASSERT_EQ(copied.st_dev, original.st_dev);
    ASSERT_NE(copied.st_ino, original.st_ino);
    ASSERT_EQ(copied.st_size, original.st_size);
    ASSERT_EQ(copied.st_mtime, original.st_mtime);

    std::string as_user;
    if (c.in_place) {
        fs::permissions(copy, fs::perms::all);
        fs::permissions(folder,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        as_user = as_nobody;
    }
    const run_result run = run_in(folder, "", as_user);
    fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(run.console, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(copy), sample_files().output);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(input), sample_files().input);
    EXPECT_EQ(inode_of(copy) == copied.st_ino, c.in_place) << "replaced, or written in place";
    std::set<std::string> strays = strays_in(folder);
    if (c.linked) strays.erase("backup.txt");
    EXPECT_EQ(strays, std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(NeverTheInput, CopyOfTheInput,
                         testing::Values(copy_case{"UnderTheOutputsName", false, false},
                                         copy_case{"ReachedThroughALink", true, false},
                                         copy_case{"WrittenInPlace", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef __linux__ // loop devices
// A loop device on the input file itself, the input being a plain file that no name of the output
// reaches: whatever is written to the device lands in the input. The output that is that device,
// through a link or as a node of its own, is refused, and the input stays as it was.
TEST(NeverTheInput, LoopDeviceOnThePlainInputIsRefused) {
    SKIP_UNLESS(is_root() && can_run("losetup --version"), "needs root and losetup");
    for (const bool own_node : {false, true}) {
        const fs::path folder = fresh_folder(true, true);
        const fs::path input = folder / "ZAKRIL102214.txt";
        const std::string device = loop_device_on(input);
        SKIP_UNLESS(!device.empty(), "no loop device here");
        struct detached {
            std::string device;
            ~detached() { can_run("losetup -d " + device); }
        } detached_at_end{device};
        const fs::path output = folder / "ZAKRILB.txt";
        fs::remove(output);
        if (own_node) {
            struct stat node;
            ASSERT_EQ(stat(device.c_str(), &node), 0);
            ASSERT_EQ(mknod(output.c_str(), S_IFBLK | 0600, node.st_rdev), 0);
        } else {
            fs::create_symlink(device, output);
        }

        const run_result run = run_in(folder);
        EXPECT_EQ(run.console, "Can't out. \n") << own_node;
        EXPECT_EQ(run.status, 1) << own_node;
        EXPECT_PRED_FORMAT2(same_bytes, read_file(input), sample_files().input) << own_node;
        EXPECT_TRUE(own_node ? fs::is_block_file(output) : fs::is_symlink(output)) << own_node;
        EXPECT_EQ(strays_in(folder), std::set<std::string>{}) << own_node;
    }
}
#endif

#endif

} // namespace
