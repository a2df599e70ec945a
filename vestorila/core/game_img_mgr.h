// The games' pictures (card image and acceleration background): two per-user
// folders, filled in the background from the catalogue's image address, one
// job per picture, each checked against the catalogue's MD5. A finished
// picture is announced to the main window with WM_GAME_IMAGE_READY.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "utilities/model/game_info.h"
#include "vestorila/core/message_post.h"

namespace core {

struct GameImgTask : MessagePayload {
    std::string url;
    std::int32_t game_id = 0;
    std::string md5;
    std::string temp_path;
    std::string final_path;
    std::uint8_t kind = 0;  // 0 card image, 1 acceleration background
};

// "%d.jpeg"
std::string card_img_name(std::int32_t game_id);

class GameImgMgr {
public:
    static GameImgMgr& instance();

    GameImgMgr() = default;
    // Stops and joins the workers (jobs still queued are dropped).
    ~GameImgMgr();
    GameImgMgr(const GameImgMgr&) = delete;
    GameImgMgr& operator=(const GameImgMgr&) = delete;

    // Folders and addresses from the process-wide configuration.
    void vInit();
    // Starts the five workers and makes the two folders below img_path. With
    // no image or download folder it logs an error and sets nothing up.
    void vInit(const std::string& img_path, const std::string& down_load_path,
               const std::string& game_image_url);

    // Queues the game's two pictures, once per run (interface thread only);
    // nothing before a successful vInit.
    void add_img_task(const model::GameInfo& game);

    // The service answers again: every picture whose download failed for
    // want of it (no connection, no whole answer, a 5xx status) is queued
    // again, once; one that fails so again waits for the next call. Any
    // thread. Returns how many were queued.
    std::size_t retry_unanswered();

    // Where WM_GAME_IMAGE_READY goes; without one the finished job is freed.
    void set_poster(MainWindowPoster* poster);

    std::string card_folder;
    std::string bk_folder;
    std::string card_url;
    std::string bk_url;

private:
    void WorkThread();  // one worker: takes jobs until stopped
    void run(std::unique_ptr<GameImgTask> task);
    void queue(std::unique_ptr<GameImgTask> task);

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<GameImgTask>> jobs_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
    std::set<std::int32_t> queued_games_;
    std::vector<std::unique_ptr<GameImgTask>> unanswered_;  // guarded by mu_
    std::string down_load_path_;
    MainWindowPoster* poster_ = nullptr;  // guarded by mu_
};

}  // namespace core
