#include "driver_lab.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "korvane/releases/fetch.hpp"

namespace korvane::testing {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha256_of(std::string_view data) {
    return releases::sha256_hex({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

std::string registry_text(std::optional<std::string> value_line, bool wow32) {
    std::string text =
        "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n";
    if (value_line) {
        text += wow32 ? "[Software\\\\Wow6432Node\\\\PassThruSupport.04.04\\\\Korvane] 1700000000\n"
                      : "[Software\\\\PassThruSupport.04.04\\\\Korvane] 1700000000\n";
        text += *value_line + "\n";
    }
    return text;
}

DriverLab::DriverLab() {
    fs::create_directory(prefix());
    fs::create_directory(temp());
    set_installed(std::nullopt);
    install_program(0);
}

SigningKit& DriverLab::kit() {
    static SigningKit* kit = new SigningKit();  // lives to the end of the program
    return *kit;
}

const fs::path& DriverLab::package() {
    static const fs::path path = kit().package("driver.msi", "the J2534 driver, version 1.3.0");
    return path;
}

const fs::path& DriverLab::signed_package() {
    static const fs::path path = kit().sign(package(), "/O=Korvane Test/CN=Halvorn");
    return path;
}

void DriverLab::set_installed(std::optional<std::string> value_line, bool wow32) {
    std::ofstream(prefix() / "system.reg") << registry_text(std::move(value_line), wow32);
}

void DriverLab::install_program(int code, std::string registers, std::string extra) {
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                         record().string() + "'\ncp \"$2\" '" + copy().string() +
                         "' 2>/dev/null\n" + extra;
    if (!registers.empty()) {
        script += "cat > '" + (prefix() / "system.reg").string() + "' <<'REG'\n" +
                  registry_text("\"Version\"=\"" + registers + "\"") + "REG\n";
    }
    script += "exit " + std::to_string(code) + "\n";
    write_program(work_ / "msiexec", script);
}

void DriverLab::publish(const std::string& version, const fs::path& package,
                        std::optional<std::string> digest, std::optional<std::string> notes) {
    start_bucket();
    const std::string bytes = read_file(package);
    bucket_.put(kInstallerPath, bytes);
    const std::string notes_json = notes ? "\"" + *notes + "\"" : "null";
    bucket_.put("/korvane-j2534/latest.json",
                fmt::format(R"({{"schemaVersion":1,"version":"{}","releasedAt":"2026-12-01",)"
                            R"("releaseNotes":{},"installer":{{"href":"{}","sha256":"{}"}}}})",
                            version, notes_json, bucket_.url(kInstallerPath),
                            digest.value_or(sha256_of(bytes))));
}

app::DriverServices DriverLab::services() const {
    app::DriverServices s;
    s.platform.wineprefix = prefix();
    s.platform.codesign_ca_file = kit().roots();
    s.platform.msiexec = work_ / "msiexec";
    s.expected_signer = kSigner;
    s.manifest_url = releases::driver_manifest_url(bucket_.base());
    s.temp_folder = [folder = temp()]() -> std::expected<fs::path, std::string> { return folder; };
    s.own_executable = [own = own_]() { return own; };
    return s;
}

void DriverLab::start_bucket() {
    if (!started_) bucket_.start();
    started_ = true;
}

std::vector<std::string> DriverLab::temp_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(temp())) {
        out.push_back(e.path().lexically_relative(temp()).string());
    }
    return out;
}

std::vector<std::string> DriverLab::recorded_arguments() const {
    std::vector<std::string> out;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace korvane::testing
