// The application and driver manifests. Each is one object: a required `schemaVersion` below 2
// and, in the same object, the release's keys, read once the whole object has been read.

#include "korvane/releases/latest.hpp"

#include <fmt/format.h>

#include "reading.hpp"

namespace korvane::releases {

namespace {

using namespace detail;

std::expected<Download, json::Error> read_download(const Value& v, Context c) {
    Record rec(v, "struct Download", c);
    Download d{.href = rec.required<std::string>("href"),
               .sha256 = rec.required<std::string>("sha256")};
    return rec.finish(std::move(d));
}

std::expected<Downloads, json::Error> read_downloads(const Value& v, Context c) {
    Record rec(v, "struct Downloads", c);
    Downloads d{.macos = rec.required("macos", read_download),
                .windows_x64 = rec.required("windows-x64", read_download),
                .windows_x64_msi = rec.required("windows-x64-msi", read_download),
                .linux_x64 = rec.required("linux-x64", read_download)};
    return rec.finish(std::move(d));
}

std::expected<std::uint32_t, json::Error> read_frame(const Value& v, Context c) {
    Record frame(v, "struct Manifest", c, RecordForm::ObjectOnly);
    auto schema = frame.required<std::uint32_t>("schemaVersion");
    return frame.finish(schema);
}

// The release's keys beside the frame's: read after the frame, from the whole object.
template <typename R, typename ReadRest>
std::expected<R, json::Error> read_release(const Value& v, Context c, ReadRest read_rest) {
    if (auto frame = read_frame(v, c); !frame) return std::unexpected(std::move(frame.error()));
    Record rec(v, "struct Release", Context::collected(v.end()), RecordForm::ObjectOnly);
    R r;
    r.version = rec.required<std::string>("version");
    r.released_at = rec.optional<std::string>("releasedAt");
    r.release_notes = rec.optional<std::string>("releaseNotes");
    read_rest(rec, r);
    return rec.finish(std::move(r));
}

std::expected<AppRelease, json::Error> read_app(const Value& v, Context c) {
    return read_release<AppRelease>(v, c, [](Record& rec, AppRelease& r) {
        r.downloads = rec.required("downloads", read_downloads);
    });
}

std::expected<DriverRelease, json::Error> read_driver(const Value& v, Context c) {
    return read_release<DriverRelease>(v, c, [](Record& rec, DriverRelease& r) {
        r.installer = rec.required("installer", read_download);
    });
}

template <typename R, typename ReadSecond>
std::expected<R, LatestManifestError> parse_latest(std::span<const std::uint8_t> body,
                                                   ReadSecond read_second) {
    auto schema = read_latest_schema(body);
    if (!schema) {
        return std::unexpected(LatestManifestError{LatestManifestError::Json{schema.error()}});
    }
    if (*schema >= 2) {
        return std::unexpected(
            LatestManifestError{LatestManifestError::UnsupportedSchema{*schema}});
    }
    auto release = read_second(body);
    if (!release) {
        return std::unexpected(LatestManifestError{LatestManifestError::Json{release.error()}});
    }
    return std::move(*release);
}

}  // namespace

std::string LatestManifestError::text() const {
    if (const auto* j = std::get_if<Json>(&value)) {
        return fmt::format("The manifest is not in the expected format: {}", j->error.text());
    }
    return "The manifest needs a newer version of the Korvane app";
}

std::string LatestError::text() const {
    struct Visitor {
        std::string operator()(const Fetch& f) const { return f.error.text(); }
        std::string operator()(const Manifest& m) const { return m.error.text(); }
        std::string operator()(const Task& t) const {
            if (t.end.aborted()) return fmt::format("task {} was cancelled", t.task_id);
            if (t.end.message.empty()) return fmt::format("task {} panicked", t.task_id);
            return fmt::format("task {} panicked with message {}", t.task_id, t.end.message);
        }
    };
    return std::visit(Visitor{}, value);
}

std::expected<std::uint32_t, json::Error> read_latest_schema(std::span<const std::uint8_t> body) {
    return json::read_document(as_text(body), read_frame);
}

std::expected<AppRelease, json::Error> read_app_manifest(std::span<const std::uint8_t> body) {
    return json::read_document(as_text(body), read_app);
}

std::expected<DriverRelease, json::Error> read_driver_manifest(std::span<const std::uint8_t> body) {
    return json::read_document(as_text(body), read_driver);
}

std::expected<AppRelease, LatestManifestError> parse_app_manifest(
    std::span<const std::uint8_t> body) {
    return parse_latest<AppRelease>(body, read_app_manifest);
}

std::expected<DriverRelease, LatestManifestError> parse_driver_manifest(
    std::span<const std::uint8_t> body) {
    return parse_latest<DriverRelease>(body, read_driver_manifest);
}

template <typename R>
rt::Async<std::expected<std::optional<R>, LatestError>> fetch_latest(http::Client client,
                                                                     std::string url,
                                                                     LatestParse<R> parse) {
    auto got = co_await http_get(std::move(client), std::move(url));
    if (!got) co_return std::unexpected(LatestError{LatestError::Fetch{std::move(got.error())}});
    if (!*got) co_return std::optional<R>();  // nothing published yet
    auto release = parse(**got);
    if (!release) {
        co_return std::unexpected(LatestError{LatestError::Manifest{std::move(release.error())}});
    }
    co_return std::optional<R>(std::move(*release));
}

template rt::Async<std::expected<std::optional<AppRelease>, LatestError>> fetch_latest(
    http::Client, std::string, LatestParse<AppRelease>);
template rt::Async<std::expected<std::optional<DriverRelease>, LatestError>> fetch_latest(
    http::Client, std::string, LatestParse<DriverRelease>);

}  // namespace korvane::releases
