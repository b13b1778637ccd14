#include "korvane/client/command.hpp"

#include <span>

namespace korvane::client {

namespace {

// Index = command number; an empty name marks a number that is not a command.
constexpr std::string_view kSystemNames[] = {
    "",
    "Echo",
    "ReturnTestBytes",
    "GetVersions",
    "SetTime",
    "GetEnabledModules",
    "NoResponse",
    "CheckSumData",
    "RestartIntoBoot",
    "Restart",
    "PrepareUpdate",
    "WriteUpdateBlock",
    "FinaliseUpdate",
    "CallbackTest",
    "TestError",
    "SleepTask",
    "EnterDeepSleep",
    "Introspect",
    "GetSystemInfo",
    "GetBluetoothAddress",
    "SetBluetoothAddress",
    "GetUnlockChallenge",
    "Unlock",
    "Lock",
    "GetEndpoints",
    "GetBootImages",
    "GetHeapStats",
    "GetNetworkSettings",
    "SetNetworkSettings",
    "ResetNetworkSettings",
    "Identify",
    "GetBluetoothLink",
};

constexpr std::string_view kJ2534Names[] = {
    "",
    "Echo",
    "WriteISO15765Message",
    "ReadISO15765Message",
    "AllocFilter",
    "DeallocFilter",
    "ResetFilters",
    "ClearCanRxFifo",
    "",
    "ReadRawCANMessages",
    "SetCanConfig",
    "AllocPeriodicMessage",
    "RemovePeriodicMessage",
    "ClearPeriodicMessages",
    "ReadBatteryVoltage",
    "",
    "ReadIso9141Messages",
    "",
    "FiveBaudInit",
    "SetIso15765Config",
    "GetIso15765Config",
    "SetIso9141Config",
    "",
    "ClearUartRxFifo",
    "ClearCanTxFifo",
    "SetLLine",
    "GetCanStatus",
    "WriteRawCANMessages",
    "WriteIso9141Message",
    "FastInit",
    "GetIso9141Config",
    "StartCanLoad",
    "GetCanLoad",
};

constexpr std::string_view kFileSystemNames[] = {
    "",
    "Echo",
    "GetFileSystemStats",
    "Benchmark",
    "OpenHandle",
    "CloseHandle",
    "CloseAllHandles",
    "GetHandleUsage",
    "SyncHandle",
    "ReadAt",
    "WriteAt",
    "SetLen",
    "ChecksumHandle",
    "StatHandle",
    "Stat",
    "SetTimes",
    "ReadDir",
    "Rename",
    "MakeDirectory",
    "Remove",
};

constexpr std::string_view kJobsNames[] = {"", "Echo", "StartJob", "GetJobStatus", "CancelJob"};

constexpr std::string_view kStoreNames[] = {
    "",           "Echo",      "PutObject",   "WriteObject",  "FinishObject",
    "ReadObject", "GetObject", "ListObjects", "DeleteObject", "GetStoreUsage",
};

std::span<const std::string_view> names_of(Service service) {
    switch (service) {
        case Service::System:
            return kSystemNames;
        case Service::J2534:
            return kJ2534Names;
        case Service::FileSystem:
            return kFileSystemNames;
        case Service::Jobs:
            return kJobsNames;
        case Service::Store:
            return kStoreNames;
    }
    return {};
}

std::string_view known_name(Service service, std::uint8_t number) {
    return command_name(service, number).value_or("");
}

}  // namespace

std::string_view service_name(Service service) {
    switch (service) {
        case Service::System:
            return "System";
        case Service::J2534:
            return "J2534";
        case Service::FileSystem:
            return "FileSystem";
        case Service::Jobs:
            return "Jobs";
        case Service::Store:
            return "Store";
    }
    return "";
}

std::optional<std::string_view> command_name(Service service, std::uint8_t command) {
    auto names = names_of(service);
    if (command >= names.size() || names[command].empty()) return std::nullopt;
    return names[command];
}

std::string_view command_name(SystemCommand c) {
    return known_name(Service::System, std::uint8_t(c));
}
std::string_view command_name(J2534Command c) {
    return known_name(Service::J2534, std::uint8_t(c));
}
std::string_view command_name(FileSystemCommand c) {
    return known_name(Service::FileSystem, std::uint8_t(c));
}
std::string_view command_name(JobsCommand c) {
    return known_name(Service::Jobs, std::uint8_t(c));
}
std::string_view command_name(StoreCommand c) {
    return known_name(Service::Store, std::uint8_t(c));
}

std::optional<Command> Command::from_key(std::uint16_t key) {
    auto service_number = std::uint8_t(key & 0xFF);
    auto number = std::uint8_t(key >> 8);
    if (service_number > std::uint8_t(Service::Store)) return std::nullopt;
    auto service = Service(service_number);
    if (!command_name(service, number)) return std::nullopt;
    return Command(service, number);
}

std::string Command::debug() const {
    return fmt::format("{}({})", service_name(service_), known_name(service_, number_));
}

}  // namespace korvane::client
