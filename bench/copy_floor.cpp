// The floor for zakrilb's whole run: the same files opened, the skipped bytes passed over by a
// seek, and as many bytes as the slice holds copied with plain read and write in 64 KiB blocks,
// with no filter. With an argument, the copy goes to a new file renamed over ZAKRILB.txt, as
// zakrilb does.
#include "filter.hpp"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char**) {
    const char* const name = argc > 1 ? ".ZAKRILB.txt.floor" : "ZAKRILB.txt";
    const int in = open("ZAKRIL102214.txt", O_RDONLY);
    const int list = open("BibVerNums.txt", O_RDONLY);
    const int out = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || list < 0 || out < 0 || lseek(in, zakrilb::skip_count, SEEK_SET) < 0) return 1;
    static char block[1 << 16];
    for (long left = zakrilb::stop_count - zakrilb::skip_count + 1; left > 0;) {
        const ssize_t got = read(in, block, left < long{sizeof block} ? left : long{sizeof block});
        if (got <= 0 || write(out, block, static_cast<size_t>(got)) != got) return 1;
        left -= got;
    }
    if (close(in) | close(list) | close(out)) return 1;
    return argc > 1 && std::rename(name, "ZAKRILB.txt") != 0;
}
