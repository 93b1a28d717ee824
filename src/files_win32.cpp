// The program's files on Windows.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include "files.hpp"

#include <algorithm>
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

std::wstring wide(const char* name) {
    std::wstring converted(
        static_cast<std::size_t>(MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_ACP, 0, name, -1, converted.data(), static_cast<int>(converted.size()));
    converted.pop_back(); // the terminating zero
    return converted;
}

// Ctrl-C and Ctrl-Break end the process from a thread of their own. The unfinished output, still
// open, is marked for removal then: it goes when the process ends and its handles close.
std::mutex fresh_lock;
HANDLE fresh_to_remove = INVALID_HANDLE_VALUE;

BOOL WINAPI remove_fresh(DWORD) {
    const std::lock_guard<std::mutex> hold(fresh_lock);
    if (fresh_to_remove != INVALID_HANDLE_VALUE) {
        FILE_DISPOSITION_INFO remove = {TRUE};
        SetFileInformationByHandle(fresh_to_remove, FileDispositionInfo, &remove, sizeof remove);
    }
    return FALSE; // the next handler ends the process
}

bool same_file(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION first, second;
    return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

// The path of an open file once links are followed, or `name` where it cannot be told.
std::wstring final_path(HANDLE file, const std::wstring& name) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
        if (length == 0) return name;
        if (length < path.size()) return path.substr(0, length);
        path.resize(length);
    }
}

} // namespace

void prepare_process() {
    // Closed standard streams need nothing: files get handles, which never take their place.
    SetConsoleCtrlHandler(remove_fresh, TRUE);
}

// On Windows the run uses its own memory, whose pages come in as they are first touched.
char* ready_memory(std::int64_t) {
    return nullptr;
}

void tell(const char* message) {
    std::string text;
    for (; *message; ++message) {
        if (*message == '\n') text += '\r';
        text += *message;
    }
    DWORD put = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &put,
              nullptr);
}

bool input_file::open(const char* name, bool) {
    close();
    // Windows has no FIFO in the file system: nothing here can wait for a writer.
    handle_ = number_of(CreateFileW(wide(name).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    return is_open();
}

void input_file::close() {
    if (is_open()) CloseHandle(handle_of(handle_));
    handle_ = -1;
}

std::int64_t input_file::read(char* into, std::int64_t size) {
    DWORD got = 0;
    if (ReadFile(handle_of(handle_), into, static_cast<DWORD>(size), &got, nullptr)) return got;
    // A pipe whose writer has finished reports it so.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

std::int64_t input_file::skip(std::int64_t bytes) {
    const HANDLE file = handle_of(handle_);
    LARGE_INTEGER size, here, zero = {};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size) ||
        !SetFilePointerEx(file, zero, &here, FILE_CURRENT))
        return 0;
    LARGE_INTEGER past;
    const std::int64_t passed = std::clamp<std::int64_t>(size.QuadPart - here.QuadPart, 0, bytes);
    past.QuadPart = here.QuadPart + passed;
    return SetFilePointerEx(file, past, nullptr, FILE_BEGIN) ? passed : -1;
}

bool output_file::open(const char* name, const char* input_name) {
    discard();
    final_ = wide(name);
    // Opened for writing, an existing output refuses as a plain open would: a folder, a
    // read-only file.
    const HANDLE existing = CreateFileW(final_.c_str(), GENERIC_WRITE, share_all, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) return false;
        if (create_fresh(0)) return true;
        return GetLastError() == ERROR_ACCESS_DENIED && open_in_place(final_);
    }
    const HANDLE input = CreateFileW(wide(input_name).c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool is_input = input != INVALID_HANDLE_VALUE && same_file(existing, input);
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    const bool plain = GetFileType(existing) == FILE_TYPE_DISK;
    const std::wstring name_as_given = final_;
    final_ = final_path(existing, final_);
    // Renaming over a file fails while any handle on it is open.
    CloseHandle(existing);

    if (is_input) return false;
    if (!plain) return open_in_place(name_as_given);
    if (create_fresh(0)) return true;
    return GetLastError() == ERROR_ACCESS_DENIED && open_in_place(name_as_given);
}

bool output_file::create_fresh(unsigned) {
    const std::wstring::size_type slash = final_.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? L"" : final_.substr(0, slash + 1);
    const std::wstring hidden = folder + L"." + final_.substr(folder.size()) + L".";
    // The process number keeps concurrent runs apart; the attempt counts past a file that a
    // killed run of the same number left behind.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring fresh =
            hidden + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(attempt);
        DWORD error;
        {
            const std::lock_guard<std::mutex> hold(fresh_lock);
            // DELETE access lets an interrupt mark it for removal.
            const HANDLE file = CreateFileW(fresh.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            error = GetLastError();
            if (file != INVALID_HANDLE_VALUE) {
                handle_ = number_of(file);
                fresh_ = std::move(fresh);
                fresh_to_remove = file;
                return true;
            }
        }
        // The caller reads why it failed, whatever releasing the lock did to the last error.
        SetLastError(error);
        if (error != ERROR_FILE_EXISTS) return false;
    }
    return false;
}

bool output_file::open_in_place(const native_path& name) {
    handle_ = number_of(CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    return is_open();
}

bool output_file::write(const char* bytes, std::int64_t size) {
    while (size > 0) {
        DWORD put = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::int64_t>(size, 1 << 30));
        if (!WriteFile(handle_of(handle_), bytes, chunk, &put, nullptr) || put == 0) return false;
        bytes += put;
        size -= put;
    }
    return true;
}

// With fresh_lock held: an interrupt then waits until the new file is in place or gone.
bool output_file::close() {
    if (!is_open()) return true;
    const bool closed = CloseHandle(handle_of(handle_)) != 0;
    fresh_to_remove = INVALID_HANDLE_VALUE;
    handle_ = -1;
    return closed;
}

bool output_file::commit() {
    const std::lock_guard<std::mutex> hold(fresh_lock);
    const bool closed = close();
    if (fresh_.empty()) return closed;
    // Another program that has the old output open (a reader, a virus scanner) holds the rename
    // up for a moment.
    for (int attempt = 0; closed && attempt < 50; ++attempt) {
        if (MoveFileExW(fresh_.c_str(), final_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            fresh_.clear();
            return true;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
        Sleep(10);
    }
    DeleteFileW(fresh_.c_str());
    fresh_.clear();
    return false;
}

void output_file::discard() {
    const std::lock_guard<std::mutex> hold(fresh_lock);
    close();
    if (!fresh_.empty()) DeleteFileW(fresh_.c_str());
    fresh_.clear();
}

} // namespace zakrilb
