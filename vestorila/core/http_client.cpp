#include "vestorila/core/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "utilities/util/log_text.h"
#include "utilities/util/program_config.h"
#include "utilities/util/util_log.h"

namespace core::http {

int clamp_timeout(const std::optional<std::string>& text, int dflt, int max) {
    if (!text || text->empty() || text->size() > 9)
        return dflt;
    long long value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9')
            return dflt;
        value = value * 10 + (c - '0');
    }
    if (value < 1)
        return 1;
    return value > max ? max : static_cast<int>(value);
}

Settings settings() {
    Settings s;
    s.connect_timeout_s = clamp_timeout(util::program_setting("service_connect_timeout"),
                                        kDefaultConnectTimeout, kMaxConnectTimeout);
    s.read_timeout_s = clamp_timeout(util::program_setting("service_read_timeout"),
                                     kDefaultReadTimeout, kMaxReadTimeout);
    s.request_timeout_s = clamp_timeout(util::program_setting("service_request_timeout"),
                                        kDefaultRequestTimeout, kMaxRequestTimeout);
    s.ca_file = util::program_setting("service_ca_file").value_or("");
    return s;
}

void split_url(const std::string& url, std::string& host_part, std::string& path) {
    std::string u = url;
    for (char& c : u) {
        if (c == '\\')
            c = '/';
    }
    const std::size_t slashes = u.find("//");
    if (slashes == std::string::npos) {
        host_part = u;
        path = "/";
        return;
    }
    const std::size_t slash = u.find('/', slashes + 2);
    if (slash == std::string::npos) {
        host_part = u;
        path = "/";
        return;
    }
    host_part = u.substr(0, slash);
    path = u.substr(slash);
}

bool parse_host_part(const std::string& host_part, Target& target) {
    const std::size_t sep = host_part.find("://");
    if (sep == std::string::npos)
        return false;
    std::string scheme = host_part.substr(0, sep);
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https")
        return false;
    std::string rest = host_part.substr(sep + 3);
    std::string host, port_text;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos)
            return false;
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            port_text = rest.substr(1);
        }
    } else {
        const std::size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos)
            port_text = rest.substr(colon + 1);
        else if (rest.find_first_of("?#") != std::string::npos)
            return false;
    }
    if (host.empty() || host.find_first_of("/?#@ ") != std::string::npos)
        return false;
    int port = scheme == "https" ? 443 : 80;
    if (!port_text.empty() || (host_part.size() && host_part.back() == ':')) {
        if (port_text.empty() || port_text.size() > 5)
            return false;
        port = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9')
                return false;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535)
            return false;
    }
    target.scheme = scheme;
    target.host = host;
    target.port = port;
    return true;
}

