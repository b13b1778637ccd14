/*
 * Builds SysError from a C runtime errno, with strerror's text.
 */
#include <cstring>

#include "windows_text.hpp"

namespace korvane::sys {

SysError SysError::from_errno(int code) {
    return SysError{code, std::strerror(code)};
}

}  // namespace korvane::sys
