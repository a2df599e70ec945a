/*
 * Keeps the program's data files and the records read from them. Each file is read from the
 * per-user copy when that parses and otherwise from the installed one. At start, init reads the
 * product record, refreshes "product.qb" and every file it lists through the downloader, then
 * reads again and builds the game lists. A download becomes the per-user copy only after the size,
 * MD5 (when asked) and decipher-and-parse checks pass. Files that went unanswered wait in pending_
 * under pending_mu_ until ask_again_unanswered retries them, which never touches the loaded
 * records.
 */
#include "vestorila/core/configfilemgr.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "platform/folders.h"
#include "platform/win_errors.h"
#include "utilities/util/data_file.h"
#include "utilities/util/log_text.h"
#include "utilities/util/program_config.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"
#include "vestorila/core/msgmgr.h"
#include "vestorila/core/service_sources.h"

namespace core {
namespace {

// Joined under the user's data home by get_local_path; every per-user folder sits below it.
constexpr const char* kLocalFolderName = "ves_tor_ila";
constexpr const char* kProductFile = "product.qb";
constexpr const char* kVersionFile = "version.qb";
constexpr const char* kGameFile = "game.qb";
constexpr const char* kServerFile = "server.qb";
// The settings file shares the per-user data folder with the refreshed
// copies: a listed file of that name must never replace it.
constexpr const char* kSettingsFile = "user_data.qb";
// A game joins download_game_list when any of its areas has an acc_line_type at or above this
// value.
constexpr std::int32_t kDownloadLineFirst = 50000;

// stat follows symbolic links, so a dangling link counts as missing.
bool path_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only ASCII A-Z are folded, so hex digests compare equal in either case; strings of different
// length never match.
bool equal_ignoring_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Two lower-case hex characters per digest byte, so MD5's 16 bytes give 32 characters; "" when the
// digest call fails, which never equals a given non-empty MD5.
std::string md5_hex(const std::uint8_t* bytes, std::size_t count) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes, count, digest, &length, EVP_md5(), nullptr) != 1)
        return std::string();
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// Deciphers bytes with the data-file key into the text up to its first NUL.
bool decipher(const std::uint8_t* bytes, std::int32_t count, std::string* text) {
    // Any key not exactly 27 bytes long makes the decipher fail and the download be rejected.
    const std::string key = util::data_file_key();
    if (key.size() != 27)
        return false;
    util::Rc4State state;
    util::rc4_init(&state, reinterpret_cast<const std::uint8_t*>(key.data()), 27);
    // One extra zero byte past count means the text always ends inside the buffer; strnlen still
    // stops at count, or at the first deciphered NUL.
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(count) + 1, 0);
    util::rc4_crypt(&state, bytes, plain.data(), count);
    const char* begin = reinterpret_cast<const char*>(plain.data());
    text->assign(begin, strnlen(begin, static_cast<std::size_t>(count)));
    return true;
}

// Whether the text of a downloaded data file reads as the record of its name
// (any JSON document for a name this program does not load itself).
bool reads_as_record(const std::string& name, const std::string& text, std::string* why) {
    // Parsing and from_json throw on a bad document; the message goes to *why for the caller's
    // log. Names other than the four data files pass on any parsable JSON.
    try {
        const util::Json j = util::Json::parse(text);
        if (name == kProductFile) {
            model::ProductConfig rec;
            model::from_json(j, rec);
        } else if (name == kGameFile) {
            model::GameConfig rec;
            model::from_json(j, rec);
        } else if (name == kServerFile) {
            model::ServerFileInfo rec;
            model::from_json(j, rec);
        } else if (name == kVersionFile) {
            std::string version, role;
            model::read_version_info(j, version, role);
        }
        return true;
    } catch (const std::exception& e) {
        *why = e.what();
        return false;
    }
}

// Reads a loaded document into a copy of rec, which it replaces only when the
// whole document was read; a file that did not load leaves rec as it is.
template <typename Record>
void read_record(const util::Json& j, const char* name, Record& rec) {
    // A null document was already logged by load_file, so it is skipped quietly here.
    if (j.is_null())
        return;  // not loaded (logged)
    try {
        // Working on a copy means a throw part way through leaves rec exactly as it was.
        Record next = rec;
        model::from_json(j, next);
        rec = std::move(next);
    } catch (const std::exception& e) {
        LOG_ERROR("file %s read fail: %s", name, util::log_text(e.what()).c_str());
    }
}

}  // namespace

