// The Basic credential's base64 (every length modulo three, bytes above
// 0x7F, the alphabet's last two letters) and what counts as a bearer token.
#include "http/credentials.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::http {
namespace {

TEST(credentialsTest, basicCredentialIsStandardBase64) {
    const struct {
        std::string user, password, want;
    } cases[] = {
        {"", "", "Basic Og=="},
        {"a", "", "Basic YTo="},
        {"ab", "", "Basic YWI6"},
        {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"us@er", "p:ss", "Basic dXNAZXI6cDpzcw=="},
        {"\xff\xfe", "?>", "Basic //46Pz4="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(basicCredential(c.user, c.password), c.want) << c.user << ":" << c.password;
}

TEST(credentialsTest, bearerTokenIsToken68) {
    for (const char* good : {"a", "abc-._~+/", "YWI6==", "x="})
        EXPECT_TRUE(isBearerToken(good)) << good;
    for (const char* bad : {"", "=", "a b", "a=b", "a\n", "\xc3\xa9"})
        EXPECT_FALSE(isBearerToken(bad)) << bad;
}

}  // namespace
}  // namespace tavrin::http
