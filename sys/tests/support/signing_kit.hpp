#pragma once
// Windows Installer packages and code-signing certificates made at test time: msibuild builds a
// small package, OpenSSL makes a code-signing root and leaf certificates with the subjects a test
// asks for, and osslsigncode signs with them. A second root stands for one nobody trusts.
//
// On Windows those tools do not run: the build made the packages beforehand on its Linux host
// (make_signing_fixtures.py, for the subjects listed in sys/CMakeLists.txt), every package is a
// copy of the one it made, and the kit trusts its root in the machine's certificate store while
// it lives.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

#ifndef _WIN32
// Runs a tool found in PATH with the arguments, its output dropped; its exit status, or -1 when
// it could not run.
int run_tool(const std::vector<std::string>& command);
#endif

// Writes an executable file (a script with its #! line).
void write_program(const std::filesystem::path& path, std::string_view text);

// A fresh folder, removed with everything in it at the end.
class TempFolder {
  public:
    explicit TempFolder(std::string_view prefix = "korvane-test-");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

class SigningKit {
  public:
    SigningKit();
#ifdef _WIN32
    // What make_signing_fixtures.py made in `made` (the build's other sets of packages).
    explicit SigningKit(const std::filesystem::path& made);
#endif

    // The PEM file of the trusted code-signing root.
    std::filesystem::path roots() const { return folder_ / "roots.pem"; }

    // A new unsigned package holding `payload` (on Windows, always the build's payload).
    std::filesystem::path package(std::string_view name, std::string_view payload) const;
    // A signed copy of the package, signed by a leaf whose subject is `subject` (OpenSSL's
    // "/CN=.../O=..." form; "/" for an empty one), issued by the trusted root or the foreign one;
    // the signature carries that root beside the leaf.
    std::filesystem::path sign(const std::filesystem::path& package, std::string_view subject,
                               bool foreign_root = false) const;
    // A copy of a signed package whose payload was changed after signing.
    std::filesystem::path tamper(const std::filesystem::path& signed_package) const;

    const std::filesystem::path& folder() const { return folder_.path(); }

  private:
    std::filesystem::path leaf(std::string_view subject, bool foreign_root) const;
    TempFolder folder_;
#ifdef _WIN32
    std::filesystem::path made_;          // what the build made
    std::shared_ptr<void> trusted_root_;  // the root in the store, taken out when released
#endif
};

}  // namespace korvane::testing
