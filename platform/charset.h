// The two narrow-text charsets of the system. Windows code calls them the
// "ANSI" code page (what narrow text is read as) and the "OEM" code page (what
// narrow text is produced in). On Linux both are the locale's charset after
// setlocale(); the C locale and an unset locale count as UTF-8.
#pragma once

#include <string>

namespace plat {

// iconv names of the charsets, e.g. "UTF-8" or "CP936".
std::string ansi_charset();
std::string oem_charset();

// Fixes both charsets for the rest of the process (tests use a legacy charset
// this way); an empty name returns to the locale's charset.
void set_charsets(const std::string& ansi, const std::string& oem);

}  // namespace plat
