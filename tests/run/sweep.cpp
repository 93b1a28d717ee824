// Every system call of a run failed with every error the kernel gives for it, and every ending
// signal delivered at every call, as SQLite's tests fail its I/O: a run either puts the whole new
// output in place, or changes nothing.
//
// Each row is one way an old output can stand before a run, and one system call. The row runs
// zakrilb once undisturbed under strace, to list the calls it makes; then, for each time it makes
// that call (of a stretch made in a loop, such as the reads and writes of the slice, only the
// first, second, middle and last), once for each error that the kernel gives for that call, strace
// making that very call fail with it, and once for each ending signal, delivered at that call.
// After each run it checks what the README promises of every run:
//   - status 0 exactly when the output holds the new bytes;
//   - otherwise the old output as it was: bytes, inode, bits, owner, group and extended attributes
//     (the ACL among them); or still absent where there was none; but for a failure during the
//     copy over an output written in place, which may leave it part written;
//   - the input as it was;
//   - no name left behind, in the output's folder or in the TMPDIR the run was given, but for the
//     hidden new file that SIGKILL can leave where the README says it can (which differs between
//     zakrilb and its build without unnamed files: see sweep::problems);
//   - no file that lets anyone do more than the old output let them.
// It runs on each twin of zakrilb whose pause is short (tests/CMakeLists.txt): nearly every run of
// the sweep ends with a message.
#include "../run_helpers.hpp"

// strace makes any call fail only natively on Linux. Under qemu-user strace would trace the
// emulator, and in the sanitized build the sanitizers' runtime makes calls of its own, as it starts
// and as it ends, that are not the program's.
#if defined(__linux__) && !defined(ZAKRILB_UNDER_QEMU) && !defined(ZAKRILB_SANITIZED)

#include <algorithm>
#include <map>
#include <optional>
#include <spawn.h>
#include <sys/xattr.h>

namespace {

// The calls of the dynamic loader and of the C library's start-up are not the program's, and are
// left out: they are told by a run that asks for --help, whose calls before its answer's write are
// exactly those, and which every run makes first.

// How the old output stands before a run.
enum class start {
    own_private,     // the runner's, 0600
    others_with_acl, // nobody's, with an ACL that lets another user read it; run by root
    none,            // no old output
    in_place,        // nobody's, in a folder that nobody may not write to; run by nobody
};

const char* name_of(start s) {
    switch (s) {
    case start::own_private:
        return "OwnPrivate";
    case start::others_with_acl:
        return "OthersWithACL";
    case start::none:
        return "NoOutput";
    case start::in_place:
        return "InPlaceAsNobody";
    }
    return "";
}

// The calls with a row of their own from each state: those that zakrilb makes today from it, in
// the way of making new files given (`named` from the start, or unnamed first), under glibc's names
// for them. Any other call a run makes, now or after a change, or under another C library's names,
// is swept by the state's row `other_calls`.
std::vector<std::string> calls_with_rows(start from, bool named) {
    std::vector<std::string> calls = {
        "openat",     "read",         "write",          "close",         "newfstatat", "statx",
        "fstatfs",    "lseek",        "fcntl",          "mmap",          "getpid",     "poll",
        "readlinkat", "rt_sigaction", "rt_sigprocmask", "rt_sigpending", "exit_group"};
    std::vector<std::string> more;
    switch (from) {
    case start::own_private:
        more = {"fgetxattr", "faccessat2", "renameat2", "unlinkat", "getrandom"};
        break;
    case start::others_with_acl:
        more = {"fgetxattr", "fsetxattr", "fchown",   "faccessat2",
                "renameat2", "unlinkat",  "getrandom"};
        break;
    case start::none:
        break;
    case start::in_place:
        more = {"faccessat2", "pread64", "pwrite64", "fallocate", "ftruncate"};
        break;
    }
    // The new file: linked to its name where it has none at first; else named at once, with
    // random letters, and renamed to the output's name, or given up.
    if (!named && from != start::in_place) more.push_back("linkat");
    if (named && from == start::none) more.push_back("renameat2");
    if (named && from != start::own_private && from != start::others_with_acl)
        more.push_back("getrandom");
    if (named && from == start::in_place) more.push_back("unlinkat");
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
}
const std::string other_calls = "other";

// The errors that the kernel really gives for each call, under the names that one C library or
// another calls it by (musl opens with open, and looks with fstat); any other call gets EIO and
// EPERM.
std::vector<std::string> errors_of(const std::string& call) {
    static const std::map<std::string, std::vector<std::string>> table = [] {
        std::map<std::string, std::vector<std::string>> errors;
        errors["openat"] = errors["open"] = {"EACCES", "EPERM",  "EROFS", "ENOSPC", "EDQUOT",
                                             "EIO",    "ENOMEM", "EINTR", "EMFILE", "ETXTBSY"};
        errors["read"] = errors["pread64"] = {"EIO", "EINTR", "ENOMEM"};
        errors["write"] = errors["pwrite64"] = {"EIO", "ENOSPC", "EDQUOT", "EINTR", "EFBIG"};
        errors["close"] = {"EIO", "EINTR", "ENOSPC", "EDQUOT"};
        errors["newfstatat"] = errors["fstat"] = errors["stat"] =
            errors["lstat"] = {"EIO", "ENOMEM", "EACCES", "EOVERFLOW"};
        errors["statx"] = {"EIO", "ENOMEM", "EACCES", "EOVERFLOW", "ENOSYS", "EPERM"};
        errors["fgetxattr"] = errors["fsetxattr"] =
            errors["fremovexattr"] = {"EIO", "ENOMEM", "EACCES", "ERANGE", "EOPNOTSUPP", "EPERM"};
        errors["renameat"] = errors["renameat2"] = errors["linkat"] = errors["unlinkat"] =
            errors["rename"] = errors["link"] = errors["unlink"] = {
                "EPERM", "EACCES", "EBUSY", "EXDEV", "ENOSPC", "EDQUOT", "EIO", "EROFS"};
        errors["fallocate"] = {"EOPNOTSUPP", "ENOSPC", "EDQUOT", "EIO"};
        errors["fchmod"] = errors["fchown"] = {"EPERM", "EIO"};
        errors["ioctl"] = {"ENOTTY", "EIO"};
        errors["faccessat2"] = {"EACCES", "EROFS", "ETXTBSY", "EIO", "ENOMEM", "ENOSYS", "EPERM"};
        errors["poll"] = {"EINTR", "ENOMEM", "EINVAL"};
        errors["getrandom"] = {"EAGAIN", "EINTR", "ENOSYS", "EPERM"};
        return errors;
    }();
    const auto found = table.find(call);
    return found != table.end() ? found->second : std::vector<std::string>{"EIO", "EPERM"};
}

// SIGKILL cannot be caught; the others are caught where a named new file must be removed.
const std::vector<std::string> ending_signals = {"TERM", "INT", "HUP", "KILL"};

// ---- Files as they stand ----

// A whole file, read at once into `bytes`, whose memory is used again: the sweep reads thousands.
void read_into(const fs::path& path, std::string& bytes) {
    bytes.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) return;
    struct stat file;
    if (fstat(fd, &file) == 0) bytes.resize(static_cast<std::size_t>(file.st_size));
    std::size_t got = 0;
    for (ssize_t now; got < bytes.size() && (now = read(fd, &bytes[got], bytes.size() - got)) > 0;)
        got += static_cast<std::size_t>(now);
    bytes.resize(got);
    close(fd);
}

