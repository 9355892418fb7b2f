// MD5 of arbitrary data, taken in pieces at arbitrary cut points, must equal
// OpenSSL's digest of the whole.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ident/MD5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // Up to 8 piece lengths first, then the message itself.
  const size_t pieces = input.ConsumeIntegralInRange<size_t>(0, 8);
  std::vector<size_t> lengths;
  for (size_t i = 0; i < pieces; ++i) lengths.push_back(input.ConsumeIntegralInRange<size_t>(0, 200));
  const std::vector<uint8_t> message = input.ConsumeRemainingBytes<uint8_t>();

  MD5Context context;
  MD5Init(&context);
  size_t at = 0;
  for (size_t length : lengths) {
    const size_t n = std::min(length, message.size() - at);
    MD5Update(&context, message.data() + at, static_cast<uint32_t>(n));
    at += n;
  }
  MD5Update(&context, message.data() + at, static_cast<uint32_t>(message.size() - at));
  uint8_t digest[kMD5DigestBytes];
  MD5Final(digest, &context);

  uint8_t expected[EVP_MAX_MD_SIZE];
  unsigned int expectedLength = 0;
  if (EVP_Digest(message.data(), message.size(), expected, &expectedLength, EVP_md5(), nullptr) != 1) std::abort();
  if (expectedLength != kMD5DigestBytes || std::memcmp(digest, expected, kMD5DigestBytes) != 0) {
    std::fprintf(stderr, "MD5 differs from OpenSSL for %zu bytes in %zu pieces\n", message.size(), pieces + 1);
    std::abort();
  }
  // The context is cleared after the digest.
  const MD5Context zero{};
  if (std::memcmp(&context, &zero, sizeof context) != 0) std::abort();
  return 0;
}
