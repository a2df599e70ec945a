/*
 * Connects the managers' download and notice seams to http_download_file and MsgMgr::iHttpGet. The
 * shared defaults are built on the first call.
 */
#include "vestorila/core/service_sources.h"

#include "vestorila/core/http_download.h"
#include "vestorila/core/msgmgr.h"

namespace core {

int HttpFileDownloader::download(const std::string& url, const std::string& path,
                                 bool* unanswered) {
    return http_download_file(url, path, data_file_rules(), unanswered);
}

std::string ServiceNoticeSource::get_body(const std::string& url, bool& unanswered) {
    MsgResult result =
        MsgMgr::instance().iHttpGet(0, url, MsgMgr::timeout(), kNoticeAnswerBytesMax);
    // unanswered is set even when io_error makes the body empty, so callers can tell "no answer"
    // apart from a failed answer.
    unanswered = result.unanswered;
    if (result.io_error != 0)
        return std::string();
    return std::move(result.raw_body);
}

FileDownloader& default_file_downloader() {
    // Allocated once and never deleted, so the returned reference stays valid during static
    // destruction.
    static HttpFileDownloader* downloader = new HttpFileDownloader();
    return *downloader;
}

NoticeSource& default_notice_source() {
    static ServiceNoticeSource* source = new ServiceNoticeSource();
    return *source;
}

}  // namespace core
