// Fuzz target: any bytes through the reader, the writer and the record decoder.
// Properties: nothing crashes or hangs; whatever parses re-encodes to text that parses back to
// the same encoding; text the reader refuses gets a message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.hpp"
#include "json/json.hpp"
#include "text/quote.hpp"

namespace {

namespace json = corvane::json;

struct Leaf {
  std::string Name;
  std::int64_t Code = 0;
  static constexpr std::string_view jsonName = "Leaf";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &Leaf::Name), json::field("code", &Leaf::Code)};
  }
};

struct Tree {
  std::string Text;
  bool Flag = false;
  int Count = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Env;
  std::optional<Leaf> Child;
  std::vector<Leaf> Items;
  boost::json::value Any;
  static constexpr std::string_view jsonName = "Tree";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("text", &Tree::Text),   json::field("flag", &Tree::Flag),
        json::field("count", &Tree::Count), json::field("ratio", &Tree::Ratio),
        json::field("tags", &Tree::Tags),   json::field("env", &Tree::Env),
        json::field("child", &Tree::Child), json::field("items", &Tree::Items),
        json::field("any", &Tree::Any),
    };
  }
};

}  // namespace

int corvane::fuzz::fuzzOneJsonParse(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)corvane::text::quote(text);

  auto v = json::parse(text);
  if (!v) {
    if (v.error().message().empty()) std::abort();
    return 0;
  }
  // One trip may normalise (-0.0 reads back as the integer 0); after that it is a fixed point.
  auto again = json::parse(json::marshal(*v));
  if (!again) std::abort();
  const std::string twice = json::marshal(*again);
  auto third = json::parse(twice);
  if (!third || json::marshal(*third) != twice) std::abort();
  (void)json::marshalIndent(*v, {.sortKeys = true});

  Tree tree;
  if (json::fromValue(*v, tree)) {
    auto back = json::unmarshal<Tree>(json::marshal(tree));
    if (!back) std::abort();
  }
  return 0;
}
