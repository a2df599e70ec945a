#include "platform/game_launch.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <string.h>

#include <thread>

#include "platform/process.h"

namespace plat {
namespace {

bool ends_with_no_case(const std::string& s, const char* suffix) {
    const std::size_t n = strlen(suffix);
    return s.size() > n && strncasecmp(s.c_str() + s.size() - n, suffix, n) == 0;
}

// "scheme:" at the start as RFC 3986 spells it, followed by "//" or a
// non-path character: "C:\x" and "/a:b" are no links.
bool is_link(const std::string& s) {
    const std::size_t colon = s.find(':');
    if (colon == std::string::npos || colon < 2)
        return false;  // a drive letter is one character
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = s[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!(alpha || (i > 0 && other)))
            return false;
    }
    return s.compare(colon + 1, 2, "//") == 0;
}

std::string take_error(GError* e, const char* fallback) {
    std::string text = e != nullptr && e->message != nullptr ? e->message : fallback;
    if (e != nullptr)
        g_error_free(e);
    return text;
}

}  // namespace

std::string wine_prefix_of(const std::string& exe_path) {
    for (const char* mark : {"/drive_c/", "/dosdevices/"}) {
        const std::size_t at = exe_path.find(mark);
        if (at != std::string::npos && at > 0)
            return exe_path.substr(0, at);
    }
    return {};
}

GameLaunchPlan plan_game_launch(const std::string& start_text) {
    GameLaunchPlan plan;
    plan.target = start_text;
    if (start_text.empty())
        return plan;
    if (is_link(start_text)) {
        plan.kind = GameLaunchKind::kUrl;
    } else if (ends_with_no_case(start_text, ".desktop")) {
        plan.kind = GameLaunchKind::kDesktopEntry;
    } else if (ends_with_no_case(start_text, ".exe")) {
        plan.kind = GameLaunchKind::kWine;
        const std::string prefix = wine_prefix_of(start_text);
        // env(1) sets the one variable and runs wine: no shell in between.
        if (!prefix.empty())
            plan.argv = {"env", "WINEPREFIX=" + prefix, "wine", start_text};
        else
            plan.argv = {"wine", start_text};
    } else {
        plan.kind = GameLaunchKind::kNative;
        plan.argv = {start_text};
    }
    return plan;
}

std::string launch_game(const std::string& start_text) {
    const GameLaunchPlan plan = plan_game_launch(start_text);
    switch (plan.kind) {
        case GameLaunchKind::kNone:
            return "no start program";
        case GameLaunchKind::kUrl: {
            GError* e = nullptr;
            if (!g_app_info_launch_default_for_uri(plan.target.c_str(), nullptr, &e))
                return take_error(e, "no handler for the link");
            return {};
        }
        case GameLaunchKind::kDesktopEntry: {
            GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(plan.target.c_str());
            if (info == nullptr)
                return "not a valid desktop entry";
            GError* e = nullptr;
            const bool ok = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &e);
            g_object_unref(info);
            if (!ok)
                return take_error(e, "the desktop entry did not start");
            return {};
        }
        case GameLaunchKind::kWine:
        case GameLaunchKind::kNative: {
            pid_t pid = 0;
            const std::uint32_t err = spawn_process(plan.argv, &pid);
            if (err != 0 || pid <= 0)
                return "cannot start " + plan.argv[0] + ", error " +
                       std::to_string(err != 0 ? err : 1u);
            std::thread([pid] { wait_child(pid, -1, nullptr); }).detach();
            return {};
        }
    }
    return "unknown start text";
}

}  // namespace plat
