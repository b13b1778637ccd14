// What the file handle of every platform shares; each platform closes it its own way.

#include "korvane/sys/files.hpp"

namespace korvane::sys {

FileHandle::FileHandle(FileHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), id_(other.id_) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        (void)close();
        handle_ = std::exchange(other.handle_, -1);
        id_ = other.id_;
    }
    return *this;
}

FileHandle::~FileHandle() {
    (void)close();
}

}  // namespace korvane::sys