ConfigFileMgr& ConfigFileMgr::instance() {
    // Built once on first call, thread-safely under C++ static initialisation, and never deleted.
    // Creating it also registers it as MsgMgr's default account URL source.
    static ConfigFileMgr* mgr = [] {
        auto* m = new ConfigFileMgr(util::exe_dir());
        MsgMgr::instance().set_default_account_url_source(m);
        return m;
    }();
    return *mgr;
}

ConfigFileMgr::ConfigFileMgr(std::string program_dir)
    : program_dir_(std::move(program_dir)), downloader_(&default_file_downloader()) {}

std::string ConfigFileMgr::get_local_path() {
    const std::string base = plat::user_data_home();
    // A relative or empty base is refused, so no per-user folder is ever formed relative to the
    // working directory.
    if (base.empty() || base.front() != '/') {
        LOG_ERROR("get local app data path error,:%u", plat::kErrorPathNotFound);
        return std::string();
    }
    return util::path_join(base, kLocalFolderName);
}

std::string ConfigFileMgr::get_log_path() {
    const std::string base = get_local_path();
    return base.empty() ? std::string() : util::path_join(base, "log");
}

std::string ConfigFileMgr::get_data_path(const std::string& name) const {
    return util::path_join(util::path_join(program_dir_, "data"), name);
}

std::string ConfigFileMgr::get_user_copy_path(const std::string& name) const {
    return util::path_join(data_path, name);
}

void ConfigFileMgr::create_path(const std::string& path) {
    // An empty path (unknown base) or any existing entry, even a plain file, is left alone.
    if (path.empty() || path_exists(path))
        return;
    if (!util::create_dir_recursive(path))
        LOG_ERROR("create floader fail! path=%s error=%u", path.c_str(), plat::get_last_error());
}

void ConfigFileMgr::init() {
    // Without a base folder the per-user folders stay unknown (empty): they
    // must never become folders at the root of the file system.
    auto local_folder = [](const char* name) {
        const std::string base = get_local_path();
        return base.empty() ? std::string() : util::path_join(base, name);
    };
    img_path = local_folder("img");
    log_path = local_folder("log");
    down_load_path = local_folder("down_load");
    data_path = local_folder("data");
    ad_img_path = local_folder("ad_img");

    create_path(img_path);
    create_path(log_path);
    create_path(down_load_path);
    create_path(data_path);

    // The first stage reads product.qb so that config_file_url is known before the refresh. The
    // second stage then reads the refreshed product, game and server copies.
    load_config(true);
    update_config_files();
    load_config(false);

    // The list pointers point into this vector, so the reversal has to come first. Any later
    // change to mobile_game_info needs build_game_lists to run again.
    std::reverse(game_config.mobile_game_info.begin(), game_config.mobile_game_info.end());
    build_game_lists();
}

void ConfigFileMgr::build_game_lists() {
    hot_game_list.clear();
    foreign_game_list.clear();
    domestic_game_list.clear();
    download_game_list.clear();
    for (model::GameInfo& game : game_config.mobile_game_info) {
        if (game.hot > 0)
            hot_game_list.push_back(&game);
        bool foreign = false, domestic = false, download = false;
        for (const model::AreaGameInfo& area : game.area_game_info) {
            if (!foreign && area.is_foreign_game) {
                foreign_game_list.push_back(&game);
                foreign = true;
            }
            if (!domestic && !area.is_foreign_game) {
                domestic_game_list.push_back(&game);
                domestic = true;
            }
            if (!download && area.acc_line_type >= kDownloadLineFirst) {
                download_game_list.push_back(&game);
                download = true;
            }
            if (foreign && domestic && download)
                break;
        }
    }
    model::sort_games_by_hot(hot_game_list);
}

void ConfigFileMgr::read_product_config(const util::Json& j) {
    if (j.is_null())
        return;  // not loaded (logged)
    // Read into a copy: a document that fails half way changes nothing.
    model::ProductConfig next = product_config;
    // Clearing the list means the files to refresh are only those this document names.
    next.config_file_info.clear();
    try {
        model::from_json(j, next);
    } catch (const std::exception& e) {
        LOG_ERROR("file %s read fail: %s", kProductFile, util::log_text(e.what()).c_str());
        return;
    }
    product_config = std::move(next);
}

