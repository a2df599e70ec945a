// The advertisements of the start-up answer: their pictures in the per-user
// "ad_img" folder, which of a slot can be shown now, and the click action.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "uikit/picture_size.h"
#include "vestorila/core/ad_info.h"
#include "vestorila/core/message_post.h"
#include "vestorila/core/window_post.h"

namespace core {

class UserDataStore;

// Time between two pop-ups of a unit whose popup_ad_show_type is 1.
inline constexpr std::uint64_t kPopupAdIntervalMs = 43'200'000;  // 12 hours

// The web-view window of the interface kit (a test's in tests).
class AdWebView {
public:
    virtual ~AdWebView() = default;
    // Shows url in a modal web-view window over parent; returns when closed.
    virtual void show_modal(WindowHandle parent, const std::string& url) = 0;
};

// The shell's answer when no program is associated with what it was asked to
// open.
inline constexpr std::uint32_t kNoAssociation = 31;

class AdMgr {
public:
    // Over the process-wide configuration's ad_img_path.
    static AdMgr& instance();
    // img_folder: where the pictures are kept ("" = the configuration's).
    explicit AdMgr(std::string img_folder = "");
    // Waits for its checks under way and its fetching thread.
    ~AdMgr();
    AdMgr(const AdMgr&) = delete;
    AdMgr& operator=(const AdMgr&) = delete;

    // Takes the groups, clears the picture folder on the first day of a
    // month, and downloads every missing picture (one after the other).
    // Every picture on disk, kept by an earlier run or downloaded now, is
    // then checked on the client's decoding pool (uikit::DecodePool), never
    // waited for here: a picture is offered (get_ad) once its check has
    // passed, and WM_AD_PICTURES_CHANGED is posted then. One that does not
    // decode, or not within its time, is removed and not offered; a kept one
    // is fetched once more (on a thread of the manager's own) and that copy
    // checked the same way, one downloaded now waits for the next start.
    void update_ad(std::vector<AdGroup> groups);
    void update_ad(std::vector<AdGroup> groups, std::time_t now);

    // Kept pictures checked at once on the pool (the rest wait their turn
    // here, so the pictures a window wants never wait behind them).
    static constexpr int kChecksAtOnce = 2;
    // Waits until every picture's check (and the fetching they asked for)
    // is done; false at the time-out (tests).
    bool wait_checked(std::chrono::milliseconds timeout);
    // Pictures on disk (or being fetched) whose check has not passed yet.
    std::size_t unchecked() const;
    // Where WM_AD_PICTURES_CHANGED goes.
    void set_poster(MainWindowPoster* poster);

    // The service answers again: the pictures whose download failed for
    // want of it are downloaded again, once (one that fails so again waits
    // for the next call). Returns how many of them are now on disk; each is
    // offered once its check has passed, as update_ad's.
    std::size_t retry_unanswered();

    // The slot's units whose picture is on disk, image_url replaced by the
    // local path.
    std::vector<AdUnit> get_ad(const std::string& ad_type) const;

    void ad_action(WindowHandle parent, const AdUnit& unit);

    // The pop-up rule the main window applies when it opens. Nothing when
    // the user's game library is empty or the "main_popup_ad" slot has no
    // unit with its picture on disk; else the first such unit, unless its
    // popup_ad_show_type is 1 and less than 12 hours have passed since the
    // last pop-up (now minus the stored time as an unsigned number, so a
    // stored time in the future shows it). When it is shown, the store
    // records the show time and saves, all under the store's lock; the
    // store's clock is the one compared.
    std::optional<AdUnit> take_popup_ad(UserDataStore& store) const;

    // The folder joined with the URL's text after its last "/"; "" when that
    // text is not a plain file name.
    std::string get_ad_img_path(const std::string& url) const;
    // False when the download failed for want of the server (kept for
    // retry_unanswered).
    bool down_load_file(const std::string& url);

    std::string img_folder() const;
    void set_web_view(AdWebView* view) { web_view_ = view; }
    // Opens a web address in the desktop's default handler for its scheme
    // (GIO, as the desktop itself does; no helper program, no shell): 0, or
    // an error value after the reason was logged. The windows put in their
    // own road, which tells the user, over parent, the address it could not
    // open.
    std::function<std::uint32_t(WindowHandle parent, const std::string& url)> open_url;

private:
    struct Kept {
        std::string url;
        std::string path;
        // Kept by an earlier run: fetched once more when refused.
        bool fetch_again = false;
        // The update_ad it belongs to: a later one decides anew.
        std::uint64_t run = 0;
    };
    struct Refetch {
        std::string url;
        std::uint64_t run = 0;
    };
    // Under mu_: path's picture is checked (on the pool, in turn).
    void queue_check_locked(Kept kept);
    // Under mu_: hands the pool checks from to_check_, up to kChecksAtOnce.
    void start_checks_locked();
    void check_done(const Kept& kept, bool ran, uikit::Decoded outcome);
    // Under mu_: url is fetched again on the fetching thread.
    void refetch_locked(const std::string& url);
    void fetch_thread();
    // Downloads url and queues the check of what is then on disk (for run,
    // not offered meanwhile); true when it is on disk.
    bool fetch_and_check(const std::string& url, std::uint64_t run);

    std::string img_folder_;
    // The groups are replaced by the start-up (or its request asked again
    // later) while the interface reads them.
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::vector<AdGroup> groups_;            // guarded by mu_
    std::set<std::string> unanswered_urls_;  // guarded by mu_
    std::set<std::string> unchecked_;        // paths; guarded by mu_
    std::deque<Kept> to_check_;              // guarded by mu_
    int checks_running_ = 0;                 // guarded by mu_
    std::deque<Refetch> refetch_;            // guarded by mu_
    std::uint64_t run_ = 0;                  // update_ad calls; guarded by mu_
    bool closing_ = false;                   // the destructor runs; guarded by mu_
    // A fetching thread runs (detached: the program may end while it
    // downloads; the destructor waits for it to say it is done).
    bool fetching_ = false;               // guarded by mu_
    MainWindowPoster* poster_ = nullptr;  // guarded by mu_
    AdWebView* web_view_ = nullptr;
};

// Deletes folder and everything below it except names beginning with "."
// (which keep their folder). Stops at the first failure. True when the
// folder is gone.
bool delete_dir_recursive(const std::string& folder);

}  // namespace core