std::string contents_of(const fs::path& path) {
    std::string bytes;
    read_into(path, bytes);
    return bytes;
}

// Whether the file at `path` holds `bytes` exactly, read a piece at a time.
bool holds(const fs::path& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) return false;
    static char piece[1 << 16];
    std::size_t at = 0;
    bool same = true;
    for (ssize_t got; same && (got = read(fd, piece, sizeof piece)) > 0;) {
        const auto size = static_cast<std::size_t>(got);
        same = at + size <= bytes.size() && std::memcmp(piece, bytes.data() + at, size) == 0;
        at += size;
    }
    close(fd);
    return same && at == bytes.size();
}

void put_file(const fs::path& path, const std::string& bytes, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_NE(fd, -1) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << path;
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), mode), 0); // whatever the umask
}

const char* const acl_name = "system.posix_acl_access";

// Everything that a run must leave as it was, of a file, or its absence.
struct file_state {
    bool exists = false;
    std::string bytes;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    std::map<std::string, std::string> attributes; // extended attributes, the ACL among them
};

// The state of the file at `path`, into `file`, whose memory is used again; its bytes only with
// `with_bytes`.
void read_state(const fs::path& path, file_state& file, bool with_bytes = true) {
    file.exists = false;
    file.bytes.clear();
    file.attributes.clear();
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return;
    file.exists = true;
    file.inode = status.st_ino;
    file.mode = status.st_mode & 07777;
    file.owner = status.st_uid;
    file.group = status.st_gid;
    if (S_ISREG(status.st_mode) && with_bytes) read_into(path, file.bytes);
    char names[4096];
    const ssize_t length = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t size = lgetxattr(path.c_str(), names + at, value, sizeof value);
        if (size >= 0)
            file.attributes[names + at] = std::string(value, static_cast<std::size_t>(size));
    }
}

file_state state_of(const fs::path& path) {
    file_state file;
    read_state(path, file);
    return file;
}

