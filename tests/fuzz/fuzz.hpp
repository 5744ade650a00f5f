#pragma once
// The fuzz targets' bodies. Each takes one input, returns 0, and aborts when a property it
// checks does not hold. libFuzzer reaches them through entry.cpp, one executable per target;
// replay_test.cpp feeds them every seed and every saved crasher in the ordinary builds.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane::fuzz {

using Body = int (*)(const std::uint8_t* data, std::size_t size);

int fuzzOneYamuxSession(const std::uint8_t* data, std::size_t size);
int fuzzOneYamuxFrame(const std::uint8_t* data, std::size_t size);
int fuzzOneHttpResponse(const std::uint8_t* data, std::size_t size);
int fuzzOneTunnelAnswer(const std::uint8_t* data, std::size_t size);
int fuzzOneSseParser(const std::uint8_t* data, std::size_t size);
int fuzzOneJsonParse(const std::uint8_t* data, std::size_t size);
int fuzzOneJsonRecord(const std::uint8_t* data, std::size_t size);
int fuzzOneJsonrpc(const std::uint8_t* data, std::size_t size);
int fuzzOneConfigFiles(const std::uint8_t* data, std::size_t size);
int fuzzOneFlags(const std::uint8_t* data, std::size_t size);
int fuzzOneTextEscape(const std::uint8_t* data, std::size_t size);
int fuzzOneClientConfig(const std::uint8_t* data, std::size_t size);

// Every target by the name of its corpus directory, tests/fuzz/corpus/<name>/; the executable
// is <name>_fuzz.
struct Target {
  std::string_view name;
  Body body;
};
inline constexpr Target kTargets[] = {
    {"yamux_session", fuzzOneYamuxSession}, {"yamux_frame", fuzzOneYamuxFrame},
    {"http_response", fuzzOneHttpResponse}, {"tunnel_answer", fuzzOneTunnelAnswer},
    {"sse_parser", fuzzOneSseParser},       {"json_parse", fuzzOneJsonParse},
    {"json_record", fuzzOneJsonRecord},     {"jsonrpc", fuzzOneJsonrpc},
    {"config_files", fuzzOneConfigFiles},   {"flags", fuzzOneFlags},
    {"text_escape", fuzzOneTextEscape},     {"client_config", fuzzOneClientConfig},
};

}  // namespace corvane::fuzz
