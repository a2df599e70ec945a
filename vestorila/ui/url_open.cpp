/*
 * Opens http and https links from the interface. is_web_url checks each address first.
 * open_web_url tries the default handler of the scheme through GIO, then the desktop's openers:
 * xdg-open, then each command of $BROWSER. It runs them one by one with a bounded wait, off the
 * interface thread when called on it. The open_link overloads put this behind the same check and,
 * when nothing opens the link, show a tip with the address so the user can copy it.
 */
#include "vestorila/ui/url_open.h"

#include <gio/gio.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/process.h"
#include "uikit/ui_types.h"
#include "uikit/ui_window.h"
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

namespace {

// One command of $BROWSER as its words, with the url put in.
std::vector<std::string> browser_command(const std::string& part, const std::string& url) {
    std::vector<std::string> words;
    bool has_url = false;
    std::size_t i = 0;
    while (i < part.size()) {
        while (i < part.size() && (part[i] == ' ' || part[i] == '\t'))
            ++i;
        if (i >= part.size())
            break;
        std::string word;
        bool url_here = false;
        for (; i < part.size() && part[i] != ' ' && part[i] != '\t'; ++i) {
            // A lone '%' at the end of the part is kept as it is, since there is no letter after
            // it to read.
            if (part[i] != '%' || i + 1 >= part.size()) {
                word += part[i];
                continue;
            }
            const char next = part[i + 1];
            if (next == 's') {
                word += url;
                url_here = true;
            } else if (next == '%') {
                word += '%';
            } else if (next == 'c') {
                word += ':';
            } else {
                word += '%';
                word += next;
            }
            ++i;
        }
        // A command whose first word holds the address would run the address itself, so that
        // command is dropped and never run.
        if (url_here && words.empty())
            return {};  // the address in the program's place
        has_url = has_url || url_here;
        words.push_back(std::move(word));
    }
    // With no %s anywhere, the address is added as the last word: "firefox" gives {"firefox",
    // url}, and "firefox %s" gives the same.
    if (!words.empty() && !has_url)
        words.push_back(url);
    return words;
}

enum class OpenerEnd { kOpened, kFailed, kRunning };

OpenerEnd run_opener(const std::vector<std::string>& argv, int bound_ms, pid_t* running) {
    pid_t pid = 0;
    const std::uint32_t err = plat::spawn_process_alone(argv, &pid);
    if (err != 0 || pid <= 0) {
        LOG_INFO("the opener %s cannot be started: error %u", util::log_text(argv[0]).c_str(), err);
        return OpenerEnd::kFailed;
    }
    int status = 0;
    const int ended = plat::wait_child(pid, bound_ms, &status);
    // The opener is still running when the wait ends. Its pid goes back to the caller, which reaps
    // it later.
    if (ended == 0) {
        *running = pid;
        return OpenerEnd::kRunning;
    }
    // Only a normal exit with status 0 counts as opened. Any other result of the wait is a
    // failure, and the next opener is tried.
    if (ended == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return OpenerEnd::kOpened;
    if (ended == 1 && WIFEXITED(status))
        LOG_INFO("the opener %s could not open the link: exit status %d",
                 util::log_text(argv[0]).c_str(), WEXITSTATUS(status));
    else
        LOG_INFO("the opener %s ended without opening the link", util::log_text(argv[0]).c_str());
    return OpenerEnd::kFailed;
}

// Reaps an opener that is still running once it ends.
void reap_later(pid_t pid) {
    try {
        std::thread([pid] { plat::wait_child(pid, -1, nullptr); }).detach();
    } catch (const std::system_error& e) {
        LOG_ERROR("no thread to wait for the opener %d: %s", static_cast<int>(pid), e.what());
    }
}

// job's result, run on a thread of its own while the interface loop goes on
// when called on the interface thread; directly elsewhere. A loop that is
// asked to end meanwhile stops waiting: true then (nothing more is said).
bool off_the_interface_thread(std::function<bool()> job) {
    uikit::MessageLoop& loop = uikit::MessageLoop::instance();
    if (!loop.IsLoopThread())
        return job();
    struct State {
        std::atomic<bool> done{false};
        std::atomic<bool> result{false};
    };
    // The state is shared, not kept on this stack, because a detached worker may still write to it
    // after this function has returned.
    auto state = std::make_shared<State>();
    std::thread worker;
    try {
        worker = std::thread([state, job = std::move(job)] {
            state->result.store(job());
            state->done.store(true);
            uikit::MessageLoop::instance().Wake();
        });
    } catch (const std::system_error& e) {
        LOG_ERROR("no thread for the link's opener: %s", e.what());
        return false;
    }
    loop.RunUntil([&state] { return state->done.load(); });
    if (!state->done.load()) {
        worker.detach();  // ends by itself; its answer is no longer wanted
        return true;
    }
    // Only its wake-up is left: the loop is not touched after this returns.
    worker.join();
    return state->result.load();
}

}  // namespace

std::vector<std::vector<std::string>> desktop_openers(const std::string& url,
                                                      const std::string& browser) {
    // xdg-open always comes first. $BROWSER adds its commands in order, split at ':', which is why
    // %c writes a colon inside a command.
    std::vector<std::vector<std::string>> openers{{"xdg-open", url}};
    std::size_t start = 0;
    // The '<=' lets a trailing empty part go through browser_command. An empty $BROWSER gives one
    // empty part, which gives no words, so only xdg-open is left.
    while (start <= browser.size()) {
        std::size_t colon = browser.find(':', start);
        if (colon == std::string::npos)
            colon = browser.size();
        std::vector<std::string> command =
            browser_command(browser.substr(start, colon - start), url);
        if (!command.empty())
            openers.push_back(std::move(command));
        start = colon + 1;
    }
    return openers;
}

bool run_desktop_openers(const std::vector<std::vector<std::string>>& openers, int bound_ms) {
    for (const std::vector<std::string>& argv : openers) {
        if (argv.empty())
            continue;
        pid_t running = 0;
        // An opener that is still running after bound_ms ends the search like one that exited with
        // 0. Only a failure moves on to the next opener.
        const OpenerEnd end = run_opener(argv, bound_ms, &running);
        if (end == OpenerEnd::kFailed)
            continue;
        if (end == OpenerEnd::kRunning) {
            LOG_INFO("the opener %s still runs after %d ms: taken as opened",
                     util::log_text(argv[0]).c_str(), bound_ms);
            reap_later(running);
        }
        LOG_INFO("URL opened successfully by %s", util::log_text(argv[0]).c_str());
        return true;
    }
    return false;
}

bool open_web_url(const std::string& url) {
    if (!is_web_url(url)) {
        LOG_ERROR("not opened: only http and https links are opened (%s)",
                  util::log_text(url).c_str());
        return false;
    }
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        LOG_INFO("URL opened successfully by the handler of its scheme");
        return true;
    }
    // Not yet a failure: the desktop's openers come next.
    LOG_INFO("open %s failed: %s", util::log_text(url).c_str(),
             util::log_text(err != nullptr ? err->message : "").c_str());
    // The GError is freed only after its message has been logged.
    if (err != nullptr)
        g_error_free(err);
    // The desktop's own openers, as a bare window manager's set-up has them.
    const char* browser = std::getenv("BROWSER");
    std::vector<std::vector<std::string>> openers =
        desktop_openers(url, browser != nullptr ? browser : "");
    // run_desktop_openers may wait up to kOpenerWaitMs for each opener. Running it on the
    // interface thread would freeze the windows for that time.
    if (off_the_interface_thread(
            [openers = std::move(openers)] { return run_desktop_openers(openers, kOpenerWaitMs); }))
        return true;
    LOG_ERROR("no opener of the desktop opened %s", util::log_text(url).c_str());
    return false;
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
    // An empty launch function is treated like a failed launch, so the tip still shows.
    if (launch && launch(url))
        return true;
    // No browser here: the address, to be opened another way.
    if (tip)
        tip(link_not_opened_text(url));
    return false;
}

bool open_link(uikit::WindowHandle owner, const std::string& url) {
    // open_web_url serves as the launcher. The tip has only its confirming button, and with owner
    // kNoWindow, show_tip places it over the main window.
    return open_link(url, open_web_url, [owner](const std::u16string& text) {
        show_tip(true, false, owner, false, nullptr, text, "确定", "");
    });
}

std::uint32_t open_ad_link(std::intptr_t parent, const std::string& url) {
    // A link that did not open, whether refused or failed, comes back as core::kNoAssociation, and
    // 0 means it opened.
    return open_link(static_cast<uikit::WindowHandle>(parent), url) ? 0 : core::kNoAssociation;
}
