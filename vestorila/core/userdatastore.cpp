/*
 * Keeps the user's remembered settings in one Fields value behind a recursive mutex and persists
 * them as an enciphered JSON object. load reads the file over the current fields and applies them
 * only if the whole read succeeds; an unreadable file is renamed aside so a later save cannot
 * overwrite it. Most setters change a field and then call save_locked, which serializes every
 * field through to_text and writes the file. A few setters change memory only, and their values
 * reach disk with the next saving call. Readers of the file drop node records with impossible
 * ports and coerce numeric fields loosely.
 */
#include "vestorila/core/userdatastore.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "utilities/model/json_read.h"
#include "utilities/util/data_file.h"
#include "utilities/util/log_text.h"
#include "utilities/util/program_config.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"
#include "utilities/util/util_time.h"
#include "vestorila/core/configfilemgr.h"

namespace core {
namespace {

namespace jr = model::jr;
using util::Json;

// add_node_record trims each area's history to this many records, dropping the oldest from the
// back.
constexpr std::size_t kMaxNodeRecords = 20;

// An unsigned 64-bit time stamp: any JSON number (cut toward zero; a negative
// one wraps as a signed 64-bit value would) or boolean; else the type is wrong.
std::uint64_t to_u64(const Json& v) {
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>();
    if (v.is_number_integer())
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    // A float is cut toward zero. Example: -1.7 becomes -1, which wraps to 18446744073709551615.
    // NaN, infinities and values outside both ranges give 0.
    if (v.is_number_float()) {
        const double t = std::trunc(v.get<double>());
        if (!std::isfinite(t))
            return 0;
        // The upper bound is 2^64, so every t that passes fits in uint64.
        if (t >= 0 && t < 18446744073709551616.0)
            return static_cast<std::uint64_t>(t);
        if (t < 0 && t >= -9223372036854775808.0)
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(t));
        return 0;
    }
    // Strings, arrays, objects and null all reach this point and raise a type error.
    jr::throw_type_error(302, std::string("type must be number, but is ") + v.type_name(), v);
}

// [[key, text], ...]; of two entries with the same key the first counts.
std::map<std::int32_t, std::string> read_text_map(const Json& v) {
    // Each entry must itself be an array. Its element 0 becomes the key (0 when it cannot be read
    // as an int32) and element 1 becomes the text.
    jr::require_array(v);
    std::map<std::int32_t, std::string> out;
    for (const Json& entry : v) {
        jr::require_array(entry);
        const auto key = jr::to_int<std::int32_t>(entry.at(0), 0);
        // emplace does not overwrite, so for a duplicate key the first entry is the one kept.
        out.emplace(key, jr::to_text(entry.at(1)));
    }
    return out;
}

// Writes the map back in the [[key, text], ...] form that read_text_map reads, ordered by key.
Json write_text_map(const std::map<std::int32_t, std::string>& map) {
    Json arr = Json::array();
    for (const auto& [key, text] : map) {
        Json pair = Json::array();
        pair.push_back(Json(key));
        pair.push_back(Json(text));
        arr.push_back(std::move(pair));
    }
    return arr;
}

// Examples: 70000 and -1 fail, and 8080.5 fails because it is not whole. A string "8080" passes
// here and is left for node_record_map_from_json to accept or reject.
bool port_in_range(const Json& port) {
    if (port.is_number_unsigned())
        return port.get<std::uint64_t>() <= 65535;
    if (port.is_number_integer())
        return port.get<std::int64_t>() >= 0 && port.get<std::int64_t>() <= 65535;
    if (port.is_number_float()) {
        const double p = port.get<double>();
        return p >= 0 && p <= 65535 && std::trunc(p) == p;
    }
    return true;  // any other type is the reader's to judge
}

// The node history with every record whose port is no 16-bit port left out.
Json without_bad_ports(const Json& history) {
    // The function works on a copy. Entries not shaped as [area, {"vec_node_record": [...]}] pass
    // through untouched.
    Json out = history;
    if (!out.is_array())
        return out;
    for (Json& entry : out) {
        if (!entry.is_array() || entry.size() < 2 || !entry[1].is_object())
            continue;
        auto list = entry[1].find("vec_node_record");
        if (list == entry[1].end() || !list->is_array())
            continue;
        Json kept = Json::array();
        for (const Json& rec : *list) {
            // Records that are not objects, or that have no server_port, are kept.
            const Json* port = rec.is_object() ? jr::find(rec, "server_port") : nullptr;
            if (port && !port_in_range(*port)) {
                LOG_ERROR("node record of area %s has port %s, record dropped",
                          util::log_text(entry[0].dump()).c_str(),
                          util::log_text(port->dump()).c_str());
                continue;
            }
            kept.push_back(rec);
        }
        *list = std::move(kept);
    }
    return out;
}

// Only a key of exactly 27 characters counts as usable. load uses this to tell a missing key from
// a damaged file.
bool usable_data_file_key() {
    return util::data_file_key().size() == 27;
}

}  // namespace

