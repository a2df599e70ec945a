// Plain file download over the service client's HTTP(S) client: a GET
// streamed into a temporary file in the target's folder, renamed over the
// target once the whole body has arrived with status 200. The connect and
// read time-outs and the trusted CAs are those of http_client.h.
#pragma once

#include <string>

namespace core {

// 0 when path now holds the body of url; -1 otherwise (logged), the target
// then untouched and no temporary file left. The folder must exist.
// Redirects (301, 302, 303, 307, 308) are followed up to max_redirects
// times, and only to https addresses (or plain http to this machine); with
// max_redirects 0 a redirect is a failure like any other status.
int http_download_file(const std::string& url, const std::string& path, int max_redirects = 0);

// Redirects the program's own downloads follow (configuration files, game and
// advertisement pictures, the update), as the system's file download does.
inline constexpr int kDownloadRedirectsMax = 5;

}  // namespace core
