/*
 * Redirects the user's data folders for the lifetime of one object, and sets or removes
 * environment variables. On Windows the constructor first takes a named mutex, then opens the
 * registry key, then records and overwrites each entry; Saved undoes these steps in its
 * destructor, also when the constructor throws halfway. Elsewhere two XDG variables do the same
 * job, and the destructor removes those that the constructor set.
 */
#include "user_folders.hpp"

#ifdef _WIN32
#include "windows_host.hpp"
#else
#include <stdlib.h>
#endif

#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace korvane::testing {

namespace fs = std::filesystem;

#ifdef _WIN32

void set_env(const char* name, const std::string& value) {
    ::_putenv_s(name, value.c_str());
}

// An empty value is how _putenv_s removes a variable.
void unset_env(const char* name) {
    ::_putenv_s(name, "");
}

namespace {

constexpr const wchar_t* kShellFolders =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

struct Entry {
    const wchar_t* name = nullptr;
    DWORD type = REG_EXPAND_SZ;
    std::wstring value;
    bool present = false;
};

void write_entry(HKEY key, const wchar_t* name, DWORD type, const std::wstring& value) {
    // The registry counts bytes and wants the terminator included: a value of 4 characters is
    // written as (4 + 1) * 2 = 10 bytes.
    const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    if (::RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                         bytes) != ERROR_SUCCESS) {
        throw std::runtime_error("could not point a known folder elsewhere");
    }
}

}  // namespace

// The entries as they were, put back at the end; the mutex by which test processes take turns,
// as the entries are the user's, not the process's.
struct UserFolders::Saved {
    HANDLE turn = nullptr;
    HKEY key = nullptr;
    std::vector<Entry> entries;

    void point(const wchar_t* name, const fs::path& path) {
        // The system's known folders always exist; a missing one reads as none.
        std::error_code ignored;
        fs::create_directories(path, ignored);
        Entry entry{name};
        wchar_t buffer[2048];
        DWORD size = sizeof buffer;
        const LONG read = ::RegQueryValueExW(key, name, nullptr, &entry.type,
                                             reinterpret_cast<BYTE*>(buffer), &size);
        if (read == ERROR_SUCCESS) {
            entry.present = true;
            // The size read is in bytes and may count a terminator. Trailing nulls are cut here
            // because write_entry adds one back when the value is restored.
            entry.value.assign(buffer, size / sizeof(wchar_t));
            while (!entry.value.empty() && entry.value.back() == L'\0') entry.value.pop_back();
        } else if (read != ERROR_FILE_NOT_FOUND) {
            throw std::runtime_error("could not read where a known folder is");
        }
        // Recorded before the overwrite, so that the destructor restores this entry even if
        // write_entry throws.
        entries.push_back(entry);
        write_entry(key, name, REG_EXPAND_SZ, path.wstring());
    }

    ~Saved() {
        for (const Entry& entry : entries) {
            // An entry that did not exist is deleted again, not left behind as an empty value.
            if (!entry.present) {
                ::RegDeleteValueW(key, entry.name);
                continue;
            }
            // An exception leaving a destructor would end the process; caught here, it also lets
            // the remaining entries be restored.
            try {
                write_entry(key, entry.name, entry.type, entry.value);
            } catch (const std::exception&) {
            }
        }
        if (key != nullptr) ::RegCloseKey(key);
        if (turn != nullptr) {
            ::ReleaseMutex(turn);
            ::CloseHandle(turn);
        }
    }
};

UserFolders::UserFolders(const fs::path& roaming, const std::optional<fs::path>& local) {
    auto saved = std::make_unique<Saved>();
    HANDLE turn = ::CreateMutexW(nullptr, FALSE, kKnownFoldersTurn);
    if (turn == nullptr) throw std::runtime_error("could not make the folders' mutex");
    // An abandoned wait means that the last holder ended without releasing the mutex; this thread
    // owns it all the same, so it goes on.
    const DWORD waited = ::WaitForSingleObject(turn, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        ::CloseHandle(turn);
        throw std::runtime_error("could not wait for the folders' mutex");
    }
    // Handed over only once the mutex is owned, because ~Saved releases whatever it finds here.
    saved->turn = turn;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                        &saved->key) != ERROR_SUCCESS) {
        saved->key = nullptr;
        throw std::runtime_error("could not open the user's shell folders");
    }
    saved->point(L"AppData", roaming);
    if (local) saved->point(L"Local AppData", *local);
    saved_ = std::move(saved);
}

// Defaulted here and not in the header, since unique_ptr needs the complete Saved to delete it.
UserFolders::~UserFolders() = default;

#else

void set_env(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

void unset_env(const char* name) {
    ::unsetenv(name);
}

struct UserFolders::Saved {
    // Whether $XDG_DATA_HOME was set here, so that the destructor leaves it alone otherwise.
    bool local = false;
};

UserFolders::UserFolders(const fs::path& roaming, const std::optional<fs::path>& local)
    : saved_(std::make_unique<Saved>()) {
    set_env("XDG_CONFIG_HOME", roaming.string());
    if (local) {
        set_env("XDG_DATA_HOME", local->string());
        saved_->local = true;
    }
}

UserFolders::~UserFolders() {
    unset_env("XDG_CONFIG_HOME");
    if (saved_->local) unset_env("XDG_DATA_HOME");
}

#endif

}  // namespace korvane::testing
