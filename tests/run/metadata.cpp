// What a replaced output keeps of the old one, and what no one gains.
#include "../run_helpers.hpp"

#ifdef __linux__ // ACLs as the kernel stores them, leases, overlays
#include <sys/xattr.h>

namespace {

// The access ACL of a file, read from the kernel's own layout (a header, then entries of a tag,
// the rights and an id) into text such as "u::rw-,u:65534:r--,g::---,m::r--,o::---": "" where the
// file has none, which is not the same as an ACL of the base entries alone.
std::string acl_of(const fs::path& file) {
    unsigned char stored[4096];
    const ssize_t size = getxattr(file.c_str(), "system.posix_acl_access", stored, sizeof stored);
    if (size < 0) return errno == ENODATA ? "" : std::string("unreadable: ") + std::strerror(errno);
    const auto number = [&](std::size_t at, int bytes) {
        unsigned long value = 0;
        for (int n = bytes - 1; n >= 0; --n)
            value = value << 8 | stored[at + static_cast<std::size_t>(n)];
        return value;
    };
    std::string text;
    for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(size); at += 8) {
        const unsigned long tag = number(at, 2), rights = number(at + 2, 2);
        if (!text.empty()) text += ',';
        text += tag <= 2 ? "u:" : tag <= 8 ? "g:" : tag == 0x10 ? "m:" : "o:";
        if (tag == 2 || tag == 8) text += std::to_string(number(at + 4, 4));
        text += ':';
        text += rights & 4 ? 'r' : '-';
        text += rights & 2 ? 'w' : '-';
        text += rights & 1 ? 'x' : '-';
    }
    return text;
}

// Whatever of a file's own a replaced output keeps: its permission bits, owner, group and ACL.
std::string metadata_of(const fs::path& file) {
    struct stat status;
    if (stat(file.c_str(), &status) != 0) return "missing";
    std::ostringstream text;
    text << std::oct << (status.st_mode & 07777) << std::dec << " " << status.st_uid << ":"
         << status.st_gid << " ACL " << acl_of(file);
    return text.str();
}

// An old output of 0600 that an ACL entry lets the user nobody read, whose group's bits are then
// the ACL's mask.
bool shared_with_nobody(const fs::path& output) {
    return chmod(output.c_str(), 0600) == 0 &&
           can_run("setfacl -m u:nobody:r " + quoted(output.string())) &&
           permissions_of(output) == 0640;
}

using UnreadableACL = table<const char*>;

// The old output's ACL cannot be read (a failing disk, memory, a security module's refusal): it
// is not known, which is not the same as none. The group's bits, the ACL's mask, are then no
// rights of the group's that a new output could be given: the run either gives the new output no
// rights beyond its owner's, and no ACL, or fails and leaves the old output as it was.
TEST_P(UnreadableACL, GivesTheNewOutputNoRightsOfItsOwn) {
    REQUIRE(need::strace, need::acl);
    const fs::path folder = fresh_folder(true, true);
    const fs::path output = folder / "ZAKRILB.txt";
    ASSERT_TRUE(shared_with_nobody(output));
    const std::string acl_before = acl_of(output);
    ASSERT_NE(acl_before.find("u:65534:r--"), std::string::npos) << acl_before;

    const std::string log = folder.string() + ".strace";
    const std::string error = GetParam();
    const run_result run =
        run_in(folder, "2>/dev/null",
               traced("-e trace=fgetxattr -e inject=fgetxattr:error=" + error, log));
    EXPECT_NE(read_file(log).find("(INJECTED)"), std::string::npos) << "the fault never came";
    if (run.status == 0) {
        EXPECT_EQ(run.console, "");
        EXPECT_PRED_FORMAT2(same_bytes, read_file(output), sample_files().output);
        EXPECT_EQ(permissions_of(output) & 077, 0u)
            << "mode " << std::oct << permissions_of(output);
        EXPECT_EQ(acl_of(output), "");
    } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.console == "Can't out. \n" || run.console == "Can't write out. \n")
            << run.console;
        EXPECT_PRED_FORMAT2(same_bytes, read_file(output), earlier_output);
        EXPECT_EQ(permissions_of(output), 0640u) << "mode " << std::oct << permissions_of(output);
        EXPECT_EQ(acl_of(output), acl_before);
    }
    EXPECT_EQ(names_in(folder), the_three_files);
}

