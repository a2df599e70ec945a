// Outside text (from the local channel, the network or files) made safe for a
// log line: one line, bounded length, readable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Bytes of escaped text log_text keeps before it cuts a value.
inline constexpr std::size_t kLogTextMax = 256;

// No cut: every byte is kept (escaped).
inline constexpr std::size_t kLogTextWhole = static_cast<std::size_t>(-1);

// text as it may stand in a log line:
// - "\" becomes "\\"; CR, LF and TAB become "\r", "\n" and "\t"; any other
//   control byte (0x00-0x1F, 0x7F) becomes "\xNN";
// - valid UTF-8 stays as it is, except the C1 controls U+0080-U+009F and the
//   line and paragraph separators U+2028 and U+2029, which become "\uNNNN";
// - a byte that is not part of a valid UTF-8 sequence becomes "\xNN".
// The result is valid UTF-8 without control characters. When the escaped
// text would be longer than max_bytes, it ends after the last whole character
// or escape that fits, followed by "...(cut, N bytes)" where N is the length of
// the original text.
std::string log_text(std::string_view text, std::size_t max_bytes = kLogTextMax);

// As log_text with "\" kept as it is: for text whose backslashes are already
// escapes of its own (compact JSON: the engine's frames, the service's
// answers), which then reads unchanged unless it holds a character log_text
// escapes. Never cut unless max_bytes is given.
std::string log_json_text(std::string_view text, std::size_t max_bytes = kLogTextWhole);

}  // namespace util
