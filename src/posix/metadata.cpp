// Owner, group, permission bits and ACLs, carried over without a moment in which anyone has more
// rights than before.
#include "metadata.hpp"

#include "system.hpp"

#include <cstddef>

#ifdef __linux__
#include <linux/limits.h>
#include <sys/xattr.h>
#endif
#ifdef __APPLE__
#include <sys/acl.h>
#endif

namespace zakrilb::posix {

namespace {

#ifdef __linux__
// The permission bits that give no one more than the access ACL `acl` (as the system stores it)
// gave, for a file that cannot keep the ACL: the owner's entry; for the group and for others only
// what every named user and group was allowed as well (one of them may be in the group, or fall
// to others once the entries are gone); group entries within the mask.
mode_t bits_within(const char* acl, std::size_t size, mode_t bits) {
    const auto number = [acl](std::size_t at, int bytes) {
        unsigned long value = 0;
        for (int n = bytes - 1; n >= 0; --n)
            value = value << 8 | static_cast<unsigned char>(acl[at + static_cast<std::size_t>(n)]);
        return value;
    };
    constexpr std::size_t header = 4, entry = 8;
    if (size < header || (size - header) % entry != 0 || number(0, 4) != 2) return bits & 0700;
    mode_t owner = 0, group = 0, mask = 7, others = 0, named = 7;
    for (std::size_t at = header; at < size; at += entry) {
        const auto rights = static_cast<mode_t>(number(at + 2, 2) & 7);
        switch (number(at, 2)) {
        case 0x01:
            owner = rights;
            break;
        case 0x04:
            group = rights;
            break;
        case 0x10:
            mask = rights;
            break;
        case 0x20:
            others = rights;
            break;
        default:
            named &= rights; // a named user or group
        }
    }
    named &= mask;
    return owner << 6 | (group & mask & named) << 3 | (others & named);
}

// The answers that say there is no ACL: none on the file, or none on its file system.
bool no_acl(int error) {
    return error == ENODATA || error == EOPNOTSUPP || error == ENOTSUP;
}
#endif

} // namespace

// The group comes first, so that the rights the ACL or the bits give the group go to the old
// output's group and to no other, not even for a moment; the owner last, while the file is still
// its maker's, who may change it (root without CAP_FOWNER may not, once the file is another's).
// Where the ACL cannot be kept or read, the bits give no one more than it did; where the group
// cannot be kept, neither the new group nor others get more than the old group had. The set-user
// and set-group bits speak for the owner and the group: kept only where both are.
// Each change is made only where it changes something: each is written to the disk's journal.
int take_over(int fresh, struct stat now, int old, const struct stat& was, mode_t& special_bits) {
    special_bits = 0;
    const bool group_kept =
        now.st_gid == was.st_gid || fchown(fresh, static_cast<uid_t>(-1), was.st_gid) == 0;
    mode_t bits = was.st_mode & 0777;
    bool acl_kept = false;
#ifdef __linux__
    const char* const acl = "system.posix_acl_access";
    // As large as any attribute's value may be; only the pages an ACL fills are ever touched.
    static char entries[XATTR_SIZE_MAX];
    const ssize_t size = fgetxattr(old, acl, entries, sizeof entries);
    if (size > 0) {
        acl_kept =
            group_kept && fsetxattr(fresh, acl, entries, static_cast<std::size_t>(size), 0) == 0;
        if (!acl_kept) bits = bits_within(entries, static_cast<std::size_t>(size), bits);
    } else if (size == -1 && !no_acl(errno)) {
        // An ACL that cannot be read may give others anything: only the owner keeps a right.
        bits &= 0700;
    }
    // An ACL that the folder gave the new file, where none was kept: removed, or else its mask
    // made to shut out every entry but the owner's.
    if (!acl_kept) {
        const bool has_one = fgetxattr(fresh, acl, nullptr, 0) >= 0 || !no_acl(errno);
        if (has_one && fremovexattr(fresh, acl) != 0 && !no_acl(errno)) bits &= 0700;
    }
#elif defined(__APPLE__)
    // macOS keeps an ACL beside the bits and weighs it first: it may deny what the bits allow. The
    // old output's ACL, or none, replaces whatever the folder gave the new file; where that fails,
    // or the old ACL cannot be read, only the owner keeps any rights.
    acl_t entries = acl_get_fd_np(old, ACL_TYPE_EXTENDED);
    const bool old_acl_known = entries || errno == ENOENT;
    if (!entries) entries = acl_init(0);
    if (!old_acl_known || !entries || acl_set_fd_np(fresh, entries, ACL_TYPE_EXTENDED) != 0)
        bits &= 0700;
    if (entries) acl_free(entries);
#else
    static_cast<void>(old);
#endif
    // Where the group cannot be kept, its members count among others: others get only what the
    // group had, and the maker's group nothing.
    if (!group_kept) bits = (bits & 0700) | (bits & (bits >> 3) & 07);
    // Bits that cannot be set leave the new file with what it was made with, which may be more
    // than the old output has now: it does not take its place.
    if (!acl_kept && (now.st_mode & 07777) != bits && fchmod(fresh, bits) != 0) return errno;

    // Where the owner cannot be set, the file stays its maker's, as any copy would.
    bool owner_kept = now.st_uid == was.st_uid;
    if (!owner_kept && fchown(fresh, was.st_uid, static_cast<gid_t>(-1)) == 0) {
        // A chown may have cleared bits, or the kernel may have mapped the owner: asked again.
        owner_kept = fstat(fresh, &now) == 0 && now.st_uid == was.st_uid;
    }
    if (owner_kept && group_kept) special_bits = was.st_mode & 07000;
    return 0;
}

int give_special_bits(int fd, mode_t bits) {
    if (bits == 0) return 0;
    struct stat now;
    if (fstat(fd, &now) != 0) return errno;
    if ((now.st_mode & 07000) == bits) return 0;
    return error_of(fchmod(fd, (now.st_mode & 0777) | bits));
}

} // namespace zakrilb::posix
