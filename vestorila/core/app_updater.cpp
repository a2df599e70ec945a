/*
 * Decides whether the start-up answer's update applies to this client and carries it out.
 * check_update picks the specific entry when the client version is listed there, else the common
 * one, and hands it to UpdateClient, which compares versions and asks the user through the tip
 * window. Update reuses a package already in the download folder whose MD5 matches; otherwise it
 * downloads one from an allowed address and checks its MD5. insert_pkg then makes the package
 * executable, starts it through start_package and ends the program. Update sets expected_md5_
 * before insert_pkg runs, so the default start_package passes it to the helper.
 */
#include "vestorila/core/app_updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/win_errors.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"
#include "utilities/util/util_process.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/http_download.h"

namespace core {
namespace {

// Only ASCII digits count, and an empty part is not a number, so "" against "0" compares as text
// and "" is smaller.
bool is_number(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Compares byte by byte after lowercasing each byte with std::tolower; when one text is a prefix
// of the other the shorter sorts first, e.g. "ab" against "ABC" gives -1.
int compare_ignoring_case(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Every dot is a boundary, so "1..2" gives "1", "", "2" and "" gives one empty part; the last part
// runs to the end because npos minus start reaches past the text.
std::vector<std::string> split_dots(const std::string& v) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = v.find('.', start);
        parts.push_back(v.substr(start, dot - start));
        if (dot == std::string::npos)
            return parts;
        start = dot + 1;
    }
}

// The host part of an "http://" or "https://" address.
std::string host_of(const std::string& url, std::size_t scheme_len) {
    std::string rest = url.substr(scheme_len);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string::npos)
        rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[')
        return rest.substr(1, rest.find(']') - 1);
    return rest.substr(0, rest.find(':'));
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "::1")
        return true;
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 &&
           b < 256 && c < 256 && d < 256;
}

// Installers come only over HTTPS, or plain http from this machine (tests).
bool is_trusted_source(const std::string& url) {
    // An https address needs only a non-empty host, an http one needs a loopback host, and any
    // other scheme is refused.
    if (url.rfind("https://", 0) == 0)
        return !host_of(url, 8).empty();
    if (url.rfind("http://", 0) == 0)
        return is_loopback_host(host_of(url, 7));
    return false;
}

// Uses lstat, so a symbolic link counts as present by itself, even when its target is missing.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Leading zeros are dropped before numeric parts compare by length and then by digits. So "1.010"
// equals "1.10", "1.9" is below "1.10", and an all-zero part becomes empty, making "0" equal "00".
// "1.2" is below "1.2.0" because its parts run out first.
int compare_versions(const std::string& a, const std::string& b) {
    const std::vector<std::string> pa = split_dots(a), pb = split_dots(b);
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        int r = 0;
        if (is_number(pa[i]) && is_number(pb[i])) {
            const std::string x =
                pa[i].substr(std::min(pa[i].find_first_not_of('0'), pa[i].size()));
            const std::string y =
                pb[i].substr(std::min(pb[i].find_first_not_of('0'), pb[i].size()));
            r = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : x.compare(y);
        } else {
            r = compare_ignoring_case(pa[i], pb[i]);
        }
        if (r != 0)
            return r < 0 ? -1 : 1;
    }
    return pa.size() == pb.size() ? 0 : (pa.size() < pb.size() ? -1 : 1);
}

// The default start_package ignores args and passes the package and expected_md5_, as it is at
// call time, to the helper. end_program uses _exit, so no destructors or atexit handlers run.
AppUpdater::AppUpdater(UpdateDialog& dialog, std::string down_load_path, std::string client_version)
    : start_package(
          [this](const std::string& program, const std::vector<std::string>& /*args*/, pid_t* pid) {
              // The helper starts its own checked copy with "/SILENT".
              return util::run_as_admin(update_helper, {program, expected_md5_}, 1, pid);
          }),
      end_program([] { _exit(0); }),
      update_helper(util::exe_dir() + kUpdateHelperName),
      dialog_(dialog),
      down_load_path_(std::move(down_load_path)),
      client_version_(std::move(client_version)) {}

std::string AppUpdater::package_path() const {
    return util::path_join(down_load_path_, kUpdatePackageName);
}

