// Opening a link from downloaded data (notices, the customer-service
// address, advertisements) in the desktop's default handler. Only http and
// https links are opened: any other scheme (file:, a desktop file, a custom
// handler) is logged and refused.
#pragma once

#include <string>

// True when url starts with "http://" or "https://" (scheme in any case) and
// names a host.
bool is_web_url(const std::string& url);

// Opens a web url with the desktop's default handler. False (logged) for any
// other url or when the desktop cannot open it.
bool open_web_url(const std::string& url);

// The tip for a link the desktop could not open (no browser, no handler for
// its scheme): its address, so the user can open it another way.
std::u16string link_not_opened_text(const std::string& url);
