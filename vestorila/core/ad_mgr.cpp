#include "vestorila/core/ad_mgr.h"

#include <dirent.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include "platform/win_errors.h"
#include "uikit/decode_pool.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/http_download.h"
#include "vestorila/core/picture_check.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/core/window_messages.h"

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
    std::uint64_t run = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        groups_ = std::move(groups);
        unanswered_urls_.clear();
        // What an earlier call left undecided is decided anew here: its
        // checks still on the pool, and its fetching, no longer count.
        run = ++run_;
        to_check_.clear();
        unchecked_.clear();
        refetch_.clear();
    }
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr && local.tm_mday == 1)
        (void)delete_dir_recursive(img_folder());
    // Every copy on disk is decoded to find one that cannot be shown, on the
    // client's decoding pool, and not waited for: the start goes on, and a
    // picture is offered once its check has passed.
    std::size_t kept = 0;
    for (const std::string& url : urls) {
        const std::string path = get_ad_img_path(url);
        if (path.empty())
            continue;
        if (!exists(path)) {
            (void)fetch_and_check(url, run);
        } else if (remove_oversized_picture(path)) {
            // Kept by an earlier run: fetched once more, and refused again
            // unless the service has mended it.
            (void)fetch_and_check(url, run);
        } else {
            ++kept;
            std::lock_guard<std::mutex> lock(mu_);
            queue_check_locked(Kept{url, path, true, run});
        }
    }
    if (kept > 0)
        LOG_INFO("checking %zu kept advertisement pictures", kept);
}

bool AdMgr::fetch_and_check(const std::string& url, std::uint64_t run) {
    const std::string path = get_ad_img_path(url);
    if (path.empty())
        return false;
    {
        // Not offered from the moment it lands until its check has passed.
        std::lock_guard<std::mutex> lock(mu_);
        if (run == run_)
            unchecked_.insert(path);
    }
    down_load_file(url);
    const bool fetched = exists(path);
    std::lock_guard<std::mutex> lock(mu_);
    if (run != run_)
        return fetched;  // a later update_ad looks at it again
    if (fetched)
        queue_check_locked(Kept{url, path, false, run});
    else
        unchecked_.erase(path);
    return fetched;
}

void AdMgr::queue_check_locked(Kept kept) {
    unchecked_.insert(kept.path);
    to_check_.push_back(std::move(kept));
    start_checks_locked();
}

void AdMgr::start_checks_locked() {
    while (checks_running_ < kChecksAtOnce && !to_check_.empty() && !closing_) {
        const Kept k = std::move(to_check_.front());
        to_check_.pop_front();
        ++checks_running_;
        const bool queued = uikit::DecodePool::instance().submit(
            [this, k](const std::atomic<bool>& stop) {
                check_done(k, true,
                           check_kept_picture(
                               k.path, uikit::DecodeBound{uikit::kPictureDecodeTime, &stop}));
            },
            uikit::DecodePool::Kind::kCheck,
            [this, k] { check_done(k, false, uikit::Decoded::kEnded); });
        if (!queued) {
            // The pool has ended (or is full): not checked, not offered
            // this run.
            --checks_running_;
            to_check_.clear();
            changed_.notify_all();
            return;
        }
    }
}

void AdMgr::check_done(const Kept& kept, bool ran, uikit::Decoded outcome) {
    MainWindowPoster* poster = nullptr;
    std::unique_lock<std::mutex> lock(mu_);
    if (kept.run != run_) {
        // Of an earlier update_ad: the later one checks its own.
    } else if (outcome == uikit::Decoded::kPicture) {
        if (unchecked_.erase(kept.path) != 0)
            poster = poster_;
    } else if (outcome == uikit::Decoded::kTooSlow || outcome == uikit::Decoded::kRefused) {
        // Removed by the check, as one refused by its header: not offered.
        // A kept copy is fetched once more (and that copy checked); one
        // downloaded this run waits for the next start.
        if (kept.fetch_again) {
            LOG_ERROR("ad picture %s does not load: fetched again",
                      util::log_text(kept.path).c_str());
            refetch_locked(kept.url);
        } else {
            unchecked_.erase(kept.path);
        }
    }
    if (poster != nullptr) {
        // Still counted as running: whoever waits for the checks (the
        // destructor among them) waits for this too.
        lock.unlock();
        (void)poster->post(WM_AD_PICTURES_CHANGED, 0, nullptr);
        lock.lock();
    }
    --checks_running_;
    // Ended: the program ends; nothing is decided, nothing offered.
    if (ran)
        start_checks_locked();
    else
        to_check_.clear();
    changed_.notify_all();
}

void AdMgr::refetch_locked(const std::string& url) {
    refetch_.push_back(Refetch{url, run_});
    if (fetching_)
        return;
    fetching_ = true;
    try {
        std::thread([this] { fetch_thread(); }).detach();
    } catch (const std::system_error& e) {
        LOG_ERROR("ad picture fetching thread cannot be started: %s", e.what());
        fetching_ = false;
        for (const Refetch& r : refetch_)
            unchecked_.erase(get_ad_img_path(r.url));
        refetch_.clear();
    }
}

void AdMgr::fetch_thread() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!refetch_.empty() && !closing_) {
        const Refetch r = std::move(refetch_.front());
        refetch_.pop_front();
        lock.unlock();
        // Announced (WM_AD_PICTURES_CHANGED) once its check has passed.
        (void)fetch_and_check(r.url, r.run);
        lock.lock();
    }
    refetch_.clear();
    fetching_ = false;
    changed_.notify_all();
}

AdMgr::~AdMgr() {
    std::unique_lock<std::mutex> lock(mu_);
    closing_ = true;
    to_check_.clear();
    changed_.wait(lock, [this] { return checks_running_ == 0 && !fetching_; });
}

bool AdMgr::wait_checked(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(
        lock, timeout, [this] { return checks_running_ == 0 && to_check_.empty() && !fetching_; });
}

std::size_t AdMgr::unchecked() const {
    std::lock_guard<std::mutex> lock(mu_);
    return unchecked_.size();
}

void AdMgr::set_poster(MainWindowPoster* poster) {
    std::lock_guard<std::mutex> lock(mu_);
    poster_ = poster;
}

std::size_t AdMgr::retry_unanswered() {
    std::set<std::string> urls;
    {
        std::lock_guard<std::mutex> lock(mu_);
        urls.swap(unanswered_urls_);
    }
    std::uint64_t run = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        run = run_;
    }
    std::size_t fetched = 0;
    for (const std::string& url : urls)
        fetched += fetch_and_check(url, run) ? 1 : 0;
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
            // A kept picture whose check has not passed is not shown yet.
            if (path.empty() || !exists(path) || unchecked_.count(path) != 0)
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
