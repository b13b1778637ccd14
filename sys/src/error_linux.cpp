/*
 * Turns an errno value into a SysError carrying the strerror text.
 */
#include <cstring>

#include "korvane/sys/options.hpp"

namespace korvane::sys {

SysError SysError::from_errno(int code) {
    return SysError{code, std::strerror(code)};
}

}  // namespace korvane::sys
