#include "korvane/releases/manifest.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvane::releases;

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An HMAC array of `n` elements 0, 1, 2, ...
std::string hmac(std::size_t n) {
    std::vector<std::size_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i;
    return fmt::format("[{}]", fmt::join(v, ","));
}

std::string opt(const std::optional<std::string>& s) {
    return s ? *s : "-";
}

// A compact account of what parsing gives: the release's fields, "unsupported N" or the error.
std::string outcome(std::string_view text) {
    auto r = parse_manifest(bytes(text));
    if (!r) return r.error().text();
    if (auto* u = std::get_if<UnsupportedSchema>(&*r)) {
        return fmt::format("unsupported {}", u->schema_version);
    }
    const Release& rel = std::get<Release>(*r);
    std::string auth = "none";
    if (rel.image.hmac) {
        auth = fmt::format("{}:{}..{}", rel.image.hmac->encrypted ? "encrypted" : "plain",
                           rel.image.hmac->hmac.front(), rel.image.hmac->hmac.back());
    }
    return fmt::format("{} p{} h{} requires={} bridge={} href={} sha={} hmac={} notes={} at={}",
                       rel.version, rel.protocol_version, rel.hardware_revision,
                       rel.requirement ? rel.requirement->firmware : "-",
                       rel.requirement ? rel.requirement->bridge : "-", rel.image.href,
                       opt(rel.image.sha256), auth, opt(rel.release_notes), opt(rel.released_at));
}

struct Case {
    std::string text;
    std::string expected;
};

void expect_all(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

const std::string kFormat = "The manifest is not in the expected format: ";
const std::string H = hmac(32);

TEST(Manifest, TheThreeSchemasBecomeOneRecord) {
    const std::string sha(64, 'a');
    expect_all({
        // Schema 3: the worked example.
        {R"({"schemaVersion":3,"version":"2.4.0","protocolVersion":1,"hardwareRevision":2,)"
         R"("image":{"href":"https://b.example/2.4.0.bin","sha256":")" +
             sha +
             R"("},)"
             R"("requires":{"firmware":"2.0.0"},"bridge":"https://b.example/2.0.0.json",)"
             R"("releaseNotes":"# New","releasedAt":"2024-05-01"})",
         "2.4.0 p1 h2 requires=2.0.0 bridge=https://b.example/2.0.0.json "
         "href=https://b.example/2.4.0.bin sha=" +
             sha + " hmac=none notes=# New at=2024-05-01"},
        // Schema 2: the image carries the HMAC, as an object or as an array of 3 or 4.
        {R"({"schemaVersion":2,"version":"1.1.0","protocolVersion":0,"hardwareRevision":3,)"
         R"("image":{"href":"i","sha256":null,"hmac":)" +
             H + R"(,"encrypted":true}})",
         "1.1.0 p0 h3 requires=- bridge=- href=i sha=- hmac=encrypted:0..31 notes=- at=-"},
        {R"({"schemaVersion":2,"version":"1.1.0","protocolVersion":1,"hardwareRevision":1,)"
         R"("image":["i","s",)" +
             H + "]}",
         "1.1.0 p1 h1 requires=- bridge=- href=i sha=s hmac=plain:0..31 notes=- at=-"},
        {R"({"schemaVersion":2,"version":"1.1.0","protocolVersion":1,"hardwareRevision":1,)"
         R"("image":["i",null,)" +
             H + R"(,true],"requires":["1.0.0"],"bridge":"b"})",
         "1.1.0 p1 h1 requires=1.0.0 bridge=b href=i sha=- hmac=encrypted:0..31 notes=- at=-"},
        // Schema 1 (also without schemaVersion, or with 0): the image keys beside the release's,
        // numbers defaulting to 1, requirement keys without meaning.
        {R"({"version":"1.0.0","href":"i","hmac":)" + H + R"(,"requires":"x","image":5})",
         "1.0.0 p1 h1 requires=- bridge=- href=i sha=- hmac=plain:0..31 notes=- at=-"},
        {R"({"schemaVersion":0,"version":"1.0.0","href":"i","hmac":)" + H +
             R"(,"encrypted":true,"protocolVersion":7,"hardwareRevision":9,"sha256":"s"})",
         "1.0.0 p7 h9 requires=- bridge=- href=i sha=s hmac=encrypted:0..31 notes=- at=-"},
        // Nulls where they mean absent; a pair of null requirement keys is no requirement.
        {R"({"schemaVersion":3,"version":"3.0.0","protocolVersion":1,"hardwareRevision":1,)"
         R"("requires":null,"bridge":null,"image":{"href":"i","sha256":null},)"
         R"("releaseNotes":null,"releasedAt":null})",
         "3.0.0 p1 h1 requires=- bridge=- href=i sha=- hmac=none notes=- at=-"},
        // Schema 3 skips an image's HMAC keys; the array form has exactly two elements.
        {R"({"schemaVersion":3,"version":"3.0.0","protocolVersion":1,"hardwareRevision":1,)"
         R"("image":{"href":"i","hmac":[1],"encrypted":"yes"}})",
         "3.0.0 p1 h1 requires=- bridge=- href=i sha=- hmac=none notes=- at=-"},
        {R"({"schemaVersion":3,"version":"3.0.0","protocolVersion":1,"hardwareRevision":1,)"
         R"("image":["i",null]})",
         "3.0.0 p1 h1 requires=- bridge=- href=i sha=- hmac=none notes=- at=-"},
        // Keys no record names are skipped, however often they occur.
        {R"({"schemaVersion":3,"x":1,"version":"3.0.0","x":[{}],"protocolVersion":1,)"
         R"("hardwareRevision":1,"image":{"href":"i","y":null,"y":2}})",
         "3.0.0 p1 h1 requires=- bridge=- href=i sha=- hmac=none notes=- at=-"},
    });
}

