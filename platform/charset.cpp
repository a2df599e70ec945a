#include "platform/charset.h"

#include <langinfo.h>

#include <mutex>

namespace plat {
namespace {

std::mutex g_mutex;
std::string g_ansi;
std::string g_oem;

std::string locale_charset() {
    const char* cs = nl_langinfo(CODESET);
    std::string name = cs ? cs : "";
    // The C/POSIX locale reports ASCII; the system treats it as UTF-8.
    if (name.empty() || name == "ANSI_X3.4-1968" || name == "ASCII" || name == "US-ASCII")
        return "UTF-8";
    return name;
}

}  // namespace

std::string ansi_charset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_ansi.empty() ? locale_charset() : g_ansi;
}

std::string oem_charset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_oem.empty() ? locale_charset() : g_oem;
}

void set_charsets(const std::string& ansi, const std::string& oem) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ansi = ansi;
    g_oem = oem;
}

}  // namespace plat
