// The program's files on Windows.
#define _CRT_RAND_S // rand_s, letters no one can guess for a new file's name
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include "files.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <windows.h>

namespace zakrilb {

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handle_of(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t number_of(HANDLE handle) {
    return reinterpret_cast<std::intptr_t>(handle);
}

// Why the call that just failed did, never 0: a failure must not read as a success.
int last_error() {
    const DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? static_cast<int>(error) : ERROR_GEN_FAILURE;
}

std::wstring wide(const char* name) {
    std::wstring converted(
        static_cast<std::size_t>(MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_ACP, 0, name, -1, converted.data(), static_cast<int>(converted.size()));
    converted.pop_back(); // the terminating zero
    return converted;
}

// Ctrl-C, Ctrl-Break and the closing of the console end the process from a thread of their own.
// The unfinished output, still open, is marked for removal then: it goes as the process ends and
// its handles close. Once the new output is in place, the run is let end as it would have.
std::mutex fresh_lock;
HANDLE fresh_to_remove = INVALID_HANDLE_VALUE;
bool output_in_place = false;

BOOL WINAPI remove_fresh_and_end(DWORD) {
    const std::lock_guard<std::mutex> hold(fresh_lock);
    if (output_in_place) return TRUE;
    if (fresh_to_remove != INVALID_HANDLE_VALUE) {
        FILE_DISPOSITION_INFO remove = {TRUE};
        SetFileInformationByHandle(fresh_to_remove, FileDispositionInfo, &remove, sizeof remove);
    }
    // Ends the process here rather than in the next handler: Wine's default one ends it with 0.
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

bool same_file(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION first, second;
    return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

// The path of an open file once links are followed, in the form that takes any length; false
// where it cannot be told.
bool final_path(HANDLE file, std::wstring& path) {
    path.assign(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
        if (length == 0) return false;
        if (length < path.size()) {
            path.resize(length);
            return true;
        }
        path.resize(length);
    }
}

// Whether prepare_process ran, without which Ctrl-C would leave an unfinished output behind.
[[maybe_unused]] bool prepared = false;

// A message with the line ends of Windows.
std::string with_crlf(const char* message) {
    std::string text;
    for (; *message; ++message) {
        if (*message == '\n') text += '\r';
        text += *message;
    }
    return text;
}

} // namespace

void prepare_process() {
    // Closed standard streams need nothing: files get handles, which never take their place.
    SetConsoleCtrlHandler(remove_fresh_and_end, TRUE);
    prepared = true;
}

// On Windows the run uses its own memory, whose pages come in as they are first touched.
char* ready_memory(std::int64_t) {
    return nullptr;
}

const char* error_text(int error) {
    // On one line: the system's words are wrapped, and end with a line end.
    static char text[256];
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                           FORMAT_MESSAGE_MAX_WIDTH_MASK,
                       nullptr, static_cast<DWORD>(error), 0, text, sizeof text, nullptr) == 0)
        std::snprintf(text, sizeof text, "error %d", error);
    return text;
}

namespace {
bool silent[2] = {}; // standard output, standard error: the streams a message must not reach
} // namespace

void keep_messages_out_of(const input_file& input, const char* output) {
    const HANDLE named = CreateFileW(wide(output).c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const DWORD streams[] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int n = 0; n < 2; ++n) {
        const HANDLE stream = GetStdHandle(streams[n]);
        silent[n] = (input.is_open() && same_file(stream, handle_of(input.handle_.get()))) ||
                    (named != INVALID_HANDLE_VALUE && same_file(stream, named));
    }
    if (named != INVALID_HANDLE_VALUE) CloseHandle(named);
}

void tell(const char* message, stream to) {
    if (silent[to == stream::error ? 1 : 0]) return;
    const std::string text = with_crlf(message);
    DWORD put = 0;
    WriteFile(GetStdHandle(to == stream::error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), text.data(),
              static_cast<DWORD>(text.size()), &put, nullptr);
}

int answer(const char* message) {
    const std::string text = with_crlf(message);
    const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    for (std::size_t done = 0; done < text.size();) {
        DWORD put = 0;
        if (!WriteFile(console, text.data() + done, static_cast<DWORD>(text.size() - done), &put,
                       nullptr))
            return static_cast<int>(GetLastError());
        if (put == 0) return ERROR_WRITE_FAULT;
        done += put;
    }
    return 0;
}

bool os_handle::close() {
    if (!is_open()) return true;
    return CloseHandle(handle_of(release())) != 0;
}

int input_file::open(const char* name, bool) {
    // Windows has no FIFO in the file system: nothing here can wait for a writer. Shared for
    // reading and writing but not for removal: the input cannot be renamed (and so not moved under
    // the output's name) while the run holds it.
    handle_.reset(number_of(
        CreateFileW(wide(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr)));
    return is_open() ? 0 : last_error();
}

std::int64_t input_file::read(char* into, std::int64_t size) {
    DWORD got = 0;
    if (ReadFile(handle_of(handle_.get()), into, static_cast<DWORD>(size), &got, nullptr))
        return got;
    // A pipe whose writer has finished reports it so.
    const int error = last_error();
    if (error == ERROR_BROKEN_PIPE) return 0;
    error_ = error;
    return -1;
}

std::int64_t input_file::skip(std::int64_t bytes) {
    const HANDLE file = handle_of(handle_.get());
    LARGE_INTEGER size, here, zero = {};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size) ||
        !SetFilePointerEx(file, zero, &here, FILE_CURRENT))
        return 0;
    LARGE_INTEGER past;
    const std::int64_t passed = std::clamp<std::int64_t>(size.QuadPart - here.QuadPart, 0, bytes);
    past.QuadPart = here.QuadPart + passed;
    if (SetFilePointerEx(file, past, nullptr, FILE_BEGIN)) return passed;
    error_ = last_error();
    return -1;
}

namespace {

// A hidden name beside `final`, with letters no one can guess.
std::wstring hidden_beside(const std::wstring& final) {
    static const wchar_t letters[] =
        L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const std::wstring::size_type slash = final.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? L"" : final.substr(0, slash + 1);
    std::wstring name = folder + L"." + final.substr(folder.size()) + L".";
    for (int n = 0; n < 12; ++n) {
        unsigned int random = 0;
        if (rand_s(&random) != 0) random = GetTickCount() * 2654435761u + static_cast<unsigned>(n);
        name += letters[random % (sizeof letters / sizeof *letters - 1)];
    }
    return name;
}

// A new file at a fresh hidden name beside `final`, open for reading, writing and removal (so that
// an interrupt can mark it for removal). Its name goes to `fresh`. Another program may open it only
// if it lets it be renamed and removed meanwhile: a virus scanner or an indexer that opened it
// otherwise could hold up the replacement, and then the removal of a failed run's file.
HANDLE make_fresh(const std::wstring& final, std::wstring& fresh) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring name = hidden_beside(final);
        const HANDLE file =
            CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, share_all, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            fresh = std::move(name);
            return file;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) break;
    }
    return INVALID_HANDLE_VALUE;
}

