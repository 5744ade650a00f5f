// The code tools' side of code execution: images lifted out of a folded result, the Base64
// they travel in, and fresh context ids.

#include "mcp/codeexec.hpp"

#include <gtest/gtest.h>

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
    EXPECT_EQ(images[i - 1], (RenderableImage{"image/png", pngValue(i)}));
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
  EXPECT_EQ(images[0], (RenderableImage{"image/png", base64Encode("png")}));
  EXPECT_EQ(images[1], (RenderableImage{"image/jpeg", base64Encode("jpeg")}));
  EXPECT_EQ(images[2], (RenderableImage{"image/jpeg", base64Encode("d")}));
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
  EXPECT_EQ(images[0], (RenderableImage{"image/png", base64Encode("image")}));
  EXPECT_EQ(images[1], (RenderableImage{"image/jpeg", "Zg=="}));
  EXPECT_EQ(str(r.Result.at("image/png")), "not base64!");
  EXPECT_EQ(r.Stdout,
            "\n[qo-sandbox] 2 of 3 images rendered inline; the rest are referenced in JSON but "
            "not attached as content.\n");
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

TEST(ContextID, FormAndFreshness) {
  const std::string a = newContextID();
  const std::string b = newContextID();
  EXPECT_TRUE(std::regex_match(a, std::regex("ctx-[0-9a-f]{8}"))) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace corvane::mcp
