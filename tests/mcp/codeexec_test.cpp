// The code tools' side of code execution: images lifted out of a folded result, the Base64
// they travel in, and fresh context ids.

#include "mcp/codeexec.hpp"

#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace corvane::mcp {
namespace {

using platform::CodeExecResult;

// ---------------------------------------------------------------------------------------------
// Images

std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : json::marshal(v);
}

std::string pngValue(int i) { return base64Encode("\x89PNG image " + std::to_string(i)); }

RenderableImage image(std::string type, std::string_view data) {
  return RenderableImage{std::move(type), boost::json::string(data)};
}

TEST(Images, AtMostEightAttachedAndTheRestNoted) {
  CodeExecResult r;
  r.Stdout = "out";
  for (int i = 1; i <= 10; ++i) {
    r.Displays.push_back(boost::json::object{
        {"data", boost::json::object{{"image/png", pngValue(i)}, {"text/plain", "fig"}}}});
  }
  auto images = extractRenderableImages(r);
  ASSERT_EQ(images.size(), 8u);
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(images[i - 1], image("image/png", pngValue(i)));
    EXPECT_EQ(str(r.Displays[i - 1].at("data").at("image/png")),
              "<image/png rendered as image #" + std::to_string(i) + ">");
  }
  EXPECT_EQ(str(r.Displays[8].at("data").at("image/png")), pngValue(9));
  EXPECT_EQ(str(r.Displays[9].at("data").at("image/png")), pngValue(10));
  EXPECT_EQ(r.Stdout,
            "out\n[qo-sandbox] 8 of 10 images rendered inline; the rest are referenced in JSON "
            "but not attached as content.\n");
  EXPECT_EQ(countImageBundles(r), 10);
}

TEST(Images, ResultBundleFirstPNGThenJPEG) {
  CodeExecResult r;
  r.Result =
      boost::json::object{{"image/jpeg", base64Encode("jpeg")}, {"image/png", base64Encode("png")}};
  r.Displays.push_back(
      boost::json::object{{"data", boost::json::object{{"image/jpeg", base64Encode("d")}}}});
  auto images = extractRenderableImages(r);
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0], image("image/png", base64Encode("png")));
  EXPECT_EQ(images[1], image("image/jpeg", base64Encode("jpeg")));
  EXPECT_EQ(images[2], image("image/jpeg", base64Encode("d")));
  EXPECT_EQ(str(r.Result.at("image/png")), "<image/png rendered as image #1>");
  EXPECT_EQ(str(r.Result.at("image/jpeg")), "<image/jpeg rendered as image #2>");
  EXPECT_EQ(r.Stdout, "");  // all attached: no note
  // Placeholders still count as image values.
  EXPECT_EQ(countImageBundles(r), 3);

  // The JSON text escapes the placeholder's angle brackets.
  const std::string text = json::marshalIndent(r);
  EXPECT_NE(text.find(R"("image/png": "\u003cimage/png rendered as image #1\u003e")"),
            std::string::npos)
      << text;
}

TEST(Images, WhatIsNotTakenStaysAndIsCounted) {
  CodeExecResult r;
  r.Result = boost::json::object{{"image/png", "not base64!"}, {"image/jpeg", ""}};
  r.Displays = {
      boost::json::object{{"data", "not a bundle"}},
      boost::json::object{{"image/png", base64Encode("top level is not a bundle")}},
      boost::json::object{{"data", boost::json::object{{"image/png", 5}}}},
      // Line breaks inside Base64 are ignored; the image goes out without them.
      boost::json::object{{"data", boost::json::object{{"image/png", "aW1h\r\nZ2U=\n"}}}},
      // Stray bits after the last byte: the image is the decoded bytes, encoded afresh.
      boost::json::object{{"data", boost::json::object{{"image/jpeg", "Zh=="}}}},
  };
  auto images = extractRenderableImages(r);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0], image("image/png", base64Encode("image")));
  EXPECT_EQ(images[1], image("image/jpeg", "Zg=="));
  EXPECT_EQ(str(r.Result.at("image/png")), "not base64!");
  EXPECT_EQ(r.Stdout,
            "\n[qo-sandbox] 2 of 3 images rendered inline; the rest are referenced in JSON but "
            "not attached as content.\n");
}

// An image is taken out of the tree without a copy when the tree lives in the default memory;
// one held in memory that ends first must still be whole afterwards.
TEST(Images, OutliveTheMemoryTheirTreeWasIn) {
  std::vector<RenderableImage> images;
  {
    boost::json::monotonic_resource arena;
    CodeExecResult r;
    // Moved in, the display keeps the arena as its memory.
    r.Displays.push_back(
        boost::json::object({{"data", boost::json::object{{"image/png", pngValue(1)}}}}, &arena));
    ASSERT_EQ(r.Displays[0].storage().get(), &arena);
    images = extractRenderableImages(r);
  }
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0], image("image/png", pngValue(1)));
}

