// MD5 against the RFC 1321 test suite and against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/mman.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ident/MD5.h"

namespace {

std::string Hex(const uint8_t* digest) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint32_t i = 0; i < kMD5DigestBytes; ++i) {
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 0xF];
  }
  return text;
}

// Digest of `data` taken in pieces that end at each of `cuts` (ascending).
std::string DigestInPieces(const uint8_t* data, size_t size, const std::vector<size_t>& cuts) {
  MD5Context context;
  MD5Init(&context);
  size_t at = 0;
  for (size_t cut : cuts) {
    MD5Update(&context, data + at, static_cast<uint32_t>(cut - at));
    at = cut;
  }
  MD5Update(&context, data + at, static_cast<uint32_t>(size - at));
  uint8_t digest[kMD5DigestBytes];
  MD5Final(digest, &context);
  return Hex(digest);
}

std::string Digest(const std::string& text) {
  return DigestInPieces(reinterpret_cast<const uint8_t*>(text.data()), text.size(), {});
}

std::string OpenSSLDigest(const uint8_t* data, size_t size) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr), 1);
  EXPECT_EQ(length, kMD5DigestBytes);
  return Hex(digest);
}

struct Vector {
  const char* message;
  const char* digest;
};

// RFC 1321, appendix A.5.
const Vector kSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(MD5, RFCSuiteWholeByteByByteAndSplitAtEveryOffset) {
  for (const Vector& v : kSuite) {
    SCOPED_TRACE(v.message);
    const std::string message = v.message;
    const auto* data = reinterpret_cast<const uint8_t*>(message.data());
    EXPECT_EQ(Digest(message), v.digest);

    std::vector<size_t> everyByte;
    for (size_t i = 1; i < message.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(DigestInPieces(data, message.size(), everyByte), v.digest);

    for (size_t cut = 0; cut <= message.size(); ++cut) {
      EXPECT_EQ(DigestInPieces(data, message.size(), {cut}), v.digest) << "split at " << cut;
    }
  }
}

TEST(MD5, PaddingBoundariesMatchOpenSSL) {
  // 55 bytes fit the length in their last block; 56 to 63 need one more block.
  std::vector<uint8_t> data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t size : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 200}) {
    EXPECT_EQ(DigestInPieces(data.data(), size, {}), OpenSSLDigest(data.data(), size)) << size;
  }
}

TEST(MD5, RandomDataInRandomPiecesMatchesOpenSSL) {
  std::mt19937 random(1321);
  for (int round = 0; round < 200; ++round) {
    const size_t size = random() % 20000;
    // Offset the data by 0 to 3 bytes so that unaligned input is covered.
    std::vector<uint8_t> storage(size + 4);
    uint8_t* data = storage.data() + random() % 4;
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(random());
    std::vector<size_t> cuts;
    const size_t pieces = random() % 8;
    for (size_t i = 0; i < pieces && size > 0; ++i) cuts.push_back(random() % (size + 1));
    std::sort(cuts.begin(), cuts.end());
    EXPECT_EQ(DigestInPieces(data, size, cuts), OpenSSLDigest(data, size)) << "size " << size;
  }
}

TEST(MD5, ZeroLengthUpdateChangesNothing) {
  MD5Context a, b;
  MD5Init(&a);
  const uint8_t bytes[] = {1, 2, 3};
  MD5Update(&a, bytes, 3);
  b = a;
  MD5Update(&a, nullptr, 0);
  MD5Update(&a, bytes, 0);
  EXPECT_EQ(std::memcmp(a.state, b.state, sizeof a.state), 0);
  EXPECT_EQ(std::memcmp(a.count, b.count, sizeof a.count), 0);
  EXPECT_EQ(std::memcmp(a.buffer, b.buffer, 3), 0);
}

TEST(MD5, BitCountCarriesIntoTheHighWord) {
  MD5Context context;
  MD5Init(&context);
  context.count[0] = 0xFFFFFFF8u;  // one byte short of 2^32 bits
  const uint8_t bytes[2] = {0, 0};
  MD5Update(&context, bytes, 2);
  EXPECT_EQ(context.count[0], 8u);
  EXPECT_EQ(context.count[1], 1u);
}

TEST(MD5, FinalClearsTheWholeContext) {
  MD5Context context;
  std::memset(&context, 0xA5, sizeof context);
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const uint8_t*>("abc"), 3);
  uint8_t digest[kMD5DigestBytes];
  MD5Final(digest, &context);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&context);
  for (size_t i = 0; i < sizeof context; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

// One update of more than 2^29 bytes: its bit count passes 2^32, so the high
// word takes length / 2^29 and the final length field says so. The bytes are
// a private anonymous mapping that is never written: it reads as zeros from
// the system's zero page and costs no memory.
TEST(MD5, OneUpdateBeyond2To29BytesMatchesOpenSSL) {
  constexpr uint32_t kPrefix = 3;                  // first in the buffer, so the big update starts mid-block
  constexpr uint32_t kBig = (1u << 29) + 61;       // (2^29 + 61) * 8 bits: more than 2^32
  constexpr size_t kTotal = size_t{kPrefix} + kBig;  // 2^29 + 64 bytes, 2^32 + 512 bits
  void* mapping = mmap(nullptr, kTotal, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  const auto* zeros = static_cast<const uint8_t*>(mapping);

  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, zeros, kPrefix);
  MD5Update(&context, zeros + kPrefix, kBig);
  EXPECT_EQ(context.count[0], 512u);
  EXPECT_EQ(context.count[1], 1u);
  uint8_t digest[kMD5DigestBytes];
  MD5Final(digest, &context);
  EXPECT_EQ(Hex(digest), OpenSSLDigest(zeros, kTotal));
  munmap(mapping, kTotal);
}

}  // namespace
