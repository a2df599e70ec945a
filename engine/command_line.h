// The command line of ove_trin.
#pragma once

#include <cstdint>

namespace engine {

enum class RunKind {
    kQuit,        // any argument count other than one or four: return at once
    kChannel,     // one argument: the channel port
    kDiagnostic,  // four arguments: print the diagnostic line
};

// What main does for argc (the program name counted).
RunKind run_kind(int argc);

// A number argument as atoi reads it, out-of-range values clamped to the int
// range as the C library of the original platform does, cut to 16 bits.
std::uint16_t u16_argument(const char* text);

// The channel port argument: the port's two bytes in network byte order read
// as a little-endian number. The result goes unchanged into sin_port.
inline std::uint16_t port_field_from_argument(const char* text) {
    return u16_argument(text);
}

}  // namespace engine
