#pragma once
// The small text helpers shared by every module's messages.

#include "text/duration.hpp"  // IWYU pragma: export
#include "text/quote.hpp"     // IWYU pragma: export