// Example: a moment whose local date is 5 March gives "03-05". The result is empty when the time
// cannot be converted or formatted.
std::string format_month_day(std::uint64_t ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr)
        return std::string();
    char text[16];
    if (std::strftime(text, sizeof(text), "%m-%d", &local) == 0)
        return std::string();
    return text;
}

UserDataStore& UserDataStore::instance() {
    // The folder callback reads data_path on every call, so a path set after the store is created
    // is still the one used.
    static UserDataStore* store =
        new UserDataStore([] { return ConfigFileMgr::instance().data_path; });
    return *store;
}

UserDataStore::UserDataStore(std::function<std::string()> data_folder,
                             std::function<std::uint64_t()> now_ms)
    : data_folder_(std::move(data_folder)), now_ms_(std::move(now_ms)) {
    // With no clock given, the store uses util::now_ms.
    if (!now_ms_)
        now_ms_ = [] { return util::now_ms(); };
}

std::string UserDataStore::file_path() const {
    // An empty folder, or no callback at all, gives an empty path, which load and save log before
    // doing nothing.
    const std::string folder = data_folder_ ? data_folder_() : std::string();
    if (folder.empty())
        return std::string();
    return util::path_join(folder, kFileName);
}

// base is taken by value and returned changed. load assigns the result only after the whole parse
// succeeds, so an exception partway through leaves f_ as it was.
UserDataStore::Fields UserDataStore::read_fields(const std::string& text, Fields f) {
    // The parse raises on malformed text, and the next line raises when the top level is not an
    // object.
    const Json j = Json::parse(text, nullptr, true, false);
    jr::require_object(j);
    if (const Json* v = jr::find(j, "acc_game"))
        f.acc_game = jr::to_int_list(*v);
    if (const Json* v = jr::find(j, "save_passwd"))
        f.save_passwd = jr::to_bool(*v);
    // account and accountpwd are taken only when they are strings. Any other type keeps the base
    // value without raising.
    if (const Json* v = jr::find(j, "account"); v && v->is_string())
        f.account = jr::to_text(*v);
    if (const Json* v = jr::find(j, "accountpwd"); v && v->is_string())
        f.accountpwd = jr::to_text(*v);
    if (const Json* v = jr::find(j, "account_wnd_send_check_code_time"))
        f.account_wnd_send_check_code_time = to_u64(*v);
    if (const Json* v = jr::find(j, "mutil_area_game_selected"))
        f.mutil_area_game_selected = read_text_map(*v);
    if (const Json* v = jr::find(j, "game_area_node_record"))
        model::node_record_map_from_json(without_bad_ports(*v), f.game_area_node_record);
    if (const Json* v = jr::find(j, "area_game_start_path"))
        f.area_game_start_path = read_text_map(*v);
    // main_close_exit defaults to -1 when unreadable, matching the field's default.
    if (const Json* v = jr::find(j, "main_close_exit"))
        f.main_close_exit = jr::to_int<std::int32_t>(*v, -1);
    if (const Json* v = jr::find(j, "last_popup_ad_show_time"))
        f.last_popup_ad_show_time = to_u64(*v);
    if (const Json* v = jr::find(j, "notice_read")) {
        const std::vector<std::string> list = jr::to_text_list(*v);
        f.notice_read = std::set<std::string>(list.begin(), list.end());
    }
    if (const Json* v = jr::find(j, "acc_show_close_process_tip"))
        f.acc_show_close_process_tip = jr::to_int<std::int32_t>(*v, 0);
    if (const Json* v = jr::find(j, "delete_game_record")) {
        const std::vector<std::int32_t> list = jr::to_int_list(*v);
        f.delete_game_record = std::set<std::int32_t>(list.begin(), list.end());
    }
    return f;
}

