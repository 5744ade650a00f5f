// Every seed and every saved crasher of every fuzz target, through the target's body. A body
// aborts when a property breaks, so a failure here names the file on the way out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::fuzz::Target;

const fs::path kFuzzDir = fs::path(CORVANE_SOURCE_DIR) / "tests" / "fuzz";

std::vector<fs::path> inputs(const Target& t) {
  std::vector<fs::path> out;
  for (const char* dir : {"corpus", "regressions"}) {
    fs::path d = kFuzzDir / dir / t.name;
    if (!fs::is_directory(d)) continue;
    for (const auto& e : fs::directory_iterator(d)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Replay : public testing::TestWithParam<Target> {};

TEST_P(Replay, EverySeedAndCrasher) {
  const auto files = inputs(GetParam());
  EXPECT_FALSE(files.empty()) << "no seed corpus under " << (kFuzzDir / "corpus" / GetParam().name);
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Printed first: an abort inside the body ends the process before any assertion could.
    std::fprintf(stderr, "replay %s\n", f.c_str());
    EXPECT_EQ(GetParam().body(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0)
        << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, testing::ValuesIn(corvane::fuzz::kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
