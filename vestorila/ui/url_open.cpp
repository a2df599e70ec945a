#include "vestorila/ui/url_open.h"

#include <gio/gio.h>

#include <cctype>

#include "uikit/ui_types.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"
#include "vestorila/core/ad_mgr.h"
#include "vestorila/ui/tip_wnd.h"

bool is_web_url(const std::string& url) {
    std::size_t colon = url.find("://");
    if (colon == std::string::npos)
        return false;
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https")
        return false;
    std::size_t host = colon + 3;
    if (host >= url.size() || url[host] == '/' || url[host] == '?' || url[host] == '#')
        return false;
    for (char c : url) {
        // Control characters and blanks never belong in a link we hand on.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

bool open_web_url(const std::string& url) {
    if (!is_web_url(url)) {
        LOG_ERROR("not opened: only http and https links are opened (%s)", url.c_str());
        return false;
    }
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        LOG_ERROR("open %s failed: %s", url.c_str(), err != nullptr ? err->message : "");
        if (err != nullptr)
            g_error_free(err);
        return false;
    }
    return true;
}

std::u16string link_not_opened_text(const std::string& url) {
    return u"无法打开链接，请在浏览器中打开以下地址：\n" + uikit::ui_text16(url);
}

bool open_link(const std::string& url, const std::function<bool(const std::string&)>& launch,
               const std::function<void(const std::u16string&)>& tip) {
    if (!is_web_url(url)) {
        LOG_ERROR("not opened: only http and https links are opened (%s)",
                  util::log_text(url).c_str());
        return false;
    }
    if (launch && launch(url))
        return true;
    // No browser here: the address, to be opened another way.
    if (tip)
        tip(link_not_opened_text(url));
    return false;
}

bool open_link(uikit::WindowHandle owner, const std::string& url) {
    return open_link(url, open_web_url, [owner](const std::u16string& text) {
        show_tip(true, false, owner, false, nullptr, text, "确定", "");
    });
}

std::uint32_t open_ad_link(std::intptr_t parent, const std::string& url) {
    return open_link(static_cast<uikit::WindowHandle>(parent), url) ? 0 : core::kNoAssociation;
}
