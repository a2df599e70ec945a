/*
 * Runs an HTTP or HTTPS server on a background thread. It answers JSON envelopes POSTed to one API
 * path, and GETs of files, according to scripts that tests register before or during the run.
 * Every incoming request is first recorded under mu_, and logged with secret values masked when a
 * log file is set. Then the outage switch is checked, and then the request is answered. API
 * answers come from a responder or a fixed script for the msg_type; file answers come from
 * redirects, exact paths or served folders, in that order. Delays and slow bodies wait on cv_
 * through pause(), so stop() can cut them short, and wait_request() waits on the same cv_ for
 * recorded requests.
 */
#include "tests/peers/service/service_peer.h"

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

namespace peer {

namespace {

// is_secret() matches these keys exactly and case-sensitively. A value under one of them is
// replaced whole, whatever its type, so objects nested under these keys are not walked.
const char* const kSecretKeys[] = {"user_passwd", "passwd_md5",    "user_key",
                                   "check_code",  "ali_pay_order", "wei_xin_pay_info"};

// Recurses through objects and arrays and overwrites in place. A top-level scalar is left alone,
// so a body that is a bare string or number passes through unchanged.
void mask_tree(nlohmann::json& j) {
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (is_secret(it.key()))
                it.value() = "***";
            else
                mask_tree(it.value());
        }
    } else if (j.is_array()) {
        for (auto& e : j)
            mask_tree(e);
    }
}

// nlohmann::json objects keep their keys sorted, so the text comes out as error_info, msg_type,
// response, version whatever the insertion order. A default Script yields "response":null.
std::string envelope_text(const std::string& msg_type, const Script& s) {
    nlohmann::json j = nlohmann::json::object();
    j["version"] = 1;
    if (s.with_error_info)
        j["error_info"] = {{"error_code", s.error_code},
                           {"error_descripte", s.error_descripte},
                           {"error_level", s.error_level}};
    j["msg_type"] = msg_type;
    if (s.with_response)
        j["response"] = s.response;
    return j.dump();
}

}  // namespace

bool is_secret(const std::string& key) {
    for (const char* k : kSecretKeys) {
        if (key == k)
            return true;
    }
    return false;
}

// Parsing without exceptions turns a broken body into a discarded value, and then only its length
// is shown; an empty GET body gives "<0 bytes, not JSON>". The replace handler keeps dump() from
// throwing on invalid UTF-8 inside strings.
std::string masked(const std::string& body) {
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded())
        return "<" + std::to_string(body.size()) + " bytes, not JSON>";
    mask_tree(j);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ServicePeer::ServicePeer(bool tls, std::string cert_file, std::string key_file,
                         std::string api_path)
    : tls_(tls),
      cert_file_(std::move(cert_file)),
      key_file_(std::move(key_file)),
      api_path_(std::move(api_path)) {}

ServicePeer::~ServicePeer() {
    stop();
}

// Creates server_, registers the handlers, binds, and starts thread_, which stop() later joins. An
// SSLServer whose certificate or key cannot be loaded reports is_valid() false, and start()
// returns before binding.
bool ServicePeer::start() {
    if (tls_)
        server_ = std::make_unique<httplib::SSLServer>(cert_file_.c_str(), key_file_.c_str());
    else
        server_ = std::make_unique<httplib::Server>();
    if (!server_->is_valid())
        return false;
    // The client's side of a handshake or a request may wait for seconds
    // for a processor on a loaded machine: cpp-httplib's 5 s gave up such
    // handshakes, and the client's download failed in the middle of a case
    // ("SSLConnection"). The client's own time-outs are what its cases
    // measure, never the peer's.
    server_->set_read_timeout(60, 0);
    server_->set_write_timeout(60, 0);
    // cpp-httplib tries the handlers of one method in registration order, so the exact API path
    // wins over the catch-all POST below.
    server_->Post(api_path_, [this](const httplib::Request& req, httplib::Response& res) {
        handle_api(&req, &res);
    });
    // Every GET, whatever its path, goes to handle_file(), which records it and then picks a
    // redirect, a file, a folder file or 404.
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        handle_file(&req, &res);
    });
    // Anything else is recorded and refused.
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        record(Recorded{"POST", req.path, req.get_header_value("Content-Type"), req.body, "",
                        nullptr});
        res.status = 404;
    });
    // A fixed port from set_bind_address() must be free or start() fails. With port 0 the chosen
    // port is stored in port_, so port(), base_url() and api_url() name it afterwards.
    if (port_ > 0) {
        if (!server_->bind_to_port(host_, port_))
            return false;
    } else {
        port_ = server_->bind_to_any_port(host_);
        if (port_ <= 0)
            return false;
    }
    // listen_after_bind() blocks until server_->stop(); the destructor's stop() joins this thread
    // before the peer goes away.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the server runs would be lost: wait until it runs.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop polls for about 5 s in all (5000 sleeps of 1 ms). False here leaves thread_
    // joinable, and stop() joins it.
    return server_->is_running();
}