// Where a new output waits whole before it is copied over an old file that must be written in
// place: a temporary file that no other program may open, gone when it is closed.
HANDLE make_staging() {
    std::wstring folder(MAX_PATH + 1, L'\0');
    const DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0 || length > folder.size()) return INVALID_HANDLE_VALUE;
    folder.resize(length);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const HANDLE file = CreateFileW(
            hidden_beside(folder + L"zakrilb").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
            CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
    }
    return INVALID_HANDLE_VALUE;
}

// The full path of a name, which ReplaceFileW needs.
std::wstring full_path(const std::wstring& name) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFullPathNameW(name.c_str(), static_cast<DWORD>(path.size()), path.data(), nullptr);
        if (length == 0) return name;
        if (length < path.size()) return path.substr(0, length);
        path.resize(length);
    }
}

bool move_to(HANDLE file, std::int64_t offset) {
    LARGE_INTEGER at;
    at.QuadPart = offset;
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
}

// Copies the complete new output `from` over the old file `to`: the room for it first, so that a
// full disk fails the run before a byte of the old output has changed; then the bytes, and the old
// file cut to their length. Only a failure in this last copy can cost the old output.
bool copy_over(HANDLE from, HANDLE to) {
    LARGE_INTEGER size, old_size;
    if (!GetFileSizeEx(from, &size) || !GetFileSizeEx(to, &old_size)) return false;
    if (size.QuadPart > old_size.QuadPart && (!move_to(to, size.QuadPart) || !SetEndOfFile(to))) {
        if (move_to(to, old_size.QuadPart)) SetEndOfFile(to);
        return false;
    }
    if (!move_to(from, 0) || !move_to(to, 0)) return false;
    static char buffer[1 << 16];
    for (std::int64_t left = size.QuadPart; left > 0;) {
        DWORD got = 0, put = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::int64_t>(left, sizeof buffer));
        if (!ReadFile(from, buffer, chunk, &got, nullptr) || got == 0) return false;
        for (DWORD done = 0; done < got; done += put)
            if (!WriteFile(to, buffer + done, got - done, &put, nullptr) || put == 0) return false;
        left -= got;
    }
    return move_to(to, size.QuadPart) && SetEndOfFile(to);
}

// Removes a file of the run's; another program that opened it without letting it be removed (a
// virus scanner, an indexer, a backup agent) holds that up for up to ten seconds.
void remove_soon(const std::wstring& path) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) return;
        Sleep(10);
    }
}

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

