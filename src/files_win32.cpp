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
    SetConsoleCtrlHandler(remove_fresh_and_end, TRUE);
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

namespace {

// A new file beside `final`, open for writing with DELETE access, so that an interrupt can mark it
// for removal; its name goes to `fresh`.
HANDLE make_fresh(const std::wstring& final, std::wstring& fresh) {
    const std::wstring::size_type slash = final.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? L"" : final.substr(0, slash + 1);
    const std::wstring hidden = folder + L"." + final.substr(folder.size()) + L".";
    // The process number keeps concurrent runs apart; the attempt counts past a file that a
    // killed run of the same number left behind.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring name =
            hidden + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(attempt);
        const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            fresh = std::move(name);
            return file;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) break;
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

} // namespace

bool output_file::open(const char* name, const input_file& input) {
    discard();
    // Opened for writing, an existing output refuses as a plain open would: a folder, a read-only
    // file. It is not emptied: it may yet be replaced whole, or kept.
    const HANDLE existing = CreateFileW(wide(name).c_str(), GENERIC_WRITE, share_all, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
        final_ = full_path(wide(name));
    } else {
        if (input.is_open() && same_file(existing, handle_of(input.handle_))) {
            CloseHandle(existing);
            return false;
        }
        if (GetFileType(existing) != FILE_TYPE_DISK) {
            // A device: written as it is, and never emptied.
            handle_ = number_of(existing);
            in_place_ = true;
            return true;
        }
        final_ = final_path(existing, full_path(wide(name)));
    }

    DWORD error;
    {
        const std::lock_guard<std::mutex> hold(fresh_lock);
        const HANDLE fresh = make_fresh(final_, fresh_);
        error = GetLastError();
        if (fresh != INVALID_HANDLE_VALUE) {
            handle_ = number_of(fresh);
            fresh_to_remove = fresh;
        }
    }
    if (is_open()) {
        // Renaming over a file fails while any handle on it is open.
        if (existing != INVALID_HANDLE_VALUE) CloseHandle(existing);
        return true;
    }
    // A folder that takes no new file, with a file in it that may be written.
    if (existing == INVALID_HANDLE_VALUE || error != ERROR_ACCESS_DENIED) {
        if (existing != INVALID_HANDLE_VALUE) CloseHandle(existing);
        return false;
    }
    handle_ = number_of(existing);
    in_place_ = true;
    empty_first_ = true;
    return true;
}

bool output_file::write(const char* bytes, std::int64_t size) {
    const HANDLE file = handle_of(handle_);
    if (empty_first_) {
        empty_first_ = false;
        if (!SetEndOfFile(file)) return false; // opened at its start
    }
    while (size > 0) {
        DWORD put = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::int64_t>(size, 1 << 30));
        if (!WriteFile(file, bytes, chunk, &put, nullptr) || put == 0) return false;
        bytes += put;
        size -= put;
    }
    return true;
}

bool output_file::commit() {
    if (!is_open()) return false;
    const HANDLE file = handle_of(handle_);
    if (in_place_) {
        // A run that wrote nothing still leaves an emptied output, as it would have written it.
        const bool emptied = !empty_first_ || SetEndOfFile(file);
        const bool closed = CloseHandle(file) != 0;
        handle_ = -1;
        discard();
        return emptied && closed;
    }
    // With the lock held, an interrupt waits until the new output is in place, and then lets the
    // run end well, or comes first, and then the new file is removed.
    const std::lock_guard<std::mutex> hold(fresh_lock);
    bool ok = CloseHandle(file) != 0;
    fresh_to_remove = INVALID_HANDLE_VALUE;
    handle_ = -1;
    // ReplaceFileW keeps what the old output had: its ACL, attributes and times of creation.
    // Another program that has the old output open (a reader, a virus scanner) holds it up for a
    // moment.
    bool replaced = false;
    for (int attempt = 0; ok && attempt < 50; ++attempt) {
        replaced = ReplaceFileW(final_.c_str(), fresh_.c_str(), nullptr,
                                REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
        DWORD error = replaced ? ERROR_SUCCESS : GetLastError();
        // No old output (any more) to replace.
        if (error == ERROR_FILE_NOT_FOUND) {
            replaced = MoveFileExW(fresh_.c_str(), final_.c_str(), 0);
            error = replaced ? ERROR_SUCCESS : GetLastError();
        }
        if (replaced || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION &&
                         error != ERROR_UNABLE_TO_REMOVE_REPLACED))
            break;
        Sleep(10);
    }
    output_in_place = replaced;
    if (!replaced) DeleteFileW(fresh_.c_str());
    fresh_.clear();
    return replaced;
}

void output_file::discard() {
    const std::lock_guard<std::mutex> hold(fresh_lock);
    if (is_open()) CloseHandle(handle_of(handle_));
    handle_ = -1;
    fresh_to_remove = INVALID_HANDLE_VALUE;
    if (!fresh_.empty()) DeleteFileW(fresh_.c_str());
    fresh_.clear();
    in_place_ = false;
    empty_first_ = false;
}

} // namespace zakrilb
