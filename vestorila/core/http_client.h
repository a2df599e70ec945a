// The main program's HTTP(S) client: one new connection per request over
// cpp-httplib with OpenSSL, servers verified against the system's trusted
// certificates plus an optional extra CA file, separate connect and read
// time-outs for each step and a deadline for the whole request. Used by the
// service client and by file downloads.
//
// Settings (vestorila.conf beside the program, or VESTORILA_<KEY>):
//   service_connect_timeout  seconds, default 6, clamped to 1-60
//   service_read_timeout     seconds, default 15, clamped to 1-300; the
//                            longest wait for any single read or write
//   service_request_timeout  seconds, default 30, clamped to 1-600; the
//                            longest a request may take until its answer
//                            starts (name look-up, connect, handshake, the
//                            request and the answer's head); from then on
//                            each period of that length must bring at least
//                            kAnswerFloorBytesPerSecond a second of answer,
//                            and the whole answer must come within one such
//                            period plus its size bound at
//                            kAnswerWholeBytesPerSecond
//   service_ca_file          a PEM file of further trusted CAs; empty: none
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace core::http {

inline constexpr int kDefaultConnectTimeout = 6;
inline constexpr int kMaxConnectTimeout = 60;
inline constexpr int kDefaultReadTimeout = 15;
inline constexpr int kMaxReadTimeout = 300;
inline constexpr int kDefaultRequestTimeout = 30;
inline constexpr int kMaxRequestTimeout = 600;

// The slowest answer kept: once the answer's head has come, every period of
// service_request_timeout seconds must bring at least this many bytes a
// second, or the request ends. A steady slow download (a 2 MiB data file at
// 12 KiB/s, the update over a poor link) goes on for as long as it needs; a
// dripping or nearly dead answer ends after one such period. A stall ends
// sooner, at the read time-out.
inline constexpr std::size_t kAnswerFloorBytesPerSecond = 1024;

// No answer is held open for ever by a pace just above the floor: once its
// head has come, the whole answer must arrive within one period plus the
// time its size bound (Request::answer_bytes_max) takes at this pace. Each
// caller bounds its answer by what it can hold (a sign-in or a heart beat,
// 16 KiB: 30 s + 1 s; a picture of 4 MiB: 30 s + 256 s; a data file of
// 8 MiB: 30 s + 512 s; the update's 512 MiB: about 9 hours).
inline constexpr std::size_t kAnswerWholeBytesPerSecond = 16 * 1024;
inline constexpr std::uint64_t kDefaultAnswerBytesMax = 4u << 20;

// The answer's time bound after its head, for a bound of that many bytes
// and a period of that many seconds.
std::chrono::seconds whole_answer_time(std::uint64_t answer_bytes_max, int period_s);

// While one lives, every request this thread performs ends at `until` at the
// latest (error_text kDeadlineText), whatever its own deadline; one begun
// after it fails at once. Scopes nest, the earliest bound holding. name (a
// text that outlives the scope, "the splash's bound") says in the log what
// ended an answer under way.
class DeadlineScope {
public:
    explicit DeadlineScope(std::chrono::steady_clock::time_point until,
                           const char* name = "its caller's deadline");
    ~DeadlineScope();
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

private:
    std::chrono::steady_clock::time_point saved_;
    const char* saved_name_;
};

// Outcome::error_text of a request ended by its deadline or by a cancel.
inline constexpr const char* kDeadlineText = "request deadline passed";
inline constexpr const char* kCancelledText = "request cancelled";

struct Settings {
    int connect_timeout_s = kDefaultConnectTimeout;
    int read_timeout_s = kDefaultReadTimeout;
    int request_timeout_s = kDefaultRequestTimeout;
    std::string ca_file;
};

// The settings as configured now (read at every call, so tests may change them).
Settings settings();

// A setting's text as seconds: a decimal number clamped to [1, max]; a
// missing or unreadable text gives dflt.
int clamp_timeout(const std::optional<std::string>& text, int dflt, int max);

// Splits a URL into the host part (scheme, "//", host, optional ":port") and
// the path (query included). Backslashes count as slashes. A URL with no
// path after its host has the path "/". A URL without "//" is all host part.
void split_url(const std::string& url, std::string& host_part, std::string& path);

struct Target {
    std::string scheme;  // "http" or "https"
    std::string host;    // without brackets for IPv6
    int port = 0;
};

// Reads "scheme://host[:port]". False for another scheme, no scheme, an empty
// host or a port outside 1-65535.
bool parse_host_part(const std::string& host_part, Target& target);

// "localhost", an IPv4 address in 127.0.0.0/8 or ::1.
bool is_loopback_host(const std::string& host);

// One exchange. `on_status` sees the status line before the body (return
// false to stop); `on_data` receives the body in pieces (return false to
// stop). Nothing is retried and no connection is kept. The host's name is
// looked up within the request's deadline (a look-up that hangs is left
// behind, never waited for). A request whose answer has not started
// settings.request_timeout_s after its start, whose answer then brings less
// than kAnswerFloorBytesPerSecond over one such period, or whose answer is
// not whole whole_answer_time(answer_bytes_max, ...) after its head, is
// ended there: not ok, error_text kDeadlineText. An answer ended by a bound
// while it came is logged with the time since its head and the bound that
// ended it (its own, or the DeadlineScope's by name).
struct Request {
    std::string method;  // "GET" or "POST"
    std::string url;
    std::string body;  // POST only, sent as "text/plain"
    // Refuse "http" unless the host is loopback (requests that carry secrets).
    bool secure_only = false;
    // The longest answer the caller takes; it sets the answer's time bound.
    std::uint64_t answer_bytes_max = kDefaultAnswerBytesMax;
};

struct Outcome {
    bool ok = false;  // the exchange completed (any status)
    int status = 0;
    std::string error_text;  // the client's text for its error state ("Success" when none)
    std::string location;    // the "Location" header of a 3xx answer; "" otherwise
};

// Whether status is a redirect that names its target in "Location".
bool is_redirect_status(int status);

// The absolute address a "Location" value names, seen from the address base
// ("https://h/a/b" with "c" gives "https://h/a/c", with "/c" "https://h/c",
// with "//g/c" "https://g/c"). "" when base has no scheme and host.
std::string resolve_location(const std::string& base, const std::string& location);

Outcome perform(const Request& request, const Settings& settings,
                const std::function<bool(int status)>& on_status,
                const std::function<bool(const char* data, std::size_t size)>& on_data);

// The program is ending: every request on its way ends at once, a name
// look-up under way included, and every later one fails without being sent
// (error_text kCancelledText). Any thread.
void cancel_all_requests();
// Waits up to timeout until no thread is inside perform() any more; true when
// none is. The end of the program waits so after cancel_all_requests(): a
// request's TLS set-up uses the library's global state, which the process's
// exit handlers free (a request thread still there faulted).
bool wait_requests_ended(std::chrono::milliseconds timeout);
// Requests may be sent again (tests).
void resume_requests();

}  // namespace core::http
