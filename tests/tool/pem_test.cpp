// PEM armour and its base64, written and read back; that the platform
// decodes what Encode writes is checked in public_key_info_test.cpp.
#include "pem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The body between the armour lines of a short value.
std::string PemBody(const char* text)
{
    const std::string pem = pem::Encode("X", std::span(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)));
    const std::string begin = "-----BEGIN X-----\n";
    const std::string end = "-----END X-----\n";
    if (pem.size() < begin.size() + end.size() || pem.compare(0, begin.size(), begin) != 0 ||
        pem.compare(pem.size() - end.size(), end.size(), end) != 0) {
        return "(bad armour) " + pem;
    }
    return pem.substr(begin.size(), pem.size() - begin.size() - end.size());
}

TEST(Base64, StandardVectors)
{
    EXPECT_EQ("Zg==\n", PemBody("f"));
    EXPECT_EQ("Zm8=\n", PemBody("fo"));
    EXPECT_EQ("Zm9v\n", PemBody("foo"));
    EXPECT_EQ("Zm9vYg==\n", PemBody("foob"));
    EXPECT_EQ("Zm9vYmE=\n", PemBody("fooba"));
    EXPECT_EQ("Zm9vYmFy\n", PemBody("foobar"));
    EXPECT_EQ("+/+/\n", PemBody("\xFB\xFF\xBF"));
}

TEST(Pem, BodyOfExactlyOneLineHasNoEmptyLine)
{
    const Bytes der(48, 0x5A);  // 64 base64 characters
    const std::string pem = pem::Encode("X", der);
    std::string body;
    for (int i = 0; i < 16; ++i) {
        body += "Wlpa";  // "ZZZ"
    }
    EXPECT_EQ("-----BEGIN X-----\n" + body + "\n-----END X-----\n", pem);
}

// Reading back: the label is reported, headers are noticed, the body decodes.
TEST(Pem, BlocksAreFoundWithTheirLabel)
{
    const Bytes der = {1, 2, 3, 4, 5, 6, 7};
    const std::string text = "leading text\n" + pem::Encode("RSA PRIVATE KEY", der) + "trailer";
    pem::Block block;
    ASSERT_TRUE(pem::FindBlock(text, &block));
    EXPECT_EQ("RSA PRIVATE KEY", block.label);
    EXPECT_FALSE(block.hasHeaders);
    std::size_t size = 0;
    ASSERT_TRUE(pem::DecodeBody(text, block, nullptr, &size));
    Bytes decoded(size);
    ASSERT_TRUE(pem::DecodeBody(text, block, decoded.data(), &size));
    decoded.resize(size);
    EXPECT_EQ(der, decoded);

    const std::string encrypted = "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                                  "DEK-Info: AES-128-CBC,00\n\nAAAA\n-----END RSA PRIVATE KEY-----\n";
    ASSERT_TRUE(pem::FindBlock(encrypted, &block));
    EXPECT_TRUE(block.hasHeaders);

    for (const char* bad : {"no armour at all", "-----BEGIN X-----\nAAAA\n", "-----BEGIN X-----\nAAAA\n-----END Y-----\n",
                            "-----BEGIN X\nAAAA\n-----END X-----\n"}) {
        EXPECT_FALSE(pem::FindBlock(bad, &block)) << bad;
    }
    const std::string notBase64 = "-----BEGIN X-----\n@@@@\n-----END X-----\n";
    ASSERT_TRUE(pem::FindBlock(notBase64, &block));
    EXPECT_FALSE(pem::DecodeBody(notBase64, block, nullptr, &size));
}

}  // namespace
