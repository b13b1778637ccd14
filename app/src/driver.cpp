/*
 * Checks which driver is installed and which one is published, and runs the install. A check reads
 * the registry and then fetches the manifest in a background job; its result comes back to the
 * Driver, which sets the status and announces the change. An install sends progress through a
 * channel to a follower that posts each status and finally the outcome, and success starts a new
 * check. The install epoch ties the two paths together: it lets the answer of a check begun before
 * an install be dropped.
 */
#include "korvane/app/driver.hpp"

#include <fmt/format.h>

#include <atomic>

#include "driver_internal.hpp"
#include "jobs.hpp"
#include "korvane/core/folders.hpp"
#include "korvane/releases/download_errors.hpp"
#include "korvane/releases/fetch.hpp"
#include "korvane/releases/latest.hpp"
#include "korvane/sys/installer.hpp"
#include "korvane/sys/registry.hpp"
#include "korvane/sys/text.hpp"

namespace korvane::app {

// The two halves are independent: the installed driver is known even when the fetch fails, and a
// successful fetch may still hold no release.
struct DriverCheck {
    InstalledDriver installed;
    std::expected<std::optional<releases::DriverRelease>, releases::LatestError> latest;
};

namespace {

using detail::kDriverTarget;
using releases::DriverRelease;
using releases::LatestError;
using CheckResult = std::expected<std::optional<DriverRelease>, LatestError>;

// Numbers the driver page's tasks, for the texts of tasks that ended without an answer.
std::atomic<std::uint64_t> g_last_task_id{0};

// Cancellation is tested first, since only a task that was not aborted is described as panicked.
// Task 7 gives "task 7 was cancelled", or "task 7 panicked" when there is no message.
std::string task_end_text(std::uint64_t id, const rt::TaskEnd& end) {
    if (end.aborted()) return fmt::format("task {} was cancelled", id);
    if (end.message.empty()) return fmt::format("task {} panicked", id);
    return fmt::format("task {} panicked with message {}", id, end.message);
}

// A registry string: REG_SZ or REG_EXPAND_SZ (not expanded), every trailing NUL unit dropped,
// decoded as UTF-16 with unpaired surrogates refused.
std::optional<std::string> registry_text(const sys::RegistryValue& value) {
    if (value.type != sys::kRegSz && value.type != sys::kRegExpandSz) return std::nullopt;
    // An odd byte count cannot be whole UTF-16 units. Refusing it also keeps the read of i + 1
    // below inside the data.
    if (value.data.size() % 2 != 0) return std::nullopt;
    std::u16string units;
    for (std::size_t i = 0; i < value.data.size(); i += 2) {
        // Units are stored low byte first: the bytes 0x31 0x00 become 0x0031, the digit "1".
        units += static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
    }
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    return sys::utf16_to_utf8(units);
}

// Checking does not count as busy, so a check's answer can still replace that status.
bool is_busy(const DriverStatus& status) {
    return std::holds_alternative<DriverStatus::Downloading>(status.value) ||
           std::holds_alternative<DriverStatus::Installing>(status.value);
}

// A check: the registry, read on the blocking pool, then the published driver.
rt::Async<DriverCheck> check_driver(rt::Runtime& runtime, sys::Options platform,
                                    http::Client client, std::string manifest_url) {
    // Capturing by reference is sound because platform is a by-value parameter kept in the
    // coroutine's frame, and the read is awaited before that frame can go on.
    auto read = [&platform] { return read_installed_driver(platform); };
    InstalledDriver installed = co_await runtime.run_blocking(read);
    CheckResult latest = co_await releases::fetch_latest<DriverRelease>(
        std::move(client), std::move(manifest_url), &releases::parse_driver_manifest);
    co_return DriverCheck{std::move(installed), std::move(latest)};
}

// Hands the install's progress on, in order, then its outcome.
rt::Async<void> follow_install_progress(rt::Receiver<DriverStatus> progress,
                                        rt::Task<InstallOutcome> task, std::uint64_t task_id,
                                        std::function<void(DriverStatus)> on_status,
                                        std::function<void(InstallOutcome)> on_outcome) {
    // The loop ends when the channel closes, which needs the install job to let go of its sender.
    // Joining only afterwards guarantees that no progress is posted after the outcome, where it
    // would overwrite the final status.
    for (;;) {
        auto next = co_await progress.recv();
        if (!next) break;
        on_status(std::move(*next));
    }
    auto result = co_await task.async_join();
    if (result) {
        on_outcome(std::move(*result));
    } else {
        // A job that ended without an answer still yields an outcome, so the page does not stay on
        // its last progress status.
        on_outcome(std::unexpected(InstallError{InstallError::Aborted{task_id, result.error()}}));
    }
}

}  // namespace

std::string InstalledDriver::from_text() const {
    if (const auto* v = std::get_if<Version>(&value)) return v->text;
    if (std::holds_alternative<NotInstalled>(value)) return "none";
    return "unknown";
}

std::string SignatureError::text() const {
    if (const auto* u = std::get_if<Untrusted>(&value)) {
        return "Windows does not trust the download's signature: " + u->message;
    }
    if (std::holds_alternative<NoName>(value)) return "The download's certificate has no name";
    const auto& w = std::get<WrongSigner>(value);
    return fmt::format("The download is signed by {}, not {}", w.name, w.expected);
}

// The result is a fragment that DriverError::text puts after its own prefix, for example "Could
// not install the driver: the installer failed with error 5". A new alternative needs its own
// overload here or std::visit will not compile.
std::string InstallError::text() const {
    struct Visitor {
        std::string operator()(const Download& d) const { return d.error.text(); }
        std::string operator()(const Save& s) const {
            return "could not save the installer: " + s.error;
        }
        std::string operator()(const Corrupt&) const { return releases::CorruptDownload{}.text(); }
        std::string operator()(const Signature& s) const { return s.error.text(); }
        std::string operator()(const Start& s) const {
            return "could not start the installer: " + s.error;
        }
        std::string operator()(const Cancelled&) const { return "the installation was cancelled"; }
        std::string operator()(const Failed& f) const {
            return fmt::format("the installer failed with error {}", f.code);
        }
        std::string operator()(const Aborted& a) const { return task_end_text(a.task_id, a.end); }
    };
    return std::visit(Visitor{}, value);
}

std::string DriverError::text() const {
    if (const auto* c = std::get_if<Check>(&value)) {
        return "Could not check for the driver: " + c->error.text();
    }
    return "Could not install the driver: " + std::get<Install>(value).error.text();
}

// Settings missing from the configuration leave the platform's own defaults in place; msiexec is
// always taken over.
sys::Options DriverServices::platform_of(const Config& config) {
    sys::Options options;
    if (config.wineprefix) options.wineprefix = *config.wineprefix;
    if (config.codesign_ca_file) options.codesign_ca_file = *config.codesign_ca_file;
    options.msiexec = config.msiexec;
    return options;
}

DriverServices DriverServices::from_config(const Config& config) {
    DriverServices services;
    services.platform = platform_of(config);
    services.expected_signer = config.expected_signer;
    services.manifest_url = releases::driver_manifest_url(config.releases_base_url);
    // The lookup runs when the service is called, not while the services are built, so a missing
    // folder becomes an error of that call and cannot stop the page from being created.
    services.temp_folder = []() -> std::expected<std::filesystem::path, std::string> {
        auto folder = folders::temp_dir();
        if (!folder) return std::unexpected(folder.error().text());
        return *folder;
    };
    services.release_temp_folder = [] { folders::release_temp_dir(); };
    services.own_executable = []() -> std::expected<std::filesystem::path, std::string> {
        auto self = sys::own_executable();
        if (!self) return std::unexpected(self.error().text());
        return *self;
    };
    return services;
}

// The 32-bit view is tried only when the key is absent from the native one. A key that exists but
// has no readable version ends as Unversioned, as does any other read failure, so NotInstalled
// means the key was found in neither view.
InstalledDriver read_installed_driver(const sys::Options& platform) {
    sys::RegistryRead read = sys::read_machine_value(
        platform, kDriverRegistryKey, sys::RegistryView::Native, kDriverVersionValue);
    if (std::holds_alternative<sys::KeyNotFound>(read)) {
        read = sys::read_machine_value(platform, kDriverRegistryKey, sys::RegistryView::Wow32,
                                       kDriverVersionValue);
    }
    if (std::holds_alternative<sys::KeyNotFound>(read)) return {InstalledDriver::NotInstalled{}};
    if (const auto* value = std::get_if<sys::RegistryValue>(&read)) {
        if (auto text = registry_text(*value)) return {InstalledDriver::Version{std::move(*text)}};
    }
    return {InstalledDriver::Unversioned{}};
}

Driver::Driver(rt::Runtime& runtime, std::shared_ptr<Ui> ui, http::Client client,
               DriverServices services)
    : runtime_(runtime),
      ui_(std::move(ui)),
      client_(std::make_shared<const http::Client>(std::move(client))),
      services_(std::move(services)),
      status_{DriverStatus::Checking{}} {}

Driver::~Driver() = default;

std::shared_ptr<Driver> Driver::create(rt::Runtime& runtime, std::shared_ptr<Ui> ui,
                                       http::Client client, const Config& config) {
    return create(runtime, std::move(ui), std::move(client), DriverServices::from_config(config));
}

std::shared_ptr<Driver> Driver::create(rt::Runtime& runtime, std::shared_ptr<Ui> ui,
                                       http::Client client, DriverServices services) {
    std::shared_ptr<Driver> driver(
        new Driver(runtime, std::move(ui), std::move(client), std::move(services)));
    // The first check cannot move into the constructor: it uses weak_from_this, which is empty
    // until a shared_ptr owns the object.
    driver->check();
    return driver;
}

// Resets the status before the job starts, so the page shows the check at once. The job gets its
// own copies of the options, client and address, and only a weak reference leads back to the
// Driver.
void Driver::check() {
    status_ = DriverStatus{DriverStatus::Checking{}};
    changed();
    const std::uint64_t task_id = ++g_last_task_id;
    // The epoch is captured now, not when the answer arrives. A check started at epoch 0 is
    // ignored once an install has raised it to 1.
    run_job(runtime_, ui_, weak_from_this(),
            check_driver(runtime_, services_.platform, *client_, services_.manifest_url),
            [task_id, epoch = install_epoch_](Driver& self, rt::TaskResult<DriverCheck> result) {
                self.on_driver_checked(task_id, epoch, std::move(result));
            });
}

void Driver::on_driver_checked(std::uint64_t task_id, std::uint64_t install_epoch,
                               rt::TaskResult<DriverCheck> result) {
    // A check that started before an install belongs to the state the install left.
    if (install_epoch != install_epoch_ || is_busy(status_)) return;
    // A task that died is turned into the same error type as a failed fetch, so a single path
    // below handles both.
    CheckResult outcome =
        result
            ? std::move(result->latest)
            : CheckResult(std::unexpected(LatestError{LatestError::Task{task_id, result.error()}}));
    // Stored even when the fetch failed, because the registry was still read. If the task itself
    // died, the previous value stays.
    if (result) installed_ = std::move(result->installed);
    if (outcome) {
        status_ = DriverStatus{DriverStatus::Ready{std::move(*outcome)}};
    } else {
        KLOG_WARN(kDriverTarget, "Could not check for the driver",
                  {"error", outcome.error().text()});
        status_ =
            DriverStatus{DriverStatus::Failed{DriverError{DriverError::Check{outcome.error()}}}};
    }
    changed();
}

// Acts only from Ready, so a second call while a download runs, or one during a check, does
// nothing.
void Driver::install(const DriverRelease& release) {
    if (!std::holds_alternative<DriverStatus::Ready>(status_.value)) return;
    // The caller's reference may point into the Ready status, which the next line destroys; the
    // copy has to come first.
    DriverRelease copy = release;
    status_ = DriverStatus{DriverStatus::Downloading{0.0f}};
    // Raised before the job is spawned, so every check already under way is outdated from here on,
    // even if it answers after the install has ended.
    ++install_epoch_;
    changed();

    // Opened before the release is moved into the job below, as it still reads the version from
    // the copy.
    auto span = log::Span::open(log::Level::Info, kDriverTarget, "driver_install",
                                {{"from", installed_.from_text()}, {"to", copy.version}});
    // The sender goes to the install job and the receiver to the follower, so progress crosses
    // between the two tasks in the order it was sent.
    auto [sender, receiver] = rt::unbounded_channel<DriverStatus>();
    rt::Task<InstallOutcome> task;
    {
        auto entered = span.enter();
        task = runtime_.spawn(detail::install_driver(services_, *client_, std::move(copy),
                                                     std::move(sender), std::move(span)));
    }
    const std::uint64_t task_id = ++g_last_task_id;
    // Both run on the GUI thread, and only while the entity exists.
    auto on_status = post_to(ui_, weak_from_this(), [](Driver& self, DriverStatus status) {
        self.set_driver_status(std::move(status));
    });
    auto on_outcome = post_to(ui_, weak_from_this(), [](Driver& self, InstallOutcome outcome) {
        self.on_driver_installed(std::move(outcome));
    });
    runtime_.spawn(follow_install_progress(std::move(receiver), std::move(task), task_id,
                                           std::move(on_status), std::move(on_outcome)));
}

void Driver::set_driver_status(DriverStatus status) {
    status_ = std::move(status);
    changed();
}

// The fresh check after a success re-reads the registry rather than assuming the new version. It
// captures the raised epoch, so its answer is accepted. A failure keeps the installed version as
// it was and starts no check.
void Driver::on_driver_installed(InstallOutcome outcome) {
    if (outcome) {
        restart_needed_ = *outcome;
        check();
        return;
    }
    status_ = DriverStatus{
        DriverStatus::Failed{DriverError{DriverError::Install{std::move(outcome.error())}}}};
    changed();
}

}  // namespace korvane::app
