// The four-argument diagnostic run of ove_trin.
#pragma once

#include <string>

namespace engine {

// Address text of the first Ethernet or Wi-Fi adapter (an interface of
// hardware type Ethernet, loopback excluded) whose IPv4 address text does not
// begin with "0"; empty when there is none.
std::string first_physical_ipv4();

// Prints "local ip:%s server_ip:%s server_port:%hu acc_line_value:%hu" and a
// line end on standard output, then waits 1000 ms. Opens no channel and
// changes nothing. Returns 0.
int run_diagnostic(const char* server_ip, const char* server_port, const char* acc_line);

}  // namespace engine