void UserDataStore::load() {
    // The lock is held for the whole load so no setter can save between reading and renaming the
    // file.
    std::lock_guard<std::recursive_mutex> lock(mu_);
    const std::string path = file_path();
    if (path.empty()) {
        LOG_ERROR("user data folder is not known, %s not loaded", kFileName);
        return;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // Missing: no settings yet. Anything else (a folder that cannot be
        // entered, a file in a folder's place) is said: the defaults stand.
        if (errno != ENOENT)
            LOG_ERROR("user data file %s cannot be reached (%s), defaults used", path.c_str(),
                      std::strerror(errno));
        return;
    }
    // A zero-length regular file is treated like a missing one and is not renamed.
    if (S_ISREG(st.st_mode) && st.st_size == 0)
        return;  // no settings yet: the defaults stand
    // A non-regular path (for example a folder) is logged and left in place, not renamed.
    if (!S_ISREG(st.st_mode)) {
        LOG_ERROR("user data file %s is not a file", path.c_str());
        return;
    }

    std::string text;
    std::string why;
    bool read = false;
    // A failed decipher with an unusable key returns without renaming, because a good file cannot
    // be told from a bad one without the key.
    if (util::read_encrypted_file(&text, path) != 0) {
        if (!usable_data_file_key()) {
            // Nothing can be read or written without the key; the file stays.
            LOG_ERROR("data file key is not set, %s not loaded", path.c_str());
            return;
        }
        why = "the file cannot be read";
    } else {
        try {
            f_ = read_fields(text, f_);
            read = true;
        } catch (const std::exception& e) {
            why = e.what();
        }
    }
    // Only a successful parse skips the rename. A read failure with a usable key and any parse or
    // type exception both fall through.
    if (read)
        return;

    // Kept aside under a name with the time, never over one kept before, so
    // that the next save does not destroy what may still be recovered; the
    // defaults stand.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::string bad = path + ".bad-" + stamp;
    int moved = -1;
    // The names tried are the bare time stamp and then "-1" through "-98" appended. Any error
    // other than EEXIST stops the search.
    for (int n = 1; n < 100; ++n) {
        moved = renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE);
        if (moved == 0 || errno != EEXIST)
            break;
        bad = path + ".bad-" + stamp + "-" + std::to_string(n);
    }
    if (moved == 0)
        LOG_ERROR("user data file %s is not readable (%s), kept as %s", path.c_str(),
                  util::log_text(why).c_str(), bad.c_str());
    else
        LOG_ERROR("user data file %s is not readable (%s), keep aside fail", path.c_str(),
                  util::log_text(why).c_str());
}

