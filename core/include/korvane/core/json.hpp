#pragma once
// A strict JSON reader: a parser that turns bytes into a tree of values with their places in the
// text, and typed reading on top of it that turns a tree into records with exact messages. And a
// writer that makes documents in one pass.
//
// Parsing accepts exactly one JSON value (RFC 8259) surrounded by optional space, tab, line feed
// and carriage return; nothing else is skipped, a byte-order mark included. Strings must be valid
// UTF-8 and come out decoded. Objects keep every member in document order, duplicates included,
// so that record readers can refuse a repeated key at its second occurrence.
//
// Every error carries a fixed message and the place where reading stopped, written
// "<message> at line L column C": lines count from 1, columns count bytes. A column names the
// byte where the fault was seen; for a fault found only after a value was read it names the last
// byte read (so a missing field is reported at the closing brace of its object).
//
// Typed reading (`read`, `Record`) follows the rules of strict records: unknown keys are skipped,
// a named key may appear once, required keys are looked for after the whole object, a record may
// also be written as an array of its fields in order, and the first fault in document order is
// the one reported.

#include <fmt/core.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::json {

// A place in the text: the byte offset, and the line (from 1) and column it falls on. `column`
// counts the bytes of the line before `offset`, so a place just after a value has the column of
// the value's last byte.
struct Location {
    std::size_t offset = 0;
    std::size_t line = 1;
    std::size_t column = 0;

    bool operator==(const Location&) const = default;
};

struct Error {
    std::string message;
    std::size_t line = 0;  // 0: no place known
    std::size_t column = 0;

    // "<message> at line L column C", or the message alone when no place is known.
    std::string text() const;

    bool operator==(const Error&) const = default;
};

enum class Type : std::uint8_t { Null, Boolean, Integer, Float, String, Array, Object };

struct Member;

namespace detail {
class Parser;
}

// One JSON value with the place it spans in the text. An integer is kept exactly when it fits in
// 64 bits (unsigned when not negative, signed when negative); any other number is a double.
// Values own their children and are move-only; destroying even a very deep tree uses no
// recursion.
class Value {
  public:
    Value() noexcept = default;  // null
    Value(Value&& other) noexcept;
    Value& operator=(Value&& other) noexcept;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value();

    Type type() const noexcept;
    bool is_null() const noexcept { return std::holds_alternative<std::monostate>(data_); }

    std::optional<bool> as_bool() const noexcept;
    std::optional<std::uint64_t> as_u64() const noexcept;  // an integer from 0 to 2^64-1
    std::optional<std::int64_t> as_i64() const noexcept;   // an integer from -2^63 to 2^63-1
    std::optional<double> as_f64() const noexcept;         // any number, converted
    std::optional<std::string_view> as_string() const noexcept;
    std::span<const Value> elements() const noexcept;  // empty unless an array
    std::span<const Member> members() const noexcept;  // empty unless an object

    // The value of the first member named `key`, or nullptr (also when this is not an object).
    const Value* find(std::string_view key) const noexcept;

    Location begin() const noexcept { return begin_; }  // at the value's first byte
    Location end() const noexcept { return end_; }      // just after its last byte

  private:
    friend class detail::Parser;

    void take_children(std::vector<Value>& into) noexcept;

    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                 std::vector<Value>, std::vector<Member>>
        data_;
    Location begin_;
    Location end_;
};

struct Member {
    std::string key;     // unescaped
    Location key_begin;  // at the key's opening quote
    Location key_end;    // just after its closing quote
    Location colon;      // at the ':' after the key
    Value value;
};

// What a message says was found: "null", "boolean `true`", "integer `-5`",
// "floating point `1.5`", "string \"abc\"", "sequence" or "map".
std::string describe(const Value& value);

struct ParseOptions {
    // The nesting at which an array or object is refused with "recursion limit exceeded": with
    // 128, containers may nest 127 deep. `no_depth_limit` takes any depth (the parser and the tree
    // never recurse, so only memory bounds it).
    std::size_t depth_limit = 128;
};
inline constexpr std::size_t no_depth_limit = std::numeric_limits<std::size_t>::max();

