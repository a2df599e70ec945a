/*
 * Turns a URL into a web origin with GLib's URI parser, and an answer text into the script the
 * page runs. origin_of accepts only http and https with a non-empty host, lowers scheme and host,
 * converts non-ASCII hosts to ASCII and fills in the default port; origin_text and serialize give
 * the comparable text form.
 */
#include "webview/bridge_rules.h"

#include <glib.h>

#include <algorithm>

namespace webview {

std::string Origin::serialize() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return scheme + "://" + h + ":" + std::to_string(port);
}

bool Origin::is_loopback() const {
    if (host == "localhost" || host == "::1")
        return true;
    return host.rfind("127.", 0) == 0 && std::all_of(host.begin(), host.end(), [](char c) {
               return c == '.' || g_ascii_isdigit(c);
           });
}

std::optional<Origin> origin_of(std::string_view url) {
    if (url.empty())
        return std::nullopt;
    std::string text(url);
    GError* error = nullptr;
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
    if (uri == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    Origin o;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    // GUri gives -1 when the URL names no port, which is replaced by the scheme's default below.
    int port = g_uri_get_port(uri);
    bool ok = scheme != nullptr && host != nullptr && host[0] != '\0';
    if (ok) {
        gchar* s = g_ascii_strdown(scheme, -1);
        o.scheme = s;
        g_free(s);
        ok = o.scheme == "http" || o.scheme == "https";
    }
    if (ok) {
        // Internationalised names compare in their ASCII form, as the
        // browser reports them.
        gchar* ascii = g_hostname_is_non_ascii(host) ? g_hostname_to_ascii(host) : g_strdup(host);
        // A failed ASCII conversion returns null, and the URL then has no origin.
        ok = ascii != nullptr && ascii[0] != '\0';
        if (ok) {
            gchar* lower = g_ascii_strdown(ascii, -1);
            o.host = lower;
            g_free(lower);
        }
        g_free(ascii);
    }
    if (ok) {
        o.port = port >= 0 ? port : (o.scheme == "https" ? 443 : 80);
        // An explicit port 0 or one above 65535 leaves the URL without an origin.
        ok = o.port > 0 && o.port <= 65535;
    }
    g_uri_unref(uri);
    if (!ok)
        return std::nullopt;
    return o;
}

std::string origin_text(std::string_view url) {
    auto o = origin_of(url);
    return o ? o->serialize() : std::string();
}

std::string call_js_script(std::string_view text) {
    std::string script = "call_js(\"";
    script.reserve(text.size() + 12);
    // E.g. the text a"b\c becomes call_js("a\"b\\c");.
    for (char c : text) {
        if (c == '\\' || c == '"')
            script += '\\';
        script += c;
    }
    script += "\");";
    return script;
}

}  // namespace webview