// The lock is taken again here. save_locked already holds it, which the recursive mutex allows.
std::string UserDataStore::to_text() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    Json j = Json::object();
    j["acc_game"] = jr::write_int_list(f_.acc_game);
    j["save_passwd"] = f_.save_passwd;
    j["account"] = f_.account;
    j["accountpwd"] = f_.accountpwd;
    j["account_wnd_send_check_code_time"] = f_.account_wnd_send_check_code_time;
    j["mutil_area_game_selected"] = write_text_map(f_.mutil_area_game_selected);
    // node_record_map_to_json fills the key in place instead of returning a value.
    model::node_record_map_to_json(j["game_area_node_record"], f_.game_area_node_record);
    j["area_game_start_path"] = write_text_map(f_.area_game_start_path);
    j["main_close_exit"] = f_.main_close_exit;
    j["last_popup_ad_show_time"] = f_.last_popup_ad_show_time;
    Json notices = Json::array();
    for (const std::string& key : f_.notice_read)
        notices.push_back(Json(key));
    j["notice_read"] = std::move(notices);
    j["acc_show_close_process_tip"] = f_.acc_show_close_process_tip;
    Json deleted = Json::array();
    for (std::int32_t id : f_.delete_game_record)
        deleted.push_back(Json(id));
    j["delete_game_record"] = std::move(deleted);
    return j.dump();
}

// save takes the lock itself; save_locked expects its caller to hold it.
void UserDataStore::save() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    save_locked();
}

void UserDataStore::save_locked() {
    const std::string path = file_path();
    if (path.empty()) {
        LOG_ERROR("user data folder is not known, %s not saved", kFileName);
        return;
    }
    std::string text;
    try {
        // A serialization exception is logged and nothing is written, so the file keeps its last
        // contents.
        text = to_text();
    } catch (const std::exception& e) {
        LOG_ERROR("user data text error: %s", e.what());
        return;
    }
    if (util::write_encrypted_file(path, text) != 0) {
        LOG_ERROR("save user data file %s fail", path.c_str());
        return;
    }
    // The mode is reset after every write, so a file created earlier with looser permissions is
    // tightened.
    chmod(path.c_str(), 0600);  // also a file left by an older version
}

std::string UserDataStore::today() {
    // The date uses the injected clock, so tests can fix it.
    return format_month_day(now_ms_());
}

std::vector<std::int32_t> UserDataStore::get_acc_game() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return f_.acc_game;
}

void UserDataStore::set_acc_game_list(const std::vector<const model::GameInfo*>& games) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    std::vector<std::int32_t> ids;
    for (const model::GameInfo* game : games) {
        // Null pointers are skipped. The order of the ids follows games.
        if (game)
            ids.push_back(game->game_id);
    }
    f_.acc_game = ids;
    // Area selections for games no longer in the list are dropped, so the map only holds listed
    // games.
    std::erase_if(f_.mutil_area_game_selected, [&](const auto& entry) {
        return std::find(ids.begin(), ids.end(), entry.first) == ids.end();
    });
    // This save also writes any memory-only changes (area selections, the close tip, deleted
    // games) made since the last save.
    save_locked();
}

void UserDataStore::set_acc_game_list(const std::vector<model::GameInfo*>& games) {
    set_acc_game_list(std::vector<const model::GameInfo*>(games.begin(), games.end()));
}

void UserDataStore::set_acc_game_list(const std::vector<model::GameInfo>& games) {
    // The pointers refer to elements of games and live only for the duration of this call.
    std::vector<const model::GameInfo*> list;
    for (const model::GameInfo& game : games)
        list.push_back(&game);
    set_acc_game_list(list);
}

bool UserDataStore::get_save_passwd() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return f_.save_passwd;
}

void UserDataStore::set_save_passwd(bool save) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    f_.save_passwd = save;
    save_locked();
}

void UserDataStore::set_account(const std::string& account, const std::string& passwd_md5) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    f_.account = account;
    f_.accountpwd = passwd_md5;
    // Storing an account also turns saving of the password on, and clear_account turns it off.
    f_.save_passwd = true;
    save_locked();
}

std::pair<std::string, std::string> UserDataStore::get_account() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return {f_.account, f_.accountpwd};
}

