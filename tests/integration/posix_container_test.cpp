// A container written once by kelmor-pack and kept as a fixture: if the container key or the
// cipher changed, containers already deployed would no longer open.
#include <gtest/gtest.h>

#include <string>

#include "config/config_container.h"

namespace {

TEST(PosixContainerTest, FixedContainerStillOpensWithTheLibrarysKey) {
    ConfigPayload payload;
    std::string reason;
    ASSERT_TRUE(LoadEncryptedConfig(KELMOR_FIXTURE_DIR "/kelmor_config.bin", &payload, &reason))
        << reason;
    EXPECT_EQ(std::string(payload.tokens.begin(), payload.tokens.end()),
              "<blk> 0\n\xE2\x96\x81HE 1\nY 2\n");
    EXPECT_EQ(std::string(payload.keywords.begin(), payload.keywords.end()),
              "\xE2\x96\x81HE Y :1.5 @HEY\n");
}

}  // namespace
