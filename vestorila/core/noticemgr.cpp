/*
 * Keeps the list of service notices. The feed address from the product configuration gets fixed
 * query keys, and the body comes from a replaceable NoticeSource. Each post's link, date and
 * rendered title are read into a Notice. An unanswered feed is told apart from one that answers
 * badly, so update_notice can report when a later retry is worth it. Read marks live in the user
 * data store, and is_old_notice_date judges a date against the current time.
 */
#include "vestorila/core/noticemgr.h"

#include <exception>
#include <set>
#include <sstream>

#include "utilities/util/json.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/msgmgr_mask.h"
#include "vestorila/core/service_sources.h"
#include "vestorila/core/userdatastore.h"

namespace core {
namespace {

constexpr const char* kFeedQuery = "per_page=6&_fields=title,link,date";
constexpr std::size_t kMaxReadMarks = 10000;
constexpr double kOldAfterSeconds = 3.0 * 86400;

std::string text_of(const util::Json& v) {
    std::string text;
    util::string_json_serializer::from_json(v, text);  // a non-string gives ""
    return text;
}

}  // namespace

NoticeMgr& NoticeMgr::instance() {
    // Created on first use and never deleted.
    static NoticeMgr* mgr = new NoticeMgr(UserDataStore::instance());
    return *mgr;
}

NoticeMgr::NoticeMgr(UserDataStore& store) : store_(store), source_(&default_notice_source()) {}

std::string notice_feed_url(const std::string& notice_url) {
    // A base with no query gets '?' and one that already has a query gets '&', so "feed" becomes
    // "feed?per_page=6&_fields=title,link,date".
    return notice_url + (notice_url.find('?') != std::string::npos ? "&" : "?") + kFeedQuery;
}

std::string NoticeMgr::notice_url() const {
    return ConfigFileMgr::instance().product_config.notice_url;
}

bool NoticeMgr::update_notice() {
    return update_notice(notice_url());
}

bool NoticeMgr::update_notice(const std::string& notice_url) {
    // Cleared first, so an unanswered feed leaves an empty list rather than the previous one.
    notices.clear();
    std::optional<std::vector<Notice>> got = fetch_notices(notice_url);
    if (!got)
        return false;
    notices = std::move(*got);
    return true;
}

std::optional<std::vector<Notice>> NoticeMgr::fetch_notices(const std::string& notice_url) {
    std::vector<Notice> list;
    const std::string url = notice_feed_url(notice_url);
    bool unanswered = false;
    // With no source the body is empty and unanswered stays false. The empty body is then read
    // like any other answer, not reported as unanswered.
    const std::string body = source_ ? source_->get_body(url, unanswered) : std::string();
    if (unanswered)
        return std::nullopt;
    try {
        const util::Json j = util::Json::parse(body);
        if (!j.is_array())
            return list;
        for (const util::Json& post : j) {
            // A bad element throws to the catch below, which logs the body with secrets masked.
            // Notices read before that element stay in the returned list.
            if (!post.is_object())
                throw std::invalid_argument("notice is not an object");
            Notice notice;
            if (auto it = post.find("link"); it != post.end())
                notice.link = text_of(*it);
            if (auto it = post.find("date"); it != post.end()) {
                notice.date = text_of(*it);
                // Keeps the day part of a text like YYYY-MM-DDThh:mm:ss; a shorter text stays
                // whole.
                if (notice.date.size() >= 10)
                    notice.date.resize(10);
            }
            auto title = post.find("title");
            if (title == post.end() || !title->is_object())
                throw std::invalid_argument("notice has no title object");
            if (auto it = title->find("rendered"); it != title->end())
                notice.title = text_of(*it);
            list.push_back(std::move(notice));
        }
    } catch (const std::exception&) {
        LOG_ERROR("notice server resp format error, body:%s  url:%s", loggable(body).c_str(),
                  util::log_text(url).c_str());
    }
    return list;
}

void NoticeMgr::set_notice_read(const std::string& title) {
    store_.change_notice_read([&](std::set<std::string>& read) {
        // Only a set already over the limit is cleared. The set grows to 10001 marks, and the next
        // call starts a fresh set holding just the new title.
        if (read.size() > kMaxReadMarks)
            read.clear();
        read.insert(title);
    });
}

bool is_old_notice_date(const std::string& date) {
    return is_old_notice_date(date, std::time(nullptr));
}

bool is_old_notice_date(const std::string& date, std::time_t now) {
    std::istringstream in(date);
    int year = 0, month = 0, day = 0;
    char separator = 0;
    in >> year >> separator >> month >> separator >> day;
    if (in.fail()) {
        LOG_ERROR("错误：无法解析日期字符串 %s", util::log_text(date).c_str());
        return false;
    }
    std::tm day_start{};
    day_start.tm_year = year - 1900;
    day_start.tm_mon = month - 1;
    day_start.tm_mday = day;
    // -1 lets mktime settle daylight saving itself, so start is local midnight of that day.
    day_start.tm_isdst = -1;
    const std::time_t start = std::mktime(&day_start);
    // kOldAfterSeconds is 259200, so a day that began exactly three days ago is not yet old.
    return std::difftime(now, start) > kOldAfterSeconds;
}

}  // namespace core