// stopping_ is set under mu_ before the notify, so every pause() waiting on cv_ sees it and
// returns false. That ends delayed or slow answers before the server stops and the thread is
// joined. stopping_ is never cleared, so after stop() every positive pause fails at once.
void ServicePeer::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (server_)
        server_->stop();
    if (thread_.joinable())
        thread_.join();
}

void ServicePeer::set_bind_address(const std::string& host, int port) {
    host_ = host;
    port_ = port;
}

std::string ServicePeer::base_url() const {
    const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

std::string ServicePeer::api_url() const {
    return base_url() + api_path_;
}

// Replaces any earlier script for msg_type. Handlers read it under mu_ for each request, so a
// change affects later requests while serving.
void ServicePeer::script(const std::string& msg_type, Script s) {
    std::lock_guard<std::mutex> lock(mu_);
    scripts_[msg_type] = std::move(s);
}

void ServicePeer::respond(const std::string& msg_type, Responder responder) {
    std::lock_guard<std::mutex> lock(mu_);
    responders_[msg_type] = std::move(responder);
}

void ServicePeer::serve_file(const std::string& path, FileScript f) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[path] = std::move(f);
}

// Redirects are checked before exact files and folders, so a redirect hides a file served under
// the same path.
void ServicePeer::serve_redirect(const std::string& path, int status, std::string location) {
    std::lock_guard<std::mutex> lock(mu_);
    redirects_[path] = {status, std::move(location)};
}

// Folders are tried in the order added; the first whose prefix matches and whose file opens wins.
void ServicePeer::serve_folder(const std::string& prefix, const std::string& folder) {
    std::lock_guard<std::mutex> lock(mu_);
    folders_.emplace_back(prefix, folder);
}

void ServicePeer::set_log_file(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    log_file_ = path;
}

// Returns a copy taken under mu_, so the caller can iterate it while handlers keep appending.
std::vector<Recorded> ServicePeer::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

void ServicePeer::clear_requests() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
}

// Each wake-up recounts matches from the start of requests_, so clear_requests() resets the count.
// With n = 2 the second recorded request of that type is returned. n = 0 never matches and waits
// out the timeout. An empty msg_type also matches GETs and bodies without a string msg_type.
std::optional<Recorded> ServicePeer::wait_request(const std::string& msg_type,
                                                  std::chrono::milliseconds timeout,
                                                  std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Recorded> found;
    cv_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const Recorded& r : requests_) {
            if (r.msg_type == msg_type && ++seen == n) {
                found = r;
                return true;
            }
        }
        return false;
    });
    return found;
}

// The log line is written while mu_ is held, so lines from concurrent handlers do not interleave.
// The file is reopened in append mode for each request, and the notify wakes wait_request().
void ServicePeer::record(Recorded r) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!log_file_.empty()) {
        std::ofstream log(log_file_, std::ios::app);
        log << r.method << " " << r.path << " " << masked(r.body) << "\n";
    }
    requests_.push_back(std::move(r));
    cv_.notify_all();
}

// Sleeps on cv_ rather than plainly, so stop() wakes it at once. wait_for with a predicate returns
// the predicate's value, which is true when stopping_ was set; that is inverted to false here, and
// a full timeout gives true.
bool ServicePeer::pause(int delay_ms) {
    if (delay_ms <= 0)
        return true;
    std::unique_lock<std::mutex> lock(mu_);
    return !cv_.wait_for(lock, std::chrono::milliseconds(delay_ms), [&] { return stopping_; });
}

void ServicePeer::set_outage(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    outage_ = on;
}

// outage_ is read under mu_, but the response is set outside the lock. The provider announces 1024
// bytes and fails on its first call, so the client sees a 200 head and then a closed connection.
bool ServicePeer::cut_for_outage(void* response) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!outage_)
            return false;
    }
    auto& res = *static_cast<httplib::Response*>(response);
    res.status = 200;
    res.set_content_provider(1024, "application/octet-stream",
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return true;
}

