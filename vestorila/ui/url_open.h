// Opening a link from downloaded data (notices, the notice banner, the
// acceleration page's tips, advertisements, About, the customer-service
// address) in the desktop's default handler. Only http and https links are
// opened: any other scheme (file:, a desktop file, a custom handler) is
// logged and refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "uikit/ui_types.h"

// True when url starts with "http://" or "https://" (scheme in any case) and
// names a host.
bool is_web_url(const std::string& url);

// Opens a web url with the desktop's default handler. False (logged) for any
// other url or when the desktop cannot open it.
bool open_web_url(const std::string& url);

// The tip for a link the desktop could not open (no browser, no handler for
// its scheme): its address, so the user can open it another way.
std::u16string link_not_opened_text(const std::string& url);

// The one road of every link from downloaded data, wherever it is clicked: a
// link that is not a web address is logged and refused (never handed on,
// never shown); a web address goes to launch, and when launch could not open
// it (no browser) the user is given its address through tip
// (link_not_opened_text). True when the link was opened.
bool open_link(const std::string& url, const std::function<bool(const std::string&)>& launch,
               const std::function<void(const std::u16string&)>& tip);

// The same with the desktop's default handler (open_web_url) and the tip
// (show_tip with "确定" alone) over owner, the main window when none.
bool open_link(uikit::WindowHandle owner, const std::string& url);

// The advertisements' opener in the program (AdMgr::open_url): the same road
// over the window the advertisement was clicked in; 0 when opened, else
// core::kNoAssociation.
std::uint32_t open_ad_link(std::intptr_t parent, const std::string& url);
