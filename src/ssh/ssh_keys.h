// Client keys for logging in to the server: the program's own ed25519 key,
// made here, and keys people bring as OpenSSH private key files. A key
// travels as PKCS#8 DER bytes: the most compact form OpenSSL reads for every
// kind, so even an RSA 4096 key fits one Windows credential (2560 bytes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tesmora {

// A private key in memory, wiped when it goes.
class SecretKey {
public:
    SecretKey() = default;
    explicit SecretKey(std::string pkcs8Der) : der_(std::move(pkcs8Der)) {}
    SecretKey(SecretKey&& other) noexcept : der_(std::move(other.der_)) { other.wipe(); }
    SecretKey& operator=(SecretKey&& other) noexcept;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey() { wipe(); }

    const std::string& der() const { return der_; }
    bool empty() const { return der_.empty(); }

private:
    void wipe();
    std::string der_;
};

// A new ed25519 key pair from OpenSSL's generator.
SecretKey GenerateEd25519Key();

// The most bcrypt rounds an encrypted key file may ask for before its
// passphrase opens it. ssh-keygen uses 16 unless given -a, and people who raise
// it choose a few hundred; a round costs about 7 ms, so this many take half a
// minute, while a damaged or hostile count (up to 2^32 - 1) would hold the
// program for months.
inline constexpr std::uint32_t kMaxKeyFileRounds = 4096;

// Whether an OpenSSH private key file needs a passphrase. Raises
// "Cannot use the key file: not an OpenSSH private key" for other text, and
// "Cannot use the key file: " with the reason for a damaged file or one whose
// encryption the program cannot undo (cipher, too many bcrypt rounds), so that
// nobody is asked for a passphrase in vain.
bool KeyFileIsEncrypted(std::string_view fileText);

// The key of an OpenSSH private key file (ed25519, ECDSA or RSA), decrypted
// with `passphrase` when it is encrypted. Raises "Cannot use the key file: "
// with the reason: not an OpenSSH private key, a damaged file, a wrong
// passphrase, a kind or a cipher the program does not use, more bcrypt rounds
// than `maxRounds`. A file whose public key does not belong to its private key
// counts as damaged.
SecretKey ImportOpenSshKey(std::string_view fileText, std::string_view passphrase,
                           std::uint32_t maxRounds = kMaxKeyFileRounds);

// The public half as one authorized_keys entry without options or comment:
// "ssh-ed25519 AAAA...".
std::string PublicKeyLine(const SecretKey& key);

// The key as PEM text ("-----BEGIN PRIVATE KEY-----"), as libssh2 reads it
// from memory. The caller wipes it.
std::string PrivateKeyPem(const SecretKey& key);

}  // namespace tesmora
