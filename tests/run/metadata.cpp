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

class UnreadableACL : public testing::TestWithParam<const char*> {};

// The old output's ACL cannot be read (a failing disk, memory, a security module's refusal): it
// is not known, which is not the same as none. The group's bits, the ACL's mask, are then no
// rights of the group's that a new output could be given: the run either gives the new output no
// rights beyond its owner's, and no ACL, or fails and leaves the old output as it was.
TEST_P(UnreadableACL, GivesTheNewOutputNoRightsOfItsOwn) {
    SKIP_UNLESS(can_run("strace -o /dev/null true"), "strace cannot trace programs here");
    const fs::path folder = fresh_folder(true, true);
    const fs::path output = folder / "ZAKRILB.txt";
    SKIP_UNLESS(shared_with_nobody(output),
                "setfacl (Debian: acl) is missing, or the file system has no ACLs");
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
                         testing::Values("EIO", "ENOMEM", "EACCES", "ERANGE", "EPERM"),
                         [](const auto& info) { return std::string(info.param); });

struct change_case {
    const char* name;
    const char* tool; // run on the old output while the run reads its input, with:
    const char* arguments;
    bool needs_root;
};

void PrintTo(const change_case& c, std::ostream* os) {
    *os << c.name;
}

class ChangedDuringTheRun : public testing::TestWithParam<change_case> {};

// The old output's owner changes its rights while a run reads the input: the new output gets
// them as they are when it takes the old one's place, from one look just before, not as they were
// when the run began. A file closed to others meanwhile must not open again.
TEST_P(ChangedDuringTheRun, IsWhatTheNewOutputGets) {
    const change_case& c = GetParam();
    SKIP_UNLESS(!c.needs_root || is_root(), "only root may give a file to another user");
    SKIP_UNLESS(can_run(std::string(c.tool) + " --version"), c.tool << " is missing");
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
                         testing::Values(change_case{"Chmod", "chmod", "600", false},
                                         change_case{"Chown", "chown", "1234:5678", true},
                                         change_case{"ACLAdded", "setfacl", "-m u:nobody:r",
                                                     false}),
                         [](const auto& info) { return std::string(info.param.name); });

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
    SKIP_UNLESS(is_root(), "mounting an overlay needs root");
    const fs::path lower = fresh_folder(false, true);
    SKIP_UNLESS(shared_with_nobody(lower / "ZAKRILB.txt"),
                "setfacl (Debian: acl) is missing, or the file system has no ACLs");
    const fs::path upper = lower.string() + ".upper";
    const fs::path merged = lower.string() + ".merged";
    fs::create_directories(upper);
    fs::create_directories(merged);
    SKIP_UNLESS(mount("ramfs", upper.c_str(), "ramfs", 0, nullptr) == 0,
                "cannot mount a ramfs here: " << std::strerror(errno));
    const mounted_at upper_unmounted_at_end{upper};
    fs::create_directory(upper / "changes");
    fs::create_directory(upper / "work");
    const std::string layers = "lowerdir=" + lower.string() +
                               ",upperdir=" + (upper / "changes").string() +
                               ",workdir=" + (upper / "work").string();
    SKIP_UNLESS(mount("overlay", merged.c_str(), "overlay", 0, layers.c_str()) == 0,
                "cannot mount an overlay here: " << std::strerror(errno));
    const mounted_at merged_unmounted_at_end{merged};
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
