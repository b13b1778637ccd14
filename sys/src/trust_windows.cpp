// The trust services on Windows: WinVerifyTrust with the generic Authenticode action, then the
// signer's certificate from the provider data and its simple display name.

#include <windows.h>
// After windows.h, whose types they use.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "korvane/sys/trust.hpp"
#include "windows_text.hpp"

namespace korvane::sys {

// The verdict carries the status of WinVerifyTrust unchanged. A signer's name is added only when
// that status is 0, and a name that cannot be read leaves the verdict trusted but nameless.
TrustVerdict check_trust(const Options&, const std::filesystem::path& file) {
    const std::wstring path = file.wstring();
    WINTRUST_FILE_INFO file_info{};
    file_info.cbStruct = sizeof file_info;
    file_info.pcwszFilePath = path.c_str();

    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file_info;
    // Keeps the provider's state alive after the call, because the signer's certificate is read
    // from it below.
    data.dwStateAction = WTD_STATEACTION_VERIFY;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(nullptr, &action, &data);

    TrustVerdict verdict{static_cast<std::uint32_t>(status), std::nullopt};
    if (status == 0) {
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR* signer =
            provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        // Index 0 is the signer's own certificate; later ones lead toward the root.
        CRYPT_PROVIDER_CERT* cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
        if (cert != nullptr && cert->pCert != nullptr) {
            wchar_t buffer[256] = {};
            const DWORD n = CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0,
                                               nullptr, buffer, 256);
            // The count includes the terminator, so 1 means an empty name; "Test" gives 5, and 4
            // units are copied.
            if (n > 1) {
                verdict.signer_name = utf16_to_utf8_lossy(std::u16string(buffer, buffer + (n - 1)));
            }
        }
    }
    // Runs after a refusal too, since the state must be released either way, and only once the
    // certificate is no longer used.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    return verdict;
}

std::string trust_status_text(std::uint32_t status) {
    DWORD code = status;
    HMODULE module = nullptr;
    if (code & 0x10000000) {  // an NT status
        // Removing the marker bit restores the original NT code, whose text is in ntdll:
        // 0xD0000022 becomes 0xC0000022.
        code &= ~0x10000000u;
        module = GetModuleHandleW(L"ntdll.dll");
    }
    return detail::system_message(code, module);
}

}  // namespace korvane::sys
