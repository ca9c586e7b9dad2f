// The platform's SHA-256 and Base64 (OpenSSL here, BCrypt on Windows) against
// published test vectors.
#include "kestrune/platform/crypto.hpp"
#include "kestrune/platform/random.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kestrune::platform {
namespace {

// Checks base64, SHA-256 and the random helpers from outside, through their return values alone.
// Encoding and hashing are compared with fixed answers, while random output is judged by its
// length and by two draws differing.
TEST(Base64, EncodesTheRfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(base64(input), expected) << '"' << input << '"';
    }
    // The length of 3 is needed because std::string would otherwise stop at the zero byte. The 24
    // bits split into 63, 63, 56 and 0, which give the two slashes, 4 and A.
    EXPECT_EQ(base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Sha256, MatchesTheFipsVectorsWholeAndInPieces) {
    const std::string abc_digest =
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(hex(sha256("abc")), abc_digest);
    EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    Sha256 pieces;
    pieces.update("a");
    // An empty piece in the middle must leave the running hash unchanged.
    pieces.update("");
    pieces.update("bc");
    EXPECT_EQ(hex(pieces.digest()), abc_digest);

    Sha256 million;
    const std::string block(1000, 'a');
    // 1000 is not a multiple of SHA-256's 64-byte block (15 * 64 + 40), so updates also start and
    // end inside a block.
    for (int i = 0; i < 1000; ++i) {
        million.update(block);
    }
    EXPECT_EQ(hex(million.digest()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(RandomBytes, DiffersBetweenCallsAndHasTheAskedLength) {
    EXPECT_TRUE(random_bytes(0).empty());
    EXPECT_EQ(random_hex(16).size(), 32U);
    EXPECT_NE(random_hex(16), random_hex(16));
}

} // namespace
} // namespace kestrune::platform
