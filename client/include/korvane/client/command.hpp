#pragma once
// The device's service and command catalogue. A request names one command of one service; on the
// wire (and in the device's request-layout table) the pair is the two-byte request key
// [service number, command number].

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::client {

enum class Service : std::uint8_t { System = 0, J2534 = 1, FileSystem = 2, Jobs = 3, Store = 4 };

enum class SystemCommand : std::uint8_t {
    Echo = 1,
    ReturnTestBytes = 2,
    GetVersions = 3,
    SetTime = 4,
    GetEnabledModules = 5,
    NoResponse = 6,
    CheckSumData = 7,
    RestartIntoBoot = 8,
    Restart = 9,
    PrepareUpdate = 10,
    WriteUpdateBlock = 11,
    FinaliseUpdate = 12,
    CallbackTest = 13,
    TestError = 14,
    SleepTask = 15,
    EnterDeepSleep = 16,
    Introspect = 17,
    GetSystemInfo = 18,
    GetBluetoothAddress = 19,
    SetBluetoothAddress = 20,
    GetUnlockChallenge = 21,
    Unlock = 22,
    Lock = 23,
    GetEndpoints = 24,
    GetBootImages = 25,
    GetHeapStats = 26,
    GetNetworkSettings = 27,
    SetNetworkSettings = 28,
    ResetNetworkSettings = 29,
    Identify = 30,
    GetBluetoothLink = 31,
};

// 8, 15, 17 and 22 are not commands.
enum class J2534Command : std::uint8_t {
    Echo = 1,
    WriteISO15765Message = 2,
    ReadISO15765Message = 3,
    AllocFilter = 4,
    DeallocFilter = 5,
    ResetFilters = 6,
    ClearCanRxFifo = 7,
    ReadRawCANMessages = 9,
    SetCanConfig = 10,
    AllocPeriodicMessage = 11,
    RemovePeriodicMessage = 12,
    ClearPeriodicMessages = 13,
    ReadBatteryVoltage = 14,
    ReadIso9141Messages = 16,
    FiveBaudInit = 18,
    SetIso15765Config = 19,
    GetIso15765Config = 20,
    SetIso9141Config = 21,
    ClearUartRxFifo = 23,
    ClearCanTxFifo = 24,
    SetLLine = 25,
    GetCanStatus = 26,
    WriteRawCANMessages = 27,
    WriteIso9141Message = 28,
    FastInit = 29,
    GetIso9141Config = 30,
    StartCanLoad = 31,
    GetCanLoad = 32,
};

enum class FileSystemCommand : std::uint8_t {
    Echo = 1,
    GetFileSystemStats = 2,
    Benchmark = 3,
    OpenHandle = 4,
    CloseHandle = 5,
    CloseAllHandles = 6,
    GetHandleUsage = 7,
    SyncHandle = 8,
    ReadAt = 9,
    WriteAt = 10,
    SetLen = 11,
    ChecksumHandle = 12,
    StatHandle = 13,
    Stat = 14,
    SetTimes = 15,
    ReadDir = 16,
    Rename = 17,
    MakeDirectory = 18,
    Remove = 19,
};

enum class JobsCommand : std::uint8_t { Echo = 1, StartJob = 2, GetJobStatus = 3, CancelJob = 4 };

enum class StoreCommand : std::uint8_t {
    Echo = 1,
    PutObject = 2,
    WriteObject = 3,
    FinishObject = 4,
    ReadObject = 5,
    GetObject = 6,
    ListObjects = 7,
    DeleteObject = 8,
    GetStoreUsage = 9,
};

// Names of the catalogue: "System", "Identify", ...; none for a number that is not a command.
std::string_view service_name(Service service);
std::optional<std::string_view> command_name(Service service, std::uint8_t command);
std::string_view command_name(SystemCommand command);
std::string_view command_name(J2534Command command);
std::string_view command_name(FileSystemCommand command);
std::string_view command_name(JobsCommand command);
std::string_view command_name(StoreCommand command);

// One command of one service. Only the typed constructors make one, so a Command always names a
// command of the catalogue.
class Command {
  public:
    constexpr Command(SystemCommand c) : service_(Service::System), number_(std::uint8_t(c)) {}
    constexpr Command(J2534Command c) : service_(Service::J2534), number_(std::uint8_t(c)) {}
    constexpr Command(FileSystemCommand c)
        : service_(Service::FileSystem), number_(std::uint8_t(c)) {}
    constexpr Command(JobsCommand c) : service_(Service::Jobs), number_(std::uint8_t(c)) {}
    constexpr Command(StoreCommand c) : service_(Service::Store), number_(std::uint8_t(c)) {}

    // The command a key names, if any.
    static std::optional<Command> from_key(std::uint16_t key);

    constexpr Service service() const { return service_; }
    constexpr std::uint8_t number() const { return number_; }

    // [service number, command number], the first two bytes of a request payload.
    constexpr std::array<std::uint8_t, 2> key_bytes() const {
        return {std::uint8_t(service_), number_};
    }
    // The same two bytes read as a little-endian number: service + 256 × command.
    constexpr std::uint16_t key() const {
        return std::uint16_t(std::uint8_t(service_) | (unsigned(number_) << 8));
    }

    // "System(Identify)".
    std::string debug() const;

    constexpr bool operator==(const Command&) const = default;

  private:
    constexpr Command(Service s, std::uint8_t n) : service_(s), number_(n) {}
    Service service_;
    std::uint8_t number_;
};

}  // namespace korvane::client

template <>
struct fmt::formatter<korvane::client::Command> : fmt::formatter<std::string_view> {
    auto format(const korvane::client::Command& c, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(c.debug(), ctx);
    }
};
