// Plain file download over the service client's HTTP(S) client: a GET
// streamed into a temporary file in the target's folder, renamed over the
// target once the whole body has arrived with status 200. The connect and
// read time-outs and the trusted CAs are those of http_client.h.
#pragma once

#include <cstdint>
#include <string>

namespace core {

// Redirects the program's own downloads follow (configuration files, game and
// advertisement pictures, the update), as the system's file download does.
inline constexpr int kDownloadRedirectsMax = 5;

// Size bounds of the program's downloads, by kind.
inline constexpr std::uint64_t kDataFileBytesMax = 8u << 20;  // data files
inline constexpr std::uint64_t kPictureBytesMax = 4u << 20;   // game and advertisement pictures
inline constexpr std::uint64_t kUpdateBytesMax = 512u << 20;  // the client update

// What one download accepts.
struct DownloadRules {
    // Redirects (301, 302, 303, 307, 308) followed at most; 0: a redirect
    // is a failure like any other status. Every redirect must lead to https
    // (or plain http to this machine).
    int max_redirects = 0;
    // Plain http to any host for the first address (pictures); otherwise
    // the first address too must be https or plain http to this machine.
    bool plain_http = false;
    // A longer body ends the download as a failure.
    std::uint64_t max_bytes = kDataFileBytesMax;
    // The body must begin as a PNG, JPEG, GIF or BMP picture.
    bool picture_only = false;
};

// The rules of the program's downloads: data files (and anything the service
// chooses the content of), pictures, the update.
DownloadRules data_file_rules();
DownloadRules picture_rules();
DownloadRules update_rules();

// 0 when path now holds the body of url; -1 otherwise (logged), the target
// then untouched and no temporary file left. The folder must exist. On
// failure *unanswered (when given) tells whether it was for want of the
// server (no connection, no whole answer in time, a 5xx status), rather
// than an answer refused (another status, too long, not a picture).
int http_download_file(const std::string& url, const std::string& path, const DownloadRules& rules,
                       bool* unanswered = nullptr);
// A data file's download with at most max_redirects redirects.
int http_download_file(const std::string& url, const std::string& path, int max_redirects = 0);

// Whether bytes begin as a picture of a type the program shows (PNG, JPEG,
// GIF, BMP): nothing else reaches the image decoder from the network.
bool is_expected_picture(const char* bytes, std::size_t size);

}  // namespace core
