// Never writing into the input, however the names around it change.
#include "../run_helpers.hpp"

namespace {

#ifndef _WIN32
// A copy of the input that keeps its size and times (cp -p), as a user makes a backup of it: the
// same bytes, another file. Only the input is refused; its copy is an output like any other.
struct copy_case : row {
    bool linked;   // ZAKRILB.txt leads to the copy, which has a name of its own
    bool in_place; // the folder takes no new file from the user: the copy is written in place
};

using CopyOfTheInput = table<copy_case>;

TEST_P(CopyOfTheInput, IsReplacedLikeAnyOutput) {
    const copy_case& c = GetParam();
    if (c.in_place) REQUIRE(need::root, need::setpriv);
    const fs::path folder = fresh_folder(true, true);
    const fs::path input = folder / "ZAKRIL102214.txt";
    const fs::path copy = folder / (c.linked ? "backup.txt" : "ZAKRILB.txt");
    fs::remove(folder / "ZAKRILB.txt");
    fs::copy_file(input, copy);
    fs::last_write_time(copy, fs::last_write_time(input));
    struct stat original;
    ASSERT_EQ(stat(input.c_str(), &original), 0);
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
                         by_name());

#ifdef __linux__ // loop devices
// A loop device on the input file itself, the input being a plain file that no name of the output
// reaches: whatever is written to the device lands in the input. The output that is that device,
// through a link or as a node of its own, is refused, and the input stays as it was.
TEST(NeverTheInput, LoopDeviceOnThePlainInputIsRefused) {
    REQUIRE(need::loop_device);
    for (const bool own_node : {false, true}) {
        const fs::path folder = fresh_folder(true, true);
        const fs::path input = folder / "ZAKRIL102214.txt";
        const loop_device loop(input);
        const std::string& device = loop.path;
        ASSERT_FALSE(device.empty()) << own_node;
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

namespace {

#ifndef _WIN32
// The input itself, moved under the output's name during the run, is never replaced: the run fails
// and leaves it there.
TEST(NeverTheInput, InputMovedOverTheOutputIsNotReplaced) {
    const fs::path folder = fresh_folder(true, false);
    console_pipe console;
    const auto run = held_after_its_first_message(folder, console.writer());
    console.close_writer();
    ASSERT_TRUE(run->held());
    EXPECT_EQ(console.next(), "Can't in f2. \n");
    fs::rename(folder / "ZAKRIL102214.txt", folder / "ZAKRILB.txt");
    const ending end = run->go_on();
    EXPECT_TRUE(end.exited && end.code == 1);
    EXPECT_EQ(console.next(), "Can't write out. \n");
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), sample_files().input);
    EXPECT_EQ(names_in(folder), std::set<std::string>{"ZAKRILB.txt"});
}

// The input moved under the output's name at the last moment, once the new output is complete and
// the run is held just before the call that puts it in place: the run sees the input displaced,
// gives it its name back, and fails, leaving every file as the move left it.
TEST(NeverTheInput, InputMovedOverTheOutputAtTheLastMomentIsNotReplaced) {
    const fs::path folder = fresh_folder(true, false);
    console_pipe console;
    held_run run(folder, console.writer(), {}, call_to_hold{{"renameat2", "renameat", "rename"}});
    console.close_writer();
    ASSERT_TRUE(run.held()) << "the run never came to put its output in place";
    EXPECT_EQ(console.next(), "Can't in f2. \n");
    fs::rename(folder / "ZAKRIL102214.txt", folder / "ZAKRILB.txt");
    const ending end = run.go_on();
    EXPECT_TRUE(end.exited && end.code == 1) << end.exited << " " << end.code;
    EXPECT_EQ(console.next(), "Can't write out. \n");
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), sample_files().input);
    EXPECT_EQ(names_in(folder), std::set<std::string>{"ZAKRILB.txt"});
}

// So too where the exchange that would give the input its name back is refused: the run cannot
// put things right, but it says so. It fails, and the input keeps its bytes under the hidden name
// that the exchange gave it.
TEST(NeverTheInput, InputMovedOverTheOutputThatCannotBeGivenBackFailsTheRun) {
    const fs::path folder = fresh_folder(true, false);
    // Held just before the new output is put in place, once it has its hidden name (an unnamed one
    // gets it only then); the second exchange refused.
    const std::string held_at = under_test.named ? "rt_sigpending" : "linkat";
    const int console = null_console();
    held_run run(folder, console, {}, call_to_hold{{held_at}}, held_run::after,
                 {fault_to_inject{"renameat2", EPERM, 2}});
    close(console);
    ASSERT_TRUE(run.held()) << "the run never came to put its output in place";
    fs::rename(folder / "ZAKRIL102214.txt", folder / "ZAKRILB.txt");
    const ending end = run.go_on();
    EXPECT_TRUE(end.exited && end.code == 1) << end.exited << " " << end.code;
    const std::set<std::string> strays = strays_in(folder);
    ASSERT_EQ(strays.size(), 1u);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / *strays.begin()), sample_files().input);
}

