/*
 * Checks minisign public key and signature parsing, and verification, against key pairs made by
 * test::MinisignKey, which signs in both the prehashed and the legacy form. Most tests decode a
 * signature file into lines and change one part: the data, key, key id, algorithm name, signature
 * bytes, trusted comment or global signature. They then expect parse_signature followed by verify
 * to refuse it, while an edit to the untrusted comment still verifies. Small helpers split and
 * join lines and re-encode the second line, which holds the decoded algorithm name, key id and
 * signature bytes. Keys are created once per suite and parsed again from their public key files on
 * each use.
 */
#include "shell/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <memory>

#include "config/app_config.h"
#include "support/minisign_tool.h"

namespace nim {
namespace {

using minisign::parse_public_key;
using minisign::parse_signature;

using test::to_base64;

// Decodes standard base64 into a buffer as long as the input, which is enough because decoding
// shrinks the text, then trims it to the decoded length libsodium reports.
std::string from_base64(std::string_view b64) {
  std::string out(b64.size(), '\0');
  std::size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr, &len,
                    nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

// Splits on '\n' only, keeping empty lines in the middle and any '\r'; a final newline adds no
// empty line, so "a\nb\n" and "a\nb" both give two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Ends every line with '\n', so joining what lines_of returned yields a file with a trailing
// newline even if the input had none.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Rewrites the decoded signature line (algorithm, key id, signature) of a signature file.
std::string edit_signature_line(const std::string& sig_file, const std::function<void(std::string&)>& edit) {
  auto lines = lines_of(sig_file);
  std::string raw = from_base64(lines.at(1));
  edit(raw);
  lines[1] = to_base64(raw);
  return join_lines(lines);
}

// Shares one temporary directory and two key pairs, a and b, across every test of the suite.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    key_a_ = std::make_unique<test::MinisignKey>(dir_->path(), "a");
    key_b_ = std::make_unique<test::MinisignKey>(dir_->path(), "b");
  }
  // Releases the keys before the directory they were created in.
  static void TearDownTestSuite() {
    key_a_.reset();
    key_b_.reset();
    dir_.reset();
  }

  // Parses the key file again on each call, so a test may copy and alter the result freely.
  static minisign::PublicKey key_a() { return parse_public_key(key_a_->public_key_file()).value(); }
  static minisign::PublicKey key_b() { return parse_public_key(key_b_->public_key_file()).value(); }

  // Folds a parse failure into the returned Status, so a malformed signature and a failed
  // verification both read as failure.
  static Status check(const minisign::PublicKey& key, const std::string& sig_file, const std::string& data) {
    auto sig = parse_signature(sig_file);
    if (!sig) return std::move(sig).take_error();
    return minisign::verify(key, *sig, data);
  }

  static inline std::unique_ptr<test::TempDir> dir_;
  static inline std::unique_ptr<test::MinisignKey> key_a_, key_b_;
  // Package-like bytes with embedded NUL bytes, kept by the explicit length 22, then 5000 'x'
  // bytes, so verification must handle binary data and not stop at a NUL.
  const std::string data_ = std::string("\x7f" "ELF package bytes\0\x01\x02", 22) + std::string(5000, 'x');
};

TEST_F(MinisignTest, BothFormsOfAGoodSignatureVerify) {
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    const std::string sig = key_a_->sign(data_, prehashed, "timestamp:1 file:nimbrel");
    auto parsed = parse_signature(sig);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->prehashed, prehashed);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1 file:nimbrel");
    EXPECT_EQ(parsed->key_id, key_a().key_id);
    EXPECT_TRUE(check(key_a(), sig, data_));
    // The form the manifest carries.
    auto from_b64 = minisign::parse_signature_base64(to_base64(sig));
    ASSERT_TRUE(from_b64) << from_b64.error();
    EXPECT_TRUE(minisign::verify(key_a(), *from_b64, data_));
  }
}

TEST_F(MinisignTest, TamperedInputsFail) {
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    const std::string sig = key_a_->sign(data_, prehashed);

    std::string flipped = data_;
    // The data is 22 + 5000 = 5022 bytes, so this flips the lowest bit of byte 2511.
    flipped[flipped.size() / 2] ^= 0x01;
    EXPECT_FALSE(check(key_a(), sig, flipped)) << "flipped package byte";
    EXPECT_FALSE(check(key_a(), sig, data_ + "x")) << "appended byte";

    // Another key: by its own key id, and with the signer's key id but other key bytes.
    const Status other = check(key_b(), sig, data_);
    ASSERT_FALSE(other);
    // On a key id mismatch the error text names the signer's id as key_id_text writes it.
    EXPECT_NE(other.error().find(minisign::key_id_text(key_a().key_id)), std::string::npos) << other.error();
    minisign::PublicKey impostor = key_b();
    // Key b's bytes under the signature's own key id, so the id check passes and only the
    // signature check can refuse it.
    impostor.key_id = key_a().key_id;
    EXPECT_FALSE(check(impostor, sig, data_)) << "other key bytes";

    // A signature of key b relabelled with key a's id.
    const minisign::KeyId id_a = key_a().key_id;
    const std::string relabelled = edit_signature_line(key_b_->sign(data_, prehashed), [&](std::string& raw) {
      // Bytes 2 to 9 of the decoded line are the key id, after the two-byte algorithm name.
      std::copy(id_a.begin(), id_a.end(), raw.begin() + 2);
    });
    EXPECT_FALSE(check(key_a(), relabelled, data_)) << "relabelled key id";

    // A key id changed in a good signature.
    const std::string wrong_id = edit_signature_line(sig, [](std::string& raw) { raw[5] ^= 0x40; });
    // Byte 5 lies in the key id range, so the file still parses but names an id that is not key
    // a's.
    EXPECT_FALSE(check(key_a(), wrong_id, data_)) << "mismatched key id";

    // The other form's algorithm name on the same signature bytes.
    const std::string other_form = edit_signature_line(sig, [&](std::string& raw) { raw[1] = prehashed ? 'd' : 'D'; });
    // Byte 1 of the algorithm name sets the form, 'D' for prehashed and 'd' for legacy, so each
    // pass writes the other form's letter over unchanged signature bytes.
    EXPECT_FALSE(check(key_a(), other_form, data_)) << "algorithm swapped";

    // Byte 40 lies in the 64 signature bytes at offsets 10 to 73.
    const std::string bad_sig_byte = edit_signature_line(sig, [](std::string& raw) { raw[40] ^= 0x01; });
    EXPECT_FALSE(check(key_a(), bad_sig_byte, data_)) << "signature byte";

    auto lines = lines_of(sig);
    lines[2] = "trusted comment: timestamp:1 file:evil";
    EXPECT_FALSE(check(key_a(), join_lines(lines), data_)) << "changed trusted comment";

    lines = lines_of(sig);
    std::string global = from_base64(lines[3]);
    global[10] ^= 0x01;
    lines[3] = to_base64(global);
    EXPECT_FALSE(check(key_a(), join_lines(lines), data_)) << "global signature byte";

    // The untrusted comment is not covered by anything.
    lines = lines_of(sig);
    lines[0] = "untrusted comment: anything at all";
    EXPECT_TRUE(check(key_a(), join_lines(lines), data_));
  }
}