// msg_type is filled only when the body parses as a JSON object whose msg_type is a string. The
// request is recorded before the outage check, so requests during an outage still show in
// requests().
void ServicePeer::handle_api(const void* request, void* response) {
    const auto& req = *static_cast<const httplib::Request*>(request);
    auto& res = *static_cast<httplib::Response*>(response);
    Recorded r{"POST", req.path, req.get_header_value("Content-Type"), req.body, "", nullptr};
    r.envelope = nlohmann::json::parse(req.body, nullptr, false);
    if (r.envelope.is_discarded())
        r.envelope = nullptr;
    else if (r.envelope.is_object() && r.envelope.contains("msg_type") &&
             r.envelope["msg_type"].is_string())
        r.msg_type = r.envelope["msg_type"].get<std::string>();
    const std::string msg_type = r.msg_type;
    // seen keeps a copy for the responder, because r is moved into requests_ on the next line.
    const Recorded seen = r;
    record(std::move(r));
    if (cut_for_outage(&res))
        return;

    // Both are copied out under mu_, and the responder then runs without the lock, so it may call
    // script() or other locking methods of this peer. With neither registered, the default Script
    // gives a 200 success envelope.
    Script s;
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = scripts_.find(msg_type);
        if (it != scripts_.end())
            s = it->second;
        auto made = responders_.find(msg_type);
        if (made != responders_.end())
            responder = made->second;
    }
    if (responder)
        s = responder(seen);
    // A false pause means stop() was called, and the handler returns without setting an answer.
    if (!pause(s.delay_ms))
        return;
    res.status = s.status;
    switch (s.kind) {
        case Script::Kind::kEnvelope:
            // No length is given, so the body goes out chunked. The provider is called again after
            // each true return until it calls sink.done().
            if (s.chunk_ms > 0 && s.chunk_bytes > 0) {
                const std::string text = envelope_text(msg_type, s);
                const int ms = s.chunk_ms;
                const std::size_t piece = s.chunk_bytes;
                // Each piece at its time from the start, so that the pace
                // holds on average however late a wake-up comes.
                auto sent = std::make_shared<std::size_t>(0);
                const auto start = std::chrono::steady_clock::now();
                res.set_chunked_content_provider(
                    "application/json",
                    [this, text, ms, piece, sent, start](std::size_t, httplib::DataSink& sink) {
                        if (*sent >= text.size()) {
                            sink.done();
                            return true;
                        }
                        // Piece k, counting from 0, is due k+1 intervals after start. With ms =
                        // 100, piece = 10 and sent = 20: 20 / 10 + 1 = 3, so bytes 20..29 are due
                        // at start + 300 ms.
                        const auto due = start + std::chrono::milliseconds(
                                                     static_cast<long long>(ms) *
                                                     static_cast<long long>(*sent / piece + 1));
                        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                            due - std::chrono::steady_clock::now());
                        // A piece that is already late goes out without waiting; a stop during the
                        // wait ends the body.
                        if (wait.count() > 0 && !pause(static_cast<int>(wait.count())))
                            return false;
                        const std::size_t n = std::min(piece, text.size() - *sent);
                        if (!sink.write(text.data() + *sent, n))
                            return false;
                        *sent += n;
                        return true;
                    });
            } else if (s.drip_ms > 0) {
                const std::string text = envelope_text(msg_type, s);
                const int drip = s.drip_ms;
                // The length is announced up front, and each call writes one byte at offset after
                // drip_ms. A 50-byte envelope with drip_ms 20 takes about one second.
                res.set_content_provider(
                    text.size(), "application/json",
                    [this, text, drip](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        return pause(drip) && sink.write(text.data() + offset, 1);
                    });
            } else {
                res.set_content(envelope_text(msg_type, s), "application/json");
            }
            break;
        case Script::Kind::kRaw:
            res.set_content(s.raw_body, "application/json");
            break;
        case Script::Kind::kMalformed:
            // The body is cut off inside error_info, so it never parses as JSON.
            res.set_content("{\"version\":1,\"error_info\":{\"error_code\":0", "application/json");
            break;
        case Script::Kind::kWrongTypes:
            // error_code arrives as the string "0" and response as null.
            res.set_content(
                "{\"version\":1,\"error_info\":{\"error_code\":\"0\",\"error_descripte\":"
                "\"success\",\"error_level\":0},\"msg_type\":\"" +
                    msg_type + "\",\"response\":null}",
                "application/json");
            break;
        case Script::Kind::kHuge: {
            const std::string head =
                "{\"version\":1,\"msg_type\":\"" + msg_type + "\",\"response\":\"";
            const std::string tail = "\"}";
            // The total is never less than head plus tail, so a tiny huge_size still yields a
            // complete envelope.
            const std::size_t total = std::max(s.huge_size, head.size() + tail.size());
            res.set_content_provider(total, "application/json",
                                     [head, tail, total](std::size_t offset, std::size_t length,
                                                         httplib::DataSink& sink) {
                                         std::string chunk;
                                         // Each call builds at most 64 KiB, and byte i is chosen
                                         // by its position. With a 40-byte head, a 2-byte tail and
                                         // total 100, bytes 0..39 are the head, 40..97 are 'A' and
                                         // 98..99 are the tail.
                                         const std::size_t end = std::min(
                                             total, offset + std::min<std::size_t>(length, 65536));
                                         for (std::size_t i = offset; i < end; ++i) {
                                             if (i < head.size())
                                                 chunk += head[i];
                                             else if (i >= total - tail.size())
                                                 chunk += tail[i - (total - tail.size())];
                                             else
                                                 chunk += 'A';
                                         }
                                         return sink.write(chunk.data(), chunk.size());
                                     });
            break;
        }
        case Script::Kind::kDrop: {
            // Headers announce a body that never comes: the connection closes.
            res.set_content_provider(
                1024, "application/json",
                [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            break;
        }
    }
}