TEST(Base64, StandardWithPadding) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"Zg=\n=", "f"},
      {"Zh==", "f"},  // stray bits are not an error
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", std::nullopt},  // padding missing
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zm9v=", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // nothing after the padding
      {"Zm8==", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zm9-", std::nullopt},  // the URL alphabet is not standard Base64
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = base64Decode(c.in);
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *c.want);
  }
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(*base64Decode(base64Encode(s)), s);
  }
}

// Base64 the plain way, a bit at a time, for the fast paths to be checked against.
constexpr std::string_view kDigits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string plainEncode(std::string_view bytes) {
  std::string out;
  std::size_t bits = 0;
  unsigned acc = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kDigits[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kDigits[(acc << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// Line breaks dropped, then whole quanta of digits with "=" or "==" only at the very end.
std::optional<std::string> plainDecode(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '\r' && c != '\n') s += c;
  }
  if (s.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::nullopt;
  std::string out;
  std::size_t bits = 0;
  unsigned acc = 0;
  for (std::size_t i = 0; i < s.size() - pad; ++i) {
    const auto at = kDigits.find(s[i]);
    if (at == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

TEST(Base64, AgreesWithThePlainWayAcrossLengthsAndBytes) {
  // Every byte value, every tail length, and lengths on both sides of the block size the
  // fast paths work in.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= 3 * 256; ++n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes += all[(i * 37 + n) % 256];
    SCOPED_TRACE(n);
    const std::string text = base64Encode(bytes);
    ASSERT_EQ(text, plainEncode(bytes));
    auto back = base64Decode(text);
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, bytes);
  }
}

TEST(Base64, EveryByteValueInsideABlockOfDigits) {
  // The block check tests ranges of characters at once: each of the 256 byte values, in place
  // of a digit well inside a block, is taken or refused as the plain way does.
  const std::string clean = base64Encode(std::string(96, '\x5a'));  // 128 digits, two blocks
  for (int b = 0; b < 256; ++b) {
    std::string text = clean;
    text[70] = static_cast<char>(b);
    SCOPED_TRACE(::testing::Message() << "byte " << b);
    const auto want = plainDecode(text);
    auto got = base64Decode(text);
    ASSERT_EQ(static_cast<bool>(got), want.has_value());
    if (want) {
      ASSERT_EQ(*got, *want);
    }
  }
}

TEST(Base64, OneOddCharacterAnywhereInALongText) {
  // One character put into a long text or put in place of one of its characters (a line
  // break, padding, a character outside the alphabet, a digit), at every position of a short
  // text and near the edges of the fast paths' blocks (64 digits) and pieces (4096 digits) and
  // near the end of a long one, in texts with and without padding: decoding agrees with the plain
  // way, and an image keeps its text only when it is already in the form image content carries.
  const auto nearAnEdge = [](std::size_t at, std::size_t size) {
    if (size < 256) return true;  // a short text: every position
    const auto near = [&](std::size_t edge) { return at + 8 > edge && at < edge + 8; };
    return near(0) || near(64) || near(4096) || at + 8 > size;
  };
  for (int length : {150, 149, 148, 3100, 3099}) {
    std::string bytes;
    for (int i = 0; i < length; ++i) bytes += static_cast<char>(i * 13 + 5);
    const std::string clean = base64Encode(bytes);
    for (bool insert : {false, true}) {
      for (char odd : {'\n', '\r', '=', '-', ' ', '\0', '\x80', '@', '[', '`', '{', '*', ',', '.',
                       ':', 'A', '+', '/'}) {
        for (std::size_t at = 0; at < clean.size(); ++at) {
          if (!nearAnEdge(at, clean.size())) continue;
          std::string text = clean;
          if (insert) {
            text.insert(at, 1, odd);
          } else {
            text[at] = odd;
          }
          SCOPED_TRACE(::testing::Message()
                       << length << " bytes, character " << int{odd}
                       << (insert ? " put in at " : " put in place at ") << at);
          const auto want = plainDecode(text);
          auto got = base64Decode(text);
          ASSERT_EQ(static_cast<bool>(got), want.has_value());
          if (want) {
            ASSERT_EQ(*got, *want);
          }

          CodeExecResult r;
          r.Result = boost::json::object{{"image/png", text}};
          auto images = extractRenderableImages(r);
          if (!want) {
            ASSERT_TRUE(images.empty());
            continue;
          }
          ASSERT_EQ(images.size(), 1u);
          ASSERT_EQ(images[0].data, plainEncode(*want));
        }
      }
    }
  }
}

TEST(ContextID, FormAndFreshness) {
  const std::string a = newContextID();
  const std::string b = newContextID();
  EXPECT_TRUE(std::regex_match(a, std::regex("ctx-[0-9a-f]{8}"))) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace corvane::mcp
