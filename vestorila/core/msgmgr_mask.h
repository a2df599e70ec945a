// What of a request or an answer may reach the log: the values of secret keys
// are replaced, and long texts are cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// Longest request or answer text written into one log line.
inline constexpr std::size_t kLoggedBodyLimit = 4096;

// True for the keys whose values never reach the log: password and password
// digest ("user_passwd", "passwd_md5"), login key ("user_key"), SMS code
// ("check_code") and payment data ("ali_pay_order", "wei_xin_pay_info").
bool is_secret_key(std::string_view key);

// The text with the value of every secret key, at any depth, replaced by
// "***" (a string value keeps its quotes, any other value becomes the string
// "***"). Works on text that is not valid JSON too: wherever a quoted key
// (escapes decoded) is followed by ':', its value is replaced up to where it
// ends; a value that does not end (a cut string, an unclosed object) is
// replaced to the end of the text. Everything else is kept byte for byte.
std::string mask_secrets(std::string_view text);

// mask_secrets, then made safe for one log line by util::log_json_text:
// control characters and bytes that are not UTF-8 escaped, and the text cut
// after kLoggedBodyLimit bytes (never inside a character or an escape) with
// "...(cut, N bytes)".
std::string loggable(std::string_view text);

}  // namespace core
