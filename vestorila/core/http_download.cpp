/*
 * Downloads a URL to a file through a hidden temporary file in the target's folder, which replaces
 * the target only once the body has come whole and been synced and closed. Each hop calls
 * http::perform once, and redirects are followed up to the rules' limit, each new address refused
 * unless it is https or http to loopback. Per-kind rules bound the body's size and, for pictures,
 * check its first bytes against known signatures. Every failure is logged, removes the temporary
 * file and gives -1.
 */
#include "vestorila/core/http_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"
#include "vestorila/core/http_client.h"

namespace core {

namespace {

// Loops over short writes and retries EINTR; any other write error gives false, with errno left
// from the failed write.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// https, or plain http to this machine.
bool is_secure_address(const std::string& url) {
    std::string host_part, path;
    http::split_url(url, host_part, path);
    http::Target target;
    if (!http::parse_host_part(host_part, target))
        return false;
    return target.scheme == "https" || http::is_loopback_host(target.host);
}

}  // namespace

DownloadRules data_file_rules() {
    // Data files and updates differ only in their size bound.
    return DownloadRules{kDownloadRedirectsMax, false, kDataFileBytesMax, false};
}

DownloadRules picture_rules() {
    return DownloadRules{kDownloadRedirectsMax, true, kPictureBytesMax, true};
}

DownloadRules update_rules() {
    return DownloadRules{kDownloadRedirectsMax, false, kUpdateBytesMax, false};
}

bool is_expected_picture(const char* bytes, std::size_t size) {
    // Each signature must fit within size, so a body shorter than its signature never matches it.
    auto starts = [&](std::string_view magic) {
        return size >= magic.size() && std::memcmp(bytes, magic.data(), magic.size()) == 0;
    };
    return starts("\x89PNG\r\n\x1a\n") || starts("\xff\xd8\xff") || starts("GIF87a") ||
           starts("GIF89a") || starts("BM");
}

int http_download_file(const std::string& url, const std::string& path, int max_redirects) {
    // The data-file rules with only the redirect limit replaced.
    DownloadRules rules = data_file_rules();
    rules.max_redirects = max_redirects;
    return http_download_file(url, path, rules);
}

int http_download_file(const std::string& url, const std::string& path, const DownloadRules& rules,
                       bool* unanswered) {
    // Reset first, so it stays false unless the checks below set it.
    if (unanswered != nullptr)
        *unanswered = false;
    const int max_redirects = rules.max_redirects;
    std::string folder = ".";
    std::string name = path;
    // "data/x.bin" gives folder "data" and name "x.bin"; "/x.bin" gives "/"; no slash keeps "."; a
    // trailing slash leaves an empty name, refused below.
    if (const std::size_t slash = path.rfind('/'); slash != std::string::npos) {
        folder = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    if (name.empty()) {
        LOG_ERROR("download %s error: target %s names no file", util::log_text(url).c_str(),
                  util::log_text(path).c_str());
        return -1;
    }
    // The same folder keeps the rename within one file system; mkostemp replaces the six X, e.g.
    // "data/.x.bin.part-XXXXXX".
    std::string tmpl = folder + "/." + name + ".part-XXXXXX";
    std::vector<char> tmp_path(tmpl.begin(), tmpl.end());
    tmp_path.push_back('\0');
    // Checked before the temporary file exists, so a refused address leaves nothing behind.
    if (!rules.plain_http && !is_secure_address(url)) {
        LOG_ERROR("download %s to %s error: only https (or http to this machine) is accepted",
                  util::log_text(url).c_str(), util::log_text(path).c_str());
        return -1;
    }
    const int fd = mkostemp(tmp_path.data(), O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR("download %s error: temporary file in %s: %s", util::log_text(url).c_str(),
                  util::log_text(folder).c_str(), std::strerror(errno));
        return -1;
    }

    int status = 0;
    bool write_failed = false;
    bool too_long = false;
    bool not_picture = false;
    std::uint64_t received = 0;
    std::string head;  // the body's first bytes, for the picture check
    std::string current = url;
    std::string redirect_error;
    http::Outcome outcome;
    for (int hop = 0;; ++hop) {
        // Only a 200 body is written, so earlier redirect hops leave the file empty.
        status = 0;
        received = 0;
        head.clear();
        outcome = http::perform(
            http::Request{"GET", current, "", /*secure_only=*/false, rules.max_bytes},
            http::settings(),
            [&](int s) {
                status = s;
                // A redirect's body is not read; its status still drives the redirect test below.
                return s == 200;  // another status: no body is read
            },
            [&](const char* data, std::size_t size) {
                // Compared with the room left rather than received + size, so the sum cannot
                // overflow and received never passes max_bytes.
                if (size > rules.max_bytes - received) {
                    too_long = true;
                    return false;
                }
                received += size;
                // Up to 8 bytes are gathered across pieces; shorter bodies are checked after the
                // loop.
                if (rules.picture_only && head.size() < 8) {
                    head.append(data, std::min<std::size_t>(size, 8 - head.size()));
                    if (head.size() == 8 && !is_expected_picture(head.data(), head.size())) {
                        not_picture = true;
                        return false;
                    }
                }
                if (!write_all(fd, data, size)) {
                    write_failed = true;
                    return false;
                }
                return true;
            });
        // With max 2, hops 0 and 1 follow their redirects and a third gives the error below; with
        // redirects off, a 3xx ends as a status error.
        if (max_redirects <= 0 || !http::is_redirect_status(status) || outcome.location.empty())
            break;
        if (hop >= max_redirects) {
            redirect_error = "more than " + std::to_string(max_redirects) + " redirects";
            break;
        }
        const std::string next = http::resolve_location(current, outcome.location);
        // Always checked, whatever plain_http allows; an unresolvable Location gives "" and is
        // refused.
        if (!is_secure_address(next)) {
            redirect_error = "redirect to " + outcome.location +
                             " refused: only https (or http to this machine) is followed";
            break;
        }
        current = next;
    }

    std::string error;
    // Catches bodies under 8 bytes, an empty one included.
    if (rules.picture_only && !too_long && !not_picture && outcome.ok && outcome.status == 200 &&
        !is_expected_picture(head.data(), head.size()))
        not_picture = true;
    // The first matching cause is the one reported.
    if (!redirect_error.empty())
        error = redirect_error;
    else if (too_long)
        error = "longer than " + std::to_string(rules.max_bytes) + " bytes";
    else if (not_picture)
        error = "not a PNG, JPEG, GIF or BMP picture";
    else if (write_failed)
        error = std::string("write error: ") + std::strerror(errno);
    else if (outcome.status != 200 && status != 0)
        error = "status " + std::to_string(status);
    else if (!outcome.ok)
        error = outcome.error_text;
    // Only failures on the server's side count: no status, a 5xx, or a 200 whose body broke off;
    // the client's own refusals and a 4xx leave it false.
    if (unanswered != nullptr && !error.empty() && redirect_error.empty() && !too_long &&
        !not_picture && !write_failed)
        *unanswered = status == 0 || status >= 500 || (status == 200 && !outcome.ok);
    // Synced before the rename, so the renamed file holds its data.
    if (error.empty() && fsync(fd) != 0)
        error = std::string("sync error: ") + std::strerror(errno);
    if (error.empty())
        (void)fchmod(fd, 0644);
    // Closed in every case; a close error is reported only when nothing failed before.
    if (close(fd) != 0 && error.empty())
        error = std::string("close error: ") + std::strerror(errno);
    if (error.empty() && rename(tmp_path.data(), path.c_str()) != 0)
        error = std::string("rename error: ") + std::strerror(errno);
    if (!error.empty()) {
        unlink(tmp_path.data());
        LOG_ERROR("download %s to %s error: %s", util::log_text(url).c_str(),
                  util::log_text(path).c_str(), util::log_text(error).c_str());
        return -1;
    }
    return 0;
}

}  // namespace core