// The whole text as one value; anything but whitespace after it is "trailing characters".
std::expected<Value, Error> parse(std::string_view text, ParseOptions options = {});

// One value at the start of the text, with the "trailing characters" error of what follows it
// (if anything but whitespace does), so that a caller may report faults of the value first.
struct Prefix {
    Value value;
    std::optional<Error> trailing;
};
std::expected<Prefix, Error> parse_prefix(std::string_view text, ParseOptions options = {});

// ---------------------------------------------------------------------------------------------
// Typed reading

// Where the errors of a typed read point. Reading a value as it stands in the document points
// each error at the place where the fault is seen (the default). A value that its record first
// collected whole, as a record does with the members of a record flattened into it, is converted
// only after the collecting read has stopped; every error then points at that stop, and an array
// with too many elements is "invalid length N, expected M elements in sequence".
class Context {
  public:
    Context() = default;
    static Context collected(Location stop) {
        Context c;
        c.stop_ = stop;
        return c;
    }
    bool is_collected() const noexcept { return stop_.has_value(); }

    // "invalid type: <found>, expected <expected>"; after a scalar, at the start of a container.
    Error invalid_type(const Value& found, std::string_view expected) const;
    // "invalid value: <found>, expected <expected>", after the value.
    Error invalid_value(const Value& found, std::string_view expected) const;
    // "invalid length <length>, expected <expected>", after the array.
    Error invalid_length(std::size_t length, const Value& array, std::string_view expected) const;
    // "missing field `<key>`", after the object.
    Error missing_field(const Value& object, std::string_view key) const;
    // "duplicate field `<key>`", at the colon of the second occurrence.
    Error duplicate_field(const Member& second) const;
    // Any other message, after the value.
    Error error_after(const Value& value, std::string message) const;
    // "trailing characters", at the first extra element of an array.
    Error trailing_element(const Value& element) const;

  private:
    Error at(Location location, std::string message) const;

    std::optional<Location> stop_;
};

// Reads a value as T: bool ("a boolean"), std::string ("a string"), the integer types ("u8",
// "u16", "u32", "u64", "i8", ... with a range check), double ("f64"), std::optional<U> (null is
// empty) and std::vector<U> ("a sequence").
template <typename T>
std::expected<T, Error> read(const Value& value, Context context = {});

// A function that reads one field: `std::expected<T, Error> (const Value&, Context)`.
template <typename F>
using ReadResult = typename std::invoke_result_t<F&, const Value&, Context>::value_type;

enum class RecordForm : std::uint8_t {
    ObjectOrArray,  // an object, or an array of the fields in the order they are read
    ObjectOnly,
};

// Reads one record from an object (or the array of its fields). Fields are read in record order,
// one call each; every call returns the field's value, or a default when the field failed, and
// `finish` gives the first fault in document order: a wrong value, or a named key met twice;
// then a missing field, the first in record order; for the array form an array too short
// ("invalid length N, expected <record> with M elements") or too long. Keys the record does not
// name are skipped, however often they occur.
//
//     json::Record rec(value, "struct Download", context);
//     Download d{.href = rec.required<std::string>("href"),
//                .sha256 = rec.optional<std::string>("sha256")};
//     return rec.finish(std::move(d));
class Record {
  public:
    // `expected` names the record in messages, e.g. "struct Downloads".
    Record(const Value& value, std::string expected, Context context = {},
           RecordForm form = RecordForm::ObjectOrArray);

    // A field that must be present.
    template <typename T>
    T required(std::string_view key) {
        return required(key, reader<T>());
    }
    template <typename F>
    ReadResult<F> required(std::string_view key, F&& read_field) {
        return take<ReadResult<F>>(key, Presence::Required, read_field).value_or(ReadResult<F>{});
    }