TEST_F(MinisignTest, PublicKeyForms) {
  const std::string file = key_a_->public_key_file();
  const auto lines = lines_of(file);
  // The whole file, the bare base64 line with and without a newline, and the file with CRLF
  // endings must all give key a's id and bytes.
  for (const std::string& text : {file, lines.at(1), lines.at(1) + "\n", lines[0] + "\r\n" + lines[1] + "\r\n"}) {
    auto key = parse_public_key(text);
    ASSERT_TRUE(key) << key.error() << " for " << text;
    EXPECT_EQ(key->key_id, key_a().key_id);
    EXPECT_EQ(key->key, key_a().key);
  }
  // minisign prints the key id in its comment line, without leading zeros.
  std::string id = minisign::key_id_text(key_a().key_id);
  // The fixed-width hex text is stripped of leading zeros to match how the comment line writes the
  // id.
  id.erase(0, id.find_first_not_of('0'));
  EXPECT_NE(lines[0].find(" " + id), std::string::npos) << file;
}

TEST(MinisignKeys, BuiltInPublicKeyDecodes) {
  // The configured key is base64 of a whole public key file, hence the _base64 parser.
  auto key = minisign::parse_public_key_base64(app_config().updater.pubkey);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(minisign::key_id_text(key->key_id), "8BF3DDB996841447");
  // The same key given as its bare base64 line must decode to the same key bytes.
  auto direct = minisign::parse_public_key("RWRHFISWud3zi/2iV9YyrAJ/JzD73FTwNxiJ8vEJ1EppMKFVfDJNPqej");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->key, key->key);
}

TEST(MinisignKeys, MalformedInputsAreRejected) {
  const std::string good_key = "RWRHFISWud3zi/2iV9YyrAJ/JzD73FTwNxiJ8vEJ1EppMKFVfDJNPqej";
  // Empty text, non-base64 text, a line four characters short, an unknown algorithm name in the
  // first two decoded bytes, and a first line that is no untrusted comment: each must be refused.
  const std::string bad_keys[] = {
      "",
      "not base64 at all!",
      good_key.substr(0, good_key.size() - 4),                  // short
      to_base64("Xd" + from_base64(good_key).substr(2)),        // unknown algorithm
      "some comment\n" + good_key,                              // first line is no untrusted comment
  };
  for (const auto& k : bad_keys) EXPECT_FALSE(parse_public_key(k)) << k;
  EXPECT_FALSE(minisign::parse_public_key_base64("%%%"));

  // A well-formed signature line of two algorithm bytes, 8 key id bytes and 64 signature bytes, 74
  // in all; parsing checks only the form, so filler bytes pass.
  const std::string sig_line = to_base64("ED" + std::string(8, 'k') + std::string(64, 's'));
  const std::string global = to_base64(std::string(64, 'g'));
  const std::string good = "untrusted comment: x\n" + sig_line + "\ntrusted comment: t\n" + global + "\n";
  ASSERT_TRUE(parse_signature(good));
  // Refused below: no trusted part, a third line without the "trusted comment: " prefix, an
  // unknown algorithm at the right 74-byte length, a 73-byte line, a 63-byte global signature, and
  // a fifth line.
  const std::string bad_sigs[] = {
      "",
      "untrusted comment: x\n" + sig_line + "\n",                                           // no trusted part
      "untrusted comment: x\n" + sig_line + "\ncomment: t\n" + global + "\n",               // wrong prefix
      "untrusted comment: x\n" + to_base64("Ex" + std::string(72, 'k')) + "\ntrusted comment: t\n" + global,
      "untrusted comment: x\n" + to_base64("ED" + std::string(71, 'k')) + "\ntrusted comment: t\n" + global,
      "untrusted comment: x\n" + sig_line + "\ntrusted comment: t\n" + to_base64(std::string(63, 'g')),
      good + "extra line\n",
  };
  for (const auto& s : bad_sigs) EXPECT_FALSE(parse_signature(s)) << s;
  EXPECT_FALSE(minisign::parse_signature_base64("not base64"));
}

}  // namespace
}  // namespace nim
