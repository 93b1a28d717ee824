// An old output that must be written in place: only whole, and only where it can finish.
#include "../run_helpers.hpp"

namespace {

#ifndef _WIN32
// A file system without unnamed files, as a newer and an older kernel say it (only the open that
// would make the unnamed new file fails): the new output gets a name from the start instead, and
// still replaces the old one, which is never written in place. A hard link to the old output keeps
// the old bytes. The open is found in a run traced first, by its flag.
using NoUnnamedFiles = table<const char*>;

TEST_P(NoUnnamedFiles, OldOutputIsStillReplaced) {
    const std::string error = GetParam();
    REQUIRE(need::strace);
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

INSTANTIATE_TEST_SUITE_P(UnnamedFile, NoUnnamedFiles, testing::Values("EOPNOTSUPP", "EISDIR"),
                         by_name());

// What a run that ended well leaves in a folder that came to take no new name, nor to let one be
// removed: nothing where the new file had no name until it was complete; else that hidden name,
// the one name left, holding no byte of the output.
void expect_only_an_emptied_hidden_name_where_named(const fs::path& folder) {
    const std::set<std::string> strays = strays_in(folder);
    if (!under_test.named) {
        EXPECT_EQ(strays, std::set<std::string>{});
        return;
    }
    ASSERT_EQ(strays.size(), 1u);
    EXPECT_EQ(strays.begin()->rfind(".ZAKRILB.txt.", 0), 0u) << *strays.begin();
    EXPECT_EQ(fs::file_size(folder / *strays.begin()), 0u) << *strays.begin();
}

#ifdef __linux__ // mounts
// Where the folder takes no new file from the user (nobody, in a folder it may not write), the old
// output is written in place, and its whole new version waits first where TMPDIR says: on a disk
// too small for it, the run fails before it touches the old output; with room there, it ends
// well. Either way nothing stays in that folder.
struct staging_case : row {
    const char* mount_options; // a disk of its own for TMPDIR, or none: a folder with room
    const char* console;
    int status;
};

using StagedWhereTmpdirSays = table<staging_case>;

TEST_P(StagedWhereTmpdirSays, OrNotAtAll) {
    const staging_case& c = GetParam();
    REQUIRE(need::mounts, need::setpriv);
    const fs::path folder = fresh_folder(true, true);
    const fs::path output = folder / "ZAKRILB.txt";
    const fs::path staging = folder.string() + ".tmpdir";
    fs::remove_all(staging);
    fs::create_directory(staging);
    const mounted_at unmounted_at_end{c.mount_options ? staging : fs::path()};
    if (c.mount_options) {
        ASSERT_EQ(mount("tmpfs", staging.c_str(), "tmpfs", 0, c.mount_options), 0)
            << std::strerror(errno);
    }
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
                         by_name());
#endif

// A folder made append-only (chattr +a) while the run reads its input: a name given there could
// never be taken back, so none is given at the end. The new output is copied over the old one
// instead, and the run ends well. Where the new output has a name from the start, that name was
// given before the folder was closed, and stays: it is the one name left, the hidden kind, and it
// holds no byte of the output.
TEST(InPlace, FolderMadeAppendOnlyDuringTheRun) {
    REQUIRE(need::chattr_flags);
    const fs::path folder = fresh_folder(false, true);
    const std::string flag = quoted(folder.string());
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
    expect_only_an_emptied_hidden_name_where_named(folder);
}
#endif

} // namespace

namespace {

#ifndef _WIN32
// What a user may not write is refused as a plain open would refuse it, or written in place where
// only the folder is closed to new files; and then not touched before the whole new output is
// there: a run that fails before (a file size limit met by the new output) leaves it as it was.
enum class given_input { sample, none, too_short };

struct rights_case : row {
    fs::perms output; // fs::perms::none: no output yet
    fs::perms folder;
    given_input input;
    const char* before; // shell words run first
    const char* console;
    int status;
};

constexpr auto all = fs::perms::all;
constexpr auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
constexpr auto read_and_enter =
    read_only | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
constexpr auto write_only =
    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;

using ReadOnlyOutputOrFolder = table<rights_case>;

TEST_P(ReadOnlyOutputOrFolder, IsRefusedOrWrittenWhole) {
    const rights_case& c = GetParam();
    // Root may write anything: run as nobody then.
    if (is_root()) REQUIRE(need::setpriv);
    const std::string as_user = is_root() ? as_nobody : "";
    const fs::path folder = fresh_folder(c.input == given_input::sample, true);
    const fs::path output = folder / "ZAKRILB.txt";
    if (c.input == given_input::too_short)
        write_file(folder / "ZAKRIL102214.txt", "01001001_too short to reach the slice\r\n");
    // Longer than the new output, whose bytes written in place must leave none of it behind.
    const std::string longer_output =
        earlier_output + std::string(sample_files().output.size(), '.');
    write_file(output, longer_output);
    if (c.output == fs::perms::none) fs::remove(output);
    if (c.output != fs::perms::none) fs::permissions(output, c.output);
    fs::permissions(folder, c.folder);

    const run_result run = run_in(folder, "", c.before + as_user);
    fs::permissions(folder, all);
    EXPECT_EQ(run.console, c.console);
    EXPECT_EQ(run.status, c.status);
    if (c.output == fs::perms::none) {
        EXPECT_FALSE(fs::exists(output));
    } else {
        // A run that had nothing to write (an input that ends before the slice) ends well with
        // the output emptied, as a run that wrote it would leave it.
        const std::string fresh =
            c.input == given_input::too_short ? std::string() : sample_files().output;
        EXPECT_PRED_FORMAT2(same_bytes, read_file(output), (c.status == 0 ? fresh : longer_output));
    }
    EXPECT_EQ(strays_in(folder), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    InPlace, ReadOnlyOutputOrFolder,
    testing::Values(
        rights_case{"ReadOnlyOutput", read_only, all, given_input::sample, "", "Can't out. \n", 1},
        rights_case{"ReadOnlyFolder", all, read_and_enter, given_input::sample, "", "", 0},
        rights_case{"ReadOnlyFolderNoInput", all, read_and_enter, given_input::none, "",
                    "Can't in f1. \n", 1},
        rights_case{"ReadOnlyFolderNoOutput", fs::perms::none, read_and_enter, given_input::sample,
                    "", "Can't out. \n", 1},
        rights_case{"ReadOnlyFolderSizeLimit", all, read_and_enter, given_input::sample,
                    "ulimit -f 100; ", "Can't write out. \n", 1},
        rights_case{"ReadOnlyFolderNothingToWrite", all, read_and_enter, given_input::too_short, "",
                    "", 0},
        // A file of another user in a sticky folder (/tmp) may be written, but not replaced.
        rights_case{"StickyFolder", all, all | fs::perms::sticky_bit, given_input::sample, "", "",
                    0},
        rights_case{"StickyFolderSizeLimit", all, all | fs::perms::sticky_bit, given_input::sample,
                    "ulimit -f 100; ", "Can't write out. \n", 1},
        // A file the user may write but not read, as a redirect may: replaced, or written in
        // place.
        rights_case{"WriteOnlyOutput", write_only, all, given_input::sample, "", "", 0},
        rights_case{"WriteOnlyOutputReadOnlyFolder", write_only, read_and_enter,
                    given_input::sample, "", "", 0}),
    by_name());

// A folder that its owner closes to new names while the run reads its input: the new output
// cannot be given the old one's name, and is copied over it instead, the run ending well. Where
// the new file had a name from the start, that name cannot be taken back from a closed folder: it
// stays, and holds nothing.
TEST(InPlace, FolderClosedDuringTheRun) {
    // Root may write anything: run as nobody then.
    if (is_root()) REQUIRE(need::setpriv);
    const std::vector<std::string> as_user =
        is_root() ? as_nobody_words : std::vector<std::string>{};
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
    EXPECT_PRED_FORMAT2(same_bytes, read_file(output), sample_files().output);
    EXPECT_EQ(inode_of(output), before) << "not written in place";
    expect_only_an_emptied_hidden_name_where_named(folder);
}

// In a sticky folder (as /tmp) a file may be renamed over, or removed, only by its owner, the
// folder's, or whoever may remove others' files there: root, unless it has dropped that right
// (CAP_FOWNER, as some containers drop it) or is root only in a user namespace that does not map
// both the file's owner and its group. Where the system allows it, the old output is replaced (a
// hard link to it keeps the old bytes); where not, it is written in place, whole, and nothing is
// left behind, even where the new file was already given to the old output's owner.
TEST(InPlace, StickyFolderReplacesOrWritesInPlace) {
    REQUIRE(need::root, need::setpriv, need::user_namespace);
#ifdef __linux__
    // Where the kernel protects others' files in sticky folders, the run refuses them as a
    // redirect would (the SharedFolders cases); here it does not.
    const kernel_setting unprotected("fs/protected_regular", "0");
    SKIP_UNLESS(unprotected.holds(), unprotected.why_not());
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
        EXPECT_PRED_FORMAT2(same_bytes, read_file(output), sample_files().output) << c.as;
        EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "old"),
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
    EXPECT_PRED_FORMAT2(same_bytes, read_file(output), sample_files().output);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "old"), sample_files().output)
        << "written in place";
    EXPECT_EQ(strays_in(folder), std::set<std::string>{"old"});
#endif
}

