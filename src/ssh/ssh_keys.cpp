#include "ssh/ssh_keys.h"

#include "os/error.h"
#include "os/os.h"
#include "os/text.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

// bcrypt_pbkdf, the key derivation of encrypted OpenSSH key files: OpenSSL has
// none, and the libssh2 the program links carries the reference one.
extern "C" int _libssh2_bcrypt_pbkdf(const char* pass, size_t passlen, const std::uint8_t* salt, size_t saltlen,
                                     std::uint8_t* key, size_t keylen, unsigned int rounds);

namespace tesmora {
namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
// A key file of any kind takes a few KiB; OpenSSH reads none above 1 MiB either.
constexpr std::size_t kMaxFileSize = 1 << 20;
// OpenSSL's own limit on an RSA modulus.
constexpr int kMaxRsaBits = 16384;

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Number = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using NumberContext = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

[[noreturn]] void KeyFileError(ErrorCode code, std::string_view detail = {}) { throw Error(code, detail); }

// A byte string that is wiped when it goes: decrypted key material.
struct Wiped {
    std::string bytes;
    Wiped() = default;
    explicit Wiped(std::string b) : bytes(std::move(b)) {}
    Wiped(Wiped&& other) noexcept : bytes(std::move(other.bytes)) {}
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { os::WipeMemory(bytes.data(), bytes.size()); }
};

// The SSH wire format: big-endian lengths before strings and numbers.
class WireReader {
public:
    explicit WireReader(std::string_view data) : data_(data) {}
    std::uint32_t u32() {
        const std::string_view b = take(4);
        return (std::uint32_t(std::uint8_t(b[0])) << 24) | (std::uint32_t(std::uint8_t(b[1])) << 16) |
               (std::uint32_t(std::uint8_t(b[2])) << 8) | std::uint32_t(std::uint8_t(b[3]));
    }
    std::string_view string() { return take(u32()); }
    std::string_view rest() const { return data_; }

private:
    std::string_view take(std::size_t size) {
        if (size > data_.size()) KeyFileError(ErrorCode::KeyFileDamaged);
        const std::string_view part = data_.substr(0, size);
        data_.remove_prefix(size);
        return part;
    }
    std::string_view data_;
};

void PutString(std::string& out, std::string_view value) {
    const auto size = static_cast<std::uint32_t>(value.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
    out.append(value);
}

void PutNumber(std::string& out, const BIGNUM* number) {
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
    // An mpint whose top bit is set needs a zero byte to stay positive.
    if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
    PutString(out, bytes);
}

Number ToNumber(std::string_view mpint) {
    Number number(BN_secure_new());
    if (!number || !BN_bin2bn(reinterpret_cast<const unsigned char*>(mpint.data()), static_cast<int>(mpint.size()),
                              number.get())) {
        throw Error(ErrorCode::OpenSslCannotReadNumber);
    }
    return number;
}

// The binary body of an OpenSSH private key file.
std::string FileBody(std::string_view text) {
    if (text.size() > kMaxFileSize) KeyFileError(ErrorCode::KeyFileTooLarge);
    const std::size_t begin = text.find(kBegin);
    const std::size_t end = begin == std::string_view::npos ? begin : text.find(kEnd, begin + kBegin.size());
    if (end == std::string_view::npos) {
        KeyFileError(ErrorCode::KeyFileWithoutBeginLine);
    }
    const std::string_view lines = text.substr(begin + kBegin.size(), end - begin - kBegin.size());
    Wiped base64;
    base64.bytes.reserve(lines.size());  // no copies left behind by growing
    for (char c : lines) {
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') base64.bytes.push_back(c);
    }
    // EVP_DecodeBlock takes "=" anywhere for zero bits and counts the padding
    // as zero bytes: only the last two characters may be "=", and the bytes
    // they stand for are not the file's.
    const std::string_view digits = base64.bytes;
    std::size_t padding = 0;
    while (padding < 2 && padding < digits.size() && digits[digits.size() - 1 - padding] == '=') ++padding;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (digits.size() % 4 != 0 || digits.substr(0, digits.size() - padding).find_first_not_of(alphabet) !=
                                      std::string_view::npos) {
        KeyFileError(ErrorCode::KeyFileDamaged);
    }
    std::string body(digits.size() / 4 * 3, '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(body.data()),
                                     reinterpret_cast<const unsigned char*>(digits.data()),
                                     static_cast<int>(digits.size()));
    if (size < 0) KeyFileError(ErrorCode::KeyFileDamaged);
    body.resize(static_cast<std::size_t>(size) - padding);
    if (body.compare(0, kMagic.size(), kMagic) != 0) KeyFileError(ErrorCode::KeyFileNotOpenSsh);
    return body;
}

struct FileHeader {
    std::string_view cipher, kdf, kdfOptions, publicKey, privateSection;
    std::string_view rest;  // after the private section: GCM's tag
};

FileHeader ReadHeader(const std::string& body) {
    WireReader reader(std::string_view(body).substr(kMagic.size()));
    FileHeader header;
    header.cipher = reader.string();
    header.kdf = reader.string();
    header.kdfOptions = reader.string();
    if (reader.u32() != 1) KeyFileError(ErrorCode::KeyFileNotOneKey);
    header.publicKey = reader.string();
    header.privateSection = reader.string();
    header.rest = reader.rest();
    return header;
}

struct CipherKind {
    std::string_view name;
    const EVP_CIPHER* (*cipher)();
    std::size_t keySize, ivSize;
    bool gcm;
};

const CipherKind* FindCipher(std::string_view name) {
    static const CipherKind kinds[] = {
        {"aes128-ctr", EVP_aes_128_ctr, 16, 16, false}, {"aes192-ctr", EVP_aes_192_ctr, 24, 16, false},
        {"aes256-ctr", EVP_aes_256_ctr, 32, 16, false}, {"aes128-cbc", EVP_aes_128_cbc, 16, 16, false},
        {"aes192-cbc", EVP_aes_192_cbc, 24, 16, false}, {"aes256-cbc", EVP_aes_256_cbc, 32, 16, false},
        {"aes128-gcm@openssh.com", EVP_aes_128_gcm, 16, 12, true},
        {"aes256-gcm@openssh.com", EVP_aes_256_gcm, 32, 12, true},
    };
    for (const CipherKind& kind : kinds) {
        if (kind.name == name) return &kind;
    }
    return nullptr;
}

// How the private section is encrypted (kind is null for "none"), checked
// before any passphrase is asked for or stretched.
struct Encryption {
    const CipherKind* kind = nullptr;
    std::string_view salt;
    std::uint32_t rounds = 0;
    std::size_t blockSize = 8;  // what the section is padded to
};

Encryption ReadEncryption(const FileHeader& header, std::uint32_t maxRounds) {
    Encryption encryption;
    if (header.cipher != "none") {
        encryption.kind = FindCipher(header.cipher);
        if (encryption.kind == nullptr || header.kdf != "bcrypt") {
            KeyFileError(ErrorCode::KeyFileUnknownCipher,
                         std::string(header.cipher) +
                             ", which the program does not read; re-encrypt it with ssh-keygen -p -Z aes256-ctr");
        }
        WireReader options(header.kdfOptions);
        encryption.salt = options.string();
        encryption.rounds = options.u32();
        if (encryption.salt.empty() || encryption.rounds == 0) KeyFileError(ErrorCode::KeyFileDerivationDamaged);
        if (encryption.rounds > maxRounds) {
            KeyFileError(ErrorCode::KeyFileTooManyRounds,
                         std::to_string(encryption.rounds) + " bcrypt rounds, more than the " +
                             std::to_string(maxRounds) +
                             " the program allows; lower the count with ssh-keygen -p -a 100");
        }
        encryption.blockSize = 16;
    }
    if (header.privateSection.empty() || header.privateSection.size() % encryption.blockSize != 0 ||
        (encryption.kind != nullptr && encryption.kind->gcm && header.rest.size() < 16)) {
        KeyFileError(ErrorCode::KeyFileDamaged);
    }
    return encryption;
}

// The private section in the clear; a wrong passphrase shows as check words
// that differ (or, with GCM, as a tag that does not match).
Wiped DecryptSection(const FileHeader& header, const Encryption& encryption, std::string_view passphrase) {
    const std::string_view encrypted = header.privateSection;
    const CipherKind* kind = encryption.kind;
    if (kind == nullptr) return Wiped(std::string(encrypted));
    if (passphrase.empty()) KeyFileError(ErrorCode::KeyFileNeedsPassphrase);
    Wiped material(std::string(kind->keySize + kind->ivSize, '\0'));
    if (_libssh2_bcrypt_pbkdf(passphrase.data(), passphrase.size(),
                              reinterpret_cast<const std::uint8_t*>(encryption.salt.data()), encryption.salt.size(),
                              reinterpret_cast<std::uint8_t*>(material.bytes.data()), material.bytes.size(),
                              encryption.rounds) != 0) {
        KeyFileError(ErrorCode::KeyFileDerivationDamaged);
    }
    const auto* key = reinterpret_cast<const unsigned char*>(material.bytes.data());
    CipherContext context(EVP_CIPHER_CTX_new());
    Wiped plain(std::string(encrypted.size() + 16, '\0'));
    int written = 0, last = 0;
    bool ok = context && EVP_DecryptInit_ex(context.get(), kind->cipher(), nullptr, nullptr, nullptr) == 1;
    if (ok && kind->gcm) {
        ok = EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kind->ivSize), nullptr) == 1;
    }
    ok = ok && EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key, key + kind->keySize) == 1 &&
         EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
         EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.bytes.data()), &written,
                           reinterpret_cast<const unsigned char*>(encrypted.data()),
                           static_cast<int>(encrypted.size())) == 1;
    if (ok && kind->gcm) {
        std::string tag(header.rest.substr(0, 16));
        ok = EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
    }
    ok = ok && EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.bytes.data()) + written,
                                   &last) == 1;
    if (!ok) KeyFileError(kind->gcm ? ErrorCode::KeyFileWrongPassphrase : ErrorCode::KeyFileNotDecrypted);
    plain.bytes.resize(static_cast<std::size_t>(written + last));
    return plain;
}

