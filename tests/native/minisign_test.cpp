// The minisign format rules, on fixed texts made once by the real minisign program (key
// "a" below signed the message "velmar\n" with the trusted comment "tc").
#include "support/minisign.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmar {
namespace {

constexpr const char* kPub = "RWSB2qzxvu2vY99fUR3IBeb40MLdi8uj2rRQEhQxx+GAFe1J/30YhyJf";
constexpr const char* kKeyId = "63AFEDBEF1ACDA81";
constexpr const char* kMessage = "velmar\n";
// In file order: untrusted comment, signature, trusted comment, global signature. The rows below
// pick the line they change by its index here, 0 to 3.
const std::vector<std::string> kLines = {
    "untrusted comment: signature from minisign secret key",
    "RUSB2qzxvu2vYx3ibdap1YmN2RyP2QOk7LGQCNOtl+"
    "avQjjDpo3FGj82AXOiWgQAfBHjWNJvo889xJCY7EiMVEUcU5Oi7qDwqQo=",
    "trusted comment: tc",
    "gsF7ucpkybvIGjGxEnPn+oC+Xxnzz/H8Ml9i1cWFfh4P2j3KL5wVShUQYN9zRj/3VAfocZ1C/A14JjdhY6bOAQ==",
};

// Puts `end` after every line, the last one too; rows that need a final line end gone or doubled
// cut or add it themselves.
std::string file(std::vector<std::string> lines, const char* end = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + end;
  return out;
}

// The id's bytes are printed last first as upper-case hex: an id ending in 0xAB, 0x02 begins with
// "2AB", and its first byte 0x13 gives the last two digits.
TEST(minisign, key_id_is_printed_as_minisign_prints_it) {
  auto key = minisign::parse_public_key(kPub);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(minisign::key_id_text(key->id), kKeyId);
  // One key in sixteen has a zero high digit; minisign leaves it out.
  EXPECT_EQ(minisign::key_id_text({0x13, 0xDE, 0xB5, 0xB9, 0x69, 0xCF, 0xAB, 0x02}),
            "2ABCF69B9B5DE13");
  EXPECT_EQ(minisign::key_id_text({}), "0");
}

TEST(minisign, a_signature_made_by_minisign_verifies) {
  auto key = minisign::parse_public_key(kPub);
  auto sig = minisign::parse_signature(file(kLines));
  ASSERT_TRUE(key && sig);
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->key_id, key->id);
  EXPECT_EQ(sig->trusted_comment, "tc");
  EXPECT_TRUE(minisign::verify(*sig, *key, kMessage));
  // Without its final newline it is another message, so the signature no longer fits. The error
  // names the key by its printed id.
  EXPECT_EQ(minisign::verify(*sig, *key, "velmar"),
            fail(std::string("signature does not match the signed data (key ") + kKeyId + ")"));
}

TEST(minisign, signature_files_are_read_strictly) {
  // Copies kLines before changing line `i`, so each row has one wrong line and no other line can
  // be what the parser complains about.
  auto with = [](size_t i, std::string text) {
    auto l = kLines;
    l[i] = std::move(text);
    return file(l);
  };
  const std::string sig = kLines[1];
  const std::string global = kLines[3];
  // Reading checks the form and not the signatures: a changed trusted comment still parses, and
  // refusing it is left to verify.
  const std::pair<const char*, std::string> accepted[] = {
      {"LF line ends", file(kLines)},
      {"CRLF line ends", file(kLines, "\r\n")},
      {"last line end missing", file(kLines).substr(0, file(kLines).size() - 1)},
      {"empty trusted comment (signed as such it fails later, but reads)",
       with(2, "trusted comment: ")},
  };
  for (const auto& [name, text] : accepted) EXPECT_TRUE(minisign::parse_signature(text)) << name;

  // Base64 holds three bytes in four digits: the signature's 100 digits with one "=" are 74 bytes,
  // so four fewer are 72; 84 digits of the global signature are 63 bytes, and eight more make 69.
  // Bad characters replace one instead of being added, which keeps the length a multiple of 4 so
  // that the position is reported. The last row is nothing but line ends, so the size check has to
  // come before the line count.
  const std::pair<std::string, std::string> refused[] = {
      {"", "signature file has 0 lines instead of four"},
      {file({kLines[0], kLines[1], kLines[2]}), "signature file has 3 lines instead of four"},
      {file(kLines) + "\n", "signature file has more than four lines"},
      {with(0, "untrusted comment:x"), "first line is not an untrusted comment"},
      {with(0, "untrusted comment: " + std::string(1006, 'x')), "untrusted comment too long"},
      {with(2, "tc"), "third line is not a trusted comment"},
      {with(2, "trusted comment: " + std::string(8176, 'x')), "trusted comment too long"},
      {with(1, sig.substr(0, sig.size() - 4)), "signature has 72 bytes instead of 74"},
      {with(1, " " + sig.substr(1)),
       "signature is not valid base64: unexpected character at position 0"},
      {with(1, sig.substr(0, 50) + "\t" + sig.substr(51)),
       "signature is not valid base64: unexpected character at position 50"},
      // The last digit before "=" carries two bits that must be zero.
      {with(1, sig.substr(0, sig.size() - 2) + "l="),
       "signature is not valid base64: non-zero bits before the padding"},
      {with(1, "RUh" + sig.substr(3)), "unknown signature algorithm"},
      {with(3, global.substr(0, 86)),
       "global signature is not valid base64: length not a multiple of 4"},
      {with(3, global.substr(0, 84) + "AAAAAAAA"), "global signature has 69 bytes instead of 64"},
      {std::string(minisign::kMaxSignatureFile + 1, '\n'),
       "signature file larger than 16384 bytes"},
  };
  for (const auto& [text, why] : refused)
    EXPECT_EQ(minisign::parse_signature(text), fail(why)) << why;
}

TEST(minisign, public_keys_are_read_strictly) {
  const std::string pub = kPub;
  // The key's 56 digits hold 42 bytes, so 52 digits hold 39. The key is bare text: one newline
  // after it makes 57 characters and is refused, so a caller that reads it from a file has to
  // strip the line end.
  const std::pair<std::string, std::string> refused[] = {
      {pub.substr(0, 52), "public key has 39 bytes instead of 42"},
      {pub + "\n", "public key is not valid base64: length not a multiple of 4"},
      // "Ee" in place of "Ed".
      {"RWV" + pub.substr(3), "public key is not an Ed25519 key"},
      {"", "public key is not valid base64: length not a multiple of 4"},
  };
  for (const auto& [text, why] : refused)
    EXPECT_EQ(minisign::parse_public_key(text), fail(why)) << text;
}

TEST(minisign, legacy_and_prehashed_are_not_interchangeable) {
  // Relabelling the prehashed signature as legacy makes it a signature of the message
  // itself, which it is not.
  auto key = minisign::parse_public_key(kPub);
  auto sig = minisign::parse_signature(file(kLines));
  ASSERT_TRUE(key && sig);
  // The text has been read by now, so the refusal has to come from verify.
  sig->prehashed = false;
  EXPECT_FALSE(minisign::verify(*sig, *key, kMessage));
}

}  // namespace
}  // namespace velmar