INSTANTIATE_TEST_SUITE_P(Metadata, UnreadableACL,
                         testing::Values("EIO", "ENOMEM", "EACCES", "ERANGE", "EPERM"), by_name());

struct change_case : row {
    const char* tool; // run on the old output while the run reads its input, with:
    const char* arguments;
    std::vector<need> needs;
};

using ChangedDuringTheRun = table<change_case>;

// The old output's owner changes its rights while a run reads the input: the new output gets
// them as they are when it takes the old one's place, from one look just before, not as they were
// when the run began. A file closed to others meanwhile must not open again.
TEST_P(ChangedDuringTheRun, IsWhatTheNewOutputGets) {
    const change_case& c = GetParam();
    for (const need needed : c.needs)
        REQUIRE(needed);
    const fs::path folder = fresh_folder(false, true);
    const fs::path output = folder / "ZAKRILB.txt";
    ASSERT_EQ(chmod(output.c_str(), 0644), 0);
    const std::string before = metadata_of(output);
    bool changed = false;
    std::string meanwhile;
    const std::string command = std::string(c.tool) + " " + c.arguments;
    const ending end = run_changing_meanwhile(folder, {}, [&] {
        changed = can_run(command + " " + quoted(output.string()));
        meanwhile = metadata_of(output);
    });
    ASSERT_TRUE(changed) << command;
    ASSERT_NE(meanwhile, before) << command << " changed nothing";
    EXPECT_TRUE(end.exited && end.code == 0) << end.exited << " " << end.code;
    EXPECT_PRED_FORMAT2(same_bytes, read_file(output), sample_files().output);
    EXPECT_EQ(metadata_of(output), meanwhile) << "as it was at the start: " << before;
    EXPECT_EQ(strays_in(folder), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Metadata, ChangedDuringTheRun,
                         testing::Values(change_case{"Chmod", "chmod", "600", {}},
                                         change_case{"Chown", "chown", "1234:5678", {need::root}},
                                         change_case{
                                             "ACLAdded", "setfacl", "-m u:nobody:r", {need::acl}}),
                         by_name());

// The lease holder's side of the next case, for its handler.
int leased = -1;
int holder_says = -1;

// Another process holds a read lease on the old output (as file servers do, to cache it). A run
// that replaces the output writes nothing into the old file, so it has no cause to open it for
// writing: the holder is never asked to give the lease up, and keeps it.
TEST(Metadata, LeaseOnAReplacedOutputIsLeftAlone) {
    const fs::path folder = fresh_folder(true, true);
    int said[2], asked[2];
    ASSERT_TRUE(close_on_exec_pipe(said) && close_on_exec_pipe(asked));
    const pid_t holder = fork();
    if (holder == 0) {
        close(said[0]);
        close(asked[1]);
        holder_says = said[1];
        leased = open((folder / "ZAKRILB.txt").c_str(), O_RDONLY);
        // Told by SIGIO that another process breaks the lease, the holder says so and gives it up.
        signal(SIGIO, [](int) {
            if (write(holder_says, "B", 1) < 0) _exit(1);
            fcntl(leased, F_SETLEASE, F_UNLCK);
        });
        if (write(holder_says, fcntl(leased, F_SETLEASE, F_RDLCK) == 0 ? "L" : "N", 1) != 1)
            _exit(1);
        // Asked by the end of the pipe: whether it holds the lease still. A SIGIO that came is
        // handled before the read returns.
        char question;
        while (read(asked[0], &question, 1) < 0 && errno == EINTR) {
        }
        if (write(holder_says, fcntl(leased, F_GETLEASE) == F_RDLCK ? "L" : "U", 1) != 1) _exit(1);
        _exit(0);
    }
    close(said[1]);
    close(asked[0]);
    struct ended {
        pid_t holder;
        int said, asked;
        ~ended() {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
            close(said);
            if (asked != -1) close(asked);
        }
    } ended_at_end{holder, said[0], asked[1]};
    char taken = 0;
    SKIP_UNLESS(read(said[0], &taken, 1) == 1 && taken == 'L', "no lease could be taken here");

    const run_result run = run_in(folder);
    close(asked[1]);
    ended_at_end.asked = -1;
    std::string answers;
    char answer;
    while (read(said[0], &answer, 1) == 1)
        answers += answer;
    EXPECT_EQ(answers, "L") << "B: the holder was asked to give the lease up; U: it lost it";
    EXPECT_EQ(run.console, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), sample_files().output);
    EXPECT_EQ(strays_in(folder), std::set<std::string>{});
}

