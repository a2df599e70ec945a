// A local stand-in for the acceleration service, written from the service
// API's envelope and message formats alone: an HTTPS server (cpp-httplib
// over OpenSSL) on 127.0.0.1 that answers POSTs of request envelopes to its
// API path per message type as scripted, and serves files (configuration
// files, images, notices, update packages) per path. It records every
// request it got; its own log (optional) shows them with secrets masked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace peer {

// How the service answers one message type.
struct Script {
    enum class Kind {
        kEnvelope,    // {"version":1,"error_info":{...},"msg_type":...,"response":...}
        kRaw,         // raw_body as it is
        kMalformed,   // a body that is not JSON
        kWrongTypes,  // an envelope whose "error_info"."error_code" is a string
        kHuge,        // huge_size bytes of a valid-looking JSON envelope
        kDrop,        // the connection is closed without an answer
    };
    Kind kind = Kind::kEnvelope;
    int status = 200;
    int delay_ms = 0;  // before the answer is sent
    int drip_ms = 0;   // kEnvelope: headers at once, then one byte of the body each drip_ms
    // kEnvelope, when both are set: headers at once (no length: chunked),
    // then chunk_bytes of the body each chunk_ms (a crawling answer).
    int chunk_ms = 0;
    std::size_t chunk_bytes = 0;
    int error_code = 0;
    std::string error_descripte = "success";
    int error_level = 0;
    bool with_error_info = true;
    nlohmann::json response;    // the payload
    bool with_response = true;  // false: no "response" key
    std::string raw_body;
    std::size_t huge_size = 5u << 20;
};

// How one file path is served.
struct FileScript {
    int status = 200;
    int delay_ms = 0;
    std::string content;
    bool truncated = false;  // announce the whole length, send half, close
    std::string content_type = "application/octet-stream";
    // When both are set: the content in pieces of chunk_bytes, one each chunk_ms.
    int chunk_ms = 0;
    std::size_t chunk_bytes = 0;
};

// One request as received.
struct Recorded {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
    std::string msg_type;     // of the envelope; empty when none
    nlohmann::json envelope;  // the parsed body; null when not JSON
};

// Secret keys whose values the service's log masks.
bool is_secret(const std::string& key);
// The body with secret values replaced by "***" (a body that is not JSON
// shows only its length).
std::string masked(const std::string& body);

class ServicePeer {
public:
    // tls: HTTPS with cert/key files; otherwise plain HTTP.
    ServicePeer(bool tls, std::string cert_file, std::string key_file,
                std::string api_path = "/api");
    ~ServicePeer();
    ServicePeer(const ServicePeer&) = delete;
    ServicePeer& operator=(const ServicePeer&) = delete;

    // The address start() binds and the URLs name (default 127.0.0.1); set
    // before start(). port 0: a free port.
    void set_bind_address(const std::string& host, int port = 0);
    // Binds the address on a free port (or the one set) and serves on a
    // thread. False on failure.
    bool start();
    // Stops serving; delayed answers are cut short.
    void stop();

    int port() const { return port_; }
    std::string base_url() const;  // "https://127.0.0.1:PORT"
    std::string api_url() const;   // base_url() + api path

    // Messages without a script get an empty success envelope.
    void script(const std::string& msg_type, Script s);
    // The answer to msg_type made from each request (after its delay); wins
    // over a fixed script of the same type.
    using Responder = std::function<Script(const Recorded&)>;
    void respond(const std::string& msg_type, Responder responder);
    void serve_file(const std::string& path, FileScript f);
    // GET path answers status (a 3xx) with the header "Location: location".
    void serve_redirect(const std::string& path, int status, std::string location);
    // Every file below folder is served under prefix + its relative path.
    void serve_folder(const std::string& prefix, const std::string& folder);
    // While on, every request (API and files) is recorded and then answered
    // with a head announcing a body that never comes: the connection closes,
    // as a service behind a failing line resets it.
    void set_outage(bool on);

    // Writes one masked line per request to this file.
    void set_log_file(const std::string& path);

    std::vector<Recorded> requests() const;
    // Waits for the n-th (from 1) request of msg_type.
    std::optional<Recorded> wait_request(const std::string& msg_type,
                                         std::chrono::milliseconds timeout, std::size_t n = 1);
    void clear_requests();

private:
    void handle_api(const void* request, void* response);
    void handle_file(const void* request, void* response);
    bool pause(int delay_ms);             // false when stopping
    bool cut_for_outage(void* response);  // true when the answer was cut
    void record(Recorded r);

    const bool tls_;
    const std::string cert_file_, key_file_, api_path_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string host_ = "127.0.0.1";

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool outage_ = false;
    std::map<std::string, Script> scripts_;
    std::map<std::string, Responder> responders_;
    std::map<std::string, FileScript> files_;
    std::map<std::string, std::pair<int, std::string>> redirects_;
    std::vector<std::pair<std::string, std::string>> folders_;
    std::vector<Recorded> requests_;
    std::string log_file_;
};

}  // namespace peer