Pkey FromParams(const char* type, OSSL_PARAM_BLD* builder, ErrorCode damaged) {
    Params params(OSSL_PARAM_BLD_to_param(builder));
    PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        KeyFileError(damaged);
    }
    return Pkey(key);
}

// Its public half is held against the file's public key, as every kind's is.
Pkey Ed25519Key(WireReader& reader) {
    reader.string();                                // the public key
    const std::string_view pair = reader.string();  // the seed, then the public key
    if (pair.size() != 64) KeyFileError(ErrorCode::KeyFileEd25519KeyDamaged);
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(pair.data()), 32));
}

// `curve` is the one the key's type names; the key names it again.
Pkey EcdsaKey(std::string_view curve, WireReader& reader) {
    const std::string_view ownCurve = reader.string();
    const std::string_view point = reader.string();
    const Number secret = ToNumber(reader.string());
    const char* group = curve == "nistp256" ? "P-256" : curve == "nistp384" ? "P-384" : "P-521";
    if (ownCurve != curve) KeyFileError(ErrorCode::KeyFileEcdsaKeyDamaged);
    ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!builder || !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, secret.get())) {
        throw Error(ErrorCode::OpenSslCannotBuildKey);
    }
    Pkey key = FromParams("EC", builder.get(), ErrorCode::KeyFileEcKeyDamaged);
    // OpenSSL takes the point as given: it must be the secret times the generator.
    PkeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) KeyFileError(ErrorCode::KeyFileEcdsaKeyDamaged);
    return key;
}

