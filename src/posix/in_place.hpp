// Writing an old output in place, where it cannot be replaced: only with the new output complete,
// only into the very file that was opened, and only once the kernel has shown that the copy can
// finish.
#pragma once

#include "system.hpp"

namespace zakrilb::posix {

// Opens the output `name` for writing as the user's own redirect would, without emptying it, so
// that the kernel's rules apply as they would to the redirect (its protection of files in shared
// folders among them); and only where it is still the file `old` that the run looked at: another
// file there is left as it was, and one made by this open, where the name was gone, removed again.
opened open_for_writing(const char* name, const struct stat& old);

// Copies the complete new output `from` over the file `to`, and cuts that to its length. First,
// before a byte of `to` changes, what shows on the handle that the copy can finish: a file the
// kernel keeps from changing (append-only, immutable, sealed) is refused, the length it needs is
// set once, and the room is taken by the file system's own allocation. 0, or why not; only a
// failure of the copy itself (a disk that fails, a power cut) can cost the old bytes.
int copy_over(int from, int to);

} // namespace zakrilb::posix
