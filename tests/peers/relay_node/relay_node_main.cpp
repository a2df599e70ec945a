// relay_node: a test relay-line node answering the probes of the clients.
//
//   relay_node --listen ADDR:PORT [--listen ...] [--load N] [--delay MS]
//              [--rule KIND:CYCLE:ACTION ...] [--verbose]
//              [--control ADDR:PORT --relay-ports TCP:UDP --control-fault MODE]
//              [--tcp-relay ADDR:PORT --scramble-byte N [--tcp-relay-fault MODE]]
//              [--udp-relay ADDR:PORT [--icmp-delay MS] [--icmp-answers N]
//               [--icmp-reply-from ADDR] [--dns-upstream ADDR:PORT]]
//
// Binds every listen address (each must belong to the namespace it runs in),
// prints "ready" and answers until SIGTERM or SIGINT; then prints
// "probes N replies M" and exits 0. Rules: see parse_rule in relay_node.h.
// --control adds the control side (control_server.h) announcing the relay
// ports; MODE: none, split, short, long, close or silent.
// --tcp-relay adds the TCP relay side (tcp_relay.h) with the scramble byte N
// (decimal or 0x-hexadecimal); its MODE: none or close-after-header.
// --udp-relay adds the UDP relay side with its ICMP probes (udp_relay.h).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/peers/relay_node/control_server.h"
#include "tests/peers/relay_node/relay_node.h"
#include "tests/peers/relay_node/tcp_relay.h"
#include "tests/peers/relay_node/udp_relay.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: relay_node --listen ADDR:PORT [--listen ...] [--load N] [--delay MS]\n"
                 "                  [--rule KIND:CYCLE:ACTION ...] [--verbose]\n"
                 "                  [--control ADDR:PORT --relay-ports TCP:UDP "
                 "--control-fault MODE]\n"
                 "                  [--tcp-relay ADDR:PORT --scramble-byte N "
                 "[--tcp-relay-fault MODE]]\n"
                 "                  [--udp-relay ADDR:PORT [--icmp-delay MS] [--icmp-answers N]\n"
                 "                   [--icmp-reply-from ADDR] [--dns-upstream ADDR:PORT]]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> listens;
    peers::ServerSetup base;
    bool verbose = false;
    std::string control;
    peers::ControlSetup control_setup;
    std::string tcp_relay;
    peers::TcpRelaySetup relay_setup;
    std::string udp_relay;
    peers::UdpRelaySetup udp_setup;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--listen" && has_value) {
            listens.push_back(argv[++i]);
        } else if (arg == "--load" && has_value) {
            base.load = static_cast<std::uint8_t>(std::atoi(argv[++i]));
        } else if (arg == "--delay" && has_value) {
            base.delay_ms = std::atoi(argv[++i]);
        } else if (arg == "--rule" && has_value) {
            peers::Rule rule;
            if (!peers::parse_rule(argv[++i], rule)) {
                std::fprintf(stderr, "relay_node: bad rule %s\n", argv[i]);
                return usage();
            }
            base.rules.push_back(rule);
        } else if (arg == "--control" && has_value) {
            control = argv[++i];
        } else if (arg == "--relay-ports" && has_value) {
            std::sscanf(argv[++i], "%hu:%hu", &control_setup.tcp_port, &control_setup.udp_port);
        } else if (arg == "--control-fault" && has_value) {
            if (!peers::parse_control_fault(argv[++i], control_setup.fault))
                return usage();
        } else if (arg == "--tcp-relay" && has_value) {
            tcp_relay = argv[++i];
        } else if (arg == "--scramble-byte" && has_value) {
            relay_setup.scramble_byte =
                static_cast<std::uint8_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (arg == "--tcp-relay-fault" && has_value) {
            std::string mode = argv[++i];
            if (mode == "close-after-header")
                relay_setup.fault = peers::TcpRelayFault::kCloseAfterHeader;
            else if (mode != "none")
                return usage();
        } else if (arg == "--udp-relay" && has_value) {
            udp_relay = argv[++i];
        } else if (arg == "--icmp-delay" && has_value) {
            udp_setup.icmp_delay_ms = std::atoi(argv[++i]);
        } else if (arg == "--icmp-answers" && has_value) {
            udp_setup.icmp_answers = std::atoi(argv[++i]);
        } else if (arg == "--icmp-reply-from" && has_value) {
            udp_setup.icmp_reply_from = argv[++i];
        } else if (arg == "--dns-upstream" && has_value) {
            udp_setup.dns_upstream = argv[++i];
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            return usage();
        }
    }
    if (listens.empty() && control.empty() && tcp_relay.empty() && udp_relay.empty())
        return usage();

    peers::RelayNode node;
    for (const std::string& l : listens) {
        std::size_t colon = l.rfind(':');
        if (colon == std::string::npos)
            return usage();
        peers::ServerSetup s = base;
        s.address = l.substr(0, colon);
        s.port = static_cast<std::uint16_t>(std::atoi(l.c_str() + colon + 1));
        std::string why;
        if (!node.add_server(s, &why)) {
            std::fprintf(stderr, "relay_node: %s\n", why.c_str());
            return 1;
        }
    }
    peers::ControlServer control_server;
    if (!control.empty()) {
        std::size_t colon = control.rfind(':');
        if (colon == std::string::npos)
            return usage();
        control_setup.address = control.substr(0, colon);
        control_setup.port = static_cast<std::uint16_t>(std::atoi(control.c_str() + colon + 1));
        std::string why;
        if (!control_server.listen(control_setup, &why) || !control_server.start()) {
            std::fprintf(stderr, "relay_node: %s\n", why.c_str());
            return 1;
        }
    }
    peers::TcpRelay relay;
    if (!tcp_relay.empty()) {
        std::size_t colon = tcp_relay.rfind(':');
        if (colon == std::string::npos)
            return usage();
        relay_setup.address = tcp_relay.substr(0, colon);
        relay_setup.port = static_cast<std::uint16_t>(std::atoi(tcp_relay.c_str() + colon + 1));
        std::string why;
        if (!relay.listen(relay_setup, &why) || !relay.start()) {
            std::fprintf(stderr, "relay_node: %s\n", why.c_str());
            return 1;
        }
    }
    peers::UdpRelay udp;
    if (!udp_relay.empty()) {
        std::size_t colon = udp_relay.rfind(':');
        if (colon == std::string::npos)
            return usage();
        udp_setup.address = udp_relay.substr(0, colon);
        udp_setup.port = static_cast<std::uint16_t>(std::atoi(udp_relay.c_str() + colon + 1));
        std::string why;
        if (!udp.listen(udp_setup, &why) || !udp.start()) {
            std::fprintf(stderr, "relay_node: %s\n", why.c_str());
            return 1;
        }
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (!node.start())
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    while (!g_stop)
        usleep(20000);
    node.stop();
    control_server.stop();
    relay.stop();
    udp.stop();
    if (verbose) {
        for (const auto& d : udp.datagrams())
            std::printf("udp %s -> %s type %d src_port %u bytes %zu\n", d.peer.c_str(),
                        d.destination.c_str(), d.type, static_cast<unsigned>(d.src_port),
                        d.payload.size());
        for (const auto& p : udp.probes())
            std::printf("icmp %s id %u line %u to %s\n", p.peer.c_str(),
                        static_cast<unsigned>(p.id), static_cast<unsigned>(p.line),
                        p.destination.c_str());
    }
    if (verbose) {
        for (const auto& f : relay.flows())
            std::printf("tcp %s -> %s type %d tag %s up %llu down %llu%s%s\n", f.peer.c_str(),
                        f.destination.c_str(), f.scramble_type, f.tag.c_str(),
                        static_cast<unsigned long long>(f.bytes_up),
                        static_cast<unsigned long long>(f.bytes_down), f.error.empty() ? "" : " ",
                        f.error.c_str());
    }
    std::vector<peers::SeenProbe> seen = node.seen();
    if (verbose) {
        for (const auto& p : seen)
            std::printf("%s %s cycle %d line %d\n", p.server.c_str(),
                        p.kind == peers::ProbeKind::kCommon ? "common" : "global", p.cycle, p.line);
    }
    std::printf("probes %zu replies %zu\n", seen.size(), node.replies_sent());
    return 0;
}