int ConfigFileMgr::load_config(bool first_stage) {
    read_product_config(load_file(kProductFile));
    if (first_stage) {
        // These defaults stand when version.qb did not load.
        std::string version = "1.0.1";
        std::string role = "common";
        const util::Json j = load_file(kVersionFile);
        try {
            if (!j.is_null())
                model::read_version_info(j, version, role);
        } catch (const std::exception& e) {
            LOG_ERROR("file %s read fail: %s", kVersionFile, util::log_text(e.what()).c_str());
        }
        client_version = version;
        role_id = role;
        LOG_INFO("client version:%s  role_id:%s", util::log_text(client_version).c_str(),
                 util::log_text(role_id).c_str());
    } else {
        // A game or server file that fails to read keeps the record from the earlier stage.
        read_record(load_file(kGameFile), kGameFile, game_config);
        read_record(load_file(kServerFile), kServerFile, server_file_info);
    }
    return 0;
}

util::Json ConfigFileMgr::load_file(const std::string& name) {
    auto parse = [&](const std::string& path, util::Json* out) {
        std::string text;
        (void)util::read_encrypted_file(&text, path);  // an unreadable file leaves it empty
        try {
            *out = util::Json::parse(text, nullptr, true, false);
            return true;
        } catch (const std::exception&) {
            LOG_ERROR("file %s load fail", util::log_text(name).c_str());
            return false;
        }
    };
    util::Json j;
    // get_user_copy_path needs data_path. With it unknown, only the installed copy is tried. An
    // unparsable user copy also falls through to the installed one.
    if (!data_path.empty()) {
        const std::string user_copy = get_user_copy_path(name);
        if (path_exists(user_copy) && parse(user_copy, &j))
            return j;
    }
    if (parse(get_data_path(name), &j))
        return j;
    return util::Json();
}

void ConfigFileMgr::update_config_files() {
    // The lock is held for the whole refresh because refresh_file requires it and appends to
    // pending_.
    std::lock_guard<std::mutex> lock(pending_mu_);
    pending_.clear();
    // product.qb gets no MD5 and check is off in down_load_config, so it is downloaded at every
    // refresh. Its lists flag makes the listed files follow it.
    refresh_file(
        {util::path_join(product_config.config_file_url, kProductFile), "", kProductFile, true},
        true);
}

bool ConfigFileMgr::has_unanswered() const {
    std::lock_guard<std::mutex> lock(pending_mu_);
    return !pending_.empty();
}

bool ConfigFileMgr::ask_again_unanswered() {
    std::lock_guard<std::mutex> lock(pending_mu_);
    std::vector<PendingFile> asked;
    // Swapping empties pending_ so that only files failing again on this pass are kept. For
    // example, three held before and one answered now gives "3 ... 2 now".
    asked.swap(pending_);
    // load is false, so the records the rest of the program reads stay untouched.
    for (const PendingFile& f : asked)
        refresh_file(f, false);
    LOG_INFO("config files asked again: %zu unanswered before, %zu now", asked.size(),
             pending_.size());
    return pending_.empty();
}

void ConfigFileMgr::refresh_file(const PendingFile& f, bool load) {
    bool unanswered = false;
    if (down_load_config(false, f.url, f.md5, f.name, &unanswered) != 0) {
        // Only failures for want of the service are kept; refused or unreadable answers are not
        // retried.
        if (unanswered)
            pending_.push_back(f);
        return;
    }
    // Listed entries carry lists=false, so the recursion goes one level deep.
    if (!f.lists)
        return;
    // The list of the copy just made. Asked again while the program runs,
    // the loaded record is not touched (others read it): a copy reads it.
    model::ProductConfig listed;
    if (load) {
        read_product_config(load_file(kProductFile));
        listed = product_config;
    } else {
        // The refreshed product copy is parsed into a local copy of the record, giving the list
        // and base URL of the file just written.
        const util::Json j = load_file(kProductFile);
        try {
            if (j.is_null())
                return;
            listed = product_config;
            listed.config_file_info.clear();
            model::from_json(j, listed);
        } catch (const std::exception& e) {
            LOG_ERROR("file %s read fail: %s", kProductFile, util::log_text(e.what()).c_str());
            return;
        }
    }
    for (const model::ConfigFileInfo& entry : listed.config_file_info) {
        // A listed name that could leave the data folder, or would overwrite the settings file, is
        // skipped. The remaining entries still go ahead.
        if (!is_plain_file_name(entry.file_name) || entry.file_name == kSettingsFile) {
            LOG_ERROR("config file name %s is not a plain data file name, skipped",
                      util::log_text(entry.file_name).c_str());
            continue;
        }
        // Each listed file's URL is the listed base URL joined with its name. Its MD5 comes from
        // the list, so that download is verified.
        refresh_file({util::path_join(listed.config_file_url, entry.file_name), entry.md5,
                      entry.file_name, false},
                     load);
    }
}

