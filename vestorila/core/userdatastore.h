// What the main program remembers for the user between runs, kept in the
// enciphered settings file "user_data.qb" in the per-user data folder: read
// once at start-up, written whole (through a synced temporary file renamed
// over the old one, mode 0600) after each saving change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utilities/model/game_info.h"
#include "utilities/model/node_record.h"
#include "utilities/model/server_file.h"
#include "vestorila/core/acc_hooks.h"

namespace core {

class UserDataStore : public AccChoiceStore {
public:
    static constexpr const char* kFileName = "user_data.qb";

    // The process-wide store; its folder is the configuration's data_path.
    static UserDataStore& instance();

    // A store whose file lives in the folder that data_folder gives at each
    // load and save (an empty folder: nothing is read or written). now_ms
    // gives the clock of the node records' dates (milliseconds since 1970 UTC).
    explicit UserDataStore(std::function<std::string()> data_folder,
                           std::function<std::uint64_t()> now_ms = nullptr);

    // Reads the file. A missing or empty file leaves the defaults; one that
    // cannot be reached (its folder cannot be entered) is logged and leaves
    // them too; a file that cannot be read as settings is renamed to
    // "user_data.qb.bad-<YYYYmmdd-HHMMSS>[-n]" (never over one kept before)
    // and the defaults stand.
    void load();
    // Writes every key; a failed write is logged, memory stays as it is.
    void save();
    // The file's path (data folder joined with "user_data.qb").
    std::string file_path() const;

    std::vector<std::int32_t> get_acc_game();
    void set_acc_game_list(const std::vector<const model::GameInfo*>& games);
    void set_acc_game_list(const std::vector<model::GameInfo*>& games);
    void set_acc_game_list(const std::vector<model::GameInfo>& games);

    bool get_save_passwd();
    void set_save_passwd(bool save);
    void set_account(const std::string& account, const std::string& passwd_md5);
    // {account, accountpwd}
    std::pair<std::string, std::string> get_account();
    void clear_account();

    std::uint64_t get_send_check_code_time();
    void set_send_check_code_time(std::uint64_t ms);

    std::string get_area_game_selected(std::int32_t game_id);
    // In memory only.
    void set_area_game_selected(std::int32_t game_id, const std::string& game_area) override;

    // Newest first, at most 20 per area; the same server chosen again at the
    // front only gets today's date.
    void add_node_record(std::int32_t area_game_id, const model::ServerInfo& node) override;
    std::vector<model::NodeRecord> get_node_records(std::int32_t area_game_id);

    std::string get_area_game_start_path(std::int32_t area_game_id);
    void set_area_game_start_path(std::int32_t area_game_id, const std::string& path);

    std::int32_t get_main_close_exit();
    void set_main_close_exit(std::int32_t value);

    std::uint64_t get_last_popup_ad_show_time();
    // Records the store's now and saves.
    void set_last_popup_ad_show_time();
    // The store's clock (milliseconds since 1970 UTC).
    std::uint64_t now_ms() const { return now_ms_(); }

    bool is_notice_read(const std::string& key);
    // Runs change on "notice_read" under the store's lock, then saves.
    void change_notice_read(const std::function<void(std::set<std::string>&)>& change);

    std::int32_t get_acc_show_close_process_tip();
    // In memory only.
    void set_acc_show_close_process_tip(std::int32_t value);

    // In memory only (the list change that follows saves).
    void add_delete_game_record(std::int32_t game_id);
    bool is_delete_game_record(std::int32_t game_id);

    // The store's lock (re-entrant), for callers that change several things.
    std::recursive_mutex& lock() { return mu_; }

    // The compact JSON text that save writes.
    std::string to_text();

private:
    void save_locked();
    std::string today();

    std::recursive_mutex mu_;
    std::function<std::string()> data_folder_;
    std::function<std::uint64_t()> now_ms_;

    // One field per key of the file, with its default.
    struct Fields {
        std::vector<std::int32_t> acc_game;
        bool save_passwd = false;
        std::string account;
        std::string accountpwd;
        std::uint64_t account_wnd_send_check_code_time = 0;
        std::map<std::int32_t, std::string> mutil_area_game_selected;
        model::NodeRecordMap game_area_node_record;
        std::map<std::int32_t, std::string> area_game_start_path;
        std::int32_t main_close_exit = -1;
        std::uint64_t last_popup_ad_show_time = 0;
        std::set<std::string> notice_read;
        std::int32_t acc_show_close_process_tip = 0;
        std::set<std::int32_t> delete_game_record;
    };
    // The fields of the settings text over base (keys the text lacks keep
    // base's values); raises on a text that cannot be read as settings.
    static Fields read_fields(const std::string& text, Fields base);

    Fields f_;
};

// The local calendar date of ms (milliseconds since 1970 UTC) as "%m-%d".
std::string format_month_day(std::uint64_t ms);

}  // namespace core