void ServicePeer::handle_file(const void* request, void* response) {
    const auto& req = *static_cast<const httplib::Request*>(request);
    auto& res = *static_cast<httplib::Response*>(response);
    // Every GET is recorded first, with an empty content type and body, so it appears even when
    // the answer is a 404 or a redirect.
    record(Recorded{"GET", req.path, "", "", "", nullptr});
    if (cut_for_outage(&res))
        return;

    // The lookup order under mu_ is redirect, exact file, then folders. The chosen script is
    // copied out, so the delay and the sending run without the lock.
    std::optional<FileScript> f;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (auto r = redirects_.find(req.path); r != redirects_.end()) {
            res.status = r->second.first;
            res.set_header("Location", r->second.second);
            return;
        }
        auto it = files_.find(req.path);
        if (it != files_.end()) {
            f = it->second;
        } else {
            // A path shorter than prefix fails the compare, and a relative part containing ".."
            // anywhere is skipped. With prefix "/files/", the path "/files/a/b.png" reads folder +
            // "/a/b.png".
            for (const auto& [prefix, folder] : folders_) {
                if (req.path.compare(0, prefix.size(), prefix) != 0)
                    continue;
                const std::string rel = req.path.substr(prefix.size());
                if (rel.find("..") != std::string::npos)
                    continue;
                std::ifstream in(folder + "/" + rel, std::ios::binary);
                if (!in)
                    continue;
                std::ostringstream content;
                content << in.rdbuf();
                // A folder file is served at once with status 200 and the default content type,
                // never chunked or truncated.
                f = FileScript{200, 0, content.str(), false};
                break;
            }
        }
    }
    if (!f) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
    }
    if (!pause(f->delay_ms))
        return;
    res.status = f->status;
    // Content-Length is announced, and each call writes up to chunk_bytes from offset after a
    // pause: 25 bytes in pieces of 10 go out as 10, 10 and 5.
    if (!f->truncated && f->chunk_ms > 0 && f->chunk_bytes > 0) {
        const std::string content = f->content;
        const int ms = f->chunk_ms;
        const std::size_t piece = f->chunk_bytes;
        res.set_content_provider(
            content.size(), f->content_type,
            [this, content, ms, piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                return pause(ms) && sink.write(content.data() + offset,
                                               std::min(piece, content.size() - offset));
            });
        return;
    }
    if (!f->truncated) {
        res.set_content(f->content, f->content_type);
        return;
    }
    // The full length is announced, but the first call writes only up to half, and the next call
    // fails so the connection closes. 10 bytes give 5 written and then false at offset 5; a 1-byte
    // content sends nothing.
    const std::string content = f->content;
    res.set_content_provider(content.size(), f->content_type,
                             [content](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 const std::size_t half = content.size() / 2;
                                 if (offset >= half)
                                     return false;
                                 return sink.write(content.data() + offset, half - offset);
                             });
}

}  // namespace peer
