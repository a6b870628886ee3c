#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text that quotes input, made safe to show. A terminal, the journal, a log
// viewer or a window then shows what the bytes are instead of obeying them
// (a colour change, a cursor move, a right-to-left override that turns
// "\u202e1.1.1.932" into what looks like 239.1.1.1).
//
// Escaped, and nothing else:
// - control characters (U+0000-U+001F, U+007F) as \xHH, e.g. \x1b, \x00;
// - bytes that are not valid UTF-8 as \xHH, one each, e.g. \xff;
// - characters that move, hide or break text as \uXXXX, e.g. \u202e: the C1
//   controls (U+0080-U+009F), no-break space (U+00A0), U+061C, zero-width
//   and direction marks (U+200B-U+200F), line and paragraph separators and
//   direction embeddings and overrides (U+2028-U+202E), invisible operators
//   and direction isolates (U+2060-U+2069), U+FDD0-U+FDEF, byte-order mark
//   (U+FEFF) and interlinear annotations (U+FFF9-U+FFFB).
// A backslash stays as it is, so that text escaped once comes out of a
// second escape unchanged: a logger may escape every line it writes
// without escaping the quotes inside it twice.
enum class PrintableTabs { Escaped, Kept };

// Whether `text` comes out of PrintableText unchanged.
bool IsPrintableText(std::string_view text, PrintableTabs tabs = PrintableTabs::Escaped);

// `text` with the characters above escaped, at most `most` bytes long: the
// cut falls before a character or an escape, never inside one.
std::string PrintableText(std::string_view text, PrintableTabs tabs = PrintableTabs::Escaped,
                          size_t most = std::string::npos);
