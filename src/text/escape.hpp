#pragma once
// Text from the platform made safe to show on a terminal or in a log line. A peer's answer can
// carry escape sequences that set the window title, write the clipboard (OSC 52) or redraw the
// screen, and bidirectional overrides that make a line read differently from its bytes; shown
// as it came, it would act on the user's terminal. Everything that could act is written out as
// a visible escape instead; the rest, non-ASCII text included, is left as it came.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace corvane::text {

enum class LineBreaks {
  escape,  // one line: line feeds and tabs are escaped as well ("\n", "\t")
  keep,    // multi-line text (an answer body): line feeds and tabs stay as they are
};

// Appends s to out with these written as escapes: C0 controls (carriage return as "\r"; line
// feed and tab as "\n" and "\t" unless kept), DEL and C1 controls (ESC is "\u001b"), the
// bidirectional marks, embeddings, overrides and isolates ("\u202e"), and bytes that are not
// UTF-8 ("\xff"). The \u forms are JSON's own, so an escaped JSON text still reads as the
// same JSON. Backslashes are left alone.
//
// Stops before the rune that would take out beyond `limit` bytes and returns how many bytes of
// s were written (s.size() when all of it was).
std::size_t appendEscaped(std::string& out, std::string_view s, LineBreaks breaks,
                          std::size_t limit = std::numeric_limits<std::size_t>::max());

// s with its controls escaped, as appendEscaped writes it.
std::string escapeControls(std::string_view s, LineBreaks breaks);

}  // namespace corvane::text