void UserDataStore::clear_account() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    f_.save_passwd = false;
    f_.account.clear();
    f_.accountpwd.clear();
    save_locked();
}

std::uint64_t UserDataStore::get_send_check_code_time() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return f_.account_wnd_send_check_code_time;
}

void UserDataStore::set_send_check_code_time(std::uint64_t ms) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    f_.account_wnd_send_check_code_time = ms;
    save_locked();
}

std::string UserDataStore::get_area_game_selected(std::int32_t game_id) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    auto it = f_.mutil_area_game_selected.find(game_id);
    return it == f_.mutil_area_game_selected.end() ? std::string() : it->second;
}

void UserDataStore::set_area_game_selected(std::int32_t game_id, const std::string& game_area) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // This is not saved here; the next saving call writes it.
    f_.mutil_area_game_selected[game_id] = game_area;
}

void UserDataStore::add_node_record(std::int32_t area_game_id, const model::ServerInfo& node) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // operator[] creates an empty history for an area seen for the first time.
    std::vector<model::NodeRecord>& list = f_.game_area_node_record[area_game_id].vec_node_record;
    const std::string date = today();
    // When the front record has the same name, only its date changes; its stored ip and port are
    // kept.
    if (!list.empty() && list.front().node_name == node.name) {
        list.front().selected_time = date;
    } else {
        model::NodeRecord rec;
        rec.node_name = node.name;
        rec.selected_time = date;
        rec.server_ip = node.ip;
        // The port is narrowed to 16 bits when stored.
        rec.server_port = static_cast<std::uint16_t>(node.port);
        list.insert(list.begin(), std::move(rec));
    }
    // Example: with 20 records, adding a new name makes 21, and the oldest one at the back is
    // removed.
    while (list.size() > kMaxNodeRecords)
        list.pop_back();
    save_locked();
}

std::vector<model::NodeRecord> UserDataStore::get_node_records(std::int32_t area_game_id) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    auto it = f_.game_area_node_record.find(area_game_id);
    if (it == f_.game_area_node_record.end())
        return {};
    return it->second.vec_node_record;
}

std::string UserDataStore::get_area_game_start_path(std::int32_t area_game_id) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    auto it = f_.area_game_start_path.find(area_game_id);
    return it == f_.area_game_start_path.end() ? std::string() : it->second;
}

void UserDataStore::set_area_game_start_path(std::int32_t area_game_id, const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    f_.area_game_start_path[area_game_id] = path;
    save_locked();
}

std::int32_t UserDataStore::get_main_close_exit() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return f_.main_close_exit;
}

void UserDataStore::set_main_close_exit(std::int32_t value) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    f_.main_close_exit = value;
    save_locked();
}

std::uint64_t UserDataStore::get_last_popup_ad_show_time() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return f_.last_popup_ad_show_time;
}

void UserDataStore::set_last_popup_ad_show_time() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    f_.last_popup_ad_show_time = now_ms_();
    save_locked();
}

bool UserDataStore::is_notice_read(const std::string& key) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return f_.notice_read.count(key) != 0;
}

void UserDataStore::change_notice_read(const std::function<void(std::set<std::string>&)>& change) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // change runs under the store's lock, and the result is saved even if change altered nothing.
    change(f_.notice_read);
    save_locked();
}

std::int32_t UserDataStore::get_acc_show_close_process_tip() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return f_.acc_show_close_process_tip;
}

void UserDataStore::set_acc_show_close_process_tip(std::int32_t value) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // The value is kept in memory only until the next saving call.
    f_.acc_show_close_process_tip = value;
}

void UserDataStore::add_delete_game_record(std::int32_t game_id) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // Inserting an id that is already present changes nothing.
    f_.delete_game_record.insert(game_id);
}

bool UserDataStore::is_delete_game_record(std::int32_t game_id) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return f_.delete_game_record.count(game_id) != 0;
}

}  // namespace core
