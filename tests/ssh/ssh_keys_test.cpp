// OpenSSH private key files as ssh-keygen writes them, and as damage or a
// hostile sender could leave them.
#include "ssh/ssh_keys.h"

#include "os/error.h"
#include "os/os.h"
#include "os/text.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace tesmora {
namespace {

struct Sample {
    std::string file;
    std::string publicKey;  // ssh-keygen's .pub line without the comment
    const char* passphrase;
};

// The keys the test runner made with ssh-keygen (OpenSSH 9.2): -t ed25519;
// -t ed25519 -a 2 (aes256-ctr); -t ed25519 -a 1 -Z aes256-gcm@openssh.com;
// -t ecdsa -b 256, twice; -t rsa -b 1024. Empty when it made none.
Sample Made(const char* name, const char* passphrase = "") {
    const std::wstring folder = FromUtf8(testing::TestSetting("TESMORA_TEST_KEY_FOLDER"));
    if (folder.empty()) return {};
    const std::wstring path = os::JoinPath(folder, FromUtf8(name));
    std::string publicLine = testing::ReadBytes(path + L".pub");
    publicLine = publicLine.substr(0, publicLine.find(' ', publicLine.find(' ') + 1));
    return {testing::ReadBytes(path), publicLine, passphrase};
}

class OpenSshKeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        if (kEd25519.file.empty()) GTEST_SKIP() << "no ssh-keygen samples for this run";
    }
    const Sample kEd25519 = Made("sample_ed25519"), kEd25519Ctr = Made("sample_ed25519_ctr", "correct horse"),
                 kEd25519Gcm = Made("sample_ed25519_gcm", "pw"), kEcdsa = Made("sample_ecdsa"),
                 kRsa = Made("sample_rsa");
    const std::string kOtherEcdsa = Made("sample_ecdsa_other").publicKey.substr(20);
};

std::string Unbase64(std::string_view text) {
    std::string bytes(text.size() / 4 * 3, '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    EXPECT_GE(size, 0);
    bytes.resize(static_cast<std::size_t>(size) - (text.size() - text.find_last_not_of('=') - 1));
    return bytes;
}

// The binary body of a key file, and a key file of a body.
std::string Body(std::string_view file) {
    std::string base64;
    for (char c : file.substr(36, file.find("-----END") - 36)) {
        if (c != '\n') base64.push_back(c);
    }
    return Unbase64(base64);
}

std::string FileOf(std::string_view body) {
    std::string file = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    const std::string base64 = Base64(body);
    for (std::size_t at = 0; at < base64.size(); at += 70) file.append(base64, at, 70).push_back('\n');
    return file + "-----END OPENSSH PRIVATE KEY-----\n";
}

std::uint32_t U32At(const std::string& body, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(body[at + i]);
    return value;
}

// Where the content of a body's field starts: 0 the cipher, 1 the KDF, 2 its
// options, 3 the public key, 4 the private section.
std::size_t FieldAt(const std::string& body, int field) {
    std::size_t at = 15;  // "openssh-key-v1\0"
    for (int i = 0;; ++i) {
        if (i == 3) at += 4;  // the number of keys
        if (i == field) return at + 4;
        at += 4 + U32At(body, at);
    }
}

// `body` with every `from` (of the same size) turned into `to`.
std::string Replaced(std::string body, std::string_view from, std::string_view to) {
    EXPECT_NE(body.find(from), std::string::npos);
    for (std::size_t at = body.find(from); at != std::string::npos; at = body.find(from, at + 1)) {
        body.replace(at, from.size(), to);
    }
    return body;
}

// The message of the Error that `call` raises ("" when it returns); fails the
// test, and leaves it running, when it is still busy after five seconds.
std::string ErrorWithin5s(std::function<void()> call) {
    auto outcome = std::make_shared<std::promise<std::string>>();
    std::future<std::string> done = outcome->get_future();
    std::thread worker([call = std::move(call), outcome] {
        try {
            call();
            outcome->set_value("");
        } catch (const Error& e) {
            outcome->set_value(e.what());
        }
    });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        worker.detach();
        ADD_FAILURE() << "still running after 5 s";
        return "still running";
    }
    worker.join();
    return done.get();
}

// What reading the file comes to: "damaged" for the error a damaged file
// raises, another error's message, or "read".
std::string Outcome(const std::function<void()>& read) {
    try {
        read();
    } catch (const Error& e) {
        const std::string message = e.what();
        EXPECT_EQ(e.kind(), ErrorKind::KeyFile) << message;
        return message.find("damaged") != std::string::npos ? "damaged" : message;
    }
    return "read";
}

std::string Import(const std::string& file, const char* passphrase = "") {
    return Outcome([&] { ImportOpenSshKey(file, passphrase); });
}

std::string Encrypted(const std::string& file) {
    return Outcome([&] { KeyFileIsEncrypted(file); });
}

