// Where the output is: the real folder and name of the file a run opened, or of the file that a
// chain of links leads to, each followed by the kernel's own rules.
#pragma once

#include "../files.hpp"

#include <sys/param.h>
#include <sys/stat.h>

namespace zakrilb::posix {

// As many links as the kernel follows in one path; more is a loop, as open() would say.
#if defined(__linux__)
constexpr int most_links = 40;
#elif defined(MAXSYMLINKS)
constexpr int most_links = MAXSYMLINKS; // 32 on macOS and the BSDs
#else
constexpr int most_links = 32;
#endif
static_assert(most_links >= 8, "POSIX asks for at least _POSIX_SYMLOOP_MAX");

// Follows the links that `name` leads through, one at a time, each relative one read from its own
// folder and by the kernel's rule for shared folders, to a name that is no link: `folder` and
// `base`. The file there need not exist. 0, or why not (ELOOP, EACCES for a link the kernel would
// not follow, ...).
int follow_links(const char* name, os_handle& folder, native_path& base);

// The folder and name of the open file `file`, whose status is `seen`, as the system recorded the
// path it opened (Linux: /proc/self/fd; macOS: F_GETPATH), and only where that path still leads to
// this very file. False where it cannot be told: no /proc, a file removed or moved meanwhile.
bool where_is(int file, const struct stat& seen, os_handle& folder, native_path& base);

} // namespace zakrilb::posix
