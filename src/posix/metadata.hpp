// What a replaced output keeps of the old one: owner, group, permission bits, access ACL, and the
// set-user and set-group bits, all from one look at the old output; and where any of it cannot be
// kept or known, what gives no one more than the old output did.
#pragma once

#include <sys/stat.h>

namespace zakrilb::posix {

// Gives the new file `fresh`, whose status is `now`, what the old output `old`, whose status is
// `was` (one look, taken just before the new file takes its place), has: its group, then its
// access ACL and permission bits, then its owner, where the user may set them. 0, with the
// set-user and set-group bits that the file gets once it was written last (`special_bits`); else
// why the new file could not be made safe, and it must not take the old one's place.
int take_over(int fresh, struct stat now, int old, const struct stat& was, mode_t& special_bits);

// Gives the written file `fd` the set-user and set-group `bits`, which its writes cleared.
int give_special_bits(int fd, mode_t bits);

} // namespace zakrilb::posix
