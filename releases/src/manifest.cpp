// Firmware manifests of schemas 1 to 3. Each document is read twice: once for its schema
// version alone, then whole as the record of that schema, with the JSON reader's strict record
// rules (unknown keys skipped, named keys once, required keys looked for after the object).

#include "korvane/releases/manifest.hpp"

#include <fmt/format.h>

#include "reading.hpp"

#include <string_view>
#include <vector>

namespace korvane::releases {

namespace {

using namespace detail;

// The image of schemas 1 and 2, before its HMAC is checked.
struct ImageV1 {
    std::string href;
    std::optional<std::string> sha256;
    std::vector<std::uint8_t> hmac;
    bool encrypted = false;
};

std::expected<ImageV1, json::Error> read_image_v1(const Value& v, Context c,
                                                  RecordForm form = RecordForm::ObjectOrArray) {
    Record rec(v, "struct ImageV1", c, form);
    ImageV1 image{.href = rec.required<std::string>("href"),
                  .sha256 = rec.optional<std::string>("sha256"),
                  .hmac = rec.required<std::vector<std::uint8_t>>("hmac"),
                  .encrypted = rec.defaulted<bool>("encrypted", false)};
    return rec.finish(std::move(image));
}

std::expected<Image, json::Error> read_image_v3(const Value& v, Context c) {
    Record rec(v, "struct ImageV3", c);
    Image image{.href = rec.required<std::string>("href"),
                .sha256 = rec.optional<std::string>("sha256")};
    return rec.finish(std::move(image));
}

std::expected<std::string, json::Error> read_requires(const Value& v, Context c) {
    Record rec(v, "struct RequiresV2", c);
    auto firmware = rec.required<std::string>("firmware");
    return rec.finish(std::move(firmware));
}

std::expected<std::uint32_t, json::Error> read_schema(const Value& v, Context c) {
    Record rec(v, "struct Schema", c);
    auto version = rec.defaulted<std::uint32_t>("schemaVersion", 1);
    return rec.finish(version);
}

// What the second pass reads, whatever the schema: the release's own keys, its image in the
// schema's form and the two halves of the requirement.
struct Read {
    Release release;
    std::optional<ImageV1> image_v1;
    std::optional<std::string> requires_firmware;
    std::optional<std::string> bridge;
};

// Schema 1: the image keys stand beside the release keys. The release's keys are read where
// they stand; the image is read afterwards from the rest of the object.
std::expected<Read, json::Error> read_v1(const Value& v, Context c) {
    Record own(v, "struct ReleaseV1", c, RecordForm::ObjectOnly);
    Read r;
    r.release.version = own.required<std::string>("version");
    r.release.protocol_version = own.defaulted<std::uint16_t>("protocolVersion", 1);
    r.release.hardware_revision = own.defaulted<std::uint8_t>("hardwareRevision", 1);
    r.release.release_notes = own.optional<std::string>("releaseNotes");
    r.release.released_at = own.optional<std::string>("releasedAt");
    if (auto done = own.finish(); !done) return std::unexpected(std::move(done.error()));
    auto image = read_image_v1(v, Context::collected(v.end()), RecordForm::ObjectOnly);
    if (!image) return std::unexpected(std::move(image.error()));
    r.image_v1 = std::move(*image);
    return r;
}

// Schemas 2 and 3, which differ only in the form of their image.
template <typename ReadImage>
std::expected<Read, json::Error> read_v2_or_v3(const Value& v, Context c, const char* name,
                                               ReadImage read_image) {
    Record rec(v, name, c);
    Read r;
    r.release.version = rec.required<std::string>("version");
    r.release.protocol_version = rec.required<std::uint16_t>("protocolVersion");
    r.release.hardware_revision = rec.required<std::uint8_t>("hardwareRevision");
    r.requires_firmware = rec.optional("requires", read_requires);
    r.bridge = rec.optional<std::string>("bridge");
    read_image(rec, r);
    r.release.release_notes = rec.optional<std::string>("releaseNotes");
    r.release.released_at = rec.optional<std::string>("releasedAt");
    return rec.finish(std::move(r));
}

std::expected<Read, json::Error> read_v2(const Value& v, Context c) {
    return read_v2_or_v3(v, c, "struct ReleaseV2", [](Record& rec, Read& r) {
        auto read = [](const Value& iv, Context ic) { return read_image_v1(iv, ic); };
        r.image_v1 = rec.required("image", read);
    });
}

std::expected<Read, json::Error> read_v3(const Value& v, Context c) {
    return read_v2_or_v3(v, c, "struct ReleaseV3", [](Record& rec, Read& r) {
        r.release.image = rec.required("image", read_image_v3);
    });
}

ManifestError json_error(json::Error e) {
    return ManifestError{ManifestError::Json{std::move(e)}};
}

}  // namespace

std::string ManifestError::text() const {
    struct Visitor {
        std::string operator()(const Json& j) const {
            return fmt::format("The manifest is not in the expected format: {}", j.error.text());
        }
        std::string operator()(const HmacLength& h) const {
            return fmt::format("The manifest's HMAC is {} bytes rather than 32", h.length);
        }
        std::string operator()(const UnpairedRequirement&) const {
            return "The manifest has a requirement without a bridge, or a bridge without a "
                   "requirement";
        }
    };
    return std::visit(Visitor{}, value);
}

std::string ManifestError::debug() const {
    struct Visitor {
        std::string operator()(const Json& j) const {
            return fmt::format("Json(\"{}\")", j.error.text());
        }
        std::string operator()(const HmacLength& h) const {
            return fmt::format("HmacLength({})", h.length);
        }
        std::string operator()(const UnpairedRequirement&) const { return "UnpairedRequirement"; }
    };
    return std::visit(Visitor{}, value);
}

std::expected<ParsedManifest, ManifestError> parse_manifest(std::span<const std::uint8_t> body) {
    const std::string_view text = as_text(body);
    auto schema = json::read_document(text, read_schema);
    if (!schema) return std::unexpected(json_error(std::move(schema.error())));

    std::expected<Read, json::Error> read;
    switch (*schema) {
        case 0:
        case 1:
            read = json::read_document(text, read_v1);
            break;
        case 2:
            read = json::read_document(text, read_v2);
            break;
        case 3:
            read = json::read_document(text, read_v3);
            break;
        default:
            return UnsupportedSchema{*schema};
    }
    if (!read) return std::unexpected(json_error(std::move(read.error())));

    Release release = std::move(read->release);
    if (read->requires_firmware.has_value() != read->bridge.has_value()) {
        return std::unexpected(ManifestError{ManifestError::UnpairedRequirement{}});
    }
    if (read->requires_firmware) {
        release.requirement =
            Requirement{std::move(*read->requires_firmware), std::move(*read->bridge)};
    }
    if (read->image_v1) {
        ImageV1& image = *read->image_v1;
        if (image.hmac.size() != 32) {
            return std::unexpected(ManifestError{ManifestError::HmacLength{image.hmac.size()}});
        }
        ImageHmac hmac{.encrypted = image.encrypted};
        std::copy(image.hmac.begin(), image.hmac.end(), hmac.hmac.begin());
        release.image = Image{std::move(image.href), std::move(image.sha256), hmac};
    }
    return release;
}

}  // namespace korvane::releases
