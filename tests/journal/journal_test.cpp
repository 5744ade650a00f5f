// The journal's pieces without a server: the argument summary, the line and its reading back,
// rotation shared by several appenders, the follower across rotation and the recorder's
// outcomes.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "e2e/run.hpp"
#include "journal/entry.hpp"
#include "journal/reader.hpp"
#include "journal/recorder.hpp"
#include "journal/writer.hpp"

namespace corvane::journal {
namespace {

namespace bj = boost::json;

TEST(Summary, KeepsWhatAPersonNeedsAndNoMore) {
  struct Case {
    std::string name, arguments, args, sandbox;
  } cases[] = {
      {"command and url",
       R"({"sandbox_url":"http://x.invalid/api/sandboxes/sb1/runtime","command":"ls"})",
       R"({"command":"ls"})", "sb1"},
      {"a write's size only", R"({"sandbox_id":"sb2","file":"/a","content":"secret stuff"})",
       R"({"file":"/a","content_bytes":12})", "sb2"},
      {"code's size only", R"j({"code":"print(1)","timeout":5})j",
       R"({"code_bytes":8,"timeout":5})", ""},
      {"a secret's value never", R"({"sandbox_id":"s","name":"K","value":"v"})", R"({"name":"K"})",
       "s"},
  };
  for (const auto& c : cases) {
    auto s = summarize(bj::parse(c.arguments));
    EXPECT_EQ(bj::serialize(s.args), c.args) << c.name;
    EXPECT_EQ(s.sandbox, c.sandbox) << c.name;
  }
  auto long_one = summarize(bj::parse(R"({"command":")" + std::string(500, 'y') + R"("})"));
  EXPECT_EQ(long_one.args.at("command").as_string(), std::string(kMaxArgText, 'y') + "…");
}

TEST(Entry, RoundTripsAndRefusesDamage) {
  Entry e;
  e.time = *parseTime("2026-12-18T02:40:01.250Z");
  e.client = "claude 1.0";
  e.tool = "command_run";
  e.sandbox = "sb1";
  e.args = bj::object{{"command", "make \"all\"\n"}};
  e.outcome = std::string(kError);
  e.error = "exit status 2";
  e.duration_ms = 812;
  e.bytes_in = 10;
  e.bytes_out = 20;
  const std::string line = encode(e);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto back = decode(line.substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(encode(*back), line);
  EXPECT_EQ(formatTime(back->time), "2026-12-18T02:40:01.250Z");
  for (std::string_view damaged : {"", "{", "[]", R"({"tool":"x","outcome":"ok"})",
                                   R"({"time":"yesterday","tool":"x","outcome":"ok"})"}) {
    EXPECT_FALSE(decode(damaged)) << damaged;
  }
}

TEST(Entry, FirstLineIsCutOnACharacter) {
  EXPECT_EQ(firstLine("one\ntwo"), "one");
  EXPECT_EQ(firstLine("ééé", 3), "é…");
}

TEST(Duration, Parses) {
  using std::chrono::milliseconds;
  struct Case {
    std::string text;
    long long ms;  // 0: refused
  } cases[] = {{"90s", 90000},    {"15m", 900000}, {"2h", 7200000}, {"1h30m", 5400000},
               {"7d", 604800000}, {"250ms", 250},  {"", 0},         {"5", 0},
               {"-5s", 0},        {"5x", 0},       {"0s", 0}};
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    if (c.ms == 0) {
      EXPECT_FALSE(d) << c.text;
    } else {
      ASSERT_TRUE(d) << c.text;
      EXPECT_EQ(d->count(), c.ms) << c.text;
    }
  }
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(text.substr(at, nl - at));
  }
  return out;
}

// Two appenders (two processes' worth) on one journal with a small rotation size: every line
// lands whole in one of the three kept files, the oldest fall off, and a follower that started
// before sees every line written after it started, in order, across the rotations.
TEST(Appender, RotatesAcrossAppendersAndFollowerKeepsUp) {
  e2e::TempDir dir;
  const auto paths = Paths::in(dir.path());
  constexpr std::uint64_t kSmall = 1000;
  Appender a(paths, kSmall), b(paths, kSmall);
  Follower follower(paths);
  std::vector<std::string> written, followed;
  for (int i = 0; i < 60; ++i) {
    const std::string line = fmt::format("line {:03} {}", i, std::string(40, 'a' + i % 26));
    ASSERT_TRUE((i % 2 ? b : a).append(line + "\n"));
    written.push_back(line);
    if (i % 7 == 0) {
      for (auto& l : follower.poll()) followed.push_back(std::move(l));
    }
  }
  for (auto& l : follower.poll()) followed.push_back(std::move(l));
  EXPECT_EQ(followed, written);

  std::vector<std::string> kept;
  for (int n = kKeptFiles - 1; n >= 0; --n) {
    if (!e2e::exists(paths.generation(n))) {
      EXPECT_EQ(n, 0);  // the live file comes back with the next line after a rotation
      continue;
    }
    EXPECT_EQ(e2e::fileMode(paths.generation(n)), 0600);
    EXPECT_LE(e2e::readFile(paths.generation(n)).size(), kSmall + 60);
    for (auto& l : linesOf(e2e::readFile(paths.generation(n)))) kept.push_back(l);
  }
  EXPECT_FALSE(e2e::exists(paths.generation(kKeptFiles)));
  ASSERT_LT(kept.size(), written.size());
  // The newest lines, in order, none torn.
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), written.end() - kept.size()));
}

