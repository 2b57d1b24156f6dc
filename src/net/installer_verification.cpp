/*
 * Decides whether a downloaded installer may be started. On Windows verify_installer hands the
 * configured publisher name to verify_authenticode; elsewhere it hands the configured key to
 * verify_ed25519_file. That check decodes key and signature, loads the file and verifies the
 * signature over its bytes, stopping at the first step that fails. A refusal returns both a log
 * text and a translation key.
 */
#include "net/installer_verification.h"

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/text.h"
#include "platform/code_signature.h"

#ifndef _WIN32
#include <sodium.h>
#endif

namespace talvoro {

#ifndef _WIN32
namespace {

// Exactly `expected` bytes of standard base64 (padding optional), else false.
bool decode_base64(const std::string& text, unsigned char* out, size_t expected) {
    size_t length = 0;
    const char* end = nullptr;
    // With `end` supplied, libsodium stops at a foreign character and still reports success, so
    // the comparison with the text's end is what rejects trailing text. The length test rejects
    // values that are too short.
    if (sodium_base642bin(out, expected, text.data(), text.size(), " \t\r\n", &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) == 0 &&
        end == text.data() + text.size() && length == expected)
        return true;
    // The first variant insists on padding, this one on its absence: a 32-byte key is 44
    // characters with its "=" and 43 without.
    return sodium_base642bin(out, expected, text.data(), text.size(), " \t\r\n", &length, &end,
                             sodium_base64_VARIANT_ORIGINAL_NO_PADDING) == 0 &&
           end == text.data() + text.size() && length == expected;
}

InstallerVerification refused(const char* key, std::string reason) {
    // The fields follow the struct's order, so the key comes last here although it is the first
    // parameter.
    return {false, std::move(reason), key};
}

}  // namespace

InstallerVerification verify_ed25519_file(const std::filesystem::path& file,
                                          const std::string& signature_b64,
                                          const std::string& public_key_b64) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure and repeated calls are fine.
    if (sodium_init() < 0)
        return refused("update_verify_unavailable", "The signature library could not be started.");
    const std::string key_text = trim(public_key_b64);
    const std::string signature_text = trim(signature_b64);
    if (key_text.empty())
        return refused("update_no_publisher_key",
                       "No publisher key is configured (updates.publisher_key); the installer "
                       "can't be verified.");
    if (signature_text.empty())
        return refused("update_no_signature", "The update offers no signature for the installer.");
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    if (!decode_base64(key_text, key, sizeof key))
        return refused("update_bad_publisher_key",
                       "The publisher key (updates.publisher_key) is not a valid Ed25519 key.");
    unsigned char signature[crypto_sign_BYTES];
    if (!decode_base64(signature_text, signature, sizeof signature))
        return refused("update_bad_signature", "The installer's signature is malformed.");
    std::string bytes;
    if (!read_file(file, bytes))
        return refused("update_unreadable", "The downloaded installer can't be read.");
    // Zero means valid. The detached check needs the message in one buffer, hence the whole file
    // in memory.
    if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(bytes.data()),
                                    bytes.size(), key) != 0)
        return refused("update_signature_invalid",
                       "The installer's signature is not valid; it may have been tampered with.");
    return {true, {}, {}};
}
#endif

InstallerVerification verify_installer(const std::filesystem::path& file,
                                       const std::string& signature_b64, const Config& config) {
#ifdef _WIN32
    (void)signature_b64;
    std::string publisher = config.get_string({"updates", "publisher"}, DEFAULT_PUBLISHER);
    // A publisher set to an empty string gets the default too, so verify_authenticode is not
    // called with an empty name.
    if (publisher.empty())
        publisher = DEFAULT_PUBLISHER;
    const SignatureCheck check = verify_authenticode(file, publisher);
    return {check.verified, check.reason, check.reason_key};
#else
    return verify_ed25519_file(file, signature_b64,
                               config.get_string({"updates", "publisher_key"}, ""));
#endif
}

}  // namespace talvoro