Pkey RsaKey(WireReader& reader) {
    const Number n = ToNumber(reader.string()), e = ToNumber(reader.string()), d = ToNumber(reader.string()),
                 iqmp = ToNumber(reader.string()), p = ToNumber(reader.string()), q = ToNumber(reader.string());
    const int bits = BN_num_bits(n.get());
    if (bits > kMaxRsaBits) KeyFileError(ErrorCode::KeyFileRsaKeyTooLong, std::to_string(kMaxRsaBits) + " bits");
    // The file leaves out the two CRT exponents; OpenSSL wants them.
    const Number p1(BN_secure_new()), q1(BN_secure_new()), dmp1(BN_secure_new()), dmq1(BN_secure_new()),
        product(BN_secure_new());
    NumberContext numbers(BN_CTX_secure_new());
    ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!p1 || !q1 || !dmp1 || !dmq1 || !product || !numbers || !builder) throw Error(ErrorCode::OpenSslCannotBuildKey);
    // OpenSSL takes the numbers as given; ones that do not belong together make
    // a key whose signatures no server accepts. n = pq, e·d = 1 modulo p - 1 and
    // q - 1, q·iqmp = 1 modulo p (cheap, unlike OpenSSL's check, which also
    // tests p and q for primes: seconds for a large key).
    const auto isOne = [&](const BIGNUM* a, const BIGNUM* b, const BIGNUM* modulus) {
        return BN_mod_mul(product.get(), a, b, modulus, numbers.get()) == 1 && BN_is_one(product.get());
    };
    const bool consistent =
        BN_cmp(p.get(), BN_value_one()) > 0 && BN_cmp(q.get(), BN_value_one()) > 0 && BN_num_bits(p.get()) <= bits &&
        BN_num_bits(q.get()) <= bits && BN_num_bits(d.get()) <= bits && BN_num_bits(e.get()) <= bits &&
        BN_num_bits(iqmp.get()) <= bits && BN_mul(product.get(), p.get(), q.get(), numbers.get()) == 1 &&
        BN_cmp(product.get(), n.get()) == 0 && BN_sub(p1.get(), p.get(), BN_value_one()) == 1 &&
        BN_sub(q1.get(), q.get(), BN_value_one()) == 1 && isOne(e.get(), d.get(), p1.get()) &&
        isOne(e.get(), d.get(), q1.get()) && isOne(q.get(), iqmp.get(), p.get());
    if (!consistent) KeyFileError(ErrorCode::KeyFileRsaKeyDamaged);
    if (!BN_mod(dmp1.get(), d.get(), p1.get(), numbers.get()) || !BN_mod(dmq1.get(), d.get(), q1.get(), numbers.get())) {
        throw Error(ErrorCode::OpenSslCannotBuildKey);
    }
    const std::pair<const char*, const BIGNUM*> parts[] = {
        {OSSL_PKEY_PARAM_RSA_N, n.get()},          {OSSL_PKEY_PARAM_RSA_E, e.get()},
        {OSSL_PKEY_PARAM_RSA_D, d.get()},          {OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()},
    };
    for (const auto& [name, value] : parts) {
        if (!OSSL_PARAM_BLD_push_BN(builder.get(), name, value)) throw Error(ErrorCode::OpenSslCannotBuildKey);
    }
    return FromParams("RSA", builder.get(), ErrorCode::KeyFileRsaKeyDamaged);
}