TEST(Recorder, OutcomesDurationsAndMasking) {
  std::vector<std::string> sunk;
  auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
  auto mono = std::chrono::steady_clock::time_point{};
  Recorder r([&](std::string l) { sunk.push_back(std::move(l)); },
             [](std::string& l) {
               for (auto at = l.find("hunter22"); at != std::string::npos;
                    at = l.find("hunter22")) {
                 l.replace(at, 8, "[secret PW]");
               }
             },
             [&] { return now; }, [&] { return mono; });
  const mcp::Implementation client{"cli", "2"};
  const bj::value args = bj::parse(R"({"sandbox_id":"sb","command":"echo hunter22"})");
  const bj::value timeout = bj::parse(R"({"status":"hard_timeout"})");
  struct Case {
    mcp::CallOutcome outcome;
    std::string error;
    const bj::value* output;
    std::string want;
  } cases[] = {
      {mcp::CallOutcome::ok, "", nullptr, "ok"},
      {mcp::CallOutcome::ok, "", &timeout, "timed out"},
      {mcp::CallOutcome::error, "boom hunter22\nmore", nullptr, "error"},
      {mcp::CallOutcome::cancelled, "", nullptr, "cancelled"},
  };
  for (const auto& c : cases) {
    const std::string key = "1";
    r.started(mcp::CallStart{key, "command_run", args, client, 100});
    mono += std::chrono::milliseconds(42);
    r.ended(mcp::CallEnd{key, c.outcome, c.error, c.output, 7});
    ASSERT_FALSE(sunk.empty());
    auto e = decode(sunk.back().substr(0, sunk.back().size() - 1));
    ASSERT_TRUE(e) << sunk.back();
    EXPECT_EQ(e->outcome, c.want);
    EXPECT_EQ(e->duration_ms, 42);
    EXPECT_EQ(e->client, "cli 2");
    EXPECT_EQ(sunk.back().find("hunter22"), std::string::npos) << sunk.back();
    if (c.want == "error") {
      EXPECT_EQ(e->error, "boom [secret PW]");
    }
  }
  // An end without a start (a call from before the observer) is no line.
  r.ended(mcp::CallEnd{"9", mcp::CallOutcome::ok, "", nullptr, 0});
  EXPECT_EQ(sunk.size(), 4u);
}

}  // namespace
}  // namespace corvane::journal
