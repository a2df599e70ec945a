// The main program's local configuration: the per-user folders, the four data
// files ("product.qb", "version.qb", "game.qb", "server.qb"), their refresh
// from the service at every start, and the records loaded from them.
//
// The data files are installed in the program's own "data" folder, which may
// be read-only. Refreshed copies live in the per-user data folder and win
// over the installed ones when present. A downloaded file replaces the
// current copy only when it reads as its record and, where the service gives
// an MD5, matches it; the replacement is atomic.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "utilities/model/game_config.h"
#include "utilities/model/game_info.h"
#include "utilities/model/product_config.h"
#include "utilities/model/server_file.h"
#include "utilities/util/json.h"
#include "vestorila/core/account_url_source.h"

namespace core {

// Fetches one file over HTTPS (the service client provides the real one).
class FileDownloader {
public:
    virtual ~FileDownloader() = default;
    // GETs url into path: 0 when the whole answer arrived with success status
    // and path holds it (written to a temporary file and renamed), -1 when
    // not. Gives up after the service client's connect and read time-outs;
    // never answers from a cache. On failure *unanswered (when given) tells
    // whether it was for want of the service (no whole answer in time, a 5xx
    // status) rather than an answer refused.
    virtual int download(const std::string& url, const std::string& path, bool* unanswered) = 0;
};

class ConfigFileMgr : public AccountUrlSource {
public:
    // The process-wide configuration; the installed data files are in the
    // program folder's "data" folder.
    static ConfigFileMgr& instance();

    // A configuration whose installed data files are in program_dir + "data/"
    // (program_dir ends in "/"). The per-user folders come from the user's
    // data folder ($XDG_DATA_HOME/ves_tor_ila).
    explicit ConfigFileMgr(std::string program_dir);

    // Downloads go through the service client's HTTPS client unless another
    // downloader is set before init; with none (nullptr) the refresh fails
    // and the installed files are used.
    void set_downloader(FileDownloader* downloader) { downloader_ = downloader; }

    // The service API's address: the product configuration's account_url.
    std::string account_url() const override { return product_config.account_url; }

    // The whole start-up work: folders, first loading stage, refresh from the
    // service, second stage, game order and game lists. Once per process.
    void init();

    // The per-user base folder ($XDG_DATA_HOME/ves_tor_ila), or "" (logged)
    // when the user's data folder is not an absolute path.
    static std::string get_local_path();
    // get_local_path() joined with "log" ("" when that is ""); does not create it.
    static std::string get_log_path();
    // The installed copy: program folder, "data/", name.
    std::string get_data_path(const std::string& name) const;
    // The refreshed copy: per-user data folder joined with name.
    std::string get_user_copy_path(const std::string& name) const;
    // Creates the folder and its parents when missing (failure logged).
    static void create_path(const std::string& path);

    // First stage (flag set): product and version files; second stage:
    // product, game and server files. Returns 0.
    int load_config(bool first_stage);
    // The parsed content of a data file (the refreshed copy when present and
    // readable, else the installed one), or a null value (logged).
    util::Json load_file(const std::string& name);

    // Refreshes "product.qb" and then every file that it lists. What went
    // unanswered (an outage, the splash's bound) is kept to be asked again.
    void update_config_files();
    // Whether files of the last refresh are still unanswered.
    bool has_unanswered() const;
    // Asks again for the files that went unanswered ("product.qb" with the
    // files it lists), into the per-user copies; the records loaded at this
    // start stay as they are, the next start reads the new copies. What goes
    // unanswered again is kept for the next time. Any one thread after init;
    // true when nothing is left unanswered.
    bool ask_again_unanswered();
    // Downloads one data file and, when it reads as its record (and matches
    // md5 when md5 is given or check is set), makes it the per-user copy.
    // With check set, a current copy matching md5 is not downloaded again.
    // 0 or -1 (logged); on failure *unanswered (when given) tells whether it
    // was for want of the service.
    int down_load_config(bool check, const std::string& url, const std::string& md5,
                         const std::string& name, bool* unanswered = nullptr);

    // Per-user folders (all formed with "/"), filled by init; all empty when
    // the base folder is unknown.
    std::string img_path;
    std::string log_path;
    std::string down_load_path;
    std::string data_path;
    std::string ad_img_path;

    // Records, filled by init and only read afterwards.
    model::ProductConfig product_config;
    std::string client_version;
    std::string role_id;
    model::GameConfig game_config;
    model::ServerFileInfo server_file_info;

    // Pointers into game_config.mobile_game_info.
    std::vector<model::GameInfo*> hot_game_list;
    std::vector<model::GameInfo*> foreign_game_list;
    std::vector<model::GameInfo*> domestic_game_list;
    std::vector<model::GameInfo*> download_game_list;

private:
    // A data file to refresh; lists: "product.qb", whose listed files follow.
    struct PendingFile {
        std::string url;
        std::string md5;
        std::string name;
        bool lists = false;
    };

    void read_product_config(const util::Json& j);
    void build_game_lists();
    // Refreshes f (then, when it lists, the files listed: load reads the
    // product record in, as the start-up does); what goes unanswered joins
    // pending_. The caller holds pending_mu_.
    void refresh_file(const PendingFile& f, bool load);

    const std::string program_dir_;
    FileDownloader* downloader_;
    mutable std::mutex pending_mu_;
    std::vector<PendingFile> pending_;  // unanswered at the last refresh
};

// True for a name that stays inside the folder it is joined to: not empty,
// not "." or "..", no "/" or "\".
bool is_plain_file_name(const std::string& name);

// MD5 of a file's content as 32 lower-case hex characters; "" (logged) when
// the file cannot be opened.
std::string file_md5(const std::string& path);

}  // namespace core
