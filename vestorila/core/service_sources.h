// The service client behind the local-data managers' seams: data-file
// downloads and the notice feed go through the HTTPS client with the
// service client's time-outs and trusted CAs.
#pragma once

#include <string>

#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/noticemgr.h"

namespace core {

// Downloads with core::http_download_file.
class HttpFileDownloader : public FileDownloader {
public:
    int download(const std::string& url, const std::string& path, bool* unanswered) override;
};

// The body of MsgMgr::iHttpGet with MsgMgr's time-outs; "" when it failed.
class ServiceNoticeSource : public NoticeSource {
public:
    std::string get_body(const std::string& url, bool& unanswered) override;
};

// Process-wide instances, the managers' defaults.
FileDownloader& default_file_downloader();
NoticeSource& default_notice_source();

}  // namespace core
