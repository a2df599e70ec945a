// A relay-line node for tests, written from the probe formats alone.
//
// Probes it answers (UDP, on each server address and port it listens on):
//   "common" probe  4 bytes: 0x06, cycle, 0, 0
//   "common" reply  4 bytes: 0x06, cycle, load, 0
//   "global" probe  6 bytes: 0x08, cycle, 0, 0, line (16-bit little-endian)
//   "global" reply  6 bytes: 0x08, cycle, load, 0, line as sent
// Each reply leaves from the address and port the probe was sent to.
//
// Rules make faults real on the wire: per probe kind and cycle a reply can be
// delayed, dropped, sent twice, sent with a wrong cycle or line, or cut short
// (or made longer). ICMP echo is left to the kernel of the node's namespace.
//
// Later the node grows the control protocol and the relay paths; each goes
// into a file of its own beside this one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

enum class ProbeKind { kAny, kCommon, kGlobal };

// What the node does with one probe.
struct Reaction {
    bool drop = false;
    int delay_ms = -1;     // answer this long after the probe came; -1: the server's delay
    int copies = 1;        // 2: answer twice
    int cycle_offset = 0;  // the reply's cycle byte is the probe's plus this
    int line_offset = 0;   // a "global" reply's line is the probe's plus this
    int length = -1;       // bytes sent: -1 the proper 4 or 6; fewer or more on request
};

// A reaction for the probes of one kind (or any) and one cycle (or any).
struct Rule {
    ProbeKind kind = ProbeKind::kAny;
    int cycle = -1;  // -1: every cycle
    Reaction reaction;
};

// One listening server of the node.
struct ServerSetup {
    std::string address;  // IPv4 text; it must be an address of the namespace
    std::uint16_t port = 0;
    std::uint8_t load = 0;    // the load byte of every reply
    int delay_ms = 0;         // delay of every reply that no rule covers
    std::vector<Rule> rules;  // first matching rule wins
};

// One probe as the node received it.
struct SeenProbe {
    std::string server;  // "address:port" it was sent to
    ProbeKind kind;
    int cycle;
    int line;  // "global" only, else 0
};

class RelayNode {
public:
    RelayNode();
    ~RelayNode();  // stops
    RelayNode(const RelayNode&) = delete;
    RelayNode& operator=(const RelayNode&) = delete;

    // Binds one server (from the calling thread's namespace). False with the
    // reason in *why when the address cannot be bound.
    bool add_server(const ServerSetup& setup, std::string* why = nullptr);
    // Replaces the rules (and base delay and load) of a server added before.
    void set_server(const ServerSetup& setup);

    // Starts and stops answering on a thread of its own.
    bool start();
    void stop();

    std::vector<SeenProbe> seen() const;
    std::size_t replies_sent() const;

private:
    struct Server;
    struct Pending;
    void serve();
    void answer(Server& server, const unsigned char* data, std::size_t len, const void* from,
                std::int64_t now);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Server>> servers_;
    std::vector<Pending> pending_;
    std::vector<SeenProbe> seen_;
    std::size_t replies_sent_ = 0;
    int wake_fd_ = -1;
    bool stopping_ = false;
    std::thread thread_;
};

// Parses a rule text "KIND:CYCLE:ACTION": KIND common, global or any; CYCLE a
// number or *; ACTION drop, twice, delay=MS, cycle=+N, line=+N or length=N.
bool parse_rule(const std::string& text, Rule& rule);

}  // namespace peers
