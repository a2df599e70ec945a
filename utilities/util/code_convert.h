// Conversions between the system's three kinds of text: narrow text in the
// ANSI/OEM charsets (plat::ansi_charset / plat::oem_charset), UTF-16 and
// UTF-8. Each conversion stops at the text's first NUL. Failures raise
// std::exception-derived errors whose what() is one of the three texts below.
#pragma once

#include <string>
#include <string_view>

namespace util {

inline constexpr const char* kInvalidUtf8Sequence = "Invalid UTF-8 sequence.";
inline constexpr const char* kErrorInConversion = "Error in conversion.";
inline constexpr const char* kLaFalla = "La falla!";

// UTF-16 -> narrow text in the OEM charset.
std::string wide_to_oem(std::u16string_view text);
// UTF-8 -> UTF-16 -> narrow text in the OEM charset.
std::string utf8_to_oem(std::string_view text);
// Narrow text in the ANSI charset -> UTF-16.
std::u16string ansi_to_wide(std::string_view text);
// Narrow text in the ANSI charset -> UTF-16 -> UTF-8.
std::string ansi_to_utf8(std::string_view text);
// UTF-16 -> UTF-8 (the second step of ansi_to_utf8).
std::string wide_to_utf8(std::u16string_view text);

// Structural UTF-8 check over the whole string (NUL bytes included).
bool is_valid_utf8(std::string_view text);

}  // namespace util
