#include "vestorila/core/ad_mgr.h"

#include <dirent.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "platform/win_errors.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/http_download.h"
#include "vestorila/core/picture_check.h"
#include "vestorila/core/userdatastore.h"

namespace core {
namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::uint32_t open_with_default_handler(WindowHandle, const std::string& url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        return 0;
    LOG_ERROR("open %s: %s", util::log_text(url).c_str(),
              util::log_text(error != nullptr ? error->message : "no handler").c_str());
    if (error != nullptr)
        g_error_free(error);
    return kNoAssociation;
}

}  // namespace

AdMgr& AdMgr::instance() {
    static AdMgr* mgr = new AdMgr();
    return *mgr;
}

AdMgr::AdMgr(std::string img_folder)
    : open_url(open_with_default_handler), img_folder_(std::move(img_folder)) {}

std::string AdMgr::img_folder() const {
    return img_folder_.empty() ? ConfigFileMgr::instance().ad_img_path : img_folder_;
}

std::string AdMgr::get_ad_img_path(const std::string& url) const {
    const std::size_t slash = url.rfind('/');
    const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    if (!is_plain_file_name(name))
        return std::string();
    return util::path_join(img_folder(), name);
}

void AdMgr::update_ad(std::vector<AdGroup> groups) {
    update_ad(std::move(groups), std::time(nullptr));
}

void AdMgr::update_ad(std::vector<AdGroup> groups, std::time_t now) {
    std::set<std::string> urls;
    for (const AdGroup& group : groups)
        for (const AdUnit& unit : group.ad_unit_list)
            urls.insert(unit.image_url);
    {
        std::lock_guard<std::mutex> lock(mu_);
        groups_ = std::move(groups);
        unanswered_urls_.clear();
    }
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr && local.tm_mday == 1)
        (void)delete_dir_recursive(img_folder());
    // The kept copies are decoded to find a damaged one, each within the
    // picture's time bound and on a thread of its own, so that one slow
    // picture costs the start-up that bound once, whatever the others.
    struct Kept {
        std::string url;
        std::string path;
        uikit::Decoded outcome = uikit::Decoded::kRefused;
    };
    std::vector<Kept> kept;
    for (const std::string& url : urls) {
        const std::string path = get_ad_img_path(url);
        if (path.empty())
            continue;
        if (!exists(path)) {
            down_load_file(url);
        } else if (remove_oversized_picture(path)) {
            // Kept by an earlier run: fetched once more, and refused again
            // unless the service has mended it.
            down_load_file(url);
        } else {
            kept.push_back(Kept{url, path});
        }
    }
    if (!kept.empty())
        LOG_INFO("checking %zu kept advertisement pictures", kept.size());
    {
        std::vector<std::thread> checks;
        checks.reserve(kept.size());
        for (Kept& k : kept)
            checks.emplace_back([&k] { k.outcome = check_kept_picture(k.path); });
        for (std::thread& t : checks)
            t.join();
    }
    for (const Kept& k : kept) {
        if (k.outcome == uikit::Decoded::kTooSlow) {
            // Removed, as an oversized one: fetched once more.
            down_load_file(k.url);
        } else if (k.outcome == uikit::Decoded::kRefused) {
            // A damaged copy is fetched again; it stays until a whole one
            // replaces it.
            LOG_ERROR("ad picture %s does not load: fetched again", k.path.c_str());
            down_load_file(k.url);
        }
    }
}

std::size_t AdMgr::retry_unanswered() {
    std::set<std::string> urls;
    {
        std::lock_guard<std::mutex> lock(mu_);
        urls.swap(unanswered_urls_);
    }
    std::size_t fetched = 0;
    for (const std::string& url : urls) {
        down_load_file(url);
        if (exists(get_ad_img_path(url)))
            ++fetched;
    }
    if (!urls.empty())
        LOG_INFO("%zu of %zu advertisement pictures fetched again", fetched, urls.size());
    return fetched;
}