    // A field that may be absent or null (both give no value). In the array form its element must
    // still be there.
    template <typename T>
    std::optional<T> optional(std::string_view key) {
        return optional(key, reader<T>());
    }
    template <typename F>
    std::optional<ReadResult<F>> optional(std::string_view key, F&& read_field) {
        auto nullable = [&](const Value& v,
                            Context c) -> std::expected<std::optional<ReadResult<F>>, Error> {
            if (v.is_null()) return std::nullopt;
            return std::invoke(read_field, v, c);
        };
        return take<std::optional<ReadResult<F>>>(key, Presence::Optional, nullable)
            .value_or(std::nullopt);
    }

    // A field that takes `fallback` when absent, also from the end of the array form. null is a
    // value like any other: T decides whether it is accepted (std::optional<U> accepts it).
    template <typename T>
    T defaulted(std::string_view key, T fallback) {
        return defaulted(key, std::move(fallback), reader<T>());
    }
    template <typename T, typename F>
    T defaulted(std::string_view key, T fallback, F&& read_field) {
        auto v = take<T>(key, Presence::Defaulted, read_field);
        return v ? std::move(*v) : std::move(fallback);
    }

    // The first fault, or nothing when the record was read whole.
    std::expected<void, Error> finish();
    template <typename T>
    std::expected<T, Error> finish(T value) {
        if (auto done = finish(); !done) return std::unexpected(std::move(done.error()));
        return value;
    }

  private:
    enum class Presence : std::uint8_t { Required, Optional, Defaulted };
    enum class Shape : std::uint8_t { Object, Array, Wrong };

    template <typename T>
    static auto reader() {
        return [](const Value& v, Context c) { return read<T>(v, c); };
    }

    template <typename T, typename F>
    std::optional<T> take(std::string_view key, Presence presence, F& read_field) {
        const Value* v = locate(key, presence);
        if (v == nullptr) return std::nullopt;
        std::expected<T, Error> r = std::invoke(read_field, *v, context_);
        if (!r) {
            fail(v->begin().offset, std::move(r.error()));
            return std::nullopt;
        }
        return std::move(*r);
    }

    // The value of the next field, or nullptr when it is absent or cannot be read (its fault is
    // kept).
    const Value* locate(std::string_view key, Presence presence);
    // Keeps `error` when no fault was met earlier in the document; `offset` is where the fault
    // lies in the document order.
    void fail(std::size_t offset, Error error);

    const Value& value_;
    std::string expected_;
    Context context_;
    Shape shape_;
    std::size_t fields_ = 0;
    std::optional<std::size_t> short_at_;  // the array form lacks the element of this field
    std::optional<std::pair<std::size_t, Error>> first_fault_;
};

// Parses a whole document and reads its value with `read_value` (`(const Value&, Context)`);
// trailing characters after the value are reported only when the value itself reads.
template <typename F>
auto read_document(std::string_view text, F&& read_value, ParseOptions options = {})
    -> std::expected<ReadResult<F>, Error> {
    auto prefix = parse_prefix(text, options);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    std::expected<ReadResult<F>, Error> result = std::invoke(read_value, prefix->value, Context{});
    if (result && prefix->trailing) return std::unexpected(std::move(*prefix->trailing));
    return result;
}

// ---------------------------------------------------------------------------------------------
// Implementation of `read`

namespace detail {

std::expected<bool, Error> read_bool(const Value& value, Context context);
std::expected<std::string, Error> read_string(const Value& value, Context context);
std::expected<double, Error> read_f64(const Value& value, Context context);
// An integer within [min, max]; `expected` is the type's short name.
std::expected<std::int64_t, Error> read_signed(const Value& value, Context context,
                                               std::int64_t min, std::int64_t max,
                                               std::string_view expected);
std::expected<std::uint64_t, Error> read_unsigned(const Value& value, Context context,
                                                  std::uint64_t max, std::string_view expected);

template <typename T>
struct IsOptional : std::false_type {};
template <typename U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename U, typename A>
struct IsVector<std::vector<U, A>> : std::true_type {};

template <typename T>
constexpr std::string_view integer_name() {
    constexpr bool is_signed = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1:
            return is_signed ? "i8" : "u8";
        case 2:
            return is_signed ? "i16" : "u16";
        case 4:
            return is_signed ? "i32" : "u32";
        default:
            return is_signed ? "i64" : "u64";
    }
}

}  // namespace detail

