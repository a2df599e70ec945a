// The one logging entry of all three programs.
#pragma once

#include <cstdint>
#include <string>

// Levels: 0 debug, 1 information, 2 warning, 3 error. Debug records are never
// written; any other value is dropped. Writes nothing until init_log has run.
void util_log(const char* tag, int level, const char* file, const char* function, int line,
              const char* format, ...) __attribute__((format(printf, 6, 7)));

struct LogFileSpec {
    const char* file_name;
    std::uint64_t size_limit;
};

// The two programs' log files.
inline constexpr LogFileSpec kMainProgramLog{"ves_tor_ila_browser.log", 52428800};
inline constexpr LogFileSpec kEngineLog{"ove_trin.log", 15728640};

// Sets up the process's logger on folder + separator + spec.file_name. Call
// once, before any thread starts; creates no folder.
void init_log(const std::string& folder, const LogFileSpec& spec);

#define LOG_DEBUG(...) util_log("", 0, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)
#define LOG_INFO(...) util_log("", 1, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)
#define LOG_WARN(...) util_log("", 2, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(...) util_log("", 3, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)
