/*
 * Builds the surroundings of a driver install for a test and reads back what the installer did.
 * The constructor makes the folders, leaves no driver registered and sets up an installer that
 * succeeds; a test changes this through set_installed, install_program and publish, then hands
 * services() to the code it tries. The installer answers through files in the work folder and
 * through the registry, and recorded_arguments, recorded_package and temp_entries look at what is
 * left.
 */
#include "driver_lab.hpp"

#include <fmt/format.h>

#ifdef _WIN32
#include "windows_host.hpp"
// After windows.h, whose types it uses.
#include <tlhelp32.h>
#endif

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "korvane/releases/fetch.hpp"

namespace korvane::testing {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, not as an error. Binary mode keeps the
// bytes exact for the digest made in publish.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha256_of(std::string_view data) {
    return releases::sha256_hex({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

// The value line goes in as given, quotes and type prefix included. Without one the text ends
// after the header, so the driver's key is absent, not empty.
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

#ifdef _WIN32

namespace {

constexpr const wchar_t* kDriverKey = L"SOFTWARE\\PassThruSupport.04.04\\Korvane";
constexpr const wchar_t* kLabKey = L"SOFTWARE\\Korvane Tests\\Driver Lab";

std::wstring wide(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end())).wstring();
}

// The bytes of a registry string: low byte first, ended by a two-byte zero. "1.3" becomes 31 00 2E
// 00 33 00 00 00.
std::vector<std::uint8_t> utf16z(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (wchar_t c : wide(text)) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>((c >> 8) & 0xFF));
    }
    out.insert(out.end(), {0, 0});
    return out;
}

std::vector<std::uint8_t> hex_bytes(std::string_view text) {
    std::vector<std::uint8_t> out;
    // Each step covers two digits and the comma after them: "31,00" is read at 0 and at 3. The
    // test on at + 1 stops before a lone last digit.
    for (std::size_t at = 0; at + 1 < text.size(); at += 3) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(text.substr(at, 2)), nullptr, 16)));
    }
    return out;
}

// A value line as system.reg writes it ("Name"="text", "Name"=str(2):"text", "Name"=hex(1):..,
// "Name"=hex:.., "Name"=dword:..): its name, type and data.
struct RegistryLine {
    std::wstring name;
    DWORD type = REG_SZ;
    std::vector<std::uint8_t> data;
};

// Splits at the first quote followed by an equals sign, then picks the type from how the value
// begins. In "Version"="1.3.0" that quote is at 8, so the value starts at 10.
RegistryLine parse_line(std::string_view line) {
    const auto end_of_name = line.find("\"=");
    if (!line.starts_with('"') || end_of_name == std::string_view::npos) {
        throw std::invalid_argument("not a registry value line: " + std::string(line));
    }
    RegistryLine out;
    out.name = wide(line.substr(1, end_of_name - 1));
    std::string_view value = line.substr(end_of_name + 2);
    auto unquoted = [](std::string_view text) { return text.substr(1, text.size() - 2); };
    if (value.starts_with('"')) {
        out.data = utf16z(unquoted(value));
    } else if (value.starts_with("str(2):")) {
        out.type = REG_EXPAND_SZ;
        out.data = utf16z(unquoted(value.substr(7)));
    } else if (value.starts_with("dword:")) {
        const auto number =
            static_cast<std::uint32_t>(std::stoul(std::string(value.substr(6)), nullptr, 16));
        out.type = REG_DWORD;
        // Least significant byte first, as a REG_DWORD is stored: dword:0000000a gives 0A 00 00
        // 00.
        for (int i = 0; i < 4; ++i)
            out.data.push_back(static_cast<std::uint8_t>(number >> (8 * i)));
    } else if (value.starts_with("hex:")) {
        out.type = REG_BINARY;
        out.data = hex_bytes(value.substr(4));
    } else if (value.starts_with("hex(")) {
        // The number in the brackets is hexadecimal and becomes the type as it stands. No
        // terminator is added, so hex(1):31,00 stores a string that lacks one.
        const auto close = value.find("):");
        out.type =
            static_cast<DWORD>(std::stoul(std::string(value.substr(4, close - 4)), nullptr, 16));
        out.data = hex_bytes(value.substr(close + 2));
    } else {
        throw std::invalid_argument("no registry value of this form: " + std::string(line));
    }
    return out;
}

void set_machine_text(const wchar_t* key_path, const wchar_t* name, const std::wstring& text) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        throw std::runtime_error("the lab cannot write to the registry");
    }
    const auto bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    const LSTATUS set =
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), bytes);
    RegCloseKey(key);
    if (set != ERROR_SUCCESS) throw std::runtime_error("the lab cannot write to the registry");
}

// The Windows Installer runs one install at a time: the labs of this program and the installer
// tests of others take turns.
std::shared_ptr<void> take_installer_turn() {
    HANDLE lock = CreateMutexW(nullptr, FALSE, L"Local\\korvane-installer-tests");
    if (lock == nullptr) throw std::runtime_error("no lock for the Windows Installer");
    WaitForSingleObject(lock, INFINITE);  // an abandoned lock is taken over too
    // The last owner to let go gives up the turn. Windows lets a mutex be released only by the
    // thread that took it, so a lab must end on the thread that made it.
    return std::shared_ptr<void>(lock, [](HANDLE held) {
        ReleaseMutex(held);
        CloseHandle(held);
    });
}

}  // namespace

DriverLab::DriverLab() : own_(fs::path("C:\\Program Files\\Korvane\\korvane.exe")) {
    // Taken before the first registry write, since the keys below belong to the whole machine and
    // another lab may still be using them.
    installer_turn_ = take_installer_turn();
    fs::create_directory(prefix());
    fs::create_directory(temp());
    set_machine_text(kLabKey, L"Work", work_.path().wstring());
    set_installed(std::nullopt);
    install_program(0);
}