#ifdef __linux__ // mounts
// The input on a disk whose image is ZAKRILB.txt itself, mounted through a loop device: writing the
// output, in place or by replacing it, would write or take away the file system that holds the
// input. Refused, with the image as it was.
TEST(NeverTheInput, ImageThatHoldsTheInputIsRefused) {
    REQUIRE(need::mounts, need::mkfs_ext2, need::loop_device, need::chattr_flags);
    for (const bool in_place : {false, true}) {
        const fs::path folder = fresh_folder(false, true);
        const fs::path image = folder / "ZAKRILB.txt";
        const fs::path disk = folder.string() + ".disk";
        fs::create_directories(disk);
        const mounted_at unmounted_at_end{disk};
        ASSERT_TRUE(can_run("truncate -s 8M " + quoted(image.string()) + " && mkfs.ext2 -q -F " +
                            quoted(image.string()) + " && mount -o loop " + quoted(image.string()) +
                            " " + quoted(disk.string())));
        write_file(disk / "ZAKRIL102214.txt", sample_files().input);
        fs::create_symlink(disk / "ZAKRIL102214.txt", folder / "ZAKRIL102214.txt");
        ASSERT_TRUE(can_run("sync"));
        const std::string before = read_file(image);
        const flags_cleared cleared_at_end{folder};
        if (in_place) {
            ASSERT_TRUE(can_run("chattr +a " + quoted(folder.string())));
        }
        const run_result run = run_in(folder, "2>/dev/null");
        EXPECT_EQ(run.console, "Can't out. \n") << in_place;
        EXPECT_EQ(run.status, 1) << in_place;
        EXPECT_TRUE(read_file(image) == before) << in_place << ": the image changed";
        EXPECT_PRED_FORMAT2(same_bytes, read_file(disk / "ZAKRIL102214.txt"), sample_files().input);
    }
}

// In an overlay (as containers mount them) a file shows other numbers than at its own path: another
// device number, and another inode number too once it was copied up to the upper layer, or where
// the overlay remaps inode numbers (xino, a lower layer on another file system). The output, a link
// to the input's own file in a layer, is still the input: refused, by root, and by a user who could
// not make a file beside it either.
TEST(NeverTheInput, OutputThatIsTheInputUnderAnOverlayIsRefused) {
    REQUIRE(need::mounts, need::overlay, need::setpriv);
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
        if (c.lower_apart) {
            ASSERT_EQ(mount("tmpfs", (folder / "lower").c_str(), "tmpfs", 0, nullptr), 0)
                << c.name << ": " << std::strerror(errno);
        }
        write_file(folder / "lower" / "ZAKRIL102214.txt", sample_files().input);
        write_file(folder / "lower" / "BibVerNums.txt", "01001001\r\n");
        const fs::path merged = folder / "merged";
        const std::string layers =
            "lowerdir=" + (folder / "lower").string() + ",upperdir=" + (folder / "upper").string() +
            ",workdir=" + (folder / "work").string() + (c.lower_apart ? ",xino=on" : "");
        const mounted_at unmounted_at_end{merged};
        ASSERT_EQ(mount("overlay", merged.c_str(), "overlay", 0, layers.c_str()), 0)
            << c.name << ": " << std::strerror(errno);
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
        EXPECT_PRED_FORMAT2(same_bytes, read_file(layer / "ZAKRIL102214.txt"), sample_files().input)
            << c.name;
        EXPECT_PRED_FORMAT2(same_bytes, read_file(merged / "ZAKRIL102214.txt"),
                            sample_files().input)
            << c.name;
        EXPECT_EQ(names_in(layer), in_layer) << c.name;
    }
}

// A device that writes into the input is the input too: a loop device on it, another node of the
// same device, or an input that is a loop device on the output's own file. All are refused.
TEST(NeverTheInput, DeviceThatReachesTheInputIsRefused) {
    REQUIRE(need::loop_device, need::chattr_flags);
    enum class reached { output_on_input, other_node, input_on_output };
    for (const reached how :
         {reached::output_on_input, reached::other_node, reached::input_on_output}) {
        const fs::path folder = fresh_folder(true, true);
        // The file whose bytes are the input's, whichever name reads it.
        const fs::path bytes =
            folder / (how == reached::input_on_output ? "ZAKRILB.txt" : "backing");
        fs::rename(folder / "ZAKRIL102214.txt", bytes);
        const loop_device loop(bytes);
        const std::string& device = loop.path;
        ASSERT_FALSE(device.empty()) << static_cast<int>(how);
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
        const flags_cleared cleared_at_end{folder};
        ASSERT_TRUE(can_run("chattr +a " + quoted(folder.string()))) << static_cast<int>(how);
        const run_result run = run_in(folder);
        EXPECT_EQ(run.console, "Can't out. \n") << static_cast<int>(how);
        EXPECT_EQ(run.status, 1) << static_cast<int>(how);
        EXPECT_PRED_FORMAT2(same_bytes, read_file(bytes), sample_files().input)
            << static_cast<int>(how);
    }
}
#endif

TEST(NeverTheInput, NamesSwappedDuringRunsNeverReachTheInput) {
    swap_names_during_runs("", 30);
}

// The same with every file system call of the run slowed down, so that swaps land between each
// check and what follows it.
TEST(NeverTheInput, NamesSwappedBetweenCheckAndWriteNeverReachTheInput) {
    REQUIRE(need::strace);
    swap_names_during_runs(slowed(3000), 8);
}
#endif

} // namespace
