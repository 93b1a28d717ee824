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

// Why a step failed where no call of the system's did: the program's own findings, below zero,
// where no error number of the system's (errno; on Windows GetLastError's) is. Every failure that
// the file layer reports is one of these or an error number of the system's, never 0.
enum own_reason : int {
    is_the_input = -1,       // the output is the input, however it is reached
    changed_meanwhile = -2,  // a file or a name is no longer what the run looked at
    folder_keeps_names = -3, // an append-only or immutable folder, where a new name would stay
};

// The system's own words for its error number `error`.
const char* error_text(int error);

// Writes a message to standard output, or its reason to standard error, '\n' as the platform's
// line end. A console that cannot take it (closed, a full device, and on POSIX a full pipe, which
// would hold the run up) loses it.
enum class stream { output, error };
void tell(const char* message, stream to = stream::output);

// Leaves standard output and standard error silent from now on where they lead into the input or
// into the file that the output's name leads to: a message there would change a file that the run
// must keep as it is. Asked once, before the first message, so that a run that has none pays
// nothing for it.
class input_file;
void keep_messages_out_of(const input_file& input, const char* output);

// Writes `text` whole to standard output, '\n' as the platform's line end, waiting as long as that
// takes: an answer the user asked for. 0, or why it could not be written.
int answer(const char* text);

// Memory of `size` bytes with all of its pages in place: one call instead of a page fault on the
// first touch of each page, which costs a great deal on virtual machines. Null where the system has
// no such call or it failed; the caller then uses memory of its own.
char* ready_memory(std::int64_t size);

// One open file or folder of the system's, closed by its owner and by no one else.
class os_handle {
  public:
    static constexpr std::intptr_t none = -1; // also Windows' INVALID_HANDLE_VALUE

    os_handle() = default;
    explicit os_handle(std::intptr_t handle) : handle_(handle) {}
    os_handle(os_handle&& other) noexcept : handle_(other.release()) {}
    os_handle& operator=(os_handle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    os_handle(const os_handle&) = delete;
    os_handle& operator=(const os_handle&) = delete;
    ~os_handle() { close(); }

    std::intptr_t get() const { return handle_; }
    bool is_open() const { return handle_ != none; }
    std::intptr_t release() {
        const std::intptr_t handle = handle_;
        handle_ = none;
        return handle;
    }
    void reset(std::intptr_t handle = none) {
        close();
        handle_ = handle;
    }
    // False where the system reported a failure (a write that failed late, on a network file
    // system); the handle is released either way.
    bool close();

  private:
    std::intptr_t handle_ = none;
};

#ifndef _WIN32
namespace posix {
class signals_held;
}
#endif

class input_file final : public byte_source {
  public:
    // 0, or why `name` cannot be opened. With never_block, a FIFO without a writer cannot hold the
    // open up. On Windows the file cannot be renamed or removed while it is open.
    int open(const char* name, bool never_block = false);
    bool is_open() const { return handle_.is_open(); }
    void close() { handle_.reset(); }

    std::int64_t read(char* into, std::int64_t size) override;
    std::int64_t skip(std::int64_t bytes) override;
    // Why the last read or skip failed.
    int error() const { return error_; }

  private:
    friend class output_file; // which must never be the same file
    friend void keep_messages_out_of(const input_file& input, const char* output);
    os_handle handle_;
    int error_ = 0;
};

// An output that replaces its file whole or not at all. The system opens it as any program would,
// following links by its own rules; the file it opened is then told apart from the input, and its
// real folder and name are learned from the open file itself and checked, never looked up again.
//
// The new output is written first, whole, and only then put where the old one was, in one of these
// ways (see `way`). Nothing of the old output is touched before the new one is complete.
class output_file final : public byte_sink {
  public:
    enum class way {
        none,     // nothing open
        replace,  // a new file beside the old one (or where it is to be), put in place at the end
        in_place, // the old file cannot be replaced (a folder that takes no new file, a file
                  // mounted over its name, another's file in a sticky folder): the new output is
                  // made elsewhere, whole, and only then copied over the old file's bytes
        stream,   // no plain file (a device, a FIFO): written as it comes; there is nothing to keep
    };

    output_file() = default;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file() { discard(); }

    // 0, or why `name` cannot be written: a folder, a file the user may not write, a link the
    // system would not follow, a missing file in a folder where nothing can be made, or the same
    // file as `input` (however it is reached), which must never be written into.
    int open(const char* name, const input_file& input);
    bool is_open() const { return way_ != way::none; }

    bool write(const char* bytes, std::int64_t size) override;
    // Why the last write failed.
    int error() const { return error_; }
    // Puts the new output in place and closes everything. 0, or why that failed (EINTR where a
    // signal came first): the old output is then as it was (but where the last copy over it in
    // place failed midway). After a success the run must only end; on POSIX the signals that
    // would end it are held back until then, so that a run ended by a signal never changed the
    // output. The input must still be open.
    int commit();
    // Closes the output and drops the new one: the old output stays as it was.
    void discard();

  private:
    // Drops everything and passes on `why`, the reason of a failure.
    int fail(int why) {
        ZAKRILB_CHECK(why != 0);
        discard();
        return why;
    }
#ifdef _WIN32
    void discard_locked();
#else
    // Each 0, or why the new output did not take the old one's place.
    int put_in_place(const posix::signals_held& held);
    int copy_in_place(const posix::signals_held& held);
#endif
    way way_ = way::none;
    int error_ = 0;     // why the last write failed
    os_handle written_; // what the run writes: the new output, or the file itself (stream)
    os_handle old_;     // the old output, where there is one
    native_path final_; // POSIX: the old output's name in its folder; Windows: its full path
    native_path fresh_; // the new file's name, once it has one
#ifndef _WIN32
    os_handle folder_; // the old output's folder, where the new output is made (replace)
    native_path name_; // the output's name as given, opened again as the user's redirect would
    const input_file* input_ = nullptr; // the input, which is never to be replaced
    bool overlay_ = false;              // whether the output is seen through an overlay
#endif
};

} // namespace zakrilb