// A public key in the SSH wire format, as an authorized_keys entry carries it.
struct PublicHalf {
    std::string type, blob;
};

PublicHalf PublicHalfOf(const EVP_PKEY* key) {
    PublicHalf half;
    if (EVP_PKEY_is_a(key, "ED25519")) {
        std::string raw(32, '\0');
        std::size_t size = raw.size();
        EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size);
        half.type = "ssh-ed25519";
        PutString(half.blob, half.type);
        PutString(half.blob, raw.substr(0, size));
    } else if (EVP_PKEY_is_a(key, "EC")) {
        char group[32] = {};
        EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), nullptr);
        const std::string name = group;
        const std::string curve = name == "prime256v1" || name == "P-256" ? "nistp256"
                                  : name == "secp384r1" || name == "P-384" ? "nistp384"
                                                                           : "nistp521";
        std::string point(256, '\0');
        std::size_t size = 0;
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        reinterpret_cast<unsigned char*>(point.data()), point.size(), &size);
        point.resize(size);
        half.type = "ecdsa-sha2-" + curve;
        PutString(half.blob, half.type);
        PutString(half.blob, curve);
        PutString(half.blob, point);
    } else {
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
        const Number owned_n(n), owned_e(e);
        if (!n || !e) throw Error(ErrorCode::OpenSslCannotReadRsaKey);
        half.type = "ssh-rsa";
        PutString(half.blob, half.type);
        PutNumber(half.blob, e);
        PutNumber(half.blob, n);
    }
    return half;
}

// The file's own public key as PublicHalfOf writes it: its numbers may carry
// leading zeros that the key's own form drops.
std::string CanonicalPublicKey(std::string_view blob) {
    WireReader reader(blob);
    const std::string_view type = reader.string();
    std::string canonical;
    PutString(canonical, type);
    if (type == "ssh-rsa") {
        const Number e = ToNumber(reader.string()), n = ToNumber(reader.string());
        PutNumber(canonical, e.get());
        PutNumber(canonical, n.get());
    }
    canonical.append(reader.rest());
    return canonical;
}