#ifndef ZAKRILB_SANITIZED
// Without /proc (a bare container), where the run cannot read what rights it has: root replaces
// another user's file in a sticky folder all the same, as the system allows it, and so a new output
// that meets a file size limit leaves the old one as it was. Not in the sanitized build, whose
// runtime reads its options, and the threads it stops at the end, from /proc.
TEST(InPlace, WithoutProcTheOldOutputIsStillKept) {
    REQUIRE(need::root, need::mount_namespace);
#ifdef __linux__
    // Held off, against the SharedFolders cases that switch it on meanwhile: they show that the
    // run then refuses such a file.
    const kernel_setting unprotected("fs/protected_regular", "0");
    SKIP_UNLESS(unprotected.holds(), unprotected.why_not());
#endif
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
            EXPECT_PRED_FORMAT2(same_bytes, read_file(output), sample_files().output);
            EXPECT_EQ(names_in(folder), the_three_files);
        }
    }
}
#endif

#ifdef __linux__ // mounts
// A file mounted over the output's name (as containers mount single files), in a folder that may
// be written or on a read-only mount: it cannot be replaced, so it is written in place, whole, and
// nothing is left behind.
TEST(InPlace, OutputMountedOverItsNameIsWrittenInPlace) {
    REQUIRE(need::mounts);
    for (const bool read_only_folder : {false, true}) {
        const fs::path folder = fresh_folder(true, true);
        const fs::path file = folder.string() + ".mounted";
        write_file(file, earlier_output);
        const fs::path output = folder / "ZAKRILB.txt";
        const mounted_at file_unmounted_at_end{output};
        ASSERT_EQ(mount(file.c_str(), output.c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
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
        EXPECT_PRED_FORMAT2(same_bytes, read_file(file), sample_files().output) << read_only_folder;
        EXPECT_EQ(names_in(folder), the_three_files) << read_only_folder;
    }
}

// Written in place onto a small disk: room for the whole new output is made sure of before a byte
// of the old one changes, so a disk too small for it leaves the old output as it was. The old
// output has holes in it (a sparse file) on a disk that reserves room (tmpfs), or lies on one that
// cannot (ext2), where the disk's free room is asked.
TEST(InPlace, FullDiskBeforeTheCopyInPlaceKeepsTheOldOutput) {
    REQUIRE(need::mounts, need::mkfs_ext2, need::loop_device);
    for (const bool reserves : {true, false}) {
        const fs::path folder = fresh_folder(true, true);
        const fs::path disk = folder.string() + ".disk";
        fs::create_directories(disk);
        const fs::path image = folder.string() + ".image";
        const mounted_at disk_unmounted_at_end{disk};
        bool mounted = false;
        if (reserves) {
            mounted = mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=600k") == 0;
        } else {
            mounted = can_run("truncate -s 1M " + quoted(image.string()) + " && mkfs.ext2 -q -F " +
                              quoted(image.string()) + " && mount -o loop " +
                              quoted(image.string()) + " " + quoted(disk.string()));
        }
        ASSERT_TRUE(mounted) << reserves;
        const fs::path old = disk / "old";
        write_file(old, earlier_output);
        if (reserves) fs::resize_file(old, 2 * sample_files().output.size());
        const std::string before = read_file(old);
        const fs::path output = folder / "ZAKRILB.txt";
        const mounted_at file_unmounted_at_end{output};
        ASSERT_EQ(mount(old.c_str(), output.c_str(), nullptr, MS_BIND, nullptr), 0);

        const run_result run = run_in(folder);
        EXPECT_EQ(run.console, "Can't write out. \n") << reserves;
        EXPECT_EQ(run.status, 1) << reserves;
        EXPECT_PRED_FORMAT2(same_bytes, read_file(old), before) << reserves;
        EXPECT_EQ(names_in(folder), the_three_files) << reserves;
    }
}

// The old output, replaced by another file after the run opened it, as another run that ends first
// replaces it: before the run learned where the file is, the name is opened again, and the newer
// file replaced. Later, while the old one is written in place (a folder that the user may not
// write), the file the run holds is no longer the output, and writing it would end the run well
// with the output not written: the run fails, and the other file stays.
TEST(InPlace, OutputReplacedAfterTheOpenIsNotWrittenBlindly) {
    REQUIRE(need::strace, need::root, need::setpriv);
    for (const bool in_place : {false, true}) {
        const fs::path folder = fresh_folder(in_place ? false : true, true);
        write_file(folder / "other", "another file");
        fs::permissions(folder / "ZAKRILB.txt", fs::perms::all);
        std::unique_ptr<fed_input> input;
        if (in_place) {
            input = std::make_unique<fed_input>(folder);
            fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
        }
        console_pipe console;
        std::unique_ptr<held_run> held;
        pid_t run = 0;
        if (in_place)
            run = start_in(folder, console.writer(), as_nobody_words);
        else
            held = held_with_the_output_open(folder, console.writer());
        console.close_writer();
        ASSERT_TRUE(in_place || held->held()) << "the run never opened the old output";
        if (in_place) input->feed(0, sample::min_size - 100000, folder);
        fs::rename(folder / "other", folder / "ZAKRILB.txt");
        if (in_place) input->end();
        const ending end = in_place ? wait_for(run) : held->go_on();
        fs::permissions(folder, fs::perms::all);
        if (in_place) {
            EXPECT_TRUE(end.exited && end.code == 1) << end.code;
            EXPECT_EQ(console.next(), "Can't write out. \n");
            EXPECT_EQ(read_file(folder / "ZAKRILB.txt"), "another file");
        } else {
            EXPECT_TRUE(end.exited && end.code == 0) << end.code;
            EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"),
                                sample_files().output);
        }
        EXPECT_EQ(names_in(folder), the_three_files) << in_place;
    }
}

// Another process holds a lease on the old output (as file servers do): the run waits until the
// holder gives it up, as any open would, and then writes the old output in place (its folder takes
// no new file from nobody), or replaces it. A read lease is broken only by an open for writing, so
// a replaced output leaves it alone (Metadata.LeaseOnAReplacedOutputIsLeftAlone); a write lease by
// any open, even the run's first look.
TEST(InPlace, LeasedOutputIsWaitedFor) {
    REQUIRE(need::root, need::setpriv);
    const struct {
        int lease;
        bool in_place;
    } cases[] = {{F_RDLCK, true}, {F_WRLCK, true}, {F_WRLCK, false}};
    for (const auto& c : cases) {
        const fs::path folder = fresh_folder(true, true);
        if (c.in_place) {
            ASSERT_EQ(chown((folder / "ZAKRILB.txt").c_str(), nobody, nobody), 0);
        }
        int said[2];
        ASSERT_TRUE(close_on_exec_pipe(said));
        const pid_t holder = fork();
        if (holder == 0) {
            // Told by SIGIO that someone wants the file, the holder says so, and gives it up.
            static int leased = -1, says = -1;
            says = said[1];
            leased = open((folder / "ZAKRILB.txt").c_str(), c.lease == F_WRLCK ? O_RDWR : O_RDONLY);
            signal(SIGIO, [](int) {
                if (write(says, "B", 1) != 1) _exit(1);
                fcntl(leased, F_SETLEASE, F_UNLCK);
            });
            const char answer = fcntl(leased, F_SETLEASE, c.lease) == 0 ? 'L' : 'N';
            if (write(said[1], &answer, 1) != 1) _exit(1);
            for (;;)
                pause();
        }
        close(said[1]);
        char answer = 0;
        const bool leased = read(said[0], &answer, 1) == 1 && answer == 'L';
        const run_result run =
            leased ? run_in(folder, "", c.in_place ? as_nobody : "") : run_result{};
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        char broken = 0;
        const bool waited = leased && read(said[0], &broken, 1) == 1 && broken == 'B';
        close(said[0]);
        SKIP_UNLESS(leased, "no lease could be taken here");
        EXPECT_TRUE(waited) << "the run did not ask the holder to give the lease up: " << c.lease;
        EXPECT_EQ(run.console, "") << c.lease << " " << c.in_place;
        EXPECT_EQ(run.status, 0) << c.lease << " " << c.in_place;
        EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), sample_files().output);
    }
}
#endif