bool AdMgr::down_load_file(const std::string& url) {
    const std::string path = get_ad_img_path(url);
    if (path.empty()) {
        LOG_ERROR("fatal error. download file fail, url=%s! error:%d", util::log_text(url).c_str(),
                  static_cast<int>(plat::kErrorInvalidParameter));
        return true;
    }
    const std::string folder = img_folder();
    struct stat st {};
    if ((stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) &&
        !util::create_dir_recursive(folder)) {
        LOG_ERROR("create download floader fail! path=%s", folder.c_str());
        return true;
    }
    // The download lands under a temporary name and is renamed when whole.
    bool unanswered = false;
    if (http_download_file(url, path, picture_rules(), &unanswered) != 0) {
        const std::uint32_t error = plat::get_last_error();
        LOG_ERROR("fatal error. download file fail, url=%s! error:%d", util::log_text(url).c_str(),
                  static_cast<int>(error));
        if (unanswered) {
            std::lock_guard<std::mutex> lock(mu_);
            unanswered_urls_.insert(url);
            return false;
        }
        return true;
    }
    // Larger than any window shows: not kept (this run does not fetch it
    // again; the next start asks once more).
    (void)remove_oversized_picture(path);
    return true;
}

std::vector<AdUnit> AdMgr::get_ad(const std::string& ad_type) const {
    std::vector<AdUnit> units;
    std::lock_guard<std::mutex> lock(mu_);
    for (const AdGroup& group : groups_) {
        if (group.ad_type != ad_type)
            continue;
        for (const AdUnit& unit : group.ad_unit_list) {
            const std::string path = get_ad_img_path(unit.image_url);
            if (path.empty() || !exists(path))
                continue;
            AdUnit local = unit;
            local.image_url = path;
            units.push_back(std::move(local));
        }
        break;
    }
    return units;
}

void AdMgr::ad_action(WindowHandle parent, const AdUnit& unit) {
    if (unit.action_type == 1 && !unit.url.empty()) {
        if (web_view_ != nullptr)
            web_view_->show_modal(parent, unit.url);
        return;
    }
    if (unit.action_type != 2)
        return;
    // Only web addresses go to the desktop's opener; never a file or a
    // command, never through a shell.
    std::uint32_t rc = plat::kErrorInvalidParameter;
    if (unit.url.rfind("https://", 0) == 0 || unit.url.rfind("http://", 0) == 0)
        rc = open_url(parent, unit.url);
    if (rc != 0)
        LOG_ERROR("Error: Unable to open URL. Error code:%d", static_cast<int>(rc));
    else
        LOG_INFO("URL opened successfully. Error code:%d", 0);
}

std::optional<AdUnit> AdMgr::take_popup_ad(UserDataStore& store) const {
    // One lock over the check and the record: two windows opening at once
    // cannot both show it.
    std::lock_guard<std::recursive_mutex> lock(store.lock());
    if (store.get_acc_game().empty())
        return std::nullopt;
    std::vector<AdUnit> units = get_ad("main_popup_ad");
    if (units.empty())
        return std::nullopt;
    const std::uint64_t since = store.now_ms() - store.get_last_popup_ad_show_time();
    if (units.front().popup_ad_show_type == 1 && since < kPopupAdIntervalMs)
        return std::nullopt;
    store.set_last_popup_ad_show_time();
    return std::move(units.front());
}

bool delete_dir_recursive(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    bool ok = true;
    while (ok) {
        errno = 0;
        dirent* e = readdir(dir);
        if (e == nullptr) {
            ok = errno == 0;
            break;
        }
        if (e->d_name[0] == '.')
            continue;
        const std::string path = folder + "/" + e->d_name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            ok = false;
        else if (S_ISDIR(st.st_mode))
            ok = delete_dir_recursive(path);  // a link to a folder is removed, not followed
        else
            ok = unlink(path.c_str()) == 0;
    }
    closedir(dir);
    return ok && rmdir(folder.c_str()) == 0;
}

}  // namespace core