// On an overlay, a file of the lower layer that is opened for writing is first copied to the upper
// one, with whatever of its own the upper one takes: an upper layer without ACLs (ramfs) takes
// none, and the file comes up with the ACL's mask as its group's bits. A run that fails before it
// writes anything (no input) must leave the old output as it was, ACL and all, seen through the
// overlay.
TEST(Metadata, FailedRunLeavesAnOverlaysOutputItsACL) {
    REQUIRE(need::mounts, need::acl);
    const fs::path lower = fresh_folder(false, true);
    ASSERT_TRUE(shared_with_nobody(lower / "ZAKRILB.txt"));
    const fs::path upper = lower.string() + ".upper";
    const fs::path merged = lower.string() + ".merged";
    fs::create_directories(upper);
    fs::create_directories(merged);
    const mounted_at upper_unmounted_at_end{upper};
    ASSERT_EQ(mount("ramfs", upper.c_str(), "ramfs", 0, nullptr), 0) << std::strerror(errno);
    fs::create_directory(upper / "changes");
    fs::create_directory(upper / "work");
    const std::string layers = "lowerdir=" + lower.string() +
                               ",upperdir=" + (upper / "changes").string() +
                               ",workdir=" + (upper / "work").string();
    const mounted_at merged_unmounted_at_end{merged};
    SKIP_UNLESS(mount("overlay", merged.c_str(), "overlay", 0, layers.c_str()) == 0,
                "cannot mount an overlay here: " << std::strerror(errno));
    const fs::path output = merged / "ZAKRILB.txt";
    const std::string acl_before = acl_of(output);
    ASSERT_NE(acl_before.find("u:65534:r--"), std::string::npos) << acl_before;

    const run_result run = run_in(merged);
    EXPECT_EQ(run.console, "Can't in f1. \n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(acl_of(output), acl_before);
    EXPECT_EQ(permissions_of(output), 0640u) << "mode " << std::oct << permissions_of(output);
    EXPECT_EQ(read_file(output), earlier_output);
    EXPECT_EQ(names_in(merged), (std::set<std::string>{"ZAKRILB.txt", "BibVerNums.txt"}));
}

} // namespace

#endif

namespace {

#ifndef _WIN32
#ifdef __linux__ // mounts
// A user namespace that does not map a user that the old output's ACL names (as `unshare -U -r`
// maps only its maker) cannot give the new file that ACL. The permission bits then give the owning
// group and others no more than every entry allowed (a named user denied is among them, or among
// the group), the group within the mask; and the ACL that the folder gives new files by default,
// which the mask would wake, is gone too.
struct unkept_acl_case : row {
    const char* acl; // as setfacl -m takes it, on a file of mode 0600
    unsigned shown;  // the mode the ACL shows: its group bits are the mask
    unsigned kept;   // the mode the new output gets
};

using ACLThatCannotBeKept = table<unkept_acl_case>;

TEST_P(ACLThatCannotBeKept, GivesNoMoreRights) {
    const unkept_acl_case& c = GetParam();
    REQUIRE(need::root, need::user_namespace, need::acl);
    const fs::path folder = fresh_folder(true, true);
    const std::string output = quoted((folder / "ZAKRILB.txt").string());
    ASSERT_TRUE(can_run("chmod 600 " + output + " && setfacl -m " + c.acl + " " + output +
                        " && setfacl -d -m u:5000:rw " + quoted(folder.string())));
    ASSERT_EQ(permissions_of(folder / "ZAKRILB.txt"), c.shown);
    const run_result run = run_in(folder, "", "unshare --user --map-root-user ");
    EXPECT_EQ(run.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), sample_files().output);
    EXPECT_EQ(permissions_of(folder / "ZAKRILB.txt"), c.kept)
        << std::oct << permissions_of(folder / "ZAKRILB.txt");
    EXPECT_FALSE(can_run("getfacl -cn " + output + " | grep -q 5000")) << "the folder's ACL stayed";
}