void AppUpdater::check_update(const AppUpdate& update) {
    struct stat st {};
    // A path that exists but is not a folder also goes to create_dir_recursive, and if that fails
    // the whole check returns without updating.
    if (down_load_path_.empty() ||
        ((stat(down_load_path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) &&
         !util::create_dir_recursive(down_load_path_))) {
        LOG_ERROR("create download floader fail! path=%s", down_load_path_.c_str());
        return;
    }
    // The first listed version equal to client_version_, ignoring ASCII case, selects the specific
    // fields; with no match the common ones apply.
    for (const std::string& version : update.specific_client_version_array) {
        if (compare_ignoring_case(version, client_version_) == 0) {
            LOG_INFO("specific version update");
            UpdateClient(update.specific_force_update, client_version_, update.specific_version,
                         update.specific_url, update.specific_app_md5);
            return;
        }
    }
    UpdateClient(update.common_force_update, client_version_, update.common_version,
                 update.common_url, update.common_app_md5);
}

void AppUpdater::UpdateClient(bool force_update, const std::string& local_version,
                              const std::string& new_version, const std::string& url,
                              const std::string& md5) {
    LOG_INFO("UpdateClient local_ver:%s new_version:%s force_update:%s",
             util::log_text(local_version).c_str(), util::log_text(new_version).c_str(),
             force_update ? "true" : "false");
    // Only a strictly newer new_version goes on. An equal or older one returns without asking, and
    // so does an empty new_version against any non-empty local one.
    if (compare_versions(new_version, local_version) <= 0)
        return;
    // A forced update shows only the confirm button (cancel is empty); any answer other than 1
    // ends the program instead of continuing on the old version.
    if (force_update) {
        if (dialog_.show_tip(u"检测到新版本即将升级!", "确定", "") == 1)
            Update(url, md5);
        else
            end_program();
        return;
    }
    // When the update is optional, declining just returns and the program keeps running.
    if (dialog_.show_tip(u"检测到新版本，是否升级？", "确定", "取消") == 1)
        Update(url, md5);
}

void AppUpdater::Update(const std::string& url, const std::string& md5) {
    const std::string package = package_path();
    // Stored before any early return so that the default start_package hands the helper this MD5.
    expected_md5_ = md5;
    // A package already on disk is started without downloading when an MD5 was given and matches.
    // Otherwise it is removed first; if removal fails, the update stops with the errno-derived
    // error logged.
    if (exists(package)) {
        if (!md5.empty() && compare_ignoring_case(file_md5(package), md5) == 0) {
            insert_pkg(package);
            return;
        }
        if (unlink(package.c_str()) != 0) {
            LOG_ERROR("delete old app pakage %s fail. error:%u", package.c_str(),
                      static_cast<unsigned>(plat::set_last_error_from_errno()));
            return;
        }
    }
    // This address test is reached only when a download is needed; a matching package already on
    // disk is started whatever the url.
    if (!is_trusted_source(url)) {
        LOG_ERROR("fatal error，download %s file fail, url=%s, lasterror=%u", package.c_str(),
                  util::log_text(url).c_str(), static_cast<unsigned>(plat::kErrorAccessDenied));
        return;
    }
    // Uses the update download rules, with redirects capped at kUpdateRedirectsMax.
    DownloadRules rules = update_rules();
    rules.max_redirects = kUpdateRedirectsMax;
    if (http_download_file(url, package, rules) != 0) {
        LOG_ERROR("fatal error，download %s file fail, url=%s, lasterror=%u", package.c_str(),
                  util::log_text(url).c_str(), static_cast<unsigned>(plat::get_last_error()));
        return;
    }
    const std::string local_md5 = file_md5(package);
    // An empty expected MD5 rejects the download too. A rejected file stays in the folder, where
    // the next Update compares it again and removes it.
    if (md5.empty() || compare_ignoring_case(local_md5, md5) != 0) {
        LOG_ERROR("fatal error，the installer software md5 error！update md5:%s  local mad5:%s",
                  util::log_text(md5).c_str(), util::log_text(local_md5).c_str());
        return;
    }
    insert_pkg(package);
}

// Each step runs only when the previous one returned 0: chmod 0700, then start_package with
// "/SILENT". The program ends only after a successful start; on any failure the code is logged and
// the program continues.
void AppUpdater::insert_pkg(const std::string& package) {
    std::uint32_t rc = 0;
    if (chmod(package.c_str(), 0700) != 0)
        rc = plat::set_last_error_from_errno();
    pid_t pid = 0;
    if (rc == 0)
        rc = start_package(package, {"/SILENT"}, &pid);
    if (rc == 0) {
        end_program();
        return;
    }
    LOG_ERROR("start installer fail! errorcode=%u, file=%s", static_cast<unsigned>(rc),
              package.c_str());
}

}  // namespace core