// ---- Who may do what with a file ----

// One entry of an access ACL, as the kernel keeps it (tag, rights, and the user or group it names).
struct acl_entry {
    unsigned tag;
    unsigned rights;
    std::uint32_t id;
};
constexpr unsigned user_obj = 0x01, named_user = 0x02, group_obj = 0x04, named_group = 0x08,
                   mask_entry = 0x10, other = 0x20;

std::vector<acl_entry> acl_of(const file_state& file) {
    std::vector<acl_entry> entries;
    const auto found = file.attributes.find(acl_name);
    if (found == file.attributes.end()) return entries;
    const std::string& bytes = found->second;
    const auto number = [&bytes](std::size_t at, int size) {
        std::uint32_t value = 0;
        for (int n = size - 1; n >= 0; --n)
            value =
                value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(n)]);
        return value;
    };
    for (std::size_t at = 4; at + 8 <= bytes.size(); at += 8)
        entries.push_back({number(at, 2), number(at + 2, 2) & 7, number(at + 4, 4)});
    return entries;
}

std::string acl_bytes(const std::vector<acl_entry>& entries) {
    std::string bytes;
    const auto put = [&bytes](std::uint32_t value, int size) {
        for (int n = 0; n < size; ++n)
            bytes += static_cast<char>(value >> (8 * n) & 0xff);
    };
    put(2, 4); // the version
    for (const acl_entry& entry : entries) {
        put(entry.tag, 2);
        put(entry.rights, 2);
        put(entry.id, 4);
    }
    return bytes;
}

// What a process of `user`, in `groups`, may do with the file (4 read, 2 write, 1 execute), by the
// kernel's rules: the owner's entry, else the user's own entry within the mask, else any entry of
// its groups within the mask, else others'. Root, who may do anything anyway, is never asked.
unsigned rights_of(const file_state& file, uid_t user, const std::set<gid_t>& groups) {
    if (user == file.owner) return file.mode >> 6 & 7;
    const std::vector<acl_entry> acl = acl_of(file);
    if (acl.empty()) {
        if (groups.count(file.group)) return file.mode >> 3 & 7;
        return file.mode & 7;
    }
    unsigned mask = 7;
    for (const acl_entry& entry : acl)
        if (entry.tag == mask_entry) mask = entry.rights;
    for (const acl_entry& entry : acl)
        if (entry.tag == named_user && entry.id == user) return entry.rights & mask;
    bool in_a_group = false;
    unsigned rights = 0;
    for (const acl_entry& entry : acl) {
        if ((entry.tag == group_obj && groups.count(file.group)) ||
            (entry.tag == named_group && groups.count(entry.id))) {
            in_a_group = true;
            rights |= entry.rights & mask;
        }
    }
    return in_a_group ? rights : file.mode & 7;
}

std::string rights_text(unsigned rights) {
    std::string text = "---";
    if (rights & 4) text[0] = 'r';
    if (rights & 2) text[1] = 'w';
    if (rights & 1) text[2] = 'x';
    return text;
}

// Where `now` lets some user do more than `was` did, who and what; "" where it lets no one. Asked
// of every user and group that either file names, and of a stranger, in every mix of those groups.
std::string grants_more(const file_state& now, const file_state& was) {
    std::set<uid_t> users = {now.owner, was.owner, 4321};
    std::vector<gid_t> groups = {now.group, was.group};
    for (const file_state* file : {&now, &was}) {
        for (const acl_entry& entry : acl_of(*file)) {
            if (entry.tag == named_user) users.insert(entry.id);
            if (entry.tag == named_group) groups.push_back(entry.id);
        }
    }
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    users.erase(0);
    for (const uid_t user : users) {
        for (unsigned mix = 0; mix < 1u << groups.size(); ++mix) {
            std::set<gid_t> in;
            for (std::size_t n = 0; n < groups.size(); ++n)
                if (mix >> n & 1) in.insert(groups[n]);
            const unsigned before = rights_of(was, user, in), after = rights_of(now, user, in);
            if ((after & ~before) != 0) {
                std::ostringstream said;
                said << "user " << user << " in groups {";
                for (const gid_t group : in)
                    said << " " << group;
                said << " } may " << rights_text(after) << ", before only " << rights_text(before);
                return said.str();
            }
        }
    }
    if ((now.mode & 07000 & ~was.mode) != 0) return "set-user, set-group or sticky bits were added";
    return "";
}

