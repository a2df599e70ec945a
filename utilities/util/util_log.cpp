#include "utilities/util/util_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/charset.h"
#include "platform/folders.h"
#include "platform/owned_folder.h"
#include "utilities/util/code_convert.h"

namespace util::logging {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr const char* kNull = "(null)";

// spdlog counts its levels upwards from trace; the log format counts its
// severities upwards from fatal.
spdlog::level::level_enum to_spdlog(Severity severity) {
    switch (severity) {
        case Severity::fatal:
            return spdlog::level::critical;
        case Severity::error:
            return spdlog::level::err;
        case Severity::warning:
            return spdlog::level::warn;
        case Severity::info:
            return spdlog::level::info;
        case Severity::debug:
            return spdlog::level::debug;
        case Severity::verbose:
            return spdlog::level::trace;
        case Severity::none:
            break;
    }
    return spdlog::level::off;
}

Severity from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
            return Severity::fatal;
        case spdlog::level::err:
            return Severity::error;
        case spdlog::level::warn:
            return Severity::warning;
        case spdlog::level::info:
            return Severity::info;
        case spdlog::level::debug:
            return Severity::debug;
        case spdlog::level::trace:
            return Severity::verbose;
        default:
            return Severity::none;
    }
}

bool is_utf8_charset(const std::string& name) {
    std::string n;
    for (const char c : name) {
        if (c != '-' && c != '_')
            n += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return n == "UTF8";
}

// Appends a narrow text of the ANSI charset as UTF-8: valid UTF-8 in a UTF-8
// charset (the default) goes in as it is; anything else is converted, with the
// conversion's substitutions. Logging never raises: should the conversion
// itself fail, the bytes go in unchanged.
void append_narrow(std::string& out, std::string_view text) {
    if (is_utf8_charset(plat::ansi_charset()) && util::is_valid_utf8(text)) {
        out += text;
        return;
    }
    try {
        out += util::ansi_to_utf8(text);
    } catch (const std::exception&) {
        out += text;
    }
}

void append_narrow(std::string& out, const char* text) {
    append_narrow(out, std::string_view(text ? text : kNull));
}

void append_2(std::string& out, char sep, int value) {
    out += sep;
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

// The line formatter: reads the record's time stamp, level and message only.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::string line =
            format_line(std::chrono::system_clock::to_time_t(msg.time), from_spdlog(msg.level),
                        std::string_view(msg.payload.data(), msg.payload.size()));
        dest.append(line.data(), line.data() + line.size());
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>();
    }
};

// The appender: formats, converts, rolls and writes each record under the
// sink's lock, so lines of several threads never interleave.
class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RollingFileSink(std::string path, std::uint64_t size_limit)
        : base_sink(std::make_unique<LineFormatter>()), file_(std::move(path), size_limit) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        file_.write(std::string_view(buf.data(), buf.size()));
    }
    void flush_() override {}

public:
    void remove_empty_fall_back_folder() {
        std::lock_guard<std::mutex> lock(mutex_);
        file_.remove_empty_fall_back_folder();
    }

private:
    RollingLogFile file_;
};

// The process's logger: null until init_log, then fixed for the process's life.
std::atomic<spdlog::logger*> g_logger{nullptr};
std::mutex g_init_mutex;
RollingFileSink* g_sink = nullptr;  // the logger's, set with it

void remove_empty_fall_back_folder_at_exit() {
    if (g_sink != nullptr)
        g_sink->remove_empty_fall_back_folder();
}

}  // namespace

Severity severity_of_level(int level) {
    switch (level) {
        case 0:
            return Severity::debug;
        case 1:
            return Severity::info;
        case 2:
            return Severity::warning;
        case 3:
            return Severity::error;
        default:
            return Severity::none;
    }
}

const char* severity_name(Severity severity) {
    switch (severity) {
        case Severity::fatal:
            return "FATAL";
        case Severity::error:
            return "ERROR";
        case Severity::warning:
            return "WARN";
        case Severity::info:
            return "INFO";
        case Severity::debug:
            return "DEBUG";
        case Severity::verbose:
            return "VERB";
        case Severity::none:
            break;
    }
    return "NONE";
}

std::string base_name(std::string_view file) {
    const auto pos = file.find_last_of("/\\");
    return std::string(pos == std::string_view::npos ? file : file.substr(pos + 1));
}

std::string log_file_path(std::string_view folder, std::string_view file_name) {
    std::string path(folder);
    if (path.empty() || (path.back() != '\\' && path.back() != '/'))
        path += path.find('\\') != std::string::npos ? '\\' : '/';
    path += file_name;
    return path;
}