DriverLab::~DriverLab() {
    // The next lab's install would find this one's installer still ending.
    auto running = [] {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return false;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        bool found = false;
        for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
             more = Process32NextW(snapshot, &entry)) {
            found = _wcsicmp(entry.szExeFile, L"msiexec.exe") == 0;
        }
        CloseHandle(snapshot);
        return found;
    };
    // The turn is still held here, as installer_turn_ is destroyed after this body has run.
    for (int i = 0; i < 3000 && running(); ++i) Sleep(10);  // a hang guard of 30 s
}

SigningKit& DriverLab::kit() {
    // Made by the build, with the lab's package (driver_package.wxs.in) in place of the plain one.
    static SigningKit* kit = new SigningKit(
        host_path(KORVANE_DRIVER_FIXTURES).value_or(KORVANE_DRIVER_FIXTURES));  // never ends
    return *kit;
}

void DriverLab::set_installed(std::optional<std::string> value_line, bool wow32) {
    // Both views are cleared first, so a key left in the other one cannot be found in place of the
    // new one. A key that was not there counts as removed.
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        const LSTATUS removed = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kDriverKey, view, 0);
        if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) {
            throw std::runtime_error("the lab cannot remove the driver's key");
        }
    }
    if (!value_line) return;
    const RegistryLine line = parse_line(*value_line);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDriverKey, 0, nullptr, 0,
                        KEY_SET_VALUE | (wow32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY), nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        throw std::runtime_error("the lab cannot make the driver's key");
    }
    const LSTATUS set = RegSetValueExW(key, line.name.c_str(), 0, line.type, line.data.data(),
                                       static_cast<DWORD>(line.data.size()));
    RegCloseKey(key);
    if (set != ERROR_SUCCESS) throw std::runtime_error("the lab cannot write the driver's value");
}

// The lines are followed in the order written: with hold, the version is not registered until the
// wait is over, and a failing code still comes after the registration. Pass an empty registers for
// an install that leaves the driver's version alone.
void DriverLab::install_program(int code, std::string registers, bool hold) {
    std::ofstream out(work_ / "instructions", std::ios::binary);
    if (hold) out << "hold\n";
    if (!registers.empty()) out << "register " << registers << "\n";
    out << "exit " << code << "\n";
}

#else

DriverLab::DriverLab() {
    fs::create_directory(prefix());
    fs::create_directory(temp());
    set_installed(std::nullopt);
    install_program(0);
}

DriverLab::~DriverLab() = default;

SigningKit& DriverLab::kit() {
    static SigningKit* kit = new SigningKit();  // lives to the end of the program
    return *kit;
}

#endif

// Built at the first call and then shared between labs, so a test must not change the file.
const fs::path& DriverLab::package() {
    static const fs::path path = kit().package("driver.msi", "the J2534 driver, version 1.3.0");
    return path;
}

const fs::path& DriverLab::signed_package() {
    // The CN has to match kSigner, which services() passes on as the expected signer.
    static const fs::path path = kit().sign(package(), "/O=Korvane Test/CN=Halvorn");
    return path;
}

#ifndef _WIN32

void DriverLab::set_installed(std::optional<std::string> value_line, bool wow32) {
    std::ofstream(prefix() / "system.reg") << registry_text(std::move(value_line), wow32);
}

void DriverLab::install_program(int code, std::string registers, bool hold) {
    // $2 is the package's path, as $1 is "/i". The record and the copy are written before the
    // hold, so a test that sees started can read both.
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                         record().string() + "'\ncp \"$2\" '" + copy().string() + "' 2>/dev/null\n";
    if (hold) {
        script += "touch '" + (work_ / "started").string() + "'\nwhile [ ! -e '" +
                  (work_ / "go").string() + "' ]; do sleep 0.02; done\ntouch '" +
                  (work_ / "finished").string() + "'\n";
    }
    if (!registers.empty()) {
        // The quoted 'REG' keeps the shell from touching the text; otherwise each doubled
        // backslash in the key would shrink to one.
        script += "cat > '" + (prefix() / "system.reg").string() + "' <<'REG'\n" +
                  registry_text("\"Version\"=\"" + registers + "\"") + "REG\n";
    }
    script += "exit " + std::to_string(code) + "\n";
    write_program(work_ / "msiexec", script);
}

#endif

// The digest is taken from the bytes served, unless the test gives another to publish a mismatch.
// Notes go between quotes as they are, so they must already be valid inside a JSON string.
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
    // Both functions hold copies, so a change to own_ after this call does not reach services
    // already handed out.
    s.temp_folder = [folder = temp()]() -> std::expected<fs::path, std::string> { return folder; };
    s.own_executable = [own = own_]() { return own; };
    return s;
}

void DriverLab::start_bucket() {
    if (!started_) bucket_.start();
    started_ = true;
}

// Folders count as entries too: a leftover a/b.msi gives both a and a/b.msi, in no set order.
std::vector<std::string> DriverLab::temp_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(temp())) {
        out.push_back(e.path().lexically_relative(temp()).string());
    }
    return out;
}

// An empty path means the record was missing or too short, as when no installer ran.
fs::path DriverLab::recorded_package() const {
    const auto arguments = recorded_arguments();
#ifdef _WIN32
    const std::size_t at = 0;
#else
    const std::size_t at = 1;  // after "/i"
#endif
    return arguments.size() > at ? fs::path(arguments[at]) : fs::path();
}

std::vector<std::string> DriverLab::recorded_arguments() const {
    std::vector<std::string> out;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace korvane::testing
