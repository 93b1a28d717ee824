// The program's files, on the operating system's own calls: files_posix.cpp or files_win32.cpp.
// Nothing here buffers: the filter hands over whole blocks, and every read and write is checked.
#pragma once

#include "filter.hpp"

#include <cstdint>
#include <cstring>
#ifdef _WIN32
#include <string>
#endif

namespace zakrilb {

#ifdef _WIN32
using native_path = std::wstring;
#else
// A name in one folder, which POSIX systems keep to 255 bytes, held in place: the program takes no
// memory from the heap, and so links in none of the C++ library's allocation and exceptions, whose
// pages a static program would map in at every start.
class native_path {
  public:
    // False, and empty, where `text` is too long for a name.
    bool assign(const char* text, std::size_t size) {
        clear();
        if (size >= sizeof text_) return false;
        std::memcpy(text_, text, size);
        text_[size] = '\0';
        return true;
    }
    const char* c_str() const { return text_; }
    bool empty() const { return text_[0] == '\0'; }
    void clear() { text_[0] = '\0'; }

  private:
    char text_[256] = {};
};
#endif

// Call first. Makes sure that no file of ours can take the place of a closed standard stream, that
// a message lost to a closed pipe or a file too large for its limit is an error rather than the
// end of the process, and that an interrupt removes an unfinished output.
void prepare_process();

// Writes a message to standard output, '\n' as the platform's line end. A console that cannot take
// it (closed, a full device, and on POSIX a full pipe, which would hold the run up) loses it.
void tell(const char* message);

// Memory of `size` bytes with all of its pages in place: one call instead of a page fault on the
// first touch of each page, which costs a great deal on virtual machines. Null where the system has
// no such call or it failed; the caller then uses memory of its own.
char* ready_memory(std::int64_t size);

class input_file final : public byte_source {
  public:
    input_file() = default;
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;
    ~input_file() { close(); }

    // False when `name` cannot be opened. With never_block, a FIFO without a writer cannot hold
    // the open up.
    bool open(const char* name, bool never_block = false);
    bool is_open() const { return handle_ != -1; }
    void close();

    std::int64_t read(char* into, std::int64_t size) override;
    std::int64_t skip(std::int64_t bytes) override;

  private:
    friend class output_file; // which must never be the same file
    std::intptr_t handle_ = -1;
};

// An output that replaces its file whole or not at all. Links are followed; the new file is made
// beside the file they lead to and gets its name only when commit() puts it in place. Every
// decision is made on handles (the output once opened, its folder), never on a name looked up
// again, so that a name swapped meanwhile is at worst replaced, never followed into the input.
//
// Where no new file can be made or renamed (the folder takes no new file, or allows no removal),
// or the final file is no plain file (a device, a FIFO), the final file itself is written, as any
// program would. It is emptied only when the first bytes are written, or when the run ends well
// with nothing to write: a run that fails before that leaves it as it was, but one that fails
// later leaves it part written, and a file written in place keeps no earlier content.
class output_file final : public byte_sink {
  public:
    output_file() = default;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file() { discard(); }

    // False when `name` cannot be written: a folder, a file the user may not write, a folder where
    // nothing can be made, a loop of links, or the same file as `input` (open or not), which must
    // never be written into.
    bool open(const char* name, const input_file& input);
    bool is_open() const { return handle_ != -1; }

    bool write(const char* bytes, std::int64_t size) override;
    // Closes the output and puts it in place. False when that failed, or when a signal came first:
    // the new file is then gone. After a success the run must only end; on POSIX the signals that
    // would end it are held back until then, so that a run ended by a signal never changed the
    // output.
    bool commit();
    // Closes the output and removes the new file: the final file stays as it was.
    void discard();

  private:
    std::intptr_t handle_ = -1;
    std::intptr_t folder_ = -1; // POSIX: the final file's folder (-1: none open)
    std::intptr_t input_ = -1;  // POSIX: the input, which is never to be replaced
    native_path final_;         // POSIX: its name there; Windows: its full path
    native_path fresh_;         // the new file's name, once it has one
    bool in_place_ = false;     // the final file itself is written
    bool empty_first_ = false;  // ... and must be emptied before the first write
};

} // namespace zakrilb
