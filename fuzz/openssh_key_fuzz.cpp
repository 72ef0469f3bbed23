// OpenSSH private key files that people import: whatever bytes the file holds
// and whatever passphrase comes with it, reading it gives a key the rest of the
// program can use or raises the program's Error. It never faults, and never
// stretches a passphrase for long.
//
// The first byte of an input holds the passphrase's length (its low five bits)
// and, in its top bit, whether the file follows as text or as the binary body
// that the target wraps in base64 between the markers, so that mutations reach
// the format itself. Then come the passphrase and the file.
#include "fuzz_support.h"
#include "os/error.h"
#include "os/text.h"
#include "ssh/ssh_keys.h"

#include <algorithm>
#include <string>
#include <string_view>

using namespace tesmora;

namespace {

// The encrypted seeds ask for one or two rounds; one costs about 7 ms.
constexpr std::uint32_t kMaxRounds = 2;

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t passphraseSize = std::min<size_t>(data[0] & 0x1F, input.size());
    const std::string passphrase(input.substr(0, passphraseSize));
    std::string file(input.substr(passphraseSize));
    if (data[0] & 0x80) {
        file = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + Base64(file) + "\n-----END OPENSSH PRIVATE KEY-----\n";
    }

    bool readable = true, encrypted = false;
    try {
        encrypted = KeyFileIsEncrypted(file);
    } catch (const Error&) {
        readable = false;
    }
    SecretKey key;
    try {
        key = ImportOpenSshKey(file, passphrase, kMaxRounds);
    } catch (const Error&) {
        return 0;
    }
    // A file that gives a key is one whose encryption the program can undo, and
    // only a passphrase opens an encrypted one.
    FUZZ_CHECK(readable);
    FUZZ_CHECK(!encrypted || !passphrase.empty());
    FUZZ_CHECK(!key.empty());
    // What the login does with the key.
    const std::string line = PublicKeyLine(key);
    FUZZ_CHECK(StartsWith(line, "ssh-ed25519 AAAA") || StartsWith(line, "ecdsa-sha2-nistp256 AAAA") ||
               StartsWith(line, "ecdsa-sha2-nistp384 AAAA") || StartsWith(line, "ecdsa-sha2-nistp521 AAAA") ||
               StartsWith(line, "ssh-rsa AAAA"));
    const std::string pem = PrivateKeyPem(key);
    FUZZ_CHECK(StartsWith(pem, "-----BEGIN PRIVATE KEY-----\n"));
    return 0;
}