int output_file::open(const char* name, const input_file& input) {
    ZAKRILB_CHECK(prepared);
    discard();
    // The system follows links itself. Opened for writing, an existing output refuses as a plain
    // open would: a folder, a read-only file. It is not emptied: it may yet be replaced whole, or
    // kept.
    old_.reset(number_of(CreateFileW(wide(name).c_str(), GENERIC_WRITE, share_all, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
    bool known = true;
    if (!old_.is_open()) {
        if (const int error = last_error(); error != ERROR_FILE_NOT_FOUND) return error;
        final_ = full_path(wide(name));
    } else {
        const HANDLE old = handle_of(old_.get());
        if (input.is_open() && same_file(old, handle_of(input.handle_.get())))
            return fail(is_the_input);
        if (GetFileType(old) != FILE_TYPE_DISK) {
            // A device: written as it is, and never emptied.
            written_ = std::move(old_);
            way_ = way::stream;
            return 0;
        }
        // A name that is not known to be the file's own is never replaced: the file is then
        // written in place.
        known = final_path(old, final_);
    }

    int error = ERROR_ACCESS_DENIED;
    if (known) {
        const std::lock_guard<std::mutex> hold(fresh_lock);
        written_.reset(number_of(make_fresh(final_, fresh_)));
        error = last_error();
        fresh_to_remove = handle_of(written_.get());
    }
    if (written_.is_open()) {
        // Renaming over a file fails while any handle on it is open.
        old_.reset();
        way_ = way::replace;
        return 0;
    }
    // A folder that takes no new file, with a file in it that may be written.
    if (old_.is_open() && error == ERROR_ACCESS_DENIED) {
        written_.reset(number_of(make_staging()));
        error = last_error();
        way_ = way::in_place;
    }
    return written_.is_open() ? 0 : fail(error);
}

bool output_file::write(const char* bytes, std::int64_t size) {
    const HANDLE file = handle_of(written_.get());
    while (size > 0) {
        DWORD put = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::int64_t>(size, 1 << 30));
        if (!WriteFile(file, bytes, chunk, &put, nullptr) || put == 0) {
            error_ = last_error();
            return false;
        }
        bytes += put;
        size -= put;
    }
    return true;
}

int output_file::commit() {
    if (!is_open()) return ERROR_INVALID_HANDLE;
    // With the lock held, an interrupt waits until the new output is in place, and then lets the
    // run end well, or comes first, and then the new file is removed.
    const std::lock_guard<std::mutex> hold(fresh_lock);
    int error = 0;
    if (way_ == way::stream) {
        if (!written_.close()) error = last_error();
    } else if (way_ == way::in_place) {
        if (!copy_over(handle_of(written_.get()), handle_of(old_.get())) || !old_.close())
            error = last_error();
    } else {
        // ReplaceFileW keeps what the old output had: its ACL, attributes and times of creation.
        // It needs the new file closed; another program may open it then (a virus scanner, an
        // indexer, a backup agent), and hold up the replacement. So the old output goes to a
        // backup name first: whatever state a failure leaves (Windows documents some where the
        // old output is no longer under its name), it is put back. Another program that has
        // either file open holds the replacement up for up to five seconds.
        fresh_to_remove = INVALID_HANDLE_VALUE;
        if (!written_.close()) error = last_error();
        const std::wstring backup = hidden_beside(final_);
        bool again = error == 0;
        for (int attempt = 0; again && attempt < 500; ++attempt) {
            if (attempt > 0) Sleep(10);
            DWORD replaced = ReplaceFileW(final_.c_str(), fresh_.c_str(), backup.c_str(),
                                          REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                                 ? ERROR_SUCCESS
                                 : GetLastError();
            // No old output (any more) to replace.
            if (replaced == ERROR_FILE_NOT_FOUND && !exists(final_))
                replaced =
                    MoveFileExW(fresh_.c_str(), final_.c_str(), 0) ? ERROR_SUCCESS : GetLastError();
            if (replaced == ERROR_SUCCESS) {
                fresh_.clear(); // the output's name now
                remove_soon(backup);
                break;
            }
            if (!exists(final_) && exists(backup)) MoveFileExW(backup.c_str(), final_.c_str(), 0);
            error = static_cast<int>(replaced);
            again = replaced == ERROR_ACCESS_DENIED || replaced == ERROR_SHARING_VIOLATION ||
                    replaced == ERROR_UNABLE_TO_REMOVE_REPLACED ||
                    replaced == ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
                    replaced == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
        }
        if (fresh_.empty()) error = 0;
    }
    output_in_place = error == 0;
    fresh_to_remove = INVALID_HANDLE_VALUE;
    discard_locked();
    return error;
}

void output_file::discard() {
    const std::lock_guard<std::mutex> hold(fresh_lock);
    discard_locked();
}

void output_file::discard_locked() {
    // A new file that is still open is marked for removal, and goes as it is closed; one already
    // closed is removed by name.
    if (written_.is_open() && !fresh_.empty()) {
        FILE_DISPOSITION_INFO remove = {TRUE};
        if (SetFileInformationByHandle(handle_of(written_.get()), FileDispositionInfo, &remove,
                                       sizeof remove))
            fresh_.clear();
    }
    fresh_to_remove = INVALID_HANDLE_VALUE;
    written_.reset();
    if (!fresh_.empty()) remove_soon(fresh_);
    old_.reset();
    fresh_.clear();
    way_ = way::none;
}

} // namespace zakrilb