TEST(Manifest, SchemaVersionsSelectOrRefuse) {
    expect_all({
        {R"({"schemaVersion":4,"anything":{"at":["all"]}})", "unsupported 4"},
        {R"({"schemaVersion":4294967295})", "unsupported 4294967295"},
        {"[4]", "unsupported 4"},
        {R"({"schemaVersion":4294967296})",
         kFormat + "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
        {R"({"schemaVersion":null})",
         kFormat + "invalid type: null, expected u32 at line 1 column 21"},
        {R"({"schemaVersion":"2"})",
         kFormat + R"(invalid type: string "2", expected u32 at line 1 column 20)"},
        {R"({"schemaVersion":2.0})",
         kFormat + "invalid type: floating point `2.0`, expected u32 at line 1 column 20"},
        {R"({"schemaVersion":-1})",
         kFormat + "invalid value: integer `-1`, expected u32 at line 1 column 19"},
        {R"({"schemaVersion":4,"a":1,"a":)",
         kFormat + "EOF while parsing a value at line 1 column 29"},
    });
}

TEST(Manifest, FaultsOfTheRecordHaveExactMessages) {
    const std::string v3 = R"({"schemaVersion":3,"version":"2.4.0","protocolVersion":1,)";
    const std::string v2 = R"({"schemaVersion":2,"version":"2.4.0","protocolVersion":1,)";
    expect_all({
        {v3 + R"("hardwareRevision":256,"image":["i",null]})",
         kFormat + "invalid value: integer `256`, expected u8 at line 1 column 79"},
        {R"({"schemaVersion":2,"version":"1.0.0","hardwareRevision":1,"image":["i",null,)" + H +
             "]}",
         kFormat + "missing field `protocolVersion` at line 1 column 165"},
        {R"({"version":"1.0.0","href":"i","hmac":)" + H + R"(,"hardwareRevision":null})",
         kFormat + "invalid type: null, expected u8 at line 1 column 148"},
        {R"({"version":"1.0.0","image":{"href":"i","hmac":)" + H + "}}",
         kFormat + "missing field `href` at line 1 column 135"},
        {R"({"version":"1","href":"i","version":"2","hmac":[]})",
         kFormat + "duplicate field `version` at line 1 column 35"},
        // Schema 1 reads its image keys after the whole object: faults there point at its end,
        // and come after a missing version.
        {R"({"href":"i","href":"j","version":"1","hmac":[]})",
         kFormat + "duplicate field `href` at line 1 column 47"},
        {R"({"href":5,"version":"1","hmac":[]})",
         kFormat + "invalid type: integer `5`, expected a string at line 1 column 34"},
        {R"({"href":5,"hmac":"00ff"})", kFormat + "missing field `version` at line 1 column 24"},
        {R"({"version":"1","hmac":[]})", kFormat + "missing field `href` at line 1 column 25"},
        {R"({"version":"1","href":"i"})", kFormat + "missing field `hmac` at line 1 column 26"},
        {R"({"version":"1","href":"i","hmac":[],"encrypted":1})",
         kFormat + "invalid type: integer `1`, expected a boolean at line 1 column 50"},
        // The HMAC must be an array of 32 bytes.
        {R"({"version":"1","href":"i","hmac":"00ff"})",
         kFormat + R"(invalid type: string "00ff", expected a sequence at line 1 column 40)"},
        {R"({"version":"1","href":"i","hmac":[1,256]})",
         kFormat + "invalid value: integer `256`, expected u8 at line 1 column 41"},
        {R"({"version":"1","href":"i","hmac":[-1]})",
         kFormat + "invalid value: integer `-1`, expected u8 at line 1 column 38"},
        {R"({"version":"1","href":"i","hmac":)" + hmac(31) + "}",
         "The manifest's HMAC is 31 bytes rather than 32"},
        {R"({"version":"1","href":"i","hmac":)" + hmac(33) + "}",
         "The manifest's HMAC is 33 bytes rather than 32"},
        {v2 + R"("hardwareRevision":1,"image":{"href":"i","hmac":[]}})",
         "The manifest's HMAC is 0 bytes rather than 32"},
        // An unpaired requirement is reported before the image's HMAC length.
        {v2 + R"("hardwareRevision":1,"requires":{"firmware":"2.0.0"},)"
              R"("image":{"href":"i","hmac":[1]}})",
         "The manifest has a requirement without a bridge, or a bridge without a requirement"},
        {v3 + R"("hardwareRevision":1,"bridge":"b","image":["i",null]})",
         "The manifest has a requirement without a bridge, or a bridge without a requirement"},
        // Nested records written as arrays.
        {v2 + R"("hardwareRevision":1,"image":["i",null]})",
         kFormat + "invalid length 2, expected struct ImageV1 with 4 elements at line 1 column 96"},
        {v2 + R"("hardwareRevision":1,"image":["i",null,[],false,5]})",
         kFormat + "trailing characters at line 1 column 106"},
        {v3 + R"("hardwareRevision":1,"image":["i"]})",
         kFormat + "invalid length 1, expected struct ImageV3 with 2 elements at line 1 column 91"},
        {v3 + R"("hardwareRevision":1,"image":{"href":"i"},"requires":[],"bridge":"b"})",
         kFormat +
             "invalid length 0, expected struct RequiresV2 with 1 element at line 1 column 112"},
        {v3 + R"("hardwareRevision":1,"image":{"sha256":"s"}})",
         kFormat + "missing field `href` at line 1 column 100"},
        {v3 + R"("hardwareRevision":1})", kFormat + "missing field `image` at line 1 column 78"},
    });
}

TEST(Manifest, BodiesThatAreNotAManifest) {
    expect_all({
        {"<html><body>Not here</body></html>", kFormat + "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{\"version\":\"1\"}", kFormat + "expected value at line 1 column 1"},
        {"", kFormat + "EOF while parsing a value at line 1 column 0"},
        {R"({"version":"1","href":"i","hmac":[]} x)",
         kFormat + "trailing characters at line 1 column 38"},
        {"{\"version\":\"1\",\"href\":\"i\",\"hmac\":" + H + "}\r\n\t ",
         "1 p1 h1 requires=- bridge=- href=i sha=- hmac=plain:0..31 notes=- at=-"},
        // A top-level array is never a manifest.
        {"[1,2]", kFormat + "trailing characters at line 1 column 4"},
        {"[]", kFormat + "invalid type: sequence, expected struct ReleaseV1 at line 1 column 0"},
        {"[1]", kFormat + "invalid type: sequence, expected struct ReleaseV1 at line 1 column 0"},
        {"[2]", kFormat + "invalid type: integer `2`, expected a string at line 1 column 2"},
        {"[3]", kFormat + "invalid type: integer `3`, expected a string at line 1 column 2"},
        {R"("1.0.0")",
         kFormat + R"(invalid type: string "1.0.0", expected struct Schema at line 1 column 7)"},
    });
}

TEST(Manifest, ErrorsShowTheirVariantInTheDebugForm) {
    auto error = [](std::string_view text) { return parse_manifest(bytes(text)).error(); };
    EXPECT_EQ(error(R"({"version":"1","href":"i","hmac":[1]})").debug(), "HmacLength(1)");
    EXPECT_EQ(error(R"({"schemaVersion":3,"version":"1","protocolVersion":1,)"
                    R"("hardwareRevision":1,"bridge":"b","image":["i",null]})")
                  .debug(),
              "UnpairedRequirement");
    EXPECT_EQ(error("x").debug(), "Json(\"expected value at line 1 column 1\")");
}

}  // namespace
