// The session encryption's checks of what the other side sends: a public
// value outside the group, or a sealed secret of the wrong shape, is refused
// instead of being used.
#include "platform/secret_service/transport_crypto.hpp"
#include "test_names.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <thread>

namespace kestrune::platform::secret_service {
namespace {

Bytes prime() {
    BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(p)));
    BN_bn2bin(p, out.data());
    BN_free(p);
    return out;
}

Bytes with_last(Bytes bytes, unsigned char last) {
    bytes.back() = last;
    return bytes;
}

struct PeerCase {
    const char* label;
    Bytes peer;
    bool accepted;
};

void PrintTo(const PeerCase& row, std::ostream* out) {
    *out << row.label;
}

class PeerPublicValue : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerPublicValue, IsCheckedBeforeAKeyIsDerived) {
    const KeyExchange ours;
    EXPECT_EQ(ours.agree(GetParam().peer).has_value(), GetParam().accepted);
}

// The prime ends in 0xff, so changing its last byte gives p - 1 and p - 2.
INSTANTIATE_TEST_SUITE_P(Values, PeerPublicValue,
                         ::testing::Values(PeerCase{"Empty", {}, false},
                                           PeerCase{"Zero", {0}, false},
                                           PeerCase{"One", {1}, false}, PeerCase{"Two", {2}, true},
                                           PeerCase{"PMinusTwo", with_last(prime(), 0xfd), true},
                                           PeerCase{"PMinusOne", with_last(prime(), 0xfe), false},
                                           PeerCase{"ThePrime", prime(), false},
                                           PeerCase{"LongerThanThePrime", Bytes(129, 0x01), false}),
                         testing::RowLabel());

TEST(KeyExchange, BothSidesAgreeOnTheKey) {
    const KeyExchange a;
    const KeyExchange b;
    const auto from_a = a.agree(b.public_key());
    const auto from_b = b.agree(a.public_key());
    ASSERT_TRUE(from_a && from_b);
    EXPECT_EQ(*from_a, *from_b);
    EXPECT_NE(a.public_key(), b.public_key());
}

// A key pair made ahead serves one session only, and once a session has
// taken one nothing more is prepared: the next session makes a fresh pair.
TEST(KeyExchange, APreparedKeyPairServesOneSession) {
    std::thread ahead(prepare_key_exchange);
    const auto first = take_key_exchange(); // that pair, or its own if it came first
    ahead.join();
    prepare_key_exchange();
    const auto second = take_key_exchange();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->public_key(), second->public_key());
    const auto agreed = first->agree(second->public_key());
    ASSERT_TRUE(agreed);
    EXPECT_EQ(agreed, second->agree(first->public_key()));
}

struct SealedCase {
    const char* label;
    std::size_t plain_size;
    void (*change)(Sealed&);
    bool opens;
};

void PrintTo(const SealedCase& row, std::ostream* out) {
    *out << row.label;
}

class SealedSecret : public ::testing::TestWithParam<SealedCase> {};

TEST_P(SealedSecret, OpensOnlyWhenWellFormed) {
    AesKey key{};
    key.fill(0x42);
    const std::string plain(GetParam().plain_size, 'k');
    Sealed sealed = seal(key, plain);
    EXPECT_EQ(sealed.cipher.size() % 16, 0u);
    GetParam().change(sealed);
    const auto opened = unseal(key, sealed);
    ASSERT_EQ(opened.has_value(), GetParam().opens);
    if (opened) {
        EXPECT_EQ(*opened, plain);
    }
}

// With 16 bytes of text the last block is all padding (16 x 0x10); flipping
// a bit in the block before it flips the same bit of that padding.
INSTANTIATE_TEST_SUITE_P(
    Shapes, SealedSecret,
    ::testing::Values(SealedCase{"Empty", 0, [](Sealed&) {}, true},
                      SealedCase{"OneBlockLessOne", 15, [](Sealed&) {}, true},
                      SealedCase{"OneBlock", 16, [](Sealed&) {}, true},
                      SealedCase{"OneBlockAndOne", 17, [](Sealed&) {}, true},
                      SealedCase{"ShortIv", 16, [](Sealed& s) { s.iv.pop_back(); }, false},
                      SealedCase{"LongIv", 16, [](Sealed& s) { s.iv.push_back(0); }, false},
                      SealedCase{"NoCipherText", 16, [](Sealed& s) { s.cipher.clear(); }, false},
                      SealedCase{"PartialBlock", 16, [](Sealed& s) { s.cipher.pop_back(); }, false},
                      SealedCase{"BadPadding", 16, [](Sealed& s) { s.cipher[15] ^= 0x01; }, false}),
    testing::RowLabel());

} // namespace
} // namespace kestrune::platform::secret_service
