// Semantic versions (2.0.0 grammar, exactly) and their order. Build metadata takes part in the
// order as the last tie-break, so that two different builds of one version are never equal.

#include "korvane/releases/version.hpp"

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

namespace korvane::releases {

namespace {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string_view> pre;    // empty: no pre-release
    std::vector<std::string_view> build;  // empty: no build metadata
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool all_digits(std::string_view s) {
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A number without a leading zero that fits in 64 bits, at the front of `s`.
std::optional<std::uint64_t> take_number(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && is_digit(s[n])) ++n;
    if (n == 0 || (n > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t digit = std::uint64_t(s[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    s.remove_prefix(n);
    return value;
}

// Dot-separated identifiers; a numeric pre-release identifier has no leading zero.
std::optional<std::vector<std::string_view>> take_identifiers(std::string_view s, bool pre) {
    std::vector<std::string_view> out;
    for (;;) {
        std::size_t dot = s.find('.');
        std::string_view id = s.substr(0, dot);
        if (id.empty()) return std::nullopt;
        for (char c : id) {
            if (!is_identifier_char(c)) return std::nullopt;
        }
        if (pre && id.size() > 1 && id[0] == '0' && all_digits(id)) return std::nullopt;
        out.push_back(id);
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

std::optional<Version> parse(std::string_view s) {
    Version v;
    auto major = take_number(s);
    if (!major || !s.starts_with('.')) return std::nullopt;
    s.remove_prefix(1);
    auto minor = take_number(s);
    if (!minor || !s.starts_with('.')) return std::nullopt;
    s.remove_prefix(1);
    auto patch = take_number(s);
    if (!patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    std::string_view build;
    bool has_build = false;
    if (std::size_t plus = s.find('+'); plus != std::string_view::npos) {
        build = s.substr(plus + 1);
        s = s.substr(0, plus);
        has_build = true;
    }
    if (!s.empty()) {
        if (s[0] != '-') return std::nullopt;
        auto pre = take_identifiers(s.substr(1), true);
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
    }
    if (has_build) {
        auto ids = take_identifiers(build, false);
        if (!ids) return std::nullopt;
        v.build = std::move(*ids);
    }
    return v;
}

// Two digit strings as numbers: more digits is larger, equal lengths compare byte by byte.
std::strong_ordering compare_digits(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre_identifier(std::string_view a, std::string_view b) {
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) return compare_digits(a, b);
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::string_view without_leading_zeros(std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
}

std::strong_ordering compare_build_identifier(std::string_view a, std::string_view b) {
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        if (auto c = compare_digits(without_leading_zeros(a), without_leading_zeros(b)); c != 0) {
            return c;
        }
        return a.size() <=> b.size();  // equal values: more leading zeros orders after
    }
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

template <typename Compare>
std::strong_ordering compare_identifiers(const std::vector<std::string_view>& a,
                                         const std::vector<std::string_view>& b, Compare compare) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (auto c = compare(a[i], b[i]); c != 0) return c;
    }
    return a.size() <=> b.size();
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release orders after its pre-releases.
    if (a.pre.empty() != b.pre.empty()) {
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto c = compare_identifiers(a.pre, b.pre, compare_pre_identifier); c != 0) return c;
    // Build metadata last: none orders before some.
    return compare_identifiers(a.build, b.build, compare_build_identifier);
}

}  // namespace

bool is_newer(std::string_view a, std::string_view b) {
    auto va = parse(a), vb = parse(b);
    if (va && vb) return compare(*va, *vb) > 0;
    return a != b;
}

bool is_at_least(std::string_view a, std::string_view b) {
    auto va = parse(a), vb = parse(b);
    if (va && vb) return compare(*va, *vb) >= 0;
    return false;
}

}  // namespace korvane::releases
