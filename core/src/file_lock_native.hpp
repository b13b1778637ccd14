#pragma once
// What FileLock needs of the system: its Linux form is file_lock_linux.cpp, its Windows form
// file_lock_windows.cpp.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "korvane/core/file_lock.hpp"

namespace korvane::folders::native_lock {

// The lock file, opened for locking, made when missing.
std::expected<std::intptr_t, LockError> open(const std::filesystem::path& path);
// Takes the lock without waiting: false when another holder has it.
std::expected<bool, LockError> try_lock(std::intptr_t handle);
// Lets the lock go, if it was taken, and closes the file.
void close(std::intptr_t handle) noexcept;

}  // namespace korvane::folders::native_lock
