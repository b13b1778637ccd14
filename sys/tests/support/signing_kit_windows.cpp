// The signing kit on Windows: what the build made on its Linux host, and its root trusted in the
// machine's certificate store.

#include "windows_host.hpp"
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "signing_kit.hpp"

namespace korvane::testing {

namespace fs = std::filesystem;

namespace {

// Makes a subject usable in a file name, which may not hold its slashes: "/CN" becomes "2f434e".
// The bytes are taken as unsigned because a negative char would index before the digits.
std::string hex(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return out;
}

// Hands the path back when the file is there, so callers can wrap it around the path they build.
fs::path existing(const fs::path& path) {
    if (!fs::exists(path)) {
        throw std::runtime_error(path.string() +
                                 " was not made by the build: list its subject in "
                                 "sys/CMakeLists.txt");
    }
    return path;
}

// The kit's root in the machine's root store, for the kit's lifetime. Kits of other test
// processes wait meanwhile, so that none takes the root out while another checks with it.
struct TrustedRoot {
    // A null member means the step was not reached, so the destructor can also clean up after a
    // trust_root() that threw halfway.
    HANDLE lock = nullptr;
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT certificate = nullptr;

    // The order matters: the certificate leaves the store before the store is closed, and the lock
    // goes last, so a waiting process adds its root only after this one is out. The deletion also
    // frees the certificate context. A mutex can be released only by the thread that took it, so a
    // kit has to end on the thread that made it.
    ~TrustedRoot() {
        if (certificate != nullptr) CertDeleteCertificateFromStore(certificate);
        if (store != nullptr) CertCloseStore(store, 0);
        if (lock != nullptr) {
            ReleaseMutex(lock);
            CloseHandle(lock);
        }
    }
};

std::shared_ptr<void> trust_root(const fs::path& der_file) {
    std::ifstream in(der_file, std::ios::binary);
    const std::string der{std::istreambuf_iterator<char>(in), {}};
    // A file that cannot be opened reads as empty too, so both cases stop here, before the lock is
    // taken.
    if (der.empty()) throw std::runtime_error("no root at " + der_file.string());
    auto root = std::make_shared<TrustedRoot>();
    root->lock = CreateMutexW(nullptr, FALSE, L"Local\\korvane-signing-kit-root");
    if (root->lock == nullptr) throw std::runtime_error("no lock for the test root");
    WaitForSingleObject(root->lock, INFINITE);  // an abandoned lock is taken over too
    root->store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    // Replacing an existing entry lets a root left behind by a killed run be taken over. The
    // context returned is the one in the store, which the destructor needs for the deletion.
    if (root->store == nullptr ||
        !CertAddEncodedCertificateToStore(
            root->store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
            static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &root->certificate)) {
        throw std::runtime_error("the test root could not be trusted: error " +
                                 std::to_string(GetLastError()));
    }
    // The pointer to void still runs ~TrustedRoot, and so the header can do without the Windows
    // types.
    return root;
}

std::atomic<int> g_folders{0};

}  // namespace

void write_program(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

TempFolder::TempFolder(std::string_view prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path path = fs::temp_directory_path() /
                        (std::string(prefix) + std::to_string(GetCurrentProcessId()) + "-" +
                         std::to_string(++g_folders));
        // Creation fails when the folder exists, so it serves as the check for a free name too.
        // Each attempt takes the next number: process 4711 tries "korvane-test-4711-1", then
        // "korvane-test-4711-2".
        if (CreateDirectoryW(path.c_str(), nullptr)) {
            path_ = std::move(path);
            return;
        }
    }
    throw std::runtime_error("no temporary folder");
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // Tests make files read-only; give them back their rights before removing them.
    for (const auto& e : fs::recursive_directory_iterator(path_, ignored)) {
        // Windows refuses to delete a read-only file; setting the normal attribute clears that
        // mark.
        SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    fs::remove_all(path_, ignored);
}

SigningKit::SigningKit()
    : SigningKit(host_path(KORVANE_SIGNING_FIXTURES).value_or(KORVANE_SIGNING_FIXTURES)) {}

// Members are destroyed in reverse order of declaration, so the root leaves the store before the
// folder is removed.
SigningKit::SigningKit(const fs::path& made) : folder_("korvane-signing-"), made_(made) {
    trusted_root_ = trust_root(made_ / "root.der");
    fs::copy_file(made_ / "root.pem", roots());
}

fs::path SigningKit::package(std::string_view name, std::string_view) const {
    const fs::path path = folder_ / std::string(name);
    fs::copy_file(existing(made_ / "package.msi"), path, fs::copy_options::overwrite_existing);
    return path;
}

// The package argument is unused, and the result is the build's own file, not a copy, so callers
// must not write to it. "/CN=Halvorn" under the foreign root is looked up as
// "signed-foreign-2f434e3d48616c766f726e.msi".
fs::path SigningKit::sign(const fs::path&, std::string_view subject, bool foreign_root) const {
    return existing(made_ / ("signed-" + std::string(foreign_root ? "foreign" : "trusted") + "-" +
                             hex(subject) + ".msi"));
}

// Takes a path that came from sign(), since the name is built from that file's name.
fs::path SigningKit::tamper(const fs::path& signed_package) const {
    return existing(made_ / ("tampered-" + signed_package.filename().string()));
}

}  // namespace korvane::testing
