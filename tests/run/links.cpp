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
struct chain_case {
    const char* name;
    bool through_folders;
};

void PrintTo(const chain_case& c, std::ostream* os) {
    *os << c.name;
}

class LongestChainToAMissingFile : public testing::TestWithParam<chain_case> {};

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
        for (int n = 1; n < longest_chain; ++n)
            EXPECT_EQ(names_in(folder / ("d" + std::to_string(n))), std::set<std::string>{"l"})
                << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Links, LongestChainToAMissingFile,
                         testing::Values(chain_case{"InOneFolder", false},
                                         chain_case{"ThroughFolders", true}),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef __linux__ // fs.protected_symlinks

// With the kernel's protection of links in shared folders on, a link in a sticky folder that anyone
// may write is followed only where it is the follower's own or the folder owner's. A link that
// leads to no file yet is followed by zakrilb itself, by that same rule: it makes the file at the
// end of a link that the kernel would follow, and refuses one that the kernel would refuse. The
// folder is another user's, and nobody runs zakrilb.
struct shared_link_case {
    const char* name;
    uid_t link_owner;
    bool followed;
};

void PrintTo(const shared_link_case& c, std::ostream* os) {
    *os << c.name;
}

class DanglingLinkInASharedFolder : public testing::TestWithParam<shared_link_case> {};

constexpr uid_t shared_folder_owner = 1234;

TEST_P(DanglingLinkInASharedFolder, IsFollowedAsTheKernelFollowsIt) {
    const shared_link_case& c = GetParam();
    SKIP_UNLESS(is_root() && can_run("setpriv --version"),
                "needs root, to switch the protection on and run as another user, and setpriv");
    const kernel_setting protection("fs/protected_symlinks", "1");
    SKIP_UNLESS(protection.changed(), "the protection of links cannot be switched on here");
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
                         [](const auto& info) { return std::string(info.param.name); });
#endif

#endif

} // namespace