// Whose a file is, and who may do what with it: its owner, group, bits and ACL.
std::string rights_described(const file_state& file) {
    std::ostringstream said;
    said << file.owner << ":" << file.group << ", mode " << std::oct << file.mode << std::dec;
    const std::vector<acl_entry> acl = acl_of(file);
    if (!acl.empty()) said << ", ACL";
    for (const acl_entry& entry : acl) {
        const char* const tag = entry.tag == user_obj || entry.tag == named_user     ? "u"
                                : entry.tag == group_obj || entry.tag == named_group ? "g"
                                : entry.tag == mask_entry                            ? "m"
                                                                                     : "o";
        said << " " << tag << ":";
        if (entry.tag == named_user || entry.tag == named_group) said << entry.id;
        said << ":" << rights_text(entry.rights);
    }
    return said.str();
}

std::string describe(const file_state& file) {
    if (!file.exists) return "absent";
    return std::to_string(file.bytes.size()) + " bytes, inode " + std::to_string(file.inode) +
           ", " + rights_described(file);
}

// Whether an output written in place was left as the README allows a failure during the last copy
// to leave it: the first bytes new, the rest old, or cut to the new length once all were copied.
bool part_written(const std::string& bytes, const std::string& old, const std::string& fresh) {
    if (bytes == fresh) return true;
    std::size_t same = 0;
    while (same < std::min(bytes.size(), fresh.size()) && bytes[same] == fresh[same])
        ++same;
    if (bytes.size() > old.size()) return same == bytes.size();
    return bytes.size() == old.size() && bytes.compare(same, std::string::npos, old, same) == 0;
}

// ---- strace's log ----

struct call_line {
    std::string name;
    std::string text;
};

// The calls in a log of `strace -f`, in order: "PID name(arguments) = result".
std::vector<call_line> calls_in(const std::string& log) {
    std::vector<call_line> calls;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        std::size_t at = line.find_first_not_of(' ', blank);
        const std::size_t paren = line.find('(', at);
        if (at == std::string::npos || paren == std::string::npos || line[at] == '-' ||
            line[at] == '+' || line[at] == '<')
            continue;
        calls.push_back({line.substr(at, paren - at), line.substr(at)});
    }
    return calls;
}

// The number a call returned, or -1 where it failed or never returned.
long long result_of(const call_line& call) {
    const std::size_t equals = call.text.rfind(") = ");
    if (equals == std::string::npos) return -1;
    const char* const result = call.text.c_str() + equals + 4;
    if (*result == '?' || *result == '-') return -1;
    return std::strtoll(result, nullptr, 0);
}

std::vector<std::string> quoted_in(const std::string& text) {
    std::vector<std::string> strings;
    for (std::size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at + 1)) {
        const std::size_t end = text.find('"', at + 1);
        if (end == std::string::npos) break;
        strings.push_back(text.substr(at + 1, end - at - 1));
        at = end;
    }
    return strings;
}

bool is_hidden_name(const std::string& name) {
    return name.rfind(".ZAKRILB.txt.", 0) == 0 || name.rfind(".zakrilb.", 0) == 0;
}

// The hidden names that a traced run made, as its log shows them: by an exclusive open (a named
// new file), or by giving an unnamed file a name.
struct hidden_names {
    std::set<std::string> opened;
    std::set<std::string> linked;
};

hidden_names hidden_names_made(const std::vector<call_line>& calls) {
    hidden_names made;
    for (const call_line& call : calls) {
        const std::vector<std::string> strings = quoted_in(call.text);
        const long long result = result_of(call);
        if (call.name == "openat" && result >= 0 && strings.size() == 1 &&
            is_hidden_name(strings[0]) && call.text.find("O_CREAT") != std::string::npos)
            made.opened.insert(strings[0]);
        if (call.name == "linkat" && result == 0 && strings.size() == 2 &&
            is_hidden_name(strings[1]))
            made.linked.insert(strings[1]);
    }
    return made;
}

// ---- Runs ----

struct run_end {
    bool hung = false;
    bool exited = false;
    int code = 0; // the exit status, or the signal that ended the run
    std::string log;
};

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// A stretch of calls of one name is sampled where it is longer than this: a loop.
constexpr std::size_t longest_unsampled = 8;
// The calls of the copying loops, which may come between two calls of a stretch.
const std::set<std::string> loop_calls = {"read", "write", "pread64", "pwrite64"};

// Which of the program's calls named `name` (0 for its first) to fault: every one, but of a stretch
// of more than a few made one after another, or with only reads and writes between them (a loop),
// only the first, second, middle and last.
std::vector<std::size_t> sampled(const std::vector<std::string>& names, const std::string& name) {
    std::vector<std::vector<std::size_t>> stretches;
    std::size_t count = 0;
    std::size_t last = 0;
    for (std::size_t at = 0; at < names.size(); ++at) {
        if (names[at] != name) continue;
        bool joins = !stretches.empty();
        for (std::size_t between = last + 1; joins && between < at; ++between)
            joins = names[between] == name || loop_calls.count(names[between]) > 0;
        if (!joins) stretches.emplace_back();
        stretches.back().push_back(count++);
        last = at;
    }
    std::vector<std::size_t> chosen;
    for (const auto& stretch : stretches) {
        if (stretch.size() <= longest_unsampled) {
            chosen.insert(chosen.end(), stretch.begin(), stretch.end());
            continue;
        }
        for (const std::size_t at :
             {std::size_t{0}, std::size_t{1}, stretch.size() / 2, stretch.size() - 1})
            if (chosen.empty() || chosen.back() != stretch[at]) chosen.push_back(stretch[at]);
    }
    return chosen;
}

