// The output reached through links, by the kernel's own rules.
#include "../run_helpers.hpp"

#ifndef _WIN32
#endif

namespace {

#ifndef _WIN32
// The longest chain of links that the kernel follows in one path (Linux's MAXSYMLINKS, which the
// BSDs and macOS match or exceed).
constexpr int longest_chain = 40;

// A chain of links that ends at a file still to be made: the run follows it itself, and must
// follow as many links as open() would, the last one included. The links lie in one folder, or
// each in a folder of its own, every one read from where it lies.
struct chain_case : row {
    bool through_folders;
};

using LongestChainToAMissingFile = table<chain_case>;

TEST_P(LongestChainToAMissingFile, IsFollowedAndTheOutputMadeAtItsEnd) {
    const chain_case& c = GetParam();
    const fs::path folder = fresh_folder(true, true);
    fs::remove(folder / "ZAKRILB.txt");
    // The links as name and target, ZAKRILB.txt first, the last one leading to "end".
    std::vector<std::pair<std::string, std::string>> links;
    std::string name = "ZAKRILB.txt";
    for (int n = 1; n < longest_chain; ++n) {
        std::string next = c.through_folders ? "d" : "l";
        next += std::to_string(n);
        if (c.through_folders) {
            fs::create_directory(folder / next);
            next += "/l";
        }
        std::string target = n > 1 && c.through_folders ? "../" : "";
        target += next;
        links.emplace_back(name, target);
        name = next;
    }
    links.emplace_back(name, c.through_folders ? "../end" : "end");
    ASSERT_EQ(links.size(), static_cast<std::size_t>(longest_chain));
    for (const auto& [link, target] : links)
        fs::create_symlink(target, folder / link);

    const run_result run = run_in(folder);
    EXPECT_EQ(run.console, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "end"), sample_files().output);
    for (const auto& [link, target] : links)
        EXPECT_TRUE(fs::is_symlink(folder / link) && fs::read_symlink(folder / link) == target)
            << link;
    std::set<std::string> strays = strays_in(folder);
    for (const auto& [link, target] : links)
        strays.erase(link.substr(0, link.find('/')));
    EXPECT_EQ(strays, std::set<std::string>{"end"});
    if (c.through_folders) {
        for (int n = 1; n < longest_chain; ++n) {
            // Appended, not concatenated: GCC 12 takes "d" + a string for an overlapping copy.
            std::string each = "d";
            each += std::to_string(n);
            EXPECT_EQ(names_in(folder / each), std::set<std::string>{"l"}) << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Links, LongestChainToAMissingFile,
                         testing::Values(chain_case{"InOneFolder", false},
                                         chain_case{"ThroughFolders", true}),
                         by_name());

#ifdef __linux__ // fs.protected_symlinks

// With the kernel's protection of links in shared folders on, a link in a sticky folder that anyone
// may write is followed only where it is the follower's own or the folder owner's. A link that
// leads to no file yet is followed by zakrilb itself, by that same rule: it makes the file at the
// end of a link that the kernel would follow, and refuses one that the kernel would refuse. The
// folder is another user's, and nobody runs zakrilb.
struct shared_link_case : row {
    uid_t link_owner;
    bool followed;
};

using DanglingLinkInASharedFolder = table<shared_link_case>;

constexpr uid_t shared_folder_owner = 1234;

TEST_P(DanglingLinkInASharedFolder, IsFollowedAsTheKernelFollowsIt) {
    const shared_link_case& c = GetParam();
    REQUIRE(need::root, need::setpriv);
    const kernel_setting protection("fs/protected_symlinks", "1");
    SKIP_UNLESS(protection.holds(), protection.why_not());
    const fs::path folder = fresh_folder(true, true);
    fs::remove(folder / "ZAKRILB.txt");
    fs::create_symlink("made.txt", folder / "ZAKRILB.txt");
    ASSERT_EQ(lchown((folder / "ZAKRILB.txt").c_str(), c.link_owner, c.link_owner), 0);
    ASSERT_EQ(chown(folder.c_str(), shared_folder_owner, shared_folder_owner), 0);
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
    // What the kernel itself does with the link, asked in a copy of the folder that nothing else
    // uses: the case must be the one its name says.
    const fs::path asked = folder.string() + ".kernel";
    fs::remove_all(asked);
    fs::create_directory(asked);
    fs::create_symlink("made.txt", asked / "link");
    ASSERT_EQ(lchown((asked / "link").c_str(), c.link_owner, c.link_owner), 0);
    ASSERT_EQ(chown(asked.c_str(), shared_folder_owner, shared_folder_owner), 0);
    fs::permissions(asked, fs::perms::all | fs::perms::sticky_bit);
    ASSERT_EQ(can_run(as_nobody + "sh -c ': >>\"$0\"' " + quoted((asked / "link").string())),
              c.followed)
        << "the kernel does not follow the link as the case says";

    const run_result run = run_in(folder, "", as_nobody);
    fs::permissions(folder, fs::perms::all);
    EXPECT_TRUE(fs::is_symlink(folder / "ZAKRILB.txt"));
    if (c.followed) {
        EXPECT_EQ(run.console, "");
        EXPECT_EQ(run.status, 0);
        EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "made.txt"), sample_files().output);
        EXPECT_EQ(strays_in(folder), std::set<std::string>{"made.txt"});
    } else {
        EXPECT_EQ(run.console, "Can't out. \n");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(strays_in(folder), std::set<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Links, DanglingLinkInASharedFolder,
                         testing::Values(shared_link_case{"TheFolderOwnersIsFollowed",
                                                          shared_folder_owner, true},
                                         shared_link_case{"TheRunnersOwnIsFollowed", nobody, true},
                                         shared_link_case{"AThirdUsersIsRefused", 1235, false}),
                         by_name());
#endif

#endif

} // namespace

namespace {

#ifndef _WIN32
#ifdef __linux__ // mounts
// With the kernel's protection of links in shared folders on (fs.protected_symlinks, Debian's
// default), open(2) follows no link that another user planted in a sticky folder that anyone may
// write: nor does zakrilb, and the runner's file that the link leads to stays as it was.
TEST(Links, LinkPlantedInASharedFolderIsRefused) {
    REQUIRE(need::root, need::strace);
    const kernel_setting protection("fs/protected_symlinks", "1");
    SKIP_UNLESS(protection.holds(), protection.why_not());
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
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "mine" / "kept.txt"), earlier_output);
    EXPECT_EQ(names_in(folder / "mine"), std::set<std::string>{"kept.txt"});