// A folder that allows no removal (append-only): a new file named there could never be taken back,
// so the output is written in place, and nothing is left behind.
TEST(InPlace, AppendOnlyFolder) {
    REQUIRE(need::chattr_flags);
    for (const bool with_input : {true, false}) {
        const fs::path folder = fresh_folder(with_input, true);
        const flags_cleared cleared_at_end{folder};
        ASSERT_TRUE(can_run("chattr +a " + quoted(folder.string()))) << with_input;
        const run_result run = run_in(folder);
        can_run("chattr -a " + quoted(folder.string()));
        EXPECT_EQ(run.status, with_input ? 0 : 1);
        EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"),
                            (with_input ? sample_files().output : earlier_output));
        EXPECT_EQ(strays_in(folder), std::set<std::string>{}) << with_input;
    }
}
#endif

#ifndef _WIN32
// An old output with a second hard link elsewhere, written in place, whose name is given to another
// file during the run: the file under the name is no longer the one the run opened, and is not
// written; nor is the old one, which the other link still shows as it was.
TEST(InPlace, NameGivenToAnotherFileDuringTheRunIsNotWritten) {
    REQUIRE(need::root, need::setpriv);
    const fs::path folder = fresh_folder(false, true);
    const fs::path output = folder / "ZAKRILB.txt";
    const fs::path other_link = cases_root / "InPlace.NameGivenToAnotherFile.link";
    fs::remove(other_link);
    fs::create_hard_link(output, other_link);
    ASSERT_EQ(chown(output.c_str(), nobody, nobody), 0);
    write_file(folder / "another", "another file");
    ASSERT_EQ(chown((folder / "another").c_str(), nobody, nobody), 0);
    const ending end = run_changing_meanwhile(folder, as_nobody_words,
                                              [&] { fs::rename(folder / "another", output); });
    EXPECT_TRUE(end.exited && end.code == 1) << end.exited << " " << end.code;
    EXPECT_EQ(read_file(output), "another file");
    EXPECT_EQ(read_file(other_link), earlier_output);
    EXPECT_EQ(strays_in(folder), std::set<std::string>{});
    fs::remove(other_link);
}
#endif

} // namespace
