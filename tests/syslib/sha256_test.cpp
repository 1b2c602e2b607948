/*
 * Checks Sha256 against fixed hex digests while feeding the same input in pieces of different
 * sizes. It also checks that a finished hash refuses both a second digest and further input.
 */
#include "syslib/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace syslib {
namespace {

TEST(Sha256, KnownDigestsWhateverThePieces) {
  struct Case {
    std::string input;
    size_t piece;
    const char* want;
  } const kCases[] = {
      {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abc", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), 4093, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input.substr(0, 8) + " / " + std::to_string(c.piece));
    base::Result<Sha256> h = Sha256::New();
    ASSERT_TRUE(h.ok()) << h.error().text();
    // The last piece may be short: 1000000 bytes in pieces of 4093 make 244 full pieces and a
    // final piece of 1308 bytes.
    for (size_t i = 0; i < c.input.size(); i += c.piece) {
      ASSERT_TRUE(h->Update(c.input.data() + i, std::min(c.piece, c.input.size() - i)).ok());
    }
    base::Result<std::string> hex = h->HexDigest();
    ASSERT_TRUE(hex.ok());
    EXPECT_EQ(*hex, c.want);
    // HexDigest ends the hash: afterwards both reading and updating must fail.
    EXPECT_FALSE(h->HexDigest().ok()) << "a finished digest cannot be read again";
    EXPECT_FALSE(h->Update("x", 1).ok());
  }
}

}  // namespace
}  // namespace syslib
