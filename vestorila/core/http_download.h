// Plain file download over the service client's HTTP(S) client: a GET
// streamed into a temporary file in the target's folder, renamed over the
// target once the whole body has arrived with status 200. The connect and
// read time-outs and the trusted CAs are those of http_client.h.
#pragma once

#include <string>

namespace core {

// 0 when path now holds the body of url; -1 otherwise (logged), the target
// then untouched and no temporary file left. The folder must exist.
int http_download_file(const std::string& url, const std::string& path);

}  // namespace core