INSTANTIATE_TEST_SUITE_P(Metadata, ACLThatCannotBeKept,
                         testing::Values(unkept_acl_case{"NamedUserReadsTheGroupNothing",
                                                         "u:1234:r,g::---,m::r", 0640, 0600},
                                         unkept_acl_case{"NamedUserDeniedWhatOthersMayRead",
                                                         "u:1234:---,g::r,m::r,o::r", 0644, 0600},
                                         unkept_acl_case{"EveryEntryMayReadSo",
                                                         "u:1234:r,g::r,m::rw,o::r", 0664, 0644}),
                         by_name());
#endif

// A replaced output keeps its exact permissions (the umask is for new files only), its owner and
// group, and its ACL.
TEST(Metadata, ReplacedOutputKeepsItsPermissions) {
    for (const unsigned mode : {0666u, 0640u, 0604u, 0600u, 0751u, 06755u}) {
        const fs::path folder = fresh_folder(true, true);
        chmod((folder / "ZAKRILB.txt").c_str(), mode);
        EXPECT_EQ(run_in(folder, "", "umask 022; ").status, 0) << std::oct << mode;
        EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), sample_files().output);
        EXPECT_EQ(permissions_of(folder / "ZAKRILB.txt"), mode) << std::oct << mode;
    }
    // A new output is made as any new file is.
    const fs::path folder = fresh_folder(true, true);
    fs::remove(folder / "ZAKRILB.txt");
    EXPECT_EQ(run_in(folder, "", "umask 027; ").status, 0);
    EXPECT_EQ(permissions_of(folder / "ZAKRILB.txt"), 0640u);
}

