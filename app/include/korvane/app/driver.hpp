#pragma once
// The J2534 Driver page's entity: what the registry says about the installed pass-through driver,
// the published driver, and the install of it (download, digest and signature checks, the Windows
// Installer run). It lives on the GUI thread for the whole run; the DeviceController creates and
// holds it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "korvane/app/config.hpp"
#include "korvane/app/ui.hpp"
#include "korvane/core/task_end.hpp"
#include "korvane/net/http_error.hpp"
#include "korvane/releases/latest_records.hpp"
#include "korvane/sys/options.hpp"

namespace korvane::rt {
class Runtime;
}
namespace korvane::http {
class Client;
}

namespace korvane::app {

// HKEY_LOCAL_MACHINE\SOFTWARE\PassThruSupport.04.04\Korvane, where the driver's installer
// registers the driver; its string value "Version".
inline constexpr std::string_view kDriverRegistryKey = "SOFTWARE\\PassThruSupport.04.04\\Korvane";
inline constexpr std::string_view kDriverVersionValue = "Version";

struct InstalledDriver {
    struct NotInstalled {
        bool operator==(const NotInstalled&) const = default;
    };
    struct Version {
        std::string text;  // as stored; may be empty
        bool operator==(const Version&) const = default;
    };
    struct Unversioned {
        bool operator==(const Unversioned&) const = default;
    };
    std::variant<NotInstalled, Version, Unversioned> value;

    // The installed version, "none" or "unknown": the `from` of an install.
    std::string from_text() const;
    bool operator==(const InstalledDriver&) const = default;
};

// The refusal of a downloaded installer's signature.
struct SignatureError {
    struct Untrusted {
        std::uint32_t status = 0;  // the trust check's result code
        std::string message;       // the system's text for it (may be empty)
    };
    struct NoName {};
    struct WrongSigner {
        std::string name;      // the signer found
        std::string expected;  // the signer required
    };
    std::variant<Untrusted, NoName, WrongSigner> value;

    // "Windows does not trust the download's signature: {}", "The download's certificate has no
    // name", "The download is signed by {}, not {}".
    std::string text() const;
};

struct InstallError {
    struct Download {
        http::Error error;
    };
    struct Save {
        std::string error;  // the system's text
    };
    struct Corrupt {};
    struct Signature {
        SignatureError error;
    };
    struct Start {
        std::string error;  // the system's text
    };
    struct Cancelled {};
    struct Failed {
        std::int32_t code = 0;
    };
    struct Aborted {
        std::uint64_t task_id = 0;
        rt::TaskEnd end;
    };
    std::variant<Download, Save, Corrupt, Signature, Start, Cancelled, Failed, Aborted> value;

    std::string text() const;
};

// Success holds whether Windows must restart to finish the install.
using InstallOutcome = std::expected<bool, InstallError>;

struct DriverError {
    struct Check {
        releases::LatestError error;
    };
    struct Install {
        InstallError error;
    };
    std::variant<Check, Install> value;

    // "Could not check for the driver: {}" or "Could not install the driver: {}".
    std::string text() const;
};

struct DriverStatus {
    struct Checking {};
    struct Ready {
        std::optional<releases::DriverRelease> release;  // none: nothing is published
    };
    struct Downloading {
        float fraction = 0;  // 0 to 1
    };
    struct Installing {};
    struct Failed {
        DriverError error;
    };
    std::variant<Checking, Ready, Downloading, Installing, Failed> value;
};

// What the driver manager needs of the platform and the build.
struct DriverServices {
    sys::Options platform;
    std::string expected_signer;
    std::string manifest_url;
    // The folder under which each install makes a private folder for its installer file.
    std::function<std::expected<std::filesystem::path, std::string>()> temp_folder;
    // Called once an install is over, however it ended, after its private folder is gone: the
    // program's temporary folder goes too when nothing else is in it. None: nothing to do.
    std::function<void()> release_temp_folder;
    // The running program's own path, registered with the driver.
    std::function<std::expected<std::filesystem::path, std::string>()> own_executable;

    static DriverServices from_config(const Config& config);
    static sys::Options platform_of(const Config& config);
};

// Reads the registry: the 64-bit view, then the 32-bit one. Never fails; blocks on the file
// system, so the entity calls it on the runtime's blocking pool.
InstalledDriver read_installed_driver(const sys::Options& platform);

struct DriverCheck;  // what a check found: the registry's answer and the published driver

class Driver : public Observable, public std::enable_shared_from_this<Driver> {
  public:
    // Builds the entity with the platform services made from the configuration and starts its
    // first check.
    static std::shared_ptr<Driver> create(rt::Runtime& runtime, std::shared_ptr<Ui> ui,
                                          http::Client client, const Config& config);
    static std::shared_ptr<Driver> create(rt::Runtime& runtime, std::shared_ptr<Ui> ui,
                                          http::Client client, DriverServices services);
    ~Driver() override;

    // Reads the registry again (on the blocking pool) and fetches the driver manifest; the
    // installed driver and the status change together when both are done.
    void check();
    // Downloads, checks and installs the release; only from Ready, so never twice at once.
    void install(const releases::DriverRelease& release);

    const InstalledDriver& installed() const { return installed_; }
    const DriverStatus& status() const { return status_; }
    bool restart_needed() const { return restart_needed_; }

  private:
    struct Private;
    Driver(rt::Runtime& runtime, std::shared_ptr<Ui> ui, http::Client client,
           DriverServices services);

    void on_driver_checked(std::uint64_t task_id, std::uint64_t install_epoch,
                           rt::TaskResult<DriverCheck> result);
    void set_driver_status(DriverStatus status);
    void on_driver_installed(InstallOutcome outcome);

    rt::Runtime& runtime_;
    std::shared_ptr<Ui> ui_;
    std::shared_ptr<const http::Client> client_;
    DriverServices services_;
    InstalledDriver installed_;
    DriverStatus status_;
    bool restart_needed_ = false;
    // Counts installs, so that a check started before an install never lands after it.
    std::uint64_t install_epoch_ = 0;
};

}  // namespace korvane::app
