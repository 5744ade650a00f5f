#pragma once
// The shapes a secret takes on its way into a tool result, each recognised on its own: the
// value as it is; JSON-escaped, once (a string inside a JSON answer) and twice (a JSON text
// carried inside another's string), with our writer's escapes and with the minimal ones most
// others use; percent-encoded with upper- and lower-case digits; and Base64 in the standard
// and the URL alphabet, at each of the three offsets the value can have inside the encoded
// bytes. A Base64 form is the run of digits that depend on the value alone: the neighbours'
// bits change the digits at either edge, so those are left out (they carry at most four bits
// of the value each).
//
// Forms shorter than kMinMasked bytes and repeats are left out.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::secrets {

std::vector<std::string> formsOf(std::string_view value);

// The digits of Base64 (standard alphabet when `url` is false) that depend on `value` alone
// when it sits `offset` bytes (0, 1 or 2) past a multiple of three in the encoded bytes.
std::string base64Core(std::string_view value, int offset, bool url = false);

}  // namespace corvane::secrets
