/*
 * Keeps two picture folders filled from the catalogue: add_img_task turns each game into two jobs
 * (card and acceleration background) on one queue, guarded by mu_ and served by up to five worker
 * threads. Each worker runs a job: it skips a kept picture whose MD5 matches, otherwise downloads
 * to the download folder, checks size and digest, and moves the file to its final name. Finished
 * jobs go to the main window through the poster. Jobs whose service did not answer wait in
 * unanswered_ until retry_unanswered puts them back on the queue.
 */
#include "vestorila/core/game_img_mgr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <system_error>

#include "utilities/util/data_file.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"
#include "vestorila/core/accgamemgr.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/http_download.h"
#include "vestorila/core/picture_check.h"
#include "vestorila/core/window_messages.h"

namespace core {
namespace {

// The number of worker threads vInit tries to start; fewer run when a thread cannot be created.
constexpr int kWorkers = 5;

// Compares two hex digests without regard to case, so "AB12" and "ab12" match; strings of
// different lengths never match.
bool same_digest(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// True only for an existing regular file; a folder or a failed stat gives false.
bool is_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Even the longest int32 text, "-2147483648.jpeg" (16 characters), fits the buffer; game 42 gives
// "42.jpeg".
std::string card_img_name(std::int32_t game_id) {
    char name[100];
    std::snprintf(name, sizeof(name), "%d.jpeg", game_id);
    return name;
}

// The instance is created on first use and never deleted, so the destructor does not run for it.
GameImgMgr& GameImgMgr::instance() {
    static GameImgMgr* mgr = new GameImgMgr();
    return *mgr;
}

// stop_ is set under the lock before the notify, so a worker cannot miss the wake-up between its
// check and its wait.
GameImgMgr::~GameImgMgr() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : workers_)
        t.join();
}

void GameImgMgr::vInit() {
    const ConfigFileMgr& config = ConfigFileMgr::instance();
    vInit(config.img_path, config.down_load_path, config.game_config.common_setting.game_image_url);
}

void GameImgMgr::vInit(const std::string& img_path, const std::string& down_load_path,
                       const std::string& game_image_url) {
    if (img_path.empty() || down_load_path.empty()) {
        // Joined to nothing, the folders would be made at the root.
        LOG_ERROR("image folder or download folder is not known, game images are not fetched");
        return;
    }
    // card_folder is set even when making the folder fails; add_img_task tests only card_folder to
    // tell whether vInit ran.
    down_load_path_ = down_load_path;
    card_folder = util::path_join(img_path, "card");
    bk_folder = util::path_join(img_path, "acc_bk");
    for (const std::string& folder : {card_folder, bk_folder})
        if (!util::create_dir_recursive(folder))
            LOG_ERROR("error create dir：%s", folder.c_str());
    // Download addresses are the image address plus "card" or "acc_bk", then the file name (for
    // example <url>/card/42.jpeg).
    card_url = util::path_join(game_image_url, "card");
    bk_url = util::path_join(game_image_url, "acc_bk");
    for (int i = 0; i < kWorkers; ++i) {
        try {
            workers_.emplace_back([this] { WorkThread(); });
        } catch (const std::system_error& e) {
            // The jobs wait for the workers that did start; with none the
            // cards keep the pictures they have. The program goes on.
            LOG_ERROR("create image worker error;%d", e.code().value());
            break;
        }
    }
}

void GameImgMgr::set_poster(MainWindowPoster* poster) {
    std::lock_guard<std::mutex> lock(mu_);
    poster_ = poster;
}

void GameImgMgr::add_img_task(const model::GameInfo& game) {
    if (card_folder.empty())
        return;  // not set up (or no folders): nothing to fetch into
    // queued_games_ has no lock, so it must be used from one thread only; a game seen before is
    // skipped, so each game's pictures are queued at most once per run.
    if (!queued_games_.insert(game.game_id).second)
        return;
    for (std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{1}}) {
        auto task = std::make_unique<GameImgTask>();
        const std::string name =
            kind == 0 ? card_img_name(game.game_id) : acc_bk_img_name(game.game_id);
        task->game_id = game.game_id;
        task->kind = kind;
        task->url = util::path_join(kind == 0 ? card_url : bk_url, name);
        task->md5 = kind == 0 ? game.card_image_md5 : game.acc_bk_image_md5;
        // Both kinds download into the same folder, so their names must differ for a game's two
        // pictures not to clash.
        task->temp_path = util::path_join(down_load_path_, name);
        task->final_path = util::path_join(kind == 0 ? card_folder : bk_folder, name);
        queue(std::move(task));
    }
}

