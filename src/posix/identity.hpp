// Telling files apart: the input from the output however either is reached, what a name holds
// now, and the flags by which the kernel keeps a file from changing.
#pragma once

#include <sys/stat.h>

namespace zakrilb::posix {

bool same_file(const struct stat& a, const struct stat& b);

// What `name` in `folder` holds, against `file`. A look that fails is an unknown, not an answer.
enum class holds { this_file, another, nothing, unknown };
holds what_holds(int folder, const char* name, const struct stat& file);

// What tells a file from the input: its status, and whether it is seen through an overlay.
struct identity {
    struct stat status = {};
    bool overlay = false;
};
// 0, or why the file could not be looked at.
int identify(int fd, identity& file);

// Whether `file` may be the input: the same file, or another node of the same device. Overlays
// show a file under another device number than its own layer does, and under another inode number
// too once it was copied up or where inode numbers are remapped (xino): a file on an overlay that
// has the input's size and time of last modification counts as the input, as nothing can tell them
// apart.
bool may_be(const identity& file, const identity& input);

// Whether `file` is what an open with O_CREAT and no permission made where a name had gone: empty,
// with no permission at all, and the user's. Such opens ask only whether a file may be opened.
bool made_by_asking(const struct stat& file);

// Whether the device `fd` is a loop device backed by the file `backing`.
bool backed_by(int fd, const identity& backing);

// Whether the file system that holds `file` may be stored in the file `image`, through a loop
// device (Linux): writing either would write the other. A backing file that cannot be told counts
// as `image`.
bool stored_in(const identity& file, const identity& image);

// Whether writing one of two files, `a` open as `fd_a` and `b` as `fd_b`, may write the other: the
// same file (`may_be`, with `b` as the input), a loop device on the other, or a disk image that
// holds the other's file system.
bool one_reaches_the_other(int fd_a, const identity& a, int fd_b, const identity& b);

// Whether the kernel keeps `fd`'s file from being renamed, removed or written but at its end
// (chattr +a, +i): 0 with the answer in `sealed`, else why it could not be told. `fd` may be a
// folder's handle made only to look names up in.
int append_only_or_immutable(int fd, bool& sealed);

} // namespace zakrilb::posix
