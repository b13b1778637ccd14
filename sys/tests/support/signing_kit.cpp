/*
 * Builds installer packages and signs them by running msibuild, openssl and osslsigncode as child
 * processes. A SigningKit first makes two self-signed roots in its own temporary folder and
 * publishes one of them as the trusted file. From then on package() makes an unsigned file, sign()
 * issues a fresh leaf certificate and writes a signed copy, and tamper() changes the payload of
 * such a copy. A tool that fails ends the step with an exception, so a test does not go on with a
 * half-made package. The files made here live in the kit's folder and go with it.
 */
#include "signing_kit.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

// POSIX leaves this declaration to the program. Passing it on gives the tools the environment of
// the test process.
extern char** environ;

namespace korvane::testing {

namespace fs = std::filesystem;

int run_tool(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    // posix_spawnp takes pointers to mutable characters, so the constant arguments are copied. The
    // pointers in argv stay valid only while this vector is neither resized nor destroyed.
    std::vector<std::string> copies = command;
    for (auto& c : copies) argv.push_back(c.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // The call returns its error number directly. The file actions are released before the result
    // is looked at, so both outcomes free them.
    const int rc = ::posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) return -1;
    int status = 0;
    // A tool killed by a signal has no exit status and gives -1 as well; one that exits with 3
    // gives 3.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

void write_program(const fs::path& path, std::string_view text) {
    // The temporary stream is closed at the end of this statement, so the text is written out and
    // the file no longer open for writing when somebody runs it.
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms::owner_all);
}

TempFolder::TempFolder(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X's in place and creates the folder in the same step, which is why
    // the pattern is a mutable string and is kept as the path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // Tests make files read-only; give the folder back its rights before removing it.
    for (const auto& e : fs::recursive_directory_iterator(path_, ignored)) {
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

namespace {

void must(const std::vector<std::string>& command) {
    if (run_tool(command) != 0) throw std::runtime_error("test tool failed: " + command.at(0));
}

// Shared by all kits of the process; it numbers both the leaf files and the certificates' serials.
std::atomic<int> g_serial{0};

}  // namespace

SigningKit::SigningKit() : folder_("korvane-signing-") {
    fs::copy_file(KORVANE_CODESIGN_CONFIG, folder_ / "openssl.cnf");
    for (const std::string name : {"root", "foreign"}) {
        const std::string subject =
            name == "root" ? "/CN=Korvane Test Code Signing Root" : "/CN=Somebody Else's Root";
        // With -x509 each root signs itself, and -nodes leaves the key without a passphrase, so no
        // tool stops to ask for one.
        must({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
              (folder_ / (name + ".key")).string(), "-out", (folder_ / (name + ".pem")).string(),
              "-days", "30", "-subj", subject, "-config", (folder_ / "openssl.cnf").string(),
              "-extensions", "root"});
    }
    // Only "root" goes into the trusted file. "foreign" is made the same way but left out, so what
    // it issues has a chain that ends outside the trusted roots.
    fs::copy_file(folder_ / "root.pem", roots());
}

fs::path SigningKit::package(std::string_view name, std::string_view payload) const {
    const fs::path path = folder_ / std::string(name);
    const fs::path data = folder_ / (std::string(name) + ".payload");
    std::ofstream(data, std::ios::binary) << payload;
    must({"msibuild", path.string(), "-s", "Korvane J2534 test package", "Korvane tests",
          "x64;1033", "{6F1A3C52-7D0B-4E55-9A4B-2C8E0D1F3A77}"});
    must({"msibuild", path.string(), "-a", "Payload", data.string()});
    return path;
}

// Makes a new key, has the chosen root sign a request for the subject, and returns the common stem
// of the files without an extension; sign() appends ".pem" and ".key" to it. The first leaf of a
// process is "leaf1" with serial 1001.
fs::path SigningKit::leaf(std::string_view subject, bool foreign_root) const {
    const std::string id = std::to_string(++g_serial);
    const fs::path key = folder_ / ("leaf" + id + ".key");
    const fs::path csr = folder_ / ("leaf" + id + ".csr");
    const fs::path cert = folder_ / ("leaf" + id + ".pem");
    const std::string issuer = foreign_root ? "foreign" : "root";
    must({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(),
          "-out", csr.string(), "-subj", std::string(subject), "-config",
          (folder_ / "openssl.cnf").string()});
    must({"openssl", "x509", "-req", "-in", csr.string(), "-CA",
          (folder_ / (issuer + ".pem")).string(), "-CAkey", (folder_ / (issuer + ".key")).string(),
          "-set_serial", std::to_string(1000 + g_serial), "-out", cert.string(), "-days", "30",
          "-extfile", (folder_ / "openssl.cnf").string(), "-extensions", "leaf"});
    return folder_ / ("leaf" + id);
}

fs::path SigningKit::sign(const fs::path& package, std::string_view subject,
                          bool foreign_root) const {
    const fs::path base = leaf(subject, foreign_root);
    // The leaf's stem goes into the name, so one package can be signed many times without a clash:
    // "driver.msi" becomes "leaf1-driver.msi", then "leaf2-driver.msi".
    const fs::path out =
        package.parent_path() / (base.filename().string() + "-" + package.filename().string());
    // The signature carries the issuing root beside the leaf, as a publisher's does.
    const std::string issuer = foreign_root ? "foreign" : "root";
    must({"osslsigncode", "sign", "-certs", base.string() + ".pem", "-ac",
          (folder_ / (issuer + ".pem")).string(), "-key", base.string() + ".key", "-in",
          package.string(), "-out", out.string()});
    return out;
}

fs::path SigningKit::tamper(const fs::path& signed_package) const {
    const fs::path out =
        signed_package.parent_path() / ("tampered-" + signed_package.filename().string());
    fs::copy_file(signed_package, out, fs::copy_options::overwrite_existing);
    const fs::path data = folder_ / "tampered.payload";
    std::ofstream(data, std::ios::binary) << "changed after signing";
    // Writes over the Payload stream that package() put in while the signature stays as it was, so
    // the signed digest no longer fits the content.
    must({"msibuild", out.string(), "-a", "Payload", data.string()});
    return out;
}

}  // namespace korvane::testing
