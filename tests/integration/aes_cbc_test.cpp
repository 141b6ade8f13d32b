// The real AES-CBC layer against the contract in platform/aes_cbc.h. Containers written on one
// platform are read on the other, so it must be standard AES-256-CBC with PKCS#7 padding.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/aes_cbc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// NIST SP 800-38A, F.2.5 (CBC-AES256.Encrypt).
const Bytes kKey = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                    0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                    0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const Bytes kIv = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                   0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const Bytes kPlain = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96, 0xe9, 0x3d, 0x7e, 0x11, 0x73,
                      0x93, 0x17, 0x2a, 0xae, 0x2d, 0x8a, 0x57, 0x1e, 0x03, 0xac, 0x9c, 0x9e, 0xb7,
                      0x6f, 0xac, 0x45, 0xaf, 0x8e, 0x51, 0x30, 0xc8, 0x1c, 0x46, 0xa3, 0x5c, 0xe4,
                      0x11, 0xe5, 0xfb, 0xc1, 0x19, 0x1a, 0x0a, 0x52, 0xef, 0xf6, 0x9f, 0x24, 0x45,
                      0xdf, 0x4f, 0x9b, 0x17, 0xad, 0x2b, 0x41, 0x7b, 0xe6, 0x6c, 0x37, 0x10};
const Bytes kCipher = {0xf5, 0x8c, 0x4c, 0x04, 0xd6, 0xe5, 0xf1, 0xba, 0x77, 0x9e, 0xab, 0xfb, 0x5f,
                       0x7b, 0xfb, 0xd6, 0x9c, 0xfc, 0x4e, 0x96, 0x7e, 0xdb, 0x80, 0x8d, 0x67, 0x9f,
                       0x77, 0x7b, 0xc6, 0x70, 0x2c, 0x7d, 0x39, 0xf2, 0x33, 0x69, 0xa9, 0xd9, 0xba,
                       0xcf, 0xa5, 0x30, 0xe2, 0x63, 0x04, 0x23, 0x14, 0x61, 0xb2, 0xeb, 0x05, 0xe2,
                       0xc3, 0x9b, 0xe9, 0xfc, 0xda, 0x6c, 0x19, 0x07, 0x8c, 0x6a, 0x9d, 0x1b};

class AesCbcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(platform::CryptFailed(platform::AesOpenProvider(&algorithm_)));
        ASSERT_FALSE(platform::CryptFailed(platform::AesSetCbcChaining(algorithm_)));
        ASSERT_FALSE(platform::CryptFailed(platform::AesGenerateKey(
            algorithm_, kKey.data(), static_cast<std::uint32_t>(kKey.size()), &key_)));
    }
    void TearDown() override {
        EXPECT_FALSE(platform::CryptFailed(platform::AesDestroyKey(key_)));
        EXPECT_FALSE(platform::CryptFailed(platform::AesCloseProvider(algorithm_)));
    }

    // Size query, then the call; answers the status of the call.
    platform::CryptStatus Run(bool encrypt, const Bytes& input, Bytes* iv, Bytes* output) {
        const auto op = encrypt ? platform::AesEncrypt : platform::AesDecrypt;
        std::uint32_t needed = 0;
        const platform::CryptStatus query =
            op(key_, input.data(), static_cast<std::uint32_t>(input.size()), iv->data(), 16,
               nullptr, 0, &needed);
        if (platform::CryptFailed(query)) {
            return query;
        }
        EXPECT_EQ(needed, encrypt ? (input.size() / 16 + 1) * 16 : input.size());
        output->assign(needed, 0);
        std::uint32_t written = 0;
        const platform::CryptStatus status =
            op(key_, input.data(), static_cast<std::uint32_t>(input.size()), iv->data(), 16,
               output->data(), needed, &written);
        if (!platform::CryptFailed(status)) {
            output->resize(written);
        }
        return status;
    }

    platform::CryptAlgorithm algorithm_ = nullptr;
    platform::CryptKey key_ = nullptr;
};

TEST_F(AesCbcTest, MatchesTheStandardVectorAndAddsAPaddingBlock) {
    Bytes iv = kIv;
    Bytes cipher;
    ASSERT_FALSE(platform::CryptFailed(Run(true, kPlain, &iv, &cipher)));
    ASSERT_EQ(cipher.size(), kPlain.size() + 16);
    EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + 64), kCipher);
    // The IV left behind chains on: the last ciphertext block.
    EXPECT_EQ(iv, Bytes(cipher.end() - 16, cipher.end()));

    iv = kIv;
    Bytes plain;
    ASSERT_FALSE(platform::CryptFailed(Run(false, cipher, &iv, &plain)));
    EXPECT_EQ(plain, kPlain);
}