std::string build_message(const char* text, std::string_view file, const char* function, int line,
                          const char* tag) {
    std::string message;
    append_narrow(message, text);
    message += " [";
    append_narrow(message, std::string_view(base_name(file)));
    message += ' ';
    append_narrow(message, function);
    message += ' ';
    message += std::to_string(line);
    message += "] ";
    append_narrow(message, tag);
    return message;
}

std::string format_line(std::time_t when, Severity severity, std::string_view message) {
    std::tm tm{};
    localtime_r(&when, &tm);
    std::string line = std::to_string(tm.tm_year + 1900);
    append_2(line, '/', tm.tm_mon + 1);
    append_2(line, '/', tm.tm_mday);
    append_2(line, ' ', tm.tm_hour);
    append_2(line, ':', tm.tm_min);
    append_2(line, ':', tm.tm_sec);
    line += ' ';
    const std::string_view name = severity_name(severity);
    line += name;
    if (name.size() < 5)
        line.append(5 - name.size(), ' ');
    line += ' ';
    line += message;
    line += '\n';
    return line;
}

namespace {

// The folder part of a log file's path: up to its last "/" ("." when it has none).
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string(1, '.');
    return slash == 0 ? std::string(1, '/') : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

RollingLogFile::RollingLogFile(std::string path, std::uint64_t size_limit)
    : path_(std::move(path)),
      folder_(folder_of(path_)),
      name_(name_of(path_)),
      size_limit_(size_limit) {}

RollingLogFile::~RollingLogFile() {
    if (fd_ >= 0)
        ::close(fd_);
    if (dir_fd_ >= 0)
        ::close(dir_fd_);
    remove_empty_fall_back_folder();
}

void RollingLogFile::remove_empty_fall_back_folder() {
    // Fails, leaving it, while anything is in it.
    if (in_temp_folder_ && ::rmdir(folder_.c_str()) == 0)
        in_temp_folder_ = false;
}

namespace {

// Opens name in the folder for appending, private to its user (a log from an
// older run that others could read is made private too).
int open_private_log(int dir_fd, const std::string& name, uid_t owner) {
    if (dir_fd < 0 || name.empty())
        return -1;
    const int fd = plat::open_owned_file_for_append(dir_fd, name.c_str(), owner, 0600, nullptr);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0)
        ::fchmod(fd, st.st_mode & 0700);
    return fd;
}

// "name.log" with "-<uid>" before its extension: one name per user and
// program, whatever the run.
std::string other_log_name(const std::string& name, uid_t owner) {
    const std::string tag = "-" + std::to_string(owner);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name + tag;
    return name.substr(0, dot) + tag + name.substr(dot);
}

}  // namespace

void RollingLogFile::open_file() {
    // The folder is opened once, without following links the folder's user
    // could have placed, and must belong to that user (an engine running as
    // root writes into its user's folder); the file is opened relative to it,
    // never through a link. Not inherited by child processes.
    const uid_t owner = plat::folder_owner_uid();
    if (dir_fd_ < 0)
        dir_fd_ = plat::open_owned_folder(folder_.c_str(), owner, false);
    fd_ = open_private_log(dir_fd_, name_, owner);
    if (fd_ < 0 && !fell_back_) {
        fell_back_ = true;
        fall_back(owner, errno);
    }
    if (fd_ < 0)
        return;
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (size_ == 0) {
        const long long n = write_bytes(kByteOrderMark);
        if (n > 0)
            size_ += static_cast<std::uint64_t>(n);
    }
}

namespace {

// Whether path is a folder of the user that nobody else may write or read
// (not a link).
bool own_private_folder(const std::string& path, uid_t me) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == me &&
           (st.st_mode & 077) == 0;
}

// The folder at path, made 0700 when missing (*made then true), opened
// without following a link; -1 unless it is the user's own private folder.
int open_own_private_folder(const std::string& path, uid_t me, bool* made) {
    *made = ::mkdir(path.c_str(), 0700) == 0;
    int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (dir >= 0 && (::fstat(dir, &st) != 0 || st.st_uid != me || (st.st_mode & 077) != 0)) {
        ::close(dir);
        dir = -1;
    }
    if (dir < 0 && *made) {
        ::rmdir(path.c_str());
        *made = false;
    }
    return dir;
}

}  // namespace