struct sweep_row {
    start from;
    std::string call; // or other_calls
};

void PrintTo(const sweep_row& r, std::ostream* os) {
    *os << name_of(r.from) << " " << r.call;
}

// One row's folders, made afresh for each run: the run's folder, its TMPDIR and its log.
class sweep {
  public:
    explicit sweep(start from) : from_(from) {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        root_ = cases_root / (std::string(test->test_suite_name()) + "." + test->name());
        work_ = root_ / "run";
        temporary_ = root_ / "tmp";
        logs_ = root_ / "log";
        log_ = logs_ / "strace";
    }

    fs::path output() const { return work_ / "ZAKRILB.txt"; }
    fs::path input() const { return work_ / "ZAKRIL102214.txt"; }

    // The words that start the program traced with `options`, as whoever the state wants.
    std::vector<std::string> command(const std::vector<std::string>& options) const {
        std::vector<std::string> words;
        if (from_ == start::in_place) words = as_nobody_words;
        for (const char* word : {"strace", "-f", "-o"})
            words.emplace_back(word);
        words.push_back(log_.string());
        words.insert(words.end(), options.begin(), options.end());
        words.push_back(under_test.program.string());
        return words;
    }

    // How to run the same case by hand, once the folder is as prepare() leaves it.
    std::string by_hand(const std::vector<std::string>& options) const {
        return "cd " + work_.string() + " && TMPDIR=" + temporary_.string() + " " +
               joined(command(options));
    }

    // Makes the state afresh: the input, the list, and the old output as the state has it. False
    // where it could not.
    bool prepare() {
        const bool ok = (set_up(), !testing::Test::HasFatalFailure());
        read_state(output(), before_);
        read_state(input(), input_before_, false);
        names_before_ = names_in(work_);
        return ok;
    }

    const fs::path& logs() const { return logs_; }
    const file_state& before() const { return before_; }

  private:
    void set_up() {
        fs::remove_all(root_);
        fs::create_directories(work_);
        fs::create_directories(temporary_);
        fs::create_directories(logs_);
        put_file(input(), sample_files().input, 0644);
        put_file(work_ / "BibVerNums.txt", "01001001\r\n01001002\r\n", 0644);
        switch (from_) {
        case start::own_private:
            put_file(output(), earlier_output, 0600);
            break;
        case start::others_with_acl: {
            put_file(output(), earlier_output, 0600);
            ASSERT_EQ(chown(output().c_str(), nobody, nobody), 0);
            // Another user may read it; its group, whose bits now show the mask, may not.
            const std::string acl = acl_bytes({{user_obj, 6, ~0u},
                                               {named_user, 4, 1234},
                                               {group_obj, 0, ~0u},
                                               {mask_entry, 4, ~0u},
                                               {other, 0, ~0u}});
            // The row needs a file system with ACLs.
            setxattr(output().c_str(), acl_name, acl.data(), acl.size(), 0);
            break;
        }
        case start::none:
            break;
        case start::in_place: {
            // Larger than the new output, so that it is cut to length once copied over.
            std::string old;
            while (old.size() < 2 * sample_files().output.size())
                old += earlier_output;
            put_file(output(), old, 0600);
            ASSERT_EQ(chown(output().c_str(), nobody, nobody), 0);
            // The folder stays root's: nobody may make no new file in it.
            for (const fs::path& folder : {temporary_, logs_})
                ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
            fs::permissions(temporary_, fs::perms::owner_all);
            break;
        }
        }
    }

