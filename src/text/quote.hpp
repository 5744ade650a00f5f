#pragma once
// The `%q` form of a text in messages: double quotes around it, backslash escapes for quotes,
// backslashes and anything a terminal would not show as itself.

#include <string>
#include <string_view>

namespace corvane::text {

// "a\"b\n" for a"b<LF>. Printable runes (isPrint) are kept, including non-ASCII ones; the
// usual C escapes stand for \a \b \f \n \r \t \v; other control characters below 0x80 and
// bytes that are not valid UTF-8 become \xNN; other non-printable runes \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);

// Appends quote(s) to out.
void appendQuoted(std::string& out, std::string_view s);

// Letters, marks, numbers, punctuation and symbols (Unicode general categories L, M, N, P, S)
// and the ASCII space. Other spaces, format and control characters, private-use, surrogate
// and unassigned code points are not printable.
bool isPrint(char32_t r);

}  // namespace corvane::text