TEST_F(AesCbcTest, RefusesPaddingThatDoesNotCheckOutAndPartialBlocks) {
    Bytes iv = kIv;
    Bytes plain = {7};
    // The standard vector has no padding block: its last block does not end in valid padding.
    EXPECT_TRUE(platform::CryptFailed(Run(false, kCipher, &iv, &plain)));
    EXPECT_EQ(iv, kIv);
    EXPECT_TRUE(
        platform::CryptFailed(Run(false, Bytes(kCipher.begin(), kCipher.end() - 1), &iv, &plain)));
}

// A one-block ciphertext of a chosen last block: the first block of its padded encryption.
TEST_F(AesCbcTest, ChecksEveryPaddingByte) {
    struct Case {
        Bytes tail;  // the last bytes of the decrypted block
        int kept;    // plaintext bytes left, or -1 for a refused padding
    };
    const Case cases[] = {
        {{0x01}, 15}, {{0x02, 0x02}, 14},       {Bytes(16, 0x10), 0}, {{0x00}, -1},
        {{0x11}, -1}, {{0x03, 0x02, 0x03}, -1}, {{0x01, 0x02}, -1},   {{0x10, 0x10, 0x10}, -1},
    };
    for (const Case& c : cases) {
        Bytes block(16, 0x41);
        std::copy(c.tail.begin(), c.tail.end(), block.end() - c.tail.size());
        Bytes iv = kIv;
        Bytes cipher;
        ASSERT_FALSE(platform::CryptFailed(Run(true, block, &iv, &cipher)));
        cipher.resize(16);
        iv = kIv;
        Bytes plain;
        const platform::CryptStatus status = Run(false, cipher, &iv, &plain);
        if (c.kept < 0) {
            EXPECT_TRUE(platform::CryptFailed(status)) << int(c.tail.back());
            EXPECT_EQ(iv, kIv);
        } else {
            ASSERT_FALSE(platform::CryptFailed(status)) << int(c.tail.back());
            EXPECT_EQ(plain, Bytes(block.begin(), block.begin() + c.kept));
            EXPECT_EQ(iv, cipher);
        }
    }
}

// The cipher's library is mapped while a provider is open and unmapped when it closes: the
// container is decrypted once, at load, and nothing of the cipher stays resident afterwards.
TEST(AesCbcProviderTest, CipherLibraryIsMappedOnlyWhileAProviderIsOpen) {
    const auto mapped = [] {
        void* handle = dlopen("libnettle.so.8", RTLD_NOW | RTLD_NOLOAD);
        if (handle != nullptr) {
            dlclose(handle);
        }
        return handle != nullptr;
    };
    ASSERT_FALSE(mapped()) << "something else in this process holds the cipher library";
    platform::CryptAlgorithm algorithm = nullptr;
    ASSERT_FALSE(platform::CryptFailed(platform::AesOpenProvider(&algorithm)));
    EXPECT_TRUE(mapped());
    EXPECT_FALSE(platform::CryptFailed(platform::AesCloseProvider(algorithm)));
    EXPECT_FALSE(mapped());
}

// Every key size the provider takes round-trips, and other sizes are refused.
TEST(AesCbcKeySizeTest, RoundTripsEachKeySize) {
    platform::CryptAlgorithm algorithm = nullptr;
    ASSERT_FALSE(platform::CryptFailed(platform::AesOpenProvider(&algorithm)));
    const Bytes text = {'c', 'o', 'n', 't', 'a', 'i', 'n', 'e', 'r'};
    for (std::uint32_t size : {16u, 24u, 32u, 20u}) {
        const Bytes secret(size, 0x5a);
        platform::CryptKey key = nullptr;
        const platform::CryptStatus made =
            platform::AesGenerateKey(algorithm, secret.data(), size, &key);
        if (size == 20) {
            EXPECT_TRUE(platform::CryptFailed(made));
            continue;
        }
        ASSERT_FALSE(platform::CryptFailed(made)) << size;
        Bytes iv(16, 1);
        Bytes cipher(16);
        std::uint32_t written = 0;
        ASSERT_FALSE(platform::CryptFailed(
            platform::AesEncrypt(key, text.data(), 9, iv.data(), 16, cipher.data(), 16, &written)));
        iv.assign(16, 1);
        Bytes plain(16);
        ASSERT_FALSE(platform::CryptFailed(platform::AesDecrypt(key, cipher.data(), 16, iv.data(),
                                                                16, plain.data(), 16, &written)));
        plain.resize(written);
        EXPECT_EQ(plain, text) << size;
        EXPECT_FALSE(platform::CryptFailed(platform::AesDestroyKey(key)));
    }
    EXPECT_FALSE(platform::CryptFailed(platform::AesCloseProvider(algorithm)));
}

}  // namespace