void RollingLogFile::fall_back(uid_t owner, int error) {
    const std::string wanted = path_;
    // Another name in the same folder (the name itself is a folder, a link,
    // or a file this user may not write).
    if (dir_fd_ >= 0) {
        const std::string other = other_log_name(name_, owner);
        fd_ = open_private_log(dir_fd_, other, owner);
        if (fd_ >= 0) {
            name_ = other;
            path_ = folder_ + "/" + other;
        }
    }
    // Else the user's own private folder under TMPDIR, the same for every
    // run; where that name is taken by anything else (another user may make
    // it first), the folder "vestorila-log" in the user's runtime folder,
    // which nobody else can take. No other name is tried: a run that finds
    // both unusable is not logged, and no start leaves a folder of its own.
    if (fd_ < 0) {
        const char* tmp = std::getenv("TMPDIR");
        const std::string base = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp");
        const uid_t me = ::geteuid();
        std::string temp = base + "/vestorila-log-" + std::to_string(me);
        bool made = false;
        int dir = open_own_private_folder(temp, me, &made);
        if (dir < 0) {
            const char* runtime = std::getenv("XDG_RUNTIME_DIR");
            if (runtime != nullptr && runtime[0] == '/' &&
                own_private_folder(std::string(runtime), me)) {
                temp = std::string(runtime) + "/vestorila-log";
                dir = open_own_private_folder(temp, me, &made);
            }
        }
        const int fd = open_private_log(dir, name_, me);
        if (fd >= 0) {
            if (dir_fd_ >= 0)
                ::close(dir_fd_);
            dir_fd_ = dir;
            fd_ = fd;
            folder_ = temp;
            path_ = temp + "/" + name_;
            in_temp_folder_ = true;
        } else {
            if (dir >= 0)
                ::close(dir);
            if (made)
                ::rmdir(temp.c_str());
        }
    }
    // Said once, on the only channel left.
    if (fd_ >= 0)
        std::fprintf(stderr, "%s: the log %s cannot be opened (%s); logging to %s instead\n",
                     program_invocation_short_name, wanted.c_str(), std::strerror(error),
                     path_.c_str());
    else
        std::fprintf(stderr,
                     "%s: the log %s cannot be opened (%s) and no other log file can: "
                     "this run is not logged\n",
                     program_invocation_short_name, wanted.c_str(), std::strerror(error));
}

long long RollingLogFile::write_bytes(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done > 0 ? static_cast<long long>(done) : (bytes.empty() ? 0 : -1);
}

void RollingLogFile::write(std::string_view line) {
    if (first_write_) {
        first_write_ = false;
        open_file();
    } else if (fd_ >= 0 && size_ > size_limit_) {
        ::close(fd_);
        fd_ = -1;
        ::unlinkat(dir_fd_, name_.c_str(),
                   0);  // the name in the folder opened, never a link's target
        open_file();
    }
    if (fd_ < 0)
        return;  // no file could be opened (said on stderr): the records are lost

    std::string bytes;
    bytes.reserve(line.size() + 8);
    for (const char c : line) {
        if (c == '\n')
            bytes += '\r';
        bytes += c;
    }
    const long long n = write_bytes(bytes);
    if (n > 0)
        size_ += static_cast<std::uint64_t>(n);
}

}  // namespace util::logging

void util_log(const char* tag, int level, const char* file, const char* function, int line,
              const char* format, ...) {
    using namespace util::logging;
    const Severity severity = severity_of_level(level);
    if (severity == Severity::none)
        return;
    spdlog::logger* logger = g_logger.load(std::memory_order_acquire);
    const spdlog::level::level_enum spd_level = to_spdlog(severity);
    if (logger == nullptr || !logger->should_log(spd_level))
        return;

    // Two passes of vsnprintf: measure, then write into a zero-filled buffer.
    std::va_list args;
    va_start(args, format);
    std::va_list measure;
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::vector<char> buf(n < 0 ? 0 : static_cast<std::size_t>(n) + 1, '\0');
    if (!buf.empty())
        std::vsnprintf(buf.data(), buf.size(), format, args);
    va_end(args);

    const std::string message =
        build_message(buf.empty() ? nullptr : buf.data(), file ? file : kNull, function, line, tag);
    // The finished text, never a format string: messages hold braces.
    logger->log(spd_level, spdlog::string_view_t(message.data(), message.size()));
}

bool util_log_writes(int level) {
    using namespace util::logging;
    const Severity severity = severity_of_level(level);
    if (severity == Severity::none)
        return false;
    spdlog::logger* logger = g_logger.load(std::memory_order_acquire);
    return logger != nullptr && logger->should_log(to_spdlog(severity));
}

void init_log(const std::string& folder, const LogFileSpec& spec) {
    using namespace util::logging;
    std::lock_guard<std::mutex> lock(g_init_mutex);
    if (g_logger.load(std::memory_order_acquire) != nullptr)
        return;
    auto sink =
        std::make_shared<RollingFileSink>(log_file_path(folder, spec.file_name), spec.size_limit);
    // Lives until the process ends; a fall-back folder left empty goes then.
    g_sink = sink.get();
    std::atexit(remove_empty_fall_back_folder_at_exit);
    auto* logger = new spdlog::logger("", std::move(sink));
    logger->set_level(spdlog::level::info);
    g_logger.store(logger, std::memory_order_release);
}