    // A link that leads nowhere yet is followed by zakrilb itself, to make the file it leads to; it
    // keeps the same rule, even for a link planted just after the kernel looked (held just before
    // the run's first look at the link).
    {
        fs::remove(folder / "ZAKRILB.txt");
        fs::remove(folder / "mine" / "kept.txt");
        fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
        console_pipe console;
        held_run planted_late(folder, console.writer(), {}, call_to_hold{{"readlinkat"}});
        console.close_writer();
        ASSERT_TRUE(planted_late.held()) << "the run never looked at a link";
        fs::create_symlink(folder / "mine" / "kept.txt", folder / "ZAKRILB.txt");
        ASSERT_EQ(lchown((folder / "ZAKRILB.txt").c_str(), nobody, nobody), 0);
        const ending end = planted_late.go_on();
        fs::permissions(folder, fs::perms::all);
        EXPECT_TRUE(end.exited && end.code == 1) << end.code;
        EXPECT_EQ(console.next(), "Can't out. \n");
        EXPECT_EQ(names_in(folder / "mine"), std::set<std::string>{});
    }
}
#endif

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
        EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "b" / "kept.txt"), sample_files().output)
            << target_exists;
        EXPECT_EQ(names_in(folder / "b"), (std::set<std::string>{"kept.txt", "second"}));
        EXPECT_EQ(names_in(folder / "a"), std::set<std::string>{"first"});
    }
}

// A link may lead to a file in the root folder ("/name"), which is replaced like any other. The run
// gets a root folder of its own (root only: a private mount namespace, and the test's folder as its
// root, with the system's libraries, /proc and zakrilb itself mounted in), so that nothing is
// written into the system's.
TEST(Links, LinkIntoTheRootFolderIsFollowed) {
    REQUIRE(need::root, need::mount_namespace);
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
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "kept.txt"), sample_files().output);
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
            EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / longest), sample_files().output)
                << length;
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
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "end"), sample_files().output);
    EXPECT_TRUE(fs::is_symlink(folder / "ZAKRILB.txt"));
}
#endif

} // namespace
