#include "engine/command_line.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace engine {

RunKind run_kind(int argc) {
    if (argc == 2)
        return RunKind::kChannel;
    if (argc == 5)
        return RunKind::kDiagnostic;
    return RunKind::kQuit;
}

std::uint16_t u16_argument(const char* text) {
    if (!text)
        return 0;
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    return static_cast<std::uint16_t>(static_cast<unsigned int>(static_cast<int>(v)) & 0xffffu);
}

}  // namespace engine