TEST_F(OpenSshKeyFile, ImportsEachKindAsSshKeygenWritesIt) {
    for (const Sample& sample : {kEd25519, kEd25519Ctr, kEd25519Gcm, kEcdsa, kRsa}) {
        SCOPED_TRACE(sample.publicKey);
        const std::string& file = sample.file;
        EXPECT_EQ(KeyFileIsEncrypted(file), *sample.passphrase != '\0');
        EXPECT_EQ(PublicKeyLine(ImportOpenSshKey(file, sample.passphrase)), sample.publicKey);
        if (*sample.passphrase != '\0') {
            EXPECT_EQ(Import(file), "Cannot use the key file: the key is encrypted; give its passphrase");
            EXPECT_EQ(Import(file, "Correct horse"), "Cannot use the key file: wrong passphrase");
        }
    }
    // Saved on Windows, pasted after other text, or after the tail of another key.
    std::string crlf;
    for (char c : kEcdsa.file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(PublicKeyLine(ImportOpenSshKey(crlf, "")), kEcdsa.publicKey);
    const std::string pasted = std::string("my key:\n-----END OPENSSH PRIVATE KEY-----\n") + kRsa.file + "thanks";
    EXPECT_EQ(PublicKeyLine(ImportOpenSshKey(pasted, "")), kRsa.publicKey);
}

TEST_F(OpenSshKeyFile, RefusesMoreBcryptRoundsThanAllowedAtOnce) {
    const std::string body = Body(kEd25519Ctr.file);
    const std::size_t rounds = FieldAt(body, 2) + 4 + 16;  // past the salt
    ASSERT_EQ(U32At(body, rounds), 2u);
    for (const std::uint32_t count : {0xFFFFFFFFu, kMaxKeyFileRounds + 1}) {
        std::string hostile = body;
        for (int i = 0; i < 4; ++i) hostile[rounds + i] = static_cast<char>(count >> (24 - 8 * i));
        const std::string file = FileOf(hostile);
        for (const std::string& message : {ErrorWithin5s([file] { KeyFileIsEncrypted(file); }),
                                           ErrorWithin5s([file] { ImportOpenSshKey(file, "correct horse"); })}) {
            EXPECT_EQ(message.rfind("Cannot use the key file: ", 0), 0u) << message;
            EXPECT_NE(message.find("bcrypt rounds"), std::string::npos) << message;
        }
    }
    // The limit a caller sets holds to the round.
    EXPECT_EQ(PublicKeyLine(ImportOpenSshKey(kEd25519Ctr.file, "correct horse", 2)), kEd25519Ctr.publicKey);
    const std::string ctr = kEd25519Ctr.file;
    EXPECT_NE(ErrorWithin5s([ctr] { ImportOpenSshKey(ctr, "correct horse", 1); }).find("bcrypt rounds"),
              std::string::npos);
}

TEST_F(OpenSshKeyFile, RefusesADamagedFileAsDamaged) {
    const std::string plain = Body(kEd25519.file), gcm = Body(kEd25519Gcm.file);
    // Cut short: the "=" that pad the base64 stand for no bytes of the file
    // (cut by one byte, GCM's tag would end in one and read as a wrong passphrase).
    for (std::size_t cut = 1; cut <= 3; ++cut) {
        SCOPED_TRACE(cut);
        for (const auto& [body, passphrase] : {std::pair(plain, ""), std::pair(gcm, "pw")}) {
            const std::string file = FileOf(body.substr(0, body.size() - cut));
            EXPECT_EQ(Encrypted(file), "damaged");
            EXPECT_EQ(Import(file, passphrase), "damaged");
        }
    }
    // "=" in place of an "A" inside the text: the same bits to EVP_DecodeBlock.
    std::string file = kEd25519.file;
    file[file.find('A', 40)] = '=';
    EXPECT_EQ(Import(file), "damaged");
    // The check words of a file without a passphrase differ, or its padding
    // (1, 2, 3, ...) is wrong.
    std::string body = plain;
    body[FieldAt(body, 4)] ^= 1;
    EXPECT_EQ(Import(FileOf(body)), "damaged");
    body = plain;
    body.back() ^= 0x10;
    EXPECT_EQ(Import(FileOf(body)), "damaged");
}

TEST_F(OpenSshKeyFile, RefusesAPublicKeyThatIsNotThePrivateKeys) {
    // The file names another ed25519 key wherever it names its own.
    const std::string ownPublic = Unbase64(std::string_view(kEd25519.publicKey).substr(12)).substr(19);
    const std::string otherPublic = Unbase64(std::string_view(kEd25519Ctr.publicKey).substr(12)).substr(19);
    ASSERT_EQ(otherPublic.size(), 32u);
    EXPECT_EQ(Import(FileOf(Replaced(Body(kEd25519.file), ownPublic, otherPublic))), "damaged");
    // The point of another P-256 key beside this one's secret.
    const std::string ownPoint = Unbase64(std::string_view(kEcdsa.publicKey).substr(20)).substr(39);
    const std::string otherPoint = Unbase64(kOtherEcdsa).substr(39);
    ASSERT_EQ(otherPoint.size(), 65u);
    EXPECT_EQ(Import(FileOf(Replaced(Body(kEcdsa.file), ownPoint, otherPoint))), "damaged");
    // An RSA exponent that does not go with the private one.
    const std::string_view e65537("\0\0\0\x03\x01\x00\x01", 7), e65539("\0\0\0\x03\x01\x00\x03", 7);
    EXPECT_EQ(Import(FileOf(Replaced(Body(kRsa.file), e65537, e65539))), "damaged");
}

}  // namespace
}  // namespace tesmora
