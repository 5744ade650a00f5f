// The masker: every form of a known value is replaced wherever it sits in a text, a stream
// split anywhere masks what the whole text masks, and nothing else is touched.

#include "secrets/matcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secrets/forms.hpp"

namespace corvane::secrets {
namespace {

// Fills the key with a fixed non-zero pattern derived from each byte's index, so every run
// fingerprints the same values the same way.
Key testKey() {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i * 7 + 1);
  return k;
}

// Builds one matcher from name/value pairs by fingerprinting each value under the shared key.
// Duplicate names are passed through unchanged.
std::shared_ptr<const Matcher> matcherOf(
    const std::vector<std::pair<std::string, std::string>>& v) {
  const Keys keys(testKey());
  std::vector<Known> known;
  for (const auto& [name, value] : v) known.push_back(fingerprint(keys, name, value));
  return Matcher::build(keys, std::move(known));
}

// Local standard base64 encoder with padding, so the tests compute expected encodings without
// using the code under test.
std::string b64(std::string_view bytes) {
  static constexpr std::string_view kA =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kA[(v >> s) & 63];
  }
  // Handles the one or two bytes left after the full 3-byte groups. For example, a 4-byte input
  // gives 4 digits, then 2 digits plus "==".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kA[(v >> 18) & 63];
    out += kA[(v >> 12) & 63];
    // A third digit exists only when two bytes remain; otherwise this position is padding too.
    out += i + 1 < bytes.size() ? kA[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

constexpr std::string_view kPassword = "hunter2-pass\"word/x";  // 19 bytes, quote and slash
constexpr std::string_view kToken = "tok_9f8e7d6c5b4a";

struct Case {
  std::string name;
  std::string text;
  std::string want;
};

// Shared by the whole-text test and the stream test, so both must give identical results. The JSON
// forms escape the quote as \" and, one level deeper, as \\\"; the percent forms encode the quote
// as %22 and the slash as %2F in either case.
std::vector<Case> cases() {
  const std::string pw(kPassword);
  const std::string tok(kToken);
  return {
      {"raw", "DB_PASSWORD=" + pw + "\n", "DB_PASSWORD=[secret DB_PASSWORD]\n"},
      {"raw twice, adjacent", pw + pw, "[secret DB_PASSWORD][secret DB_PASSWORD]"},
      {"json escaped", R"({"env":"hunter2-pass\"word/x"})", R"({"env":"[secret DB_PASSWORD]"})"},
      {"json escaped twice", R"("{\"env\":\"hunter2-pass\\\"word/x\"}")",
       R"("{\"env\":\"[secret DB_PASSWORD]\"}")"},
      {"percent, upper", "url?p=hunter2-pass%22word%2Fx&q=1", "url?p=[secret DB_PASSWORD]&q=1"},
      {"percent, lower", "url?p=hunter2-pass%22word%2fx&q=1", "url?p=[secret DB_PASSWORD]&q=1"},
      {"base64, value first", b64(tok + "\n"),
       "[secret API_TOKEN]" + b64(tok + "\n").substr(base64Core(tok, 0).size())},
      {"token at start and end of text", tok + " " + tok, "[secret API_TOKEN] [secret API_TOKEN]"},
      {"no secret", "nothing to see here, hunter2-pass word",
       "nothing to see here, hunter2-pass word"},
      {"a prefix of the value only", pw.substr(0, pw.size() - 1), pw.substr(0, pw.size() - 1)},
      {"short value left alone", "pin=1234567", "pin=1234567"},
  };
}

TEST(Matcher, MasksEveryFormAndNothingElse) {
  auto m = matcherOf({{"DB_PASSWORD", std::string(kPassword)},
                      {"API_TOKEN", std::string(kToken)},
                      {"PIN", "1234567"}});
  // Of the three values given, one is rejected as too short and two are kept for masking.
  EXPECT_EQ(m->tooShort(), 1u);
  EXPECT_EQ(m->masked(), 2u);
  for (const auto& c : cases()) {
    std::string text = c.text;
    m->maskText(text);
    EXPECT_EQ(text, c.want) << c.name;
  }
}

// Base64 of the value at each offset inside longer bytes: the digits that depend on the value
// alone are gone, in either alphabet.
TEST(Matcher, MasksBase64AtEveryOffset) {
  auto m = matcherOf({{"API_TOKEN", std::string(kToken)}});
  for (int offset = 0; offset < 3; ++offset) {
    for (const bool url : {false, true}) {
      // Puts 0, 1 or 2 bytes before the token, so the value starts at each position within a
      // 3-byte base64 group.
      std::string bytes = std::string("xyz").substr(0, static_cast<std::size_t>(offset)) +
                          std::string(kToken) + "\nmore";
      std::string text = b64("prefix" + bytes);  // "prefix" is 6 bytes: the offset stays
      if (url) {
        // Converts the text to the URL-safe alphabet by mapping '+' to '-' and '/' to '_'.
        for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
      }
      const std::string core = base64Core(kToken, offset, url);
      // Checks that the core is present before masking, so its absence afterwards shows it was
      // masked and not just never matched.
      ASSERT_NE(text.find(core), std::string::npos) << offset;
      m->maskText(text);
      EXPECT_EQ(text.find(core), std::string::npos) << offset << " url=" << url;
      EXPECT_NE(text.find("[secret API_TOKEN]"), std::string::npos) << offset << " url=" << url;
    }
  }
}

// Split at every offset, and fed a byte at a time, a stream masks what the whole text masks.
TEST(MaskStream, SplitAnywhereMasksAsWhole) {
  auto m = matcherOf({{"DB_PASSWORD", std::string(kPassword)}, {"API_TOKEN", std::string(kToken)}});
  for (const auto& c : cases()) {
    // The cut runs from 0 to the full size inclusive, so an empty first piece and an empty second
    // piece are both tested.
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      MaskStream s(m);
      std::string out;
      s.feed(std::string_view(c.text).substr(0, cut), out);
      s.feed(std::string_view(c.text).substr(cut), out);
      // Output is only compared after finish, so anything still pending when the last piece
      // arrives must come out here.
      s.finish(out);
      EXPECT_EQ(out, c.want) << c.name << " cut at " << cut;
    }
    MaskStream s(m);
    std::string out;
    for (const char ch : c.text) s.feed(std::string_view(&ch, 1), out);
    s.finish(out);
    EXPECT_EQ(out, c.want) << c.name << " byte by byte";
  }
}

TEST(Matcher, JsonOnlyInsideStrings) {
  // Q's value spans quote characters, so in valid JSON it can only appear across string
  // boundaries.
  auto m = matcherOf({{"NUM", "1234567890"}, {"WORD", "nabcdefghij"}, {"Q", R"(ab","cd":"ef)"}});
  struct JsonCase {
    std::string name, text, want;
  } json_cases[] = {
      {"inside a string", R"({"t":"x 1234567890 y"})", R"({"t":"x [secret NUM] y"})"},
      {"a number is no string", R"({"n":1234567890})", R"({"n":1234567890})"},
      {"across a quote", R"({"x":"ab","cd":"ef"})", R"({"x":"ab","cd":"ef"})"},
      {"not from inside an escape", R"({"t":"a\nabcdefghij"})", R"({"t":"a\nabcdefghij"})"},
      {"after an escape", R"({"t":"\\nabcdefghij"})", R"({"t":"\\[secret WORD]"})"},
      {"after a unicode escape", R"({"t":"\u00261234567890"})", R"({"t":"\u0026[secret NUM]"})"},
  };
  for (const auto& c : json_cases) {
    std::string text = c.text;
    m->maskJson(text);
    EXPECT_EQ(text, c.want) << c.name;
  }
}

TEST(Matcher, OverlappingSecretsBecomeOneLabel) {
  // The values share "ghijkl", so their matches overlap. The whole span from 'a' to 'r' becomes a
  // single label named after A.
  auto m = matcherOf({{"A", "abcdefghijkl"}, {"B", "ghijklmnopqr"}});
  std::string text = "<abcdefghijklmnopqr>";
  m->maskText(text);
  EXPECT_EQ(text, "<[secret A]>");
}

TEST(Matcher, NamesAreCutToSafeCharacters) {
  // The quote, the space and the newline in the name each become an underscore in the label.
  auto m = matcherOf({{"we\"ird name\n", "abcdefghijkl"}});
  std::string text = "abcdefghijkl";
  m->maskText(text);
  EXPECT_EQ(text, "[secret we_ird_name_]");
}

TEST(Matcher, NothingKnownLeavesTextAsIs) {
  auto m = matcherOf({});
  std::string text = "anything at all";
  // maskText returns false here, where nothing in the text was replaced.
  EXPECT_FALSE(m->maskText(text));
  EXPECT_EQ(text, "anything at all");
  MaskStream s(m);
  std::string out;
  s.feed("any", out);
  s.feed("thing", out);
  s.finish(out);
  EXPECT_EQ(out, "anything");
}

}  // namespace
}  // namespace corvane::secrets
