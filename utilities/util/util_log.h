// The one logging entry of all three programs.
//
// The main program and the engine each call init_log once at start; from then
// on util_log writes records of levels 1-3 to one log file: UTF-8 with a
// byte-order mark, CR LF line ends, lines "YYYY/MM/DD HH:MM:SS LEVEL message".
// The file is opened at the first record and deleted and started afresh once
// it has grown beyond its size limit. Without init_log nothing is written.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// Levels: 0 debug, 1 information, 2 warning, 3 error. Debug records are never
// written; any other value is dropped. Writes nothing until init_log has run.
// The message is the formatted text, " [", the base name of file, " ",
// function, " ", line, "] " and tag; a null file, function or tag, or a
// format the C library rejects, reads "(null)". Reports nothing.
void util_log(const char* tag, int level, const char* file, const char* function, int line,
              const char* format, ...) __attribute__((format(printf, 6, 7)));

// Whether a record of this level would be written now: lets a caller skip
// building a text nobody reads.
bool util_log_writes(int level);

struct LogFileSpec {
    const char* file_name;
    std::uint64_t size_limit;
};

// The two programs' log files.
inline constexpr LogFileSpec kMainProgramLog{"ves_tor_ila_browser.log", 52428800};
inline constexpr LogFileSpec kEngineLog{"ove_trin.log", 15728640};

// Sets up the process's logger on folder + separator + spec.file_name. Call
// once, before any thread starts; a later call changes nothing. Creates no
// folder; a file that cannot be opened at the first record is replaced by
// another (see RollingLogFile), said once on stderr.
void init_log(const std::string& folder, const LogFileSpec& spec);

#define LOG_DEBUG(...) util_log("", 0, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)
#define LOG_INFO(...) util_log("", 1, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)
#define LOG_WARN(...) util_log("", 2, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(...) util_log("", 3, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)

// The pieces util_log and init_log are made of.
namespace util::logging {

// Severities of a record, numbered as the log format's own table: the smaller
// the number, the more severe.
enum class Severity : int {
    none = 0,
    fatal = 1,
    error = 2,
    warning = 3,
    info = 4,
    debug = 5,
    verbose = 6,
};

// util_log's level 0-3 -> debug, info, warning, error; anything else -> none.
Severity severity_of_level(int level);

// "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERB"; "NONE" for any other value.
const char* severity_name(Severity severity);

// What follows the last '/' or '\' of file (the whole text when there is none).
std::string base_name(std::string_view file);

// folder, a separator unless folder ends in '\' or '/' ("\" when folder holds
// a backslash anywhere, else "/"), then file_name.
std::string log_file_path(std::string_view folder, std::string_view file_name);

// The message util_log builds from its pieces: text, the base name of file,
// function and tag are narrow texts in the ANSI charset, converted to UTF-8
// (valid UTF-8 in a UTF-8 charset stays as it is); a null text, function or
// tag reads "(null)".
std::string build_message(const char* text, std::string_view file, const char* function, int line,
                          const char* tag);

// One line of the file before its line end is converted: local time of when,
// the severity name left-aligned in five columns, message, "\n".
std::string format_line(std::time_t when, Severity severity, std::string_view message);

// The log file. The first write opens it (appending to an existing file, with
// a byte-order mark first when it is new or empty); each later write first
// deletes it and starts afresh when the counted size (size at opening plus the
// bytes written since) is greater than size_limit. The folder must belong to
// the user of plat::folder_owner_uid() and is opened without following links
// that user could have placed; the file is opened and deleted relative to that
// folder, never through a link, and must be a regular file with one link (see
// platform/owned_folder.h); it is kept private to its user (0600). When the
// first open fails (the name is a folder, a link or unwritable, the folder is
// missing or a file) it says so once on stderr and writes instead to
// "<stem>-<uid><ext>" in the same folder (uid: the folder's user), or else to
// the same name in the private folder "vestorila-log-<euid>" under $TMPDIR
// (or /tmp), made 0700 and used only when it is this user's own folder,
// never through a link; where it is not (another user made it first), in the
// folder "vestorila-log" of the user's runtime folder ($XDG_RUNTIME_DIR, used
// only when it is the user's own private folder), else nowhere. So every
// start of one program of one user uses the same fall-back name, and none
// makes a folder of its own. path() tells which. A fall-back folder that
// is empty when the file is destroyed (or the process ends, for the
// process's log) is removed. Every "\n" of a line is written as CR LF. When no file at all can be
// opened every write is lost; a failed write loses that line only. Not
// synchronised: callers hold one lock around each write.
class RollingLogFile {
public:
    RollingLogFile(std::string path, std::uint64_t size_limit);
    ~RollingLogFile();
    RollingLogFile(const RollingLogFile&) = delete;
    RollingLogFile& operator=(const RollingLogFile&) = delete;

    void write(std::string_view line);
    // The file written to (another one after a fall-back).
    const std::string& path() const { return path_; }
    // Removes the fall-back folder under $TMPDIR when nothing is left in it.
    void remove_empty_fall_back_folder();

private:
    void open_file();
    void fall_back(uid_t owner, int error);
    // Bytes written, or -1 when nothing could be written.
    long long write_bytes(std::string_view bytes);

    std::string path_;
    std::string folder_;  // path_ up to its last "/" ("." when it has none)
    std::string name_;    // what follows
    std::uint64_t size_limit_;
    int dir_fd_ = -1;  // the folder, held from the first open on
    int fd_ = -1;
    bool first_write_ = true;
    bool fell_back_ = false;
    bool in_temp_folder_ = false;  // folder_ is a fall-back folder under $TMPDIR
    std::uint64_t size_ = 0;
};

}  // namespace util::logging
