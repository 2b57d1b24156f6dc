// Authenticode check of a downloaded installer, through the system's trust verification.
// windows.h first: the others use its types without including it.
#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/code_signature.h"

namespace talvoro {

namespace {

// A first call measures the result and a second fills it. The length is passed explicitly, so no
// terminator is counted. Empty text returns early because the system call rejects a length of
// zero.
std::wstring wide_of(const std::string& utf8) {
    if (utf8.empty())
        return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

// The reverse of wide_of, with the same two calls and the same early return; it puts the names
// into the UTF-8 refusal text.
std::string utf8_of_wide(const std::wstring& text) {
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

// The simple display name of the certificate that signed the file, or empty.
std::wstring signer_name(const std::wstring& file) {
    // A failure at any step below leaves the name empty, which verify_authenticode refuses. This
    // function only reads the embedded signature and does not judge it.
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    std::wstring name;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, file.c_str(),
                          CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY,
                          0, nullptr, nullptr, nullptr, &store, &message, nullptr))
        return name;
    DWORD info_size = 0;
    if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &info_size)) {
        std::vector<BYTE> buffer(info_size);
        auto* info = reinterpret_cast<PCMSG_SIGNER_INFO>(buffer.data());
        if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, info, &info_size)) {
            // The certificate is searched for by issuer and serial number together. Both fields
            // point into the buffer, so it must outlive the search.
            CERT_INFO cert_info{};
            cert_info.Issuer = info->Issuer;
            cert_info.SerialNumber = info->SerialNumber;
            PCCERT_CONTEXT cert =
                CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                           CERT_FIND_SUBJECT_CERT, &cert_info, nullptr);
            if (cert) {
                const DWORD length =
                    CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
                // The length includes the terminating null, so 1 means there is no name. A
                // five-letter name gives 6: the string grows to 6 for the call and is then cut to
                // 5, since a null left in it would count as a character.
                if (length > 1) {
                    name.resize(length);
                    CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(),
                                       length);
                    name.resize(length - 1);
                }
                CertFreeCertificateContext(cert);
            }
        }
    }
    CryptMsgClose(message);
    CertCloseStore(store, 0);
    return name;
}

}  // namespace

// The trust check has to pass before the name counts for anything, because signer_name would also
// return the name from a signature that does not verify. The two refusals carry different keys.
SignatureCheck verify_authenticode(const std::filesystem::path& file,
                                   const std::string& publisher) {
    const std::wstring path = file.wstring();
    WINTRUST_FILE_INFO file_info{};
    file_info.cbStruct = sizeof file_info;
    file_info.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file_info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // The verify call leaves state behind in data, and this second call with the same action and
    // data releases it. It runs before status is looked at, so a refused file releases it too.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (status != ERROR_SUCCESS)
        return {false,
                "The installer's digital signature is missing or not valid (code 0x" +
                    [&] {
                        char hex[16];
                        snprintf(hex, sizeof hex, "%08lX", static_cast<unsigned long>(status));
                        return std::string(hex);
                    }() +
                    ").",
                "update_signature_invalid"};
    const std::wstring signer = signer_name(path);
    const std::wstring expected = wide_of(publisher);
    // An empty signer is refused on its own, otherwise it would equal an empty publisher. The
    // comparison ignores case but needs the whole name to match.
    if (signer.empty() ||
        CompareStringOrdinal(signer.c_str(), -1, expected.c_str(), -1, TRUE) != CSTR_EQUAL)
        return {false,
                "The installer is signed by \"" + utf8_of_wide(signer) + "\", not by \"" +
                    utf8_of_wide(expected) + "\".",
                "update_wrong_publisher"};
    return {true, {}, {}};
}

}  // namespace talvoro