int ConfigFileMgr::down_load_config(bool check, const std::string& url, const std::string& md5,
                                    const std::string& name, bool* unanswered) {
    if (unanswered != nullptr)
        *unanswered = false;
    // With either folder unknown there is nowhere to keep the download.
    if (data_path.empty() || down_load_path.empty()) {
        LOG_ERROR("per-user folders are unknown, config %s not downloaded",
                  util::log_text(name).c_str());
        return -1;
    }
    if (!is_plain_file_name(name) || name == kSettingsFile) {
        LOG_ERROR("config file name %s is not a plain data file name, skipped",
                  util::log_text(name).c_str());
        return -1;
    }
    const std::string target = get_user_copy_path(name);
    const std::string down_file = util::path_join(down_load_path, name);

    // The download folder is created again here if it vanished after init.
    if (!is_dir(down_load_path) && !util::create_dir_recursive(down_load_path)) {
        LOG_ERROR("create download floader fail! path=%s", down_load_path.c_str());
        return -1;
    }
    if (check) {
        // The copy compared is the one load_file would prefer: the user copy when it exists, else
        // the installed file.
        const std::string current = path_exists(target) ? target : get_data_path(name);
        if (equal_ignoring_case(file_md5(current), md5)) {
            LOG_INFO("config %s not need update", util::log_text(name).c_str());
            return 0;
        }
    }

    // Clearing any leftover file means a failed download can never leave an older file to be
    // checked and installed.
    std::remove(down_file.c_str());  // never check a file left by an earlier run
    if (downloader_ == nullptr || downloader_->download(url, down_file, unanswered) != 0) {
        LOG_ERROR("fatal error，download %s file fail, url=%s！", util::log_text(name).c_str(),
                  util::log_text(url).c_str());
        return -1;
    }

    std::unique_ptr<std::uint8_t[]> bytes;
    std::int32_t count = 0;
    // When the file cannot be read, the count stays 0, which is rejected below.
    if (util::read_whole_file(down_file, &bytes, &count) != 0) {
        bytes.reset();
        count = 0;
    }
    // The MD5 is checked when check is set or the service gave one. The downloaded bytes are
    // compared as read, before deciphering.
    if ((check || !md5.empty()) &&
        !equal_ignoring_case(md5_hex(bytes.get(), static_cast<std::size_t>(count)), md5)) {
        LOG_ERROR("fatal error, down load config %s file MD5 check fail, url=%s！",
                  util::log_text(name).c_str(), util::log_text(url).c_str());
        std::remove(down_file.c_str());  // a rejected file is not kept
        return -1;
    }
    std::string text, why;
    // Empty content, a failed decipher, or text that does not read as its record all reject the
    // file.
    if (count <= 0 || !decipher(bytes.get(), count, &text) || !reads_as_record(name, text, &why)) {
        LOG_ERROR("fatal error, down load config %s file is not readable, url=%s %s",
                  util::log_text(name).c_str(), util::log_text(url).c_str(),
                  util::log_text(why).c_str());
        std::remove(down_file.c_str());
        return -1;
    }

    // The per-user copy is written only after every check has passed. errno is logged with the
    // failure.
    if (util::write_binary_file(bytes.get(), count, target) != 0) {
        LOG_ERROR("fatal error, copy %s to %s fail! error:%u", util::log_text(down_file).c_str(),
                  util::log_text(target).c_str(), static_cast<unsigned>(errno));
        return -1;
    }
    return 0;
}

bool is_plain_file_name(const std::string& name) {
    // For example, "game.qb" passes, while "../x", "a\\b", "." and "" all fail.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos;
}

std::string file_md5(const std::string& path) {
    // The "e" mode flag is glibc's close-on-exec, keeping the descriptor out of started programs.
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) {
        LOG_ERROR("Failed to open file: %s", util::log_text(path).c_str());
        return std::string();
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
    unsigned char block[1024];
    std::size_t n;
    // The file is hashed in 1 KiB blocks, so its size never matters. A digest failure stops the
    // loop at once.
    while (ok && (n = std::fread(block, 1, sizeof(block), f)) > 0)
        ok = EVP_DigestUpdate(ctx.get(), block, n) == 1;
    // A read error ends the loop just like end of file, so ferror is what tells a short hash from
    // a complete one.
    if (std::ferror(f))
        ok = false;
    std::fclose(f);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        LOG_ERROR("Failed to read file: %s", util::log_text(path).c_str());
        return std::string();
    }
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

}  // namespace core