bool is_loopback_host(const std::string& host) {
    std::string h = host;
    for (char& c : h)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (h == "localhost")
        return true;
    in_addr a4{};
    if (inet_pton(AF_INET, h.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, h.c_str(), &a6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string resolve_location(const std::string& base, const std::string& location) {
    std::string host_part, path;
    split_url(base, host_part, path);
    const std::size_t sep = host_part.find("://");
    if (sep == std::string::npos || sep + 3 >= host_part.size())
        return std::string();
    if (location.find("://") != std::string::npos &&
        location.find("://") < location.find_first_of("/?#"))
        return location;
    if (location.rfind("//", 0) == 0)
        return host_part.substr(0, sep + 1) + location;
    if (!location.empty() && location[0] == '/')
        return host_part + location;
    const std::string base_path = path.substr(0, path.find_first_of("?#"));
    if (!location.empty() && location[0] == '?')
        return host_part + base_path + location;
    std::string folder = base_path.substr(0, base_path.rfind('/') + 1);
    if (folder.empty())
        folder = "/";
    return host_part + folder + location;
}

namespace {

// The requests on their way, each with its deadline and a duplicate of its
// socket. One thread ends every request whose deadline passed by shutting its
// socket down, which wakes whatever read, write or connect waits on it, so a
// service that drips its answer or never answers cannot hold a request for
// longer than its deadline. shutdown() acts on the socket, never on a number
// that might meanwhile name another descriptor: the duplicate keeps it alive
// until the request has ended. A request waiting for its name look-up is woken
// through its wake function instead.
//
// Until the answer's head has come, the deadline is the request's start plus
// the request time-out. From then on the deadline closes a period of that
// length: a period that brought at least the floor's bytes opens the next
// one, any other ends the request (too slow).
struct Watch {
    std::chrono::steady_clock::time_point deadline;
    // The answer's time bound (from its head on) or a DeadlineScope's bound,
    // whichever is earlier; no period extends past it.
    std::chrono::steady_clock::time_point bound = std::chrono::steady_clock::time_point::max();
    std::chrono::seconds whole{0};  // the answer's time bound after its head
    // The DeadlineScope's bound and what it is, for the log.
    std::chrono::steady_clock::time_point scope_bound =
        std::chrono::steady_clock::time_point::max();
    const char* scope_name = nullptr;
    std::chrono::steady_clock::time_point head_time;  // when the answer's head came
    std::chrono::steady_clock::time_point end_time;   // when the watchdog ended it
    std::chrono::seconds period{0};
    int socket = -1;                 // our duplicate; -1 before the socket exists
    bool ended = false;              // the deadline passed or every request was cancelled
    bool answering = false;          // the answer's head has come
    std::uint64_t period_bytes = 0;  // answer bytes received in this period
    std::uint64_t slow_bytes = 0;    // what the period that ended it brought
    bool too_slow = false;           // ended by the floor
    bool not_whole = false;          // ended by a bound while its answer came
    bool by_scope = false;           // that bound was the DeadlineScope's
    std::function<void()> wake;      // wakes a wait for the name look-up
};

class Watchdog {
public:
    static Watchdog& instance() {
        static Watchdog* dog = new Watchdog();  // lives as long as the process
        return *dog;
    }

    // False when requests are cancelled (the program is ending).
    bool add(Watch* w) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_)
            return false;
        watches_.push_back(w);
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        cv_.notify_all();
        return true;
    }

    // The request's (latest) socket; shut down at once when it has ended.
    void set_socket(Watch* w, int sock) {
        const int dup = fcntl(sock, F_DUPFD_CLOEXEC, 0);
        std::lock_guard<std::mutex> lock(mutex_);
        if (w->socket >= 0)
            close(w->socket);
        w->socket = dup;
        if (w->ended && dup >= 0)
            shutdown(dup, SHUT_RDWR);
    }

    // Called when the request ends (deadline or cancel) while it waits for
    // something other than its socket; false when it has already ended.
    bool set_wake(Watch* w, std::function<void()> wake) {
        std::lock_guard<std::mutex> lock(mutex_);
        w->wake = std::move(wake);
        return !w->ended;
    }

    // The answer's head has come: the first period starts now.
    void answer_started(Watch* w) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (w->answering)
            return;
        w->answering = true;
        w->period_bytes = 0;
        const auto now = std::chrono::steady_clock::now();
        w->head_time = now;
        w->deadline = now + w->period;
        w->bound = std::min(w->bound, now + w->whole);
        cv_.notify_all();
    }

    void received(Watch* w, std::size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        w->period_bytes += bytes;
    }

    bool ended(Watch* w) {
        std::lock_guard<std::mutex> lock(mutex_);
        return w->ended;
    }

    // Whether it ended by its deadline or by a cancel.
    bool remove(Watch* w) {
        std::lock_guard<std::mutex> lock(mutex_);
        watches_.remove(w);
        if (w->socket >= 0)
            close(w->socket);
        w->socket = -1;
        w->wake = nullptr;
        return w->ended;
    }

    void cancel_all() {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        for (Watch* w : watches_)
            end(w);
    }

    void resume() {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = false;
    }

    bool cancelled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return cancelled_;
    }

private:
    static void end(Watch* w) {
        w->ended = true;
        if (w->socket >= 0)
            shutdown(w->socket, SHUT_RDWR);
        if (w->wake)
            w->wake();
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            auto next = std::chrono::steady_clock::time_point::max();
            for (Watch* w : watches_) {
                if (w->ended)
                    continue;
                if (w->bound <= now) {
                    w->not_whole = w->answering;
                    w->by_scope = w->scope_bound <= now;
                    w->end_time = now;
                    end(w);
                    continue;
                }
                if (w->deadline <= now) {
                    const auto floor =
                        static_cast<std::uint64_t>(w->period.count()) * kAnswerFloorBytesPerSecond;
                    if (w->answering && w->period_bytes >= floor) {
                        // A fair period: the next one starts.
                        w->period_bytes = 0;
                        w->deadline = now + w->period;
                    } else {
                        w->too_slow = w->answering;
                        w->slow_bytes = w->period_bytes;
                        end(w);
                        continue;
                    }
                }
                next = std::min({next, w->deadline, w->bound});
            }
            if (next == std::chrono::steady_clock::time_point::max())
                cv_.wait(lock);
            else
                cv_.wait_until(lock, next);
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::list<Watch*> watches_;
    bool started_ = false;
    bool cancelled_ = false;
};

// The threads inside perform(), for the end of the program to wait for.
struct Performing {
    std::mutex mutex;
    std::condition_variable none;
    int count = 0;
};

Performing& performing() {
    static Performing* p = new Performing();  // lives as long as the process
    return *p;
}

class PerformScope {
public:
    PerformScope() {
        std::lock_guard<std::mutex> lock(performing().mutex);
        ++performing().count;
    }
    ~PerformScope() {
        Performing& p = performing();
        std::lock_guard<std::mutex> lock(p.mutex);
        if (--p.count == 0)
            p.none.notify_all();
    }
    PerformScope(const PerformScope&) = delete;
    PerformScope& operator=(const PerformScope&) = delete;
};

// One name look-up on a thread of its own (getaddrinfo cannot be interrupted):
// the request waits for its answer only until its own end, and a look-up left
// behind finishes later, unseen.
struct Lookup {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    std::vector<std::string> addresses;  // numeric, in the resolver's order
};

// The host's addresses, as the client would have tried them; empty with
// error_text set on failure or when the request ended first.
std::vector<std::string> resolve(const std::string& host, Watchdog& dog, Watch& watch,
                                 std::string& error_text) {
    in6_addr numeric{};
    if (inet_pton(AF_INET, host.c_str(), &numeric) == 1 ||
        inet_pton(AF_INET6, host.c_str(), &numeric) == 1)
        return {host};
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* result = nullptr;
            const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
            std::vector<std::string> found;
            for (addrinfo* a = rc == 0 ? result : nullptr; a != nullptr; a = a->ai_next) {
                char text[INET6_ADDRSTRLEN] = {};
                const void* bytes = nullptr;
                if (a->ai_family == AF_INET)
                    bytes = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
                else if (a->ai_family == AF_INET6)
                    bytes = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
                if (bytes != nullptr && inet_ntop(a->ai_family, bytes, text, sizeof(text)))
                    found.emplace_back(text);
            }
            if (result != nullptr)
                freeaddrinfo(result);
            std::lock_guard<std::mutex> lock(lookup->mutex);
            lookup->rc = rc;
            lookup->addresses = std::move(found);
            lookup->done = true;
            lookup->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        error_text = std::string("name look-up cannot start: ") + e.what();
        return {};
    }
    const bool live = dog.set_wake(&watch, [lookup] {
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->abandoned = true;
        lookup->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!live)
        lookup->abandoned = true;
    lookup->cv.wait(lock, [&] { return lookup->done || lookup->abandoned; });
    if (!lookup->done) {
        error_text = "name look-up unfinished";
        return {};
    }
    if (lookup->rc != 0) {
        error_text = std::string("name look-up failed: ") + gai_strerror(lookup->rc);
        return {};
    }
    if (lookup->addresses.empty())
        error_text = "name look-up found no address";
    return lookup->addresses;
}

std::unique_ptr<httplib::ClientImpl> make_client(const Target& t, const Settings& s,
                                                 std::string& error_text) {
    std::unique_ptr<httplib::ClientImpl> cli;
    if (t.scheme == "https") {
        auto ssl = std::make_unique<httplib::SSLClient>(t.host, t.port);
        if (!ssl->is_valid()) {
            error_text = "SSL context cannot be made";
            return nullptr;
        }
        // The system's trusted certificates are added to this store when the
        // connection is made; the extra CA file, when set, joins them.
        X509_STORE* store = X509_STORE_new();
        if (!store) {
            error_text = "SSL context cannot be made";
            return nullptr;
        }
        if (!s.ca_file.empty() && X509_STORE_load_file(store, s.ca_file.c_str()) != 1) {
            X509_STORE_free(store);
            error_text = "CA file cannot be read: " + s.ca_file;
            return nullptr;
        }
        ssl->set_ca_cert_store(store);  // the context owns it now
        ssl->enable_server_certificate_verification(true);
        cli = std::move(ssl);
    } else {
        cli = std::make_unique<httplib::ClientImpl>(t.host, t.port);
    }
    cli->set_connection_timeout(s.connect_timeout_s, 0);
    cli->set_read_timeout(s.read_timeout_s, 0);
    cli->set_write_timeout(s.read_timeout_s, 0);
    cli->set_keep_alive(false);
    cli->set_follow_location(false);
    return cli;
}

}  // namespace

