// An old output written in place is touched only once the whole copy is sure to go through: what
// would stop it partway is found before a byte of the old output changes.
#include "../run_helpers.hpp"

#ifdef __linux__ // chattr, btrfs and its quotas
namespace {

struct flag_case : row {
    const char* flag; // as chattr sets it
};

using FlaggedDuringTheRun = table<flag_case>;

// The old output is written in place: its owner may write it, but the folder takes no new file
// from him. While the run reads its input, root makes the file append-only or immutable: the
// system still lets an open file be written over from its start, but never cut shorter, so a copy
// in place could not finish. The run fails before it writes, and the old output stays whole,
// rather than the new bytes followed by the old ones' tail.
TEST_P(FlaggedDuringTheRun, OldOutputIsKeptWhole) {
    const flag_case& c = GetParam();
    REQUIRE(need::root, need::setpriv, need::chattr_flags);
    const fs::path folder = fresh_folder(false, true);
    const fs::path output = folder / "ZAKRILB.txt";
    // Longer than the new output, so that it would have to be cut to length.
    const std::string old = earlier_output + std::string(sample_files().output.size(), '.');
    write_file(output, old);
    ASSERT_EQ(chown(output.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(output.c_str(), 0644), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    const std::string flag = quoted(output.string());
    const flags_cleared cleared_at_end{output};
    ASSERT_TRUE(can_run(std::string("chattr ") + c.flag + " " + flag) &&
                can_run("chattr -ai " + flag));
    const ino_t before = inode_of(output);
    ASSERT_NE(before, 0u);

    const std::string console = folder.string() + ".console";
    bool flagged = false;
    const ending end = run_changing_meanwhile(
        folder, {"sh", "-c", "exec " + as_nobody + "\"$0\" > " + quoted(console)},
        [&] { flagged = can_run(std::string("chattr ") + c.flag + " " + flag); });
    ASSERT_TRUE(flagged);
    EXPECT_TRUE(end.exited && end.code == 1) << end.exited << " " << end.code;
    EXPECT_EQ(read_file(console), "Can't write out. \n");
    EXPECT_PRED_FORMAT2(same_bytes, read_file(output), old);
    EXPECT_EQ(inode_of(output), before);
    EXPECT_EQ(strays_in(folder), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(InPlace, FlaggedDuringTheRun,
                         testing::Values(flag_case{"AppendOnly", "+a"},
                                         flag_case{"Immutable", "+i"}),
                         by_name());

struct flagged_case : row {
    const char* flag; // as chattr sets it
    bool in_place;    // run by nobody, whose own file it is, in a folder that takes no new file
};

using FlaggedBeforeTheRun = table<flagged_case>;

// A file that is append-only or immutable before the run, which the user's own `> ZAKRILB.txt`
// could not empty: refused at once, as any output that cannot be written, whether it would be
// replaced or written in place, and before anything is made or staged for it.
TEST_P(FlaggedBeforeTheRun, IsRefusedAtOnce) {
    const flagged_case& c = GetParam();
    REQUIRE(need::root, need::setpriv, need::chattr_flags);
    const fs::path folder = fresh_folder(true, true);
    const fs::path output = folder / "ZAKRILB.txt";
    if (c.in_place) {
        ASSERT_EQ(chown(output.c_str(), nobody, nobody), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    }
    const flags_cleared cleared_at_end{output};
    ASSERT_TRUE(can_run(std::string("chattr ") + c.flag + " " + quoted(output.string())));
    const ino_t before = inode_of(output);
    const run_result run = run_in(folder, "", c.in_place ? as_nobody : "");
    EXPECT_EQ(run.console, "Can't out. \n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(read_file(output), earlier_output);
    EXPECT_EQ(inode_of(output), before);
    EXPECT_EQ(strays_in(folder), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(InPlace, FlaggedBeforeTheRun,
                         testing::Values(flagged_case{"AppendOnly", "+a", false},
                                         flagged_case{"Immutable", "+i", false},
                                         flagged_case{"AppendOnlyInPlace", "+a", true},
                                         flagged_case{"ImmutableInPlace", "+i", true}),
                         by_name());

// What btrfs counts against a subvolume's quota (its qgroup's referenced bytes): -1 where it
// cannot be told.
long long quota_used(const fs::path& subvolume) {
    FILE* shown = popen(
        ("btrfs qgroup show --raw -F " + quoted(subvolume.string()) + " 2>/dev/null").c_str(), "r");
    long long used = -1;
    char line[256];
    while (shown && std::fgets(line, sizeof line, shown)) {
        std::istringstream fields(line);
        std::string group;
        long long referenced;
        if (fields >> group >> referenced && group.rfind("0/", 0) == 0) used = referenced;
    }
    if (shown) pclose(shown);
    return used;
}

struct quota_case : row {
    bool room_for_a_copy; // beside the old output, until the old bytes come free
};

using CopyOnWriteQuota = table<quota_case>;

// On a disk that copies on write (btrfs), bytes written over old ones take new room, and the old
// room comes free only later. A quota (a qgroup of the output's subvolume) with room for the new
// output, but not for it beside the old one, stops a copy in place partway, which no reservation
// beforehand could have seen to: the run must know before a byte of the old output changes, fail,
// and leave the old output as it was. With room for both, the output is written in place and the
// run ends well. The run is nobody's, whose output it is, in root's folder, which takes no new
// file from him.
TEST_P(CopyOnWriteQuota, CopyInPlaceGoesThroughOrNeverStarts) {
    const quota_case& c = GetParam();
    REQUIRE(need::root, need::setpriv, need::btrfs, need::loop_device);
    const fs::path named_after = fresh_folder(false, false);
    const fs::path image = named_after.string() + ".btrfs";
    struct removed {
        fs::path image;
        ~removed() {
            std::error_code ignored;
            fs::remove(image, ignored);
        }
    } removed_at_end{image};
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, 256 << 20);
    ASSERT_TRUE(can_run("mkfs.btrfs -q -f -K " + quoted(image.string())));
    const loop_device loop(image);
    const std::string& device = loop.path;
    ASSERT_FALSE(device.empty());
    const fs::path disk = named_after.string() + ".disk";
    fs::create_directories(disk);
    const mounted_at unmounted_at_end{disk};
    SKIP_UNLESS(mount(device.c_str(), disk.c_str(), "btrfs", 0, nullptr) == 0,
                "cannot mount btrfs here: " << std::strerror(errno));

    const fs::path folder = disk / "run";
    ASSERT_TRUE(can_run("btrfs quota enable " + quoted(disk.string()) +
                        " && btrfs subvolume create " + quoted(folder.string())));
    const fs::path output = folder / "ZAKRILB.txt";
    const std::string& fresh = sample_files().output;
    // As large as the new output, so that no room comes free by cutting it shorter.
    std::string old;
    while (old.size() < fresh.size())
        old += earlier_output;
    old.resize(fresh.size());
    write_file(folder / "ZAKRIL102214.txt", sample_files().input);
    write_file(folder / "BibVerNums.txt", "01001001\r\n01001002\r\n");
    write_file(output, old);
    ASSERT_EQ(chown(output.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(output.c_str(), 0644), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    ASSERT_TRUE(can_run("btrfs filesystem sync " + quoted(disk.string()) +
                        " && btrfs quota rescan -w " + quoted(disk.string())));
    const long long used = quota_used(folder);
    ASSERT_GT(used, static_cast<long long>(sample_files().input.size() + old.size()));
    const auto size = static_cast<long long>(fresh.size());
    const long long limit = used + (c.room_for_a_copy ? 4 * size : size / 2);
    ASSERT_TRUE(
        can_run("btrfs qgroup limit " + std::to_string(limit) + " " + quoted(folder.string())));
    const ino_t before = inode_of(output);
    ASSERT_NE(before, 0u);

    const run_result run = run_in(folder, "", as_nobody);
    if (c.room_for_a_copy) {
        EXPECT_EQ(run.console, "");
        EXPECT_EQ(run.status, 0);
        EXPECT_PRED_FORMAT2(same_bytes, read_file(output), fresh);
    } else {
        EXPECT_EQ(run.console, "Can't write out. \n");
        EXPECT_EQ(run.status, 1);
        EXPECT_PRED_FORMAT2(same_bytes, read_file(output), old);
    }
    EXPECT_EQ(inode_of(output), before) << "not written in place";
    EXPECT_EQ(names_in(folder), the_three_files);
}

INSTANTIATE_TEST_SUITE_P(InPlace, CopyOnWriteQuota,
                         testing::Values(quota_case{"NoRoomBesideTheOldOutput", false},
                                         quota_case{"RoomBesideTheOldOutput", true}),
                         by_name());

} // namespace

#endif
