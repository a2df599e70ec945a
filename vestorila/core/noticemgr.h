// The service's latest notices, fetched once per run from the notice feed,
// and which of them the user has opened (kept in the settings store).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace core {

class UserDataStore;

// The body of a GET (the service client provides the real one).
class NoticeSource {
public:
    virtual ~NoticeSource() = default;
    // GETs url with the service client's time-outs and returns the answer's
    // body; "" when the request failed, unanswered then telling whether it
    // failed for want of the service (no whole answer, a 5xx status).
    virtual std::string get_body(const std::string& url, bool& unanswered) = 0;
};

struct Notice {
    std::string title;  // also the notice's read mark
    std::string link;
    std::string date;  // the first 10 characters of the post's date
    bool operator==(const Notice&) const = default;
};

class NoticeMgr {
public:
    // The process-wide list over the process-wide settings store.
    static NoticeMgr& instance();

    explicit NoticeMgr(UserDataStore& store);

    // The feed comes through the service client unless another source is
    // set; with none (nullptr) the fetch gets nothing.
    void set_source(NoticeSource* source) { source_ = source; }

    // Replaces the list with the feed's notices, fetched from the product
    // configuration's notice address. False when the feed went unanswered
    // (the list is then empty): worth asking again once the service answers.
    bool update_notice();
    bool update_notice(const std::string& notice_url);
    // The feed's notices, the list untouched (any thread); nullopt when the
    // feed went unanswered. An answer that does not read gives an empty list.
    std::optional<std::vector<Notice>> fetch_notices(const std::string& notice_url);
    std::string notice_url() const;

    // Marks a notice read and saves the settings; more than 10000 marks are
    // forgotten at once before the new one is added.
    void set_notice_read(const std::string& title);

    // In the feed's order; filled at start-up (and when it is asked again
    // after an outage, on the interface thread), read by the interface.
    std::vector<Notice> notices;

private:
    UserDataStore& store_;
    NoticeSource* source_;
};

// notice_url with the feed's query keys appended.
std::string notice_feed_url(const std::string& notice_url);

// Whether the day a date text names ("YYYY-MM-DD...", any separators) began
// more than three days of 86400 s before now; an unreadable date is not old
// (logged).
bool is_old_notice_date(const std::string& date);
bool is_old_notice_date(const std::string& date, std::time_t now);

}  // namespace core