namespace {

// This thread's DeadlineScope bound (none: max()) and what it is.
thread_local std::chrono::steady_clock::time_point scope_bound =
    std::chrono::steady_clock::time_point::max();
thread_local const char* scope_name = nullptr;

// Whole seconds, rounded, of a time span.
long long rounded_seconds(std::chrono::steady_clock::duration d) {
    return static_cast<long long>(
        (std::chrono::duration_cast<std::chrono::milliseconds>(d).count() + 500) / 1000);
}

}  // namespace

std::chrono::seconds whole_answer_time(std::uint64_t answer_bytes_max, int period_s) {
    return std::chrono::seconds(period_s) +
           std::chrono::seconds((answer_bytes_max + kAnswerWholeBytesPerSecond - 1) /
                                kAnswerWholeBytesPerSecond);
}

DeadlineScope::DeadlineScope(std::chrono::steady_clock::time_point until, const char* name)
    : saved_(scope_bound), saved_name_(scope_name) {
    if (until < scope_bound) {
        scope_bound = until;
        scope_name = name;
    }
}

DeadlineScope::~DeadlineScope() {
    scope_bound = saved_;
    scope_name = saved_name_;
}

Outcome perform(const Request& request, const Settings& s,
                const std::function<bool(int status)>& on_status,
                const std::function<bool(const char* data, std::size_t size)>& on_data) {
    const PerformScope performing;
    Outcome out;
    std::string host_part, path;
    split_url(request.url, host_part, path);
    Target target;
    if (!parse_host_part(host_part, target)) {
        out.error_text = "invalid url";
        return out;
    }
    if (request.secure_only && target.scheme == "http" && !is_loopback_host(target.host)) {
        out.error_text = "plain http is refused for a host that is not loopback";
        return out;
    }
    std::unique_ptr<httplib::ClientImpl> cli = make_client(target, s, out.error_text);
    if (!cli)
        return out;

    Watchdog& dog = Watchdog::instance();
    Watch watch;
    watch.period = std::chrono::seconds(s.request_timeout_s);
    watch.deadline = std::chrono::steady_clock::now() + watch.period;
    watch.whole = whole_answer_time(request.answer_bytes_max, s.request_timeout_s);
    watch.bound = scope_bound;
    watch.scope_bound = scope_bound;
    watch.scope_name = scope_name;
    if (watch.bound <= std::chrono::steady_clock::now()) {
        out.error_text = kDeadlineText;
        return out;
    }
    if (!dog.add(&watch)) {
        out.error_text = kCancelledText;
        return out;
    }
    cli->set_socket_options([&dog, &watch](socket_t sock) { dog.set_socket(&watch, sock); });

    httplib::Request req;
    req.method = request.method;
    req.path = path;
    if (request.method == "POST") {
        req.body = request.body;
        req.set_header("Content-Type", "text/plain");
    }
    req.response_handler = [&](const httplib::Response& res) {
        if (dog.ended(&watch))
            return false;
        dog.answer_started(&watch);
        out.status = res.status;
        if (is_redirect_status(res.status))
            out.location = res.get_header_value("Location");
        return on_status(res.status);
    };
    req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
        dog.received(&watch, size);
        return !dog.ended(&watch) && on_data(data, size);
    };

    // The name is looked up here, within the deadline and the cancel; the
    // client then dials the addresses found, one after the other while a
    // connection is refused, and still names the host (TLS name, its
    // certificate's check, the Host header).
    std::string lookup_error;
    const std::vector<std::string> addresses = resolve(target.host, dog, watch, lookup_error);
    httplib::Response res;
    httplib::Error error = httplib::Error::Connection;
    if (addresses.empty()) {
        out.ok = false;
        out.error_text = lookup_error;
    } else {
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            cli->set_hostname_addr_map({{target.host, addresses[i]}});
            error = httplib::Error::Success;
            out.ok = cli->send(req, res, error);
            if (out.ok || error != httplib::Error::Connection || dog.ended(&watch))
                break;
        }
        if (out.ok)
            out.status = res.status;
        out.error_text = httplib::to_string(error);
    }
    if (dog.remove(&watch)) {
        // Whatever came before the end does not count as an answer. (The
        // watch is no longer the watchdog's: its fields may be read.)
        out.ok = false;
        out.error_text = dog.cancelled() ? kCancelledText : kDeadlineText;
        // The time that truly passed since the answer's head, and the bound
        // that ended it: the answer's own (from its size bound) or the
        // caller's (the splash's, a heart beat's period).
        if (watch.not_whole && !dog.cancelled() && watch.by_scope)
            LOG_ERROR("answer of %s not whole %lld s after it began: ended by %s",
                      util::log_text(request.url).c_str(),
                      rounded_seconds(watch.end_time - watch.head_time),
                      watch.scope_name != nullptr ? watch.scope_name : "its caller's deadline");
        else if (watch.not_whole && !dog.cancelled())
            LOG_ERROR(
                "answer of %s not whole %lld s after it began: ended by its bound of %lld s "
                "for %llu bytes",
                util::log_text(request.url).c_str(),
                rounded_seconds(watch.end_time - watch.head_time),
                static_cast<long long>(watch.whole.count()),
                static_cast<unsigned long long>(request.answer_bytes_max));
        if (watch.too_slow && !dog.cancelled())
            LOG_ERROR("answer of %s too slow: %llu bytes in the last %d s, under %zu bytes/s",
                      util::log_text(request.url).c_str(),
                      static_cast<unsigned long long>(watch.slow_bytes), s.request_timeout_s,
                      kAnswerFloorBytesPerSecond);
    }
    return out;
}

void cancel_all_requests() {
    Watchdog::instance().cancel_all();
}

bool wait_requests_ended(std::chrono::milliseconds timeout) {
    Performing& p = performing();
    std::unique_lock<std::mutex> lock(p.mutex);
    return p.none.wait_for(lock, timeout, [&p] { return p.count == 0; });
}

void resume_requests() {
    Watchdog::instance().resume();
}

}  // namespace core::http