  public:
    // Runs the program traced, with a short deadline: a run takes a fraction of a second.
    run_end run(const std::vector<std::string>& options, bool asks_for_help = false) const {
        std::vector<std::string> words = command(options);
        if (asks_for_help) words.emplace_back("--help");
        std::vector<char*> arguments;
        for (std::string& word : words)
            arguments.push_back(word.data());
        arguments.push_back(nullptr);
        const std::string console = (logs_ / "console").string();
        const std::string temporary = "TMPDIR=" + temporary_.string();
        std::vector<char*> environment = {const_cast<char*>(temporary.c_str())};
        for (char** variable = environ; *variable; ++variable)
            if (std::strncmp(*variable, "TMPDIR=", 7) != 0) environment.push_back(*variable);
        environment.push_back(nullptr);
        // Spawned rather than forked: a fork would make every page of this process copied on its
        // next write, thousands of times over.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, console.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0666);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, work_.c_str());
        // In a process group of its own, so that a run that hangs is ended with strace.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const mode_t umask_was = umask(022);
        pid_t pid = -1;
        const int spawned = posix_spawnp(&pid, arguments[0], &actions, &attributes,
                                         arguments.data(), environment.data());
        umask(umask_was);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        run_end end;
        if (spawned != 0) {
            ADD_FAILURE() << arguments[0] << " could not be started: " << std::strerror(spawned);
            return end;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(-pid, SIGKILL);
                waitpid(pid, &status, 0);
                end.hung = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        end.exited = WIFEXITED(status);
        end.code = end.exited ? WEXITSTATUS(status) : WTERMSIG(status);
        read_into(log_, end.log);
        return end;
    }

    // What went wrong in the run that `end` tells of, against the state as prepare() left it;
    // `signal_name` is the signal delivered, if any. "" where nothing did. With `no_acls`, the run
    // was told that the file system keeps no ACLs, where the kernel weighs the bits alone: the
    // old output's group bits, that showed its ACL's mask, are then what its group may do.
    std::string problems(const run_end& end, const std::string& signal_name,
                         bool no_acls = false) const {
        std::ostringstream wrong;
        const std::vector<call_line> calls = calls_in(end.log);
        const hidden_names hidden = hidden_names_made(calls);
        if (end.log.find("+++ ") == std::string::npos) wrong << "strace did not run it; ";
        const bool succeeded = end.exited && end.code == 0;
        if (signal_name.empty()) {
            if (!end.exited || end.code > 1)
                wrong << "ended " << (end.exited ? "with status " : "by signal ") << end.code
                      << "; ";
        } else if (!succeeded && !(!end.exited && end.code == signal_number(signal_name))) {
            wrong << "ended " << (end.exited ? "with status " : "by signal ") << end.code
                  << ", neither by SIG" << signal_name << " nor with status 0; ";
        }

        // The output: new exactly when the run succeeded, else as it was.
        file_state& now = now_;
        read_state(output(), now);
        const std::string& fresh = sample_files().output;
        // What a new output is made with, where there was none: 0666 less the umask, the runner's.
        file_state made = before_;
        if (no_acls) made.attributes.erase(acl_name);
        if (!before_.exists) {
            made.mode = 0644;
            made.owner = from_ == start::in_place ? nobody : geteuid();
            made.group = from_ == start::in_place ? nobody : getegid();
        }
        const bool same_file =
            now.exists == before_.exists &&
            (!now.exists || (now.inode == before_.inode && now.mode == before_.mode &&
                             now.owner == before_.owner && now.group == before_.group &&
                             now.attributes == before_.attributes));
        if (succeeded) {
            if (!now.exists || now.bytes != fresh)
                wrong << "status 0, but the output is not the new one (" << describe(now) << "); ";
            if (from_ == start::in_place && now.inode != before_.inode)
                wrong << "written in place, yet the output is another file; ";
        } else if (signal_name == "KILL" && now.exists && now.bytes == fresh && !same_file) {
            // Killed once the new output was in place: nothing can hold SIGKILL back.
        } else if (!same_file) {
            wrong << "the run failed, yet the old output changed: " << describe(now) << ", was "
                  << describe(before_) << "; ";
        } else if (now.exists && now.bytes != before_.bytes &&
                   !part_written(now.bytes, before_.bytes, fresh)) {
            // Only the copy over an output written in place writes into the old file: a failure
            // during it, SIGKILL too, may leave the first bytes new and the rest old.
            wrong << "the run failed, and the old output's bytes changed otherwise than a copy "
                     "over it cut short leaves them: "
                  << describe(now) << "; ";
        }
        if (now.exists) {
            const std::string more = grants_more(now, made);
            if (!more.empty())
                wrong << "the output grants more than the old one did: " << more << " ("
                      << describe(now) << ", was " << describe(made) << "); ";
            const uid_t runner = from_ == start::in_place ? nobody : geteuid();
            if (now.owner != made.owner && now.owner != runner)
                wrong << "the output belongs to " << now.owner << "; ";
        }

        // The input, untouched.
        file_state& input_now = input_now_;
        read_state(input(), input_now, false);
        if (!holds(input(), sample_files().input) || input_now.inode != input_before_.inode ||
            input_now.mode != input_before_.mode)
            wrong << "the input changed: " << describe(input_now) << "; ";

        // Nothing left behind. A hidden new file may stay only after SIGKILL, and only where the
        // README says: in the build with unnamed files (zakrilb_sweep), one that the run had just
        // linked to a hidden name, in the few calls before the rename; in the named build
        // (zakrilb_sweep_named), one that the run made under a hidden name at any point. In the
        // TMPDIR, where an output written in place is staged, never anything.
        std::set<std::string> expected = names_before_;
        if (now.exists) expected.insert("ZAKRILB.txt");
        const std::set<std::string> names = names_in(work_);
        for (const std::string& name : names) {
            if (expected.count(name)) continue;
            const bool may_stay =
                signal_name == "KILL" &&
                (hidden.linked.count(name) || (under_test.named && hidden.opened.count(name)));
            if (!may_stay) {
                wrong << "left " << name << " behind; ";
                continue;
            }
            const std::string more = grants_more(state_of(work_ / name), made);
            if (!more.empty()) wrong << "left " << name << ", which grants more: " << more << "; ";
        }
        for (const std::string& name : expected)
            if (!names.count(name)) wrong << name << " is gone; ";
        for (const std::string& name : names_in(temporary_))
            wrong << "left " << name << " in TMPDIR; ";
        return wrong.str();
    }

    static int signal_number(const std::string& name) {
        static const std::map<std::string, int> numbers = {
            {"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}, {"KILL", SIGKILL}};
        return numbers.at(name);
    }

  private:
    start from_;
    fs::path root_, work_, temporary_, logs_, log_;
    file_state before_, input_before_;
    mutable file_state now_, input_now_; // kept for their memory
    std::set<std::string> names_before_;
};

class SystemCalls : public testing::TestWithParam<sweep_row> {};

TEST_P(SystemCalls, EveryFaultKeepsTheOldOutputOrWritesTheNewOne) {
    const sweep_row& r = GetParam();
    REQUIRE(need::strace);
    if (r.from == start::others_with_acl || r.from == start::in_place) REQUIRE(need::root);
    if (r.from == start::others_with_acl) REQUIRE(need::acl);
    if (r.from == start::in_place) REQUIRE(need::setpriv);
    sweep s(r.from);
    ASSERT_TRUE(s.prepare());
    if (r.from == start::others_with_acl) {
        ASSERT_TRUE(state_of(s.output()).attributes.count(acl_name)) << "the old output has no ACL";
    }

    // The calls of the loader and the C library's start-up: those before --help is answered.
    const run_end help = s.run({}, true);
    const std::vector<call_line> help_calls = calls_in(help.log);
    const auto answer = std::find_if(help_calls.begin(), help_calls.end(),
                                     [](const call_line& c) { return c.name == "write"; });
    ASSERT_NE(answer, help_calls.end()) << help.log;
    const auto start_up = static_cast<std::size_t>(answer - help_calls.begin());

    // The run undisturbed: it succeeds, and keeps what it must keep exactly.
    ASSERT_TRUE(s.prepare());
    const run_end undisturbed = s.run({});
    ASSERT_FALSE(undisturbed.hung);
    ASSERT_EQ(s.problems(undisturbed, ""), "");
    // Root keeps the old output's bits, owner, group and ACL exactly; a file written in place is
    // the same file; a new one is made as any is, 0666 less the umask.
    const file_state done = state_of(s.output());
    const file_state& was = s.before();
    if (r.from == start::none) {
        EXPECT_EQ(done.mode, 0644u);
        EXPECT_EQ(acl_of(done).size(), 0u) << describe(done);
    } else {
        EXPECT_EQ(rights_described(done), rights_described(was));
    }
    if (r.from == start::in_place) {
        EXPECT_EQ(done.inode, was.inode) << "not written in place";
    }
    const std::vector<call_line> all_calls = calls_in(undisturbed.log);
    ASSERT_GT(all_calls.size(), start_up);
    for (std::size_t n = 0; n < start_up; ++n)
        ASSERT_EQ(all_calls[n].name, help_calls[n].name) << "the start-up differs at call " << n;
    std::vector<std::string> names; // the program's own calls
    for (std::size_t n = start_up; n < all_calls.size(); ++n)
        names.push_back(all_calls[n].name);
    std::map<std::string, std::size_t> in_start_up;
    for (std::size_t n = 0; n < start_up; ++n)
        ++in_start_up[all_calls[n].name];

    std::set<std::string> swept;
    if (r.call == other_calls) {
        const std::vector<std::string> with_rows = calls_with_rows(r.from, under_test.named);
        for (const std::string& name : names)
            if (std::find(with_rows.begin(), with_rows.end(), name) == with_rows.end())
                swept.insert(name);
    } else if (std::find(names.begin(), names.end(), r.call) != names.end()) {
        swept.insert(r.call);
    }
    // A row whose call the run does not make would sweep nothing: under glibc the list above is
    // out of date; another C library may name the call otherwise, or make another, and the row
    // `other_calls` sweeps what it makes instead.
    if (swept.empty() && r.call != other_calls) {
#ifdef __GLIBC__
        FAIL() << "a run from this state makes no " << r.call << ": the rows are out of date";
#else
        GTEST_SKIP() << "this C library makes no " << r.call << " from this state";
#endif
    }

    int cases = 0;
    for (const std::string& call : swept) {
        for (const std::size_t occurrence : sampled(names, call)) {
            // strace counts the calls of each name on its own, from the program's start, the
            // loader's too (so that inject=all:...:when=K would strike the first call of any name
            // to come K times, not the Kth call).
            const std::string when = ":when=" + std::to_string(in_start_up[call] + occurrence + 1);
            // Only the call itself, and the two that may give a new file a hidden name, are
            // logged. An error needs only the call itself to stop the run (--seccomp-bpf), which
            // saves each run most of its stops; but strace cannot deliver a signal from such a
            // stop, so a signal is delivered from the stops at every call. A delay of a
            // microsecond marks the call where it was delivered, as "(DELAYED)": a signal held
            // back to the end of the run leaves no mark of its own.
            const std::string logged = "trace=" + call + ",openat,linkat";
            std::vector<std::pair<std::vector<std::string>, std::string>> faults; // and signal
            for (const std::string& error : errors_of(call))
                faults.push_back({{"--seccomp-bpf", "-e", logged, "-e",
                                   "inject=" + call + ":error=" + error + when},
                                  ""});
            // A call that ends the process never returns to be marked, nor to take a signal.
            const bool ends_the_process = call == "exit_group" || call == "exit";
            for (const std::string& signal_name : ending_signals)
                if (!ends_the_process)
                    faults.push_back(
                        {{"-e", logged, "-e",
                          "inject=" + call + ":signal=" + signal_name + ":delay_exit=1" + when},
                         signal_name});
            for (const auto& [options, signal_name] : faults) {
                const std::string& inject = options.back();
                ASSERT_TRUE(s.prepare());
                const run_end end = s.run(options);
                ++cases;
                std::string wrong;
                if (end.hung) {
                    wrong = "hung; ";
                } else if (end.log.find(signal_name.empty() ? "(INJECTED)"
                                        : signal_name == "KILL"
                                            ? "+++ killed by SIGKILL"
                                            : "(DELAYED)") == std::string::npos) {
                    wrong = "the fault never came: the case tested nothing; ";
                } else {
                    wrong = s.problems(end, signal_name,
                                       call.find("xattr") != std::string::npos &&
                                           inject.find("EOPNOTSUPP") != std::string::npos);
                }
                if (wrong.empty()) continue;
                ADD_FAILURE() << name_of(r.from) << ", " << call << " #" << occurrence + 1
                              << " of the program's, " << inject << ": " << wrong
                              << "\n    by hand: " << s.by_hand(options)
                              << "\n    console: " << contents_of(s.logs() / "console");
                if (end.hung) return; // every other case would wait as long
            }
        }
    }
    std::cout << cases << " runs, each with one fault, at";
    for (const std::string& call : swept)
        std::cout << " " << call;
    std::cout << "\n";
}

// The rows of the calls that both ways of making the new file make, with `other_calls`; or, with
// `named` given, those of the calls that only that way makes.
std::vector<sweep_row> every_row(std::optional<bool> named = std::nullopt) {
    std::vector<sweep_row> rows;
    for (const start from :
         {start::own_private, start::others_with_acl, start::none, start::in_place}) {
        const std::vector<std::string> unnamed_calls = calls_with_rows(from, false);
        const std::vector<std::string> named_calls = calls_with_rows(from, true);
        const auto makes = [](const std::vector<std::string>& calls, const std::string& call) {
            return std::find(calls.begin(), calls.end(), call) != calls.end();
        };
        for (const std::string& call : named == true ? named_calls : unnamed_calls) {
            const bool by_both = makes(unnamed_calls, call) && makes(named_calls, call);
            if (by_both == !named.has_value()) rows.push_back({from, call});
        }
        if (!named) rows.push_back({from, other_calls});
    }
    return rows;
}

std::string row_name(const testing::TestParamInfo<sweep_row>& info) {
    return std::string(name_of(info.param.from)) + "_" + info.param.call;
}

INSTANTIATE_TEST_SUITE_P(Sweep, SystemCalls, testing::ValuesIn(every_row()), row_name);
INSTANTIATE_TEST_SUITE_P(UnnamedFile, SystemCalls, testing::ValuesIn(every_row(false)), row_name);
INSTANTIATE_TEST_SUITE_P(NamedFile, SystemCalls, testing::ValuesIn(every_row(true)), row_name);

} // namespace

#endif
