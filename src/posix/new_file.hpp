// The new output: made beside the old one (unnamed where the system can), named when complete, and
// put in its place by the kernel's own atomic operations, each verified by what the names hold
// afterwards and undone where it was wrong.
#pragma once

#include "system.hpp"

namespace zakrilb::posix {

// Whether names made in `folder` can be taken back: not in an append-only or immutable folder
// (chattr +a, +i), where a new file could be named but never renamed or removed again. A folder
// whose flags cannot be told counts as one that keeps its names.
bool takes_names_back(int folder);

// A new file in `folder` for the output beside `base`, open for reading and writing. Where the
// system can, it has no name until it is complete, so that nothing a crash or SIGKILL ends can
// leave it behind, and it gets `unnamed_permissions`: no one but its maker can reach it before it
// has a name. Elsewhere it gets a fresh hidden name at once, which `fresh` is set to, with
// `permissions`, and an ending signal removes it.
opened make_fresh(int folder, const native_path& base, mode_t unnamed_permissions,
                  mode_t permissions, native_path& fresh);

// Where a new output waits whole before it is copied over an old file that must be written in
// place: a file no other process can open, in $TMPDIR (else /tmp), else in memory.
opened make_staging();

struct identity;

// Puts the complete new file `fd`, whose status is `made` and whose hidden name is `fresh` (empty
// where it has none), under `final` in `folder`: `replacing` the old output there, which may be
// anything but the `input` (told apart by the weaker test where `overlay`), or where `final` is
// still free. 0 once it is in place; else why not, with every name holding what it held before
// but the new file's hidden name, left in `fresh` for the caller to take back. EPERM, EACCES,
// EBUSY and EXDEV say that the system would not have the old output replaced at all.
int put_in_place(int fd, const struct stat& made, int folder, native_path& fresh,
                 const native_path& final, bool replacing, const identity* input, bool overlay);

// Removes the name `fresh` in `folder` of the new file `fd`, where it still holds that file; a
// file given to another user in a sticky folder is taken back first. Cleared once removed; left
// where it could not be.
void take_back(int fd, int folder, native_path& fresh);

} // namespace zakrilb::posix