SecretKey ToSecretKey(const EVP_PKEY* key) {
    Pkcs8 info(EVP_PKEY2PKCS8(key));
    const int size = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr) : -1;
    if (size <= 0) throw Error(ErrorCode::OpenSslCannotEncodeKey);
    std::string der(static_cast<std::size_t>(size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
    return SecretKey(std::move(der));
}

Pkey FromSecretKey(const SecretKey& key) {
    const auto* in = reinterpret_cast<const unsigned char*>(key.der().data());
    Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(key.der().size())));
    Pkey pkey(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
    if (!pkey) throw Error(ErrorCode::KeyFileStoredKeyDamaged);
    return pkey;
}

}  // namespace

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
    if (this != &other) {
        wipe();
        der_ = std::move(other.der_);
        other.wipe();
    }
    return *this;
}

void SecretKey::wipe() {
    os::WipeMemory(der_.data(), der_.size());
    der_.clear();
}

SecretKey GenerateEd25519Key() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) throw Error(ErrorCode::OpenSslCannotMakeEd25519Key);
    return ToSecretKey(key.get());
}

bool KeyFileIsEncrypted(std::string_view fileText) {
    const Wiped body(FileBody(fileText));
    return ReadEncryption(ReadHeader(body.bytes), kMaxKeyFileRounds).kind != nullptr;
}

SecretKey ImportOpenSshKey(std::string_view fileText, std::string_view passphrase, std::uint32_t maxRounds) {
    const Wiped body(FileBody(fileText));
    const FileHeader header = ReadHeader(body.bytes);
    const Encryption encryption = ReadEncryption(header, maxRounds);
    const Wiped section = DecryptSection(header, encryption, passphrase);
    WireReader reader(section.bytes);
    const std::uint32_t check = reader.u32();
    if (reader.u32() != check) {
        KeyFileError(encryption.kind != nullptr ? ErrorCode::KeyFileWrongPassphrase : ErrorCode::KeyFileDamaged);
    }
    const std::string_view type = reader.string();
    Pkey key;
    if (type == "ssh-ed25519") {
        key = Ed25519Key(reader);
    } else if (type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384" || type == "ecdsa-sha2-nistp521") {
        key = EcdsaKey(type.substr(11), reader);
    } else if (type == "ssh-rsa") {
        key = RsaKey(reader);
    } else {
        KeyFileError(ErrorCode::KeyFileUnsupportedType, type);
    }
    if (!key) KeyFileError(ErrorCode::KeyFileKeyDamaged);
    reader.string();  // the comment
    // Then 1, 2, 3, ... to the end of the last block.
    const std::string_view padding = reader.rest();
    bool padded = padding.size() < encryption.blockSize;
    for (std::size_t i = 0; padded && i < padding.size(); ++i) padded = std::uint8_t(padding[i]) == i + 1;
    if (!padded) KeyFileError(ErrorCode::KeyFileDamaged);
    if (PublicHalfOf(key.get()).blob != CanonicalPublicKey(header.publicKey)) {
        KeyFileError(ErrorCode::KeyFileForeignPublicKey);
    }
    return ToSecretKey(key.get());
}

std::string PublicKeyLine(const SecretKey& secret) {
    const Pkey key = FromSecretKey(secret);
    const PublicHalf half = PublicHalfOf(key.get());
    return half.type + " " + Base64(half.blob);
}

std::string PrivateKeyPem(const SecretKey& key) {
    constexpr std::string_view begin = "-----BEGIN PRIVATE KEY-----\n", end = "-----END PRIVATE KEY-----\n";
    std::string base64 = Base64(key.der());
    // Reserved whole, so no copy of the key is left behind by a reallocation.
    std::string pem;
    pem.reserve(begin.size() + base64.size() + base64.size() / 64 + 1 + end.size());
    pem += begin;
    for (std::size_t at = 0; at < base64.size(); at += 64) pem.append(base64, at, 64).push_back('\n');
    pem += end;
    os::WipeMemory(base64.data(), base64.size());
    return pem;
}

}  // namespace tesmora