template <typename T>
std::expected<T, Error> read(const Value& value, Context context) {
    if constexpr (std::is_same_v<T, bool>) {
        return detail::read_bool(value, context);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return detail::read_string(value, context);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        auto v = detail::read_signed(value, context, std::numeric_limits<T>::min(),
                                     std::numeric_limits<T>::max(), detail::integer_name<T>());
        if (!v) return std::unexpected(std::move(v.error()));
        return static_cast<T>(*v);
    } else if constexpr (std::is_integral_v<T>) {
        auto v = detail::read_unsigned(value, context, std::numeric_limits<T>::max(),
                                       detail::integer_name<T>());
        if (!v) return std::unexpected(std::move(v.error()));
        return static_cast<T>(*v);
    } else if constexpr (std::is_same_v<T, double>) {
        return detail::read_f64(value, context);
    } else if constexpr (detail::IsOptional<T>::value) {
        if (value.is_null()) return T{};
        auto v = read<typename T::value_type>(value, context);
        if (!v) return std::unexpected(std::move(v.error()));
        return T{std::move(*v)};
    } else if constexpr (detail::IsVector<T>::value) {
        if (value.type() != Type::Array) {
            return std::unexpected(context.invalid_type(value, "a sequence"));
        }
        T out;
        out.reserve(value.elements().size());
        for (const Value& element : value.elements()) {
            auto v = read<typename T::value_type>(element, context);
            if (!v) return std::unexpected(std::move(v.error()));
            out.push_back(std::move(*v));
        }
        return out;
    } else {
        static_assert(!sizeof(T), "no reader for this type: pass a reading function");
    }
}

// ---------------------------------------------------------------------------------------------
// Writing

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Appends `text` as a JSON string: the quotation mark, the reverse solidus and the control
// characters escaped (\b, \f, \n, \r and \t by name, the others as \u00xx), everything else
// as it is. Bytes that are not UTF-8 become U+FFFD, one for each maximal ill-formed part, so that
// one bad text never makes a whole document invalid.
void write_string(std::string& out, std::string_view text);

// Writes a JSON document in one pass into one growing buffer. Values are written in order and the
// separators go in by themselves.
//
//     json::Writer w;
//     w.begin_object().member("op", "usb.in").member("length", 5184).end_object();
//
// Compact output has no blanks or line breaks. With an indent, every member and element stands
// on a line of its own, indented by `indent` spaces a level, keys are followed by ": ", an
// empty object or array stays "{}" or "[]", and the document has no final line end.
class Writer {
  public:
    explicit Writer(std::size_t indent = 0) : indent_(indent) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);

    Writer& value(std::string_view text);
    Writer& value(const char* text) { return value(std::string_view(text)); }
    Writer& value(const std::string& text) { return value(std::string_view(text)); }
    Writer& value(bool b);
    Writer& value(std::int64_t n);
    Writer& value(std::uint64_t n);
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Writer& value(T n) {
        if constexpr (std::is_signed_v<T>)
            return value(static_cast<std::int64_t>(n));
        else
            return value(static_cast<std::uint64_t>(n));
    }
    // The shortest digits that read back as `d`; a whole number keeps ".0" (1.0), very large and
    // very small ones take an exponent (1e+300); not-a-number and the infinities are null.
    Writer& value(double d);
    Writer& null();
    // A value that is already JSON text (written by another Writer, for instance), put in as it
    // is, also into an indented document.
    Writer& raw(std::string_view json);

    template <typename T>
    Writer& member(std::string_view name, T&& v) {
        key(name);
        return value(std::forward<T>(v));
    }

    void reserve(std::size_t bytes) { out_.reserve(bytes); }
    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void new_line(std::size_t depth);

    std::string out_;
    std::vector<bool> empty_;  // one entry per open container: nothing written in it yet
    bool after_key_ = false;
    std::size_t indent_;
};

}  // namespace korvane::json

template <>
struct fmt::formatter<korvane::json::Error> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const korvane::json::Error& error, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(error.text(), ctx);
    }
};
