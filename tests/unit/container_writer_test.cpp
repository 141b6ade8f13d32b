/*
 * Tests the config container builder from three sides: a built container is parsed back by
 * ParseEncryptedConfig into the same token table and keyword list, each encryption step's failure
 * is reported by name, and inputs no loader would accept are refused. After a failure the output
 * vector is left untouched and no provider or key handle stays open. The fake AES-CBC layer counts
 * open providers and keys, records its calls, and can be told which step fails on which
 * occurrence.
 */
#include <string>
#include <vector>

#include "config/config_container.h"
#include "config/container_writer.h"
#include "fake_aes_cbc.h"
#include "test_support.h"

namespace {

using Step = fake::AesCbcState::Step;

class ContainerWriterTest : public KelmorTest {};

// A fixed IV, so the test can find it unchanged at bytes 8 to 23 of the output.
const std::uint8_t kIv[kConfigIvSize] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

TEST_F(ContainerWriterTest, WhatItBuildsTheLoaderReadsBack) {
    const std::string tokens(16, 't');  // a full block: the padding adds one more
    const std::string keywords = "k";
    std::vector<std::uint8_t> container;
    ASSERT_TRUE(BuildContainer(tokens, keywords, kIv, &container, nullptr));
    // 32 header bytes, then the 16-byte token table padded to 32, then the one-byte keyword list
    // padded to 16.
    EXPECT_EQ(container.size(), 32u + 32u + 16u);
    EXPECT_EQ(std::string(container.begin(), container.begin() + 4), "KMK1");
    EXPECT_EQ(std::vector<std::uint8_t>(container.begin() + 8, container.begin() + 24),
              std::vector<std::uint8_t>(kIv, kIv + sizeof kIv));

    ConfigPayload payload;
    std::string reason;
    ASSERT_TRUE(ParseEncryptedConfig(container.data(), container.size(), &payload, &reason))
        << reason;
    EXPECT_EQ(std::string(payload.tokens.begin(), payload.tokens.end()), tokens);
    EXPECT_EQ(std::string(payload.keywords.begin(), payload.keywords.end()), keywords);
    // Both encryptions closed every provider and key they opened, on success as well as on
    // failure.
    EXPECT_EQ(fake::AesCbc().providers_open, 0);
    EXPECT_EQ(fake::AesCbc().keys_live, 0);
}

TEST_F(ContainerWriterTest, EachEncryptionStepFailureIsNamedAndReleasesHandles) {
    const std::pair<Step, std::string> rows[] = {
        {Step::OpenProvider, "BCryptOpenAlgorithmProvider failed"},
        {Step::SetCbcChaining, "BCryptSetProperty CBC failed"},
        {Step::GenerateKey, "BCryptGenerateSymmetricKey failed"},
        {Step::EncryptSizeQuery, "BCryptEncrypt size query failed"},
        {Step::Encrypt, "BCryptEncrypt failed"},
    };
    for (const auto& [step, expected] : rows) {
        // Occurrence 1 fails the step while the token table is being encrypted; occurrence 2 fails
        // it while the keyword list is.
        for (const int occurrence : {1, 2}) {
            SCOPED_TRACE(expected + (occurrence == 1 ? " (tokens)" : " (keywords)"));
            fake::ResetPlatform();
            fake::AesCbc().fail_step = step;
            fake::AesCbc().fail_occurrence = occurrence;
            std::vector<std::uint8_t> container = {1, 2, 3};
            std::string reason;
            EXPECT_FALSE(BuildContainer("a 1\n", "a\n", kIv, &container, &reason));
            EXPECT_EQ(reason, expected);
            // A failed build leaves the caller's vector as it was, not partly written or cleared.
            EXPECT_EQ(container, (std::vector<std::uint8_t>{1, 2, 3}));
            EXPECT_EQ(fake::AesCbc().providers_open, 0);
            EXPECT_EQ(fake::AesCbc().keys_live, 0);
            EXPECT_EQ(fake::AesCbc().bad_handles, 0);
        }
    }
}

TEST_F(ContainerWriterTest, RefusesWhatNoLoaderWouldRead) {
    std::vector<std::uint8_t> container;
    std::string reason;
    EXPECT_FALSE(BuildContainer("", "a\n", kIv, &container, &reason));
    EXPECT_EQ(reason, "token table is empty");
    EXPECT_FALSE(BuildContainer("a 1\n", "", kIv, &container, &reason));
    EXPECT_EQ(reason, "keyword list is empty");
    // 32 + P(n) + P(1) must stay within the library's limit.
    const std::string too_big(kMaxConfigFileSize - 32 - 16, 'x');
    // With n = kMaxConfigFileSize - 48, the padded tokens take n + 16, so the container would be
    // 32 + (n + 16) + 16 = kMaxConfigFileSize + 16 bytes, 16 over the limit.
    EXPECT_FALSE(BuildContainer(too_big, "a", kIv, &container, &reason));
    EXPECT_EQ(reason, "container would be larger than the library reads (64 MiB)");
    // Every refusal here happens before any call reaches the encryption layer.
    EXPECT_TRUE(fake::AesCbc().calls.empty());
}

}  // namespace
