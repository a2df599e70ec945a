// Opening a link from downloaded data (notices, the notice banner, the
// acceleration page's tips, advertisements, About, the customer-service
// address) in the desktop's default handler. Only http and https links are
// opened: any other scheme (file:, a desktop file, a custom handler) is
// logged and refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uikit/ui_types.h"

// True when url starts with "http://" or "https://" (scheme in any case) and
// names a host.
bool is_web_url(const std::string& url);

// Opens a web url the way the desktop does: the handler registered for its
// scheme (GIO's default application), else the desktop's usual openers in
// turn (desktop_openers). False (logged) for any other url or when none of
// them opened it. On the interface thread the openers are waited for on a
// thread of their own while the interface goes on (nested loop).
bool open_web_url(const std::string& url);

// The commands tried after the registered handler, in order, each as its
// argument vector, never for a shell: "xdg-open URL" (looked up on PATH),
// then each command of the colon-separated list `browser` ($BROWSER): split
// into words at blanks (no quoting), "%s" in a word replaced by the url
// within that word, "%%" by "%" and "%c" by ":"; a command without "%s" gets
// the url as a last argument of its own. A command whose program word holds
// "%s" is left out. url is a web address (is_web_url).
std::vector<std::vector<std::string>> desktop_openers(const std::string& url,
                                                      const std::string& browser);

// Runs the openers in order until one opens the url: one that exits with
// status 0 within bound_ms has opened it, one that fails (cannot be started,
// ends otherwise) hands on to the next, and one still running after bound_ms
// is taken as opened (a browser started in the foreground); such a child is
// reaped when it ends, on a thread of its own. Blocks the calling thread.
// True when one opened the url.
bool run_desktop_openers(const std::vector<std::vector<std::string>>& openers, int bound_ms);

// How long an opener is waited for before it is taken as opened.
inline constexpr int kOpenerWaitMs = 5000;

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
