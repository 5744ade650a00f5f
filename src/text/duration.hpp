#pragma once
// Durations as people read them in log lines and messages: "2s", "1m4s", "5m0s", "1h0m0s",
// "1.5s", "500ms", "1.5µs", "100ns", "0s".

#include <chrono>
#include <string>

namespace corvane::text {

// Hours, minutes and seconds with the leading zero units left out and the lower units kept
// once a higher one is shown; seconds carry their fraction without trailing zeros. Below one
// second the largest of ms, µs and ns that keeps the integer part non-zero. Negative
// durations get a leading "-".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace corvane::text