// The set-user and set-group bits, which the system clears as anyone but root writes a file, stay
// with an output that its owner, not root, had replaced, or written in place where the folder
// takes no new file; and only with the owner and group they speak for: never on a file that could
// not keep the old one's owner or group, nor on bits that were not the old output's as the run
// began.
TEST(Metadata, SetUserAndSetGroupBitsOnlyWithTheirOwnerAndGroup) {
    REQUIRE(need::root, need::setpriv);
    const std::string no_chown = "setpriv --inh-caps=-chown --bounding-set=-chown ";
    struct bits_case {
        const char* name;
        const std::string& as; // shell words that run zakrilb as someone else, or with fewer rights
        gid_t group;           // of the old output, nobody's
        unsigned mode;
        bool in_place; // the folder is root's, which takes no new file from nobody
        unsigned kept;
    };
    for (const bits_case& c : {
             bits_case{"replaced by its owner", as_nobody, nobody, 04755, false, 04755},
             bits_case{"both, replaced by its owner", as_nobody, nobody, 06755, false, 06755},
             bits_case{"written in place by its owner", as_nobody, nobody, 04755, true, 04755},
             bits_case{"both, in place by its owner", as_nobody, nobody, 06755, true, 06755},
             // Not in the old group: the group gets nothing, and others only what it had.
             bits_case{"group not kept", as_nobody, 1234, 06755, false, 0705},
             // Root that may not give files away: the new file stays root's.
             bits_case{"owner not kept", no_chown, 0, 06755, false, 0755},
         }) {
        const fs::path folder = fresh_folder(true, true);
        const fs::path output = folder / "ZAKRILB.txt";
        ASSERT_EQ(chown(output.c_str(), nobody, c.group), 0);
        ASSERT_EQ(chmod(output.c_str(), c.mode), 0);
        if (!c.in_place) {
            ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
        }
        const ino_t before = inode_of(output);
        ASSERT_NE(before, 0u);
        const run_result run = run_in(folder, "", c.as);
        EXPECT_EQ(run.console, "") << c.name;
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_PRED_FORMAT2(same_bytes, read_file(output), sample_files().output) << c.name;
        EXPECT_EQ(inode_of(output) == before, c.in_place) << c.name;
        EXPECT_EQ(permissions_of(output), c.kept)
            << c.name << std::oct << ": " << permissions_of(output);
        EXPECT_EQ(strays_in(folder), std::set<std::string>{}) << c.name;
    }

    // The owner makes the old output set-user and closed to others while the run reads: the new
    // output is as the old one is when it takes its place, all from that one look, never set-user
    // and open to others at once.
    const fs::path folder = fresh_folder(false, true);
    const fs::path output = folder / "ZAKRILB.txt";
    ASSERT_EQ(chown(output.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(output.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
    const ending end = run_changing_meanwhile(folder, as_nobody_words,
                                              [&] { EXPECT_EQ(chmod(output.c_str(), 04700), 0); });
    EXPECT_TRUE(end.exited && end.code == 0);
    EXPECT_EQ(permissions_of(output), 04700u);
}

// The ACL of a file as getfacl lists it, numbers for names.
std::string listed_acl_of(const fs::path& file) {
    FILE* listing = popen(("getfacl -cn " + quoted(file.string()) + " 2>/dev/null").c_str(), "r");
    std::string text;
    char line[256];
    while (listing && std::fgets(line, sizeof line, listing))
        text += line;
    if (listing) pclose(listing);
    return text;
}

// A file given to `owner` and `group`, with `bits` and the ACL entries that setfacl -m takes.
void set_up(const fs::path& file, uid_t owner, gid_t group, unsigned bits, const std::string& acl) {
    EXPECT_EQ(chown(file.c_str(), owner, group), 0);
    EXPECT_EQ(chmod(file.c_str(), bits), 0);
    if (!acl.empty()) {
        EXPECT_TRUE(can_run("setfacl -m " + acl + " " + quoted(file.string()))) << acl;
    }
}

// What a replaced output keeps of its owner, group and ACL. Each case starts from a fresh folder
// whose old output is another's, set up as the case says, and runs zakrilb as the case says.
struct owner_case : row {
    std::string as; // shell words that run zakrilb as someone else, or with fewer rights
    std::function<void(const fs::path& output)> prepare;
    std::function<void(const fs::path& output, const std::string& acl_before)> check;
};

using ReplacedOutputKeepsItsOwnerAndACL = table<owner_case>;

TEST_P(ReplacedOutputKeepsItsOwnerAndACL, AsTheRunnerMay) {
    const owner_case& c = GetParam();
    REQUIRE(need::root, need::setpriv, need::acl);
    const fs::path folder = fresh_folder(true, true);
    const fs::path output = folder / "ZAKRILB.txt";
    chmod(folder.c_str(), 0777);
    c.prepare(output);
    const std::string acl_before = listed_acl_of(output);
    EXPECT_EQ(run_in(folder, "", c.as).status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(output), sample_files().output);
    c.check(output, acl_before);
    EXPECT_EQ(strays_in(folder), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Metadata, ReplacedOutputKeepsItsOwnerAndACL,
    testing::Values(
        owner_case{"RootKeepsTheOwnerTheGroupAndTheACL", "",
                   [](const fs::path& output) {
                       set_up(output, nobody, nobody, 0644, "u:65534:rw,g:65534:r");
                   },
                   [](const fs::path& output, const std::string& acl_before) {
                       struct stat file;
                       ASSERT_EQ(stat(output.c_str(), &file), 0);
                       EXPECT_EQ(file.st_uid, nobody);
                       EXPECT_EQ(file.st_gid, nobody);
                       EXPECT_NE(acl_before.find("user:65534:rw-"), std::string::npos)
                           << acl_before;
                       EXPECT_EQ(listed_acl_of(output), acl_before);
                   }},
        // A user who cannot keep the group gives its rights to no other group; and as the old
        // group's members count among others now, others get no more than that group had.
        owner_case{"GroupNotKept0646", as_nobody,
                   [](const fs::path& output) { set_up(output, 1234, 5678, 0646, ""); },
                   [](const fs::path& output, const std::string&) {
                       EXPECT_EQ(permissions_of(output), 0604u);
                   }},
        owner_case{"GroupNotKept0606", as_nobody,
                   [](const fs::path& output) { set_up(output, 1234, 5678, 0606, ""); },
                   [](const fs::path& output, const std::string&) {
                       EXPECT_EQ(permissions_of(output), 0600u);
                   }},
        // A member of the old output's group, who may not give the file to its owner, still gives
        // it to the group, with the group's rights; the set-user and set-group bits go with the
        // owner.
        owner_case{"AMemberOfTheGroup", "setpriv --reuid=65534 --regid=65534 --groups=5678 ",
                   [](const fs::path& output) { set_up(output, 1234, 5678, 06664, ""); },
                   [](const fs::path& output, const std::string&) {
                       struct stat member;
                       ASSERT_EQ(stat(output.c_str(), &member), 0);
                       EXPECT_EQ(member.st_uid, nobody);
                       EXPECT_EQ(member.st_gid, 5678u);
                       EXPECT_EQ(permissions_of(output), 0664u);
                   }},
        // Nor does the old output's ACL go to a new file that cannot have the old output's group:
        // its entry for the owning group would then be the maker's group's.
        owner_case{"ACLWithoutTheGroup", as_nobody,
                   [](const fs::path& output) {
                       set_up(output, nobody, 5678, 0660, "u::rw,u:1234:r,g::rw,m::rw,o::---");
                   },
                   [](const fs::path& output, const std::string&) {
                       EXPECT_EQ(listed_acl_of(output).find("1234"), std::string::npos)
                           << listed_acl_of(output);
                       EXPECT_EQ(permissions_of(output), 0600u);
                   }},
        // Root without CAP_FOWNER may set no bits once the file is another's: they are set before,
        // and the group's rights withheld until the group is the old output's, so that at no
        // moment, and not after, may the group read what it could not.
        owner_case{"RootWithoutFowner", "setpriv --inh-caps=-fowner --bounding-set=-fowner ",
                   [](const fs::path& output) {
                       set_up(output, nobody, nobody, 0600, "u:1:rw,g::---,m::rw");
                   },
                   [](const fs::path& output, const std::string&) {
                       const std::string kept = listed_acl_of(output);
                       EXPECT_EQ(kept.find("group::r"), std::string::npos) << kept;
                       EXPECT_EQ(kept.find("other::r"), std::string::npos) << kept;
                   }},
        // Without an ACL on the old output, the new one has none either, not even the one that the
        // folder gives a new file by default.
        owner_case{"NoACLNotEvenTheFoldersDefault", "",
                   [](const fs::path& output) {
                       set_up(output, nobody, nobody, 0644, "");
                       EXPECT_TRUE(can_run("setfacl -d -m u:1:rwx " +
                                           quoted(output.parent_path().string())));
                   },
                   [](const fs::path& output, const std::string& acl_before) {
                       EXPECT_EQ(listed_acl_of(output), acl_before);
                   }}),
    by_name());

#ifdef __APPLE__
// An ACL of macOS is weighed before the bits and may deny what they allow: a replaced output keeps
// the old one's ACL, or none, never the one that its folder gives new files.
TEST(Metadata, ReplacedOutputKeepsItsMacOSACL) {
    const auto acl_of = [](const fs::path& file) {
        std::string text;
        if (acl_t entries = acl_get_file(file.c_str(), ACL_TYPE_EXTENDED)) {
            if (char* const written = acl_to_text(entries, nullptr)) {
                text = written;
                acl_free(written);
            }
            acl_free(entries);
        }
        return text;
    };
    for (const bool old_has_one : {true, false}) {
        const fs::path folder = fresh_folder(true, true);
        const fs::path output = folder / "ZAKRILB.txt";
        ASSERT_TRUE(can_run("chmod +a 'everyone allow read,write,file_inherit' " +
                            quoted(folder.string())));
        if (old_has_one)
            ASSERT_TRUE(can_run("chmod +a 'everyone deny execute' " + quoted(output.string())));
        const std::string acl = acl_of(output);
        EXPECT_EQ(acl.empty(), !old_has_one) << acl;

        EXPECT_EQ(run_in(folder).status, 0);
        EXPECT_PRED_FORMAT2(same_bytes, read_file(output), sample_files().output);
        EXPECT_EQ(acl_of(output), acl) << old_has_one;
    }
}
#endif

// A private output stays private while its new version is written: another user who watches the
// folder never opens any file of the run.
TEST(Metadata, PrivateOutputIsNeverReadableByOthers) {
    REQUIRE(need::root, need::strace, need::acl);
    struct privacy_case {
        const char* name;
        unsigned mode;
        gid_t group;
        const char* acl; // what setfacl -m adds, if anything
        bool watcher_in_runners_group;
    };
    for (const privacy_case& c : {
             privacy_case{"private", 0600, 0, nullptr, false},
             // Readable by all but the watcher, whom an ACL entry shuts out.
             privacy_case{"shut out by its ACL", 0644, 0, "u:65534:---", false},
             // Readable by a group that the watcher is not in, but it is in the runner's.
             privacy_case{"another group's", 0640, 1, nullptr, true},
             // The same with an ACL, whose entry for the owning group must never be given to the
             // runner's group, not even while a named new file is written.
             privacy_case{"another group's, with an ACL", 0640, 1, "u:1234:r", true},
         }) {
        const fs::path folder = fresh_folder(true, true);
        const fs::path output = folder / "ZAKRILB.txt";
        ASSERT_EQ(chown(output.c_str(), 0, c.group), 0);
        chmod(output.c_str(), c.mode);
        if (c.acl) {
            ASSERT_TRUE(can_run(std::string("setfacl -m ") + c.acl + " " + quoted(output.string())))
                << c.name;
        }
        chmod(folder.c_str(), 0777);
        int result[2];
        ASSERT_TRUE(close_on_exec_pipe(result));
        // The watcher says 'L' once it could open the input, which anyone may read, and 'X' for
        // each file of the run that it could open.
        const pid_t watcher = fork();
        if (watcher == 0) {
            const gid_t runners_group = 0;
            if (setgroups(c.watcher_in_runners_group ? 1 : 0, &runners_group) != 0 ||
                setgid(nobody) != 0 || setuid(nobody) != 0)
                _exit(2);
            bool listed = false;
            for (;;) {
                std::error_code ignored;
                for (const auto& entry : fs::directory_iterator(folder, ignored)) {
                    const std::string name = entry.path().filename().string();
                    const int fd = open(entry.path().c_str(), O_RDONLY | O_NONBLOCK);
                    if (fd == -1) continue;
                    close(fd);
                    const bool ours = name != "ZAKRIL102214.txt" && name != "BibVerNums.txt";
                    if (!ours && listed) continue;
                    listed = listed || !ours;
                    if (write(result[1], ours ? "X" : "L", 1) < 0) _exit(3);
                }
            }
        }
        close(result[1]);
        // Slowed down, so that the watcher looks between any two steps of a run.
        for (int n = 0; n < 20; ++n)
            EXPECT_EQ(run_in(folder, "", slowed(2000)).status, 0) << c.name;
        kill(watcher, SIGKILL);
        waitpid(watcher, nullptr, 0);
        char said[64] = {};
        const ssize_t length = read(result[0], said, sizeof said - 1);
        close(result[0]);
        EXPECT_EQ(std::string(said, static_cast<std::size_t>(std::max<ssize_t>(length, 0))), "L")
            << c.name << ": L: the watcher could see the folder; X: it opened a file of the run";
        EXPECT_EQ(permissions_of(output), c.mode) << c.name;
    }
}
#endif

} // namespace