std::size_t GameImgMgr::retry_unanswered() {
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Moved jobs go to the back of the queue, after any work already waiting.
        for (std::unique_ptr<GameImgTask>& task : unanswered_)
            jobs_.push_back(std::move(task));
        // Moving out the pointers leaves the vector's size unchanged, so this still counts the
        // jobs that were moved.
        count = unanswered_.size();
        unanswered_.clear();
    }
    if (count > 0) {
        LOG_INFO("%zu game pictures asked again", count);
        // notify_all, since several jobs may have been added at once.
        cv_.notify_all();
    }
    return count;
}

void GameImgMgr::queue(std::unique_ptr<GameImgTask> task) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        jobs_.push_back(std::move(task));
    }
    // Notified after the lock is released, so the woken worker can take the mutex at once.
    cv_.notify_one();
}

void GameImgMgr::WorkThread() {
    for (;;) {
        std::unique_ptr<GameImgTask> task;
        {
            std::unique_lock<std::mutex> lock(mu_);
            // stop_ is tested before the queue, so jobs still queued at shutdown are dropped, not
            // run.
            cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            if (stop_)
                return;
            task = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The job runs outside the lock, so other workers and queue() are not held up by a
        // download.
        run(std::move(task));
    }
}

void GameImgMgr::run(std::unique_ptr<GameImgTask> task) {
    // A kept picture larger than any window shows is removed (its cards
    // told: they show the default art) and fetched once more.
    if (is_file(task->final_path)) {
        if (remove_oversized_picture(task->final_path)) {
            MainWindowPoster* poster = nullptr;
            {
                std::lock_guard<std::mutex> lock(mu_);
                // The poster is copied under the lock and used outside it, so set_poster may
                // change it at any time.
                poster = poster_;
            }
            if (poster != nullptr)
                (void)poster->post(WM_PICTURE_REMOVED, 0,
                                   std::make_unique<RemovedPicture>(task->final_path));
        } else if (same_digest(file_md5(task->final_path), task->md5)) {
            return;  // up to date
        }
    }
    bool unanswered = false;
    // On failure, unanswered tells a service that did not answer apart from other failures; only
    // the former is kept for a retry.
    if (http_download_file(task->url, task->temp_path, picture_rules(), &unanswered) != 0) {
        const std::string url = task->url;
        if (unanswered) {
            // Kept for retry_unanswered (before the line below, which tests
            // wait for).
            std::lock_guard<std::mutex> lock(mu_);
            unanswered_.push_back(std::move(task));
        }
        LOG_ERROR("fatal error，download image file fail, url=%s！", util::log_text(url).c_str());
        return;
    }
    // Refused before anything decodes it; the game keeps the picture it has.
    if (remove_oversized_picture(task->temp_path))
        return;
    // A picture that does not match the catalogue never takes the final name.
    if (!task->md5.empty()) {
        const std::string got = file_md5(task->temp_path);
        if (!same_digest(got, task->md5)) {
            LOG_ERROR("fatal error，image md5 error！url=%s md5:%s local md5:%s",
                      util::log_text(task->url).c_str(), util::log_text(task->md5).c_str(),
                      util::log_text(got).c_str());
            unlink(task->temp_path.c_str());
            return;
        }
    }
    // rename fails across file systems, so the fallback writes a ".part" file beside the target
    // and renames that, leaving the final name either absent or complete.
    if (rename(task->temp_path.c_str(), task->final_path.c_str()) != 0) {
        // Another file system: copy next to the target, then rename.
        const std::string next = task->final_path + ".part";
        std::unique_ptr<std::uint8_t[]> bytes;
        std::int32_t count = 0;
        if (util::read_whole_file(task->temp_path, &bytes, &count) != 0 ||
            util::write_binary_file(bytes.get(), count, next) != 0 ||
            rename(next.c_str(), task->final_path.c_str()) != 0) {
            LOG_ERROR("copy image %s to %s fail", util::log_text(task->temp_path).c_str(),
                      util::log_text(task->final_path).c_str());
            unlink(next.c_str());
        }
        unlink(task->temp_path.c_str());
    }
    MainWindowPoster* poster = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        poster = poster_;
    }
    // The job itself becomes the message payload; without a poster it is freed here.
    if (poster != nullptr)
        (void)poster->post(WM_GAME_IMAGE_READY, 0, std::move(task));
}

}  // namespace core
