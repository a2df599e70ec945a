// Logging: the line format, the log file's bytes, its roll at the size limit,
// and the process-wide logger (exercised in forked children, since init_log
// runs once per process).
#include "utilities/util/util_log.h"

#include "platform/charset.h"
#include "platform/folders.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using util::logging::Severity;

constexpr const char* kBom = "\xEF\xBB\xBF";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_range(const fs::path& path, off_t offset, std::size_t size) {
    std::string out(size, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const ssize_t n = ::pread(fd, out.data(), size, offset);
    ::close(fd);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A sparse file of exactly size bytes.
void make_sparse_file(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// Runs body in a forked child and gives its exit code (128 + signal when it
// was killed). The child ends with _exit: no test state leaks back.
int run_in_child(const std::function<void()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sets TZ for the lifetime of the object.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ"))
            old_ = old, had_ = true;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

// Local time of the children that log through init_log: UTC+05:30, computed
// here independently of the C library's local-time conversion.
constexpr const char* kChildTz = "XYZ-05:30";
constexpr std::time_t kChildTzOffset = 5 * 3600 + 30 * 60;

std::string child_stamp(std::time_t t) {
    const std::time_t local = t + kChildTzOffset;
    std::tm tm{};
    gmtime_r(&local, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

// Replaces the time stamp that opens each line (after the byte-order mark or
// a CR LF) with "@" when it is one of the stamps of [t0, t1].
std::string mask_stamps(std::string text, std::time_t t0, std::time_t t1) {
    std::size_t pos = text.rfind(kBom, 0) == 0 ? 3 : 0;
    while (pos < text.size()) {
        for (std::time_t t = t0; t <= t1; ++t) {
            const std::string stamp = child_stamp(t);
            if (text.compare(pos, stamp.size(), stamp) == 0) {
                text.replace(pos, stamp.size(), "@");
                break;
            }
        }
        const std::size_t next = text.find("\r\n", pos);
        if (next == std::string::npos)
            break;
        pos = next + 2;
    }
    return text;
}

class LogDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "log_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

// ---------------------------------------------------------------------------
// Pieces of the line

TEST(LogFormat, LevelsAndSeverityNames) {
    struct Case {
        int level;
        Severity severity;
    };
    for (const Case& c :
         {Case{0, Severity::debug}, Case{1, Severity::info}, Case{2, Severity::warning},
          Case{3, Severity::error}, Case{4, Severity::none}, Case{-1, Severity::none},
          Case{INT_MIN, Severity::none}}) {
        EXPECT_EQ(util::logging::severity_of_level(c.level), c.severity) << c.level;
    }
    const char* names[] = {"NONE", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERB", "NONE"};
    for (int i = 0; i < 8; ++i)
        EXPECT_STREQ(util::logging::severity_name(static_cast<Severity>(i)), names[i]) << i;
    EXPECT_STREQ(util::logging::severity_name(static_cast<Severity>(-1)), "NONE");
}

TEST(LogFormat, BaseName) {
    struct Case {
        const char* file;
        const char* base;
    };
    for (const Case& c : {Case{"d:\\a\\b/c.txt", "c.txt"}, Case{"c.txt", "c.txt"},
                          Case{"d:\\a\\", ""}, Case{"/src/app/main.cpp", "main.cpp"},
                          Case{"a/b\\c", "c"}, Case{"", ""}, Case{"/", ""}}) {
        EXPECT_EQ(util::logging::base_name(c.file), c.base) << c.file;
    }
}

TEST(LogFormat, LogFilePath) {
    struct Case {
        const char* folder;
        const char* path;
    };
    for (const Case& c : {Case{"C:\\logs", "C:\\logs\\ves_tor_ila_browser.log"},
                          Case{"C:\\logs\\", "C:\\logs\\ves_tor_ila_browser.log"},
                          Case{"C:/logs/", "C:/logs/ves_tor_ila_browser.log"},
                          Case{"C:/logs", "C:/logs/ves_tor_ila_browser.log"},
                          Case{"C:\\a/b", "C:\\a/b\\ves_tor_ila_browser.log"},
                          Case{"/home/u/log", "/home/u/log/ves_tor_ila_browser.log"},
                          Case{"", "/ves_tor_ila_browser.log"}}) {
        EXPECT_EQ(util::logging::log_file_path(c.folder, kMainProgramLog.file_name), c.path)
            << c.folder;
    }
    EXPECT_EQ(util::logging::log_file_path("/var/log", kEngineLog.file_name),
              "/var/log/ove_trin.log");
}

TEST(LogFormat, Message) {
    EXPECT_EQ(util::logging::build_message("abc", "d:\\src\\app\\main", "main", 42, ""),
              "abc [main main 42] ");
    EXPECT_EQ(util::logging::build_message("x", "d:\\a\\", "f", -7, "tag"), "x [ f -7] tag");
    EXPECT_EQ(util::logging::build_message(nullptr, "a.cpp", nullptr, 0, nullptr),
              "(null) [a.cpp (null) 0] (null)");
}

// Narrow pieces are text of the ANSI charset and reach the file as UTF-8.
TEST(LogFormat, MessageCharset) {
    // UTF-8 (the default): valid text goes in as it is, invalid bytes are
    // substituted.
    EXPECT_EQ(util::logging::build_message("\xE4\xB8\xAD", "a.cpp", "f", 1, ""),
              "\xE4\xB8\xAD [a.cpp f 1] ");
    EXPECT_EQ(util::logging::build_message("a\xFF", "b\xFF.cpp", "f\xFF", 1, "\xFF"),
              "a\xEF\xBF\xBD [b\xEF\xBF\xBD.cpp f\xEF\xBF\xBD 1] \xEF\xBF\xBD");
    // A legacy charset: every piece is converted.
    plat::set_charsets("CP936", "CP936");
    const std::string message =
        util::logging::build_message("\xD6\xD0", "d:\\\xCE\xC4.cpp", "\xCE\xC4", 2, "\xD6\xD0");
    plat::set_charsets("", "");
    EXPECT_EQ(message, "\xE4\xB8\xAD [\xE6\x96\x87.cpp \xE6\x96\x87 2] \xE4\xB8\xAD");
}

TEST(LogFormat, LineInLocalTime) {
    std::tm tm{};
    tm.tm_year = 2021 - 1900;
    tm.tm_mon = 6;
    tm.tm_mday = 9;
    tm.tm_hour = 8;
    tm.tm_min = 5;
    tm.tm_sec = 3;
    const std::time_t t = timegm(&tm);  // 2021-07-09 08:05:03 UTC
    {
        ScopedTz tz("UTC0");
        EXPECT_EQ(util::logging::format_line(t, Severity::info, "abc [main main 42] "),
                  "2021/07/09 08:05:03 INFO  abc [main main 42] \n");
        EXPECT_EQ(util::logging::format_line(t, Severity::warning, "w"),
                  "2021/07/09 08:05:03 WARN  w\n");
        EXPECT_EQ(util::logging::format_line(t, Severity::error, "e"),
                  "2021/07/09 08:05:03 ERROR e\n");
        EXPECT_EQ(util::logging::format_line(t, Severity::debug, "d"),
                  "2021/07/09 08:05:03 DEBUG d\n");
        EXPECT_EQ(util::logging::format_line(t, Severity::verbose, "v"),
                  "2021/07/09 08:05:03 VERB  v\n");
        EXPECT_EQ(util::logging::format_line(t, Severity::none, "n"),
                  "2021/07/09 08:05:03 NONE  n\n");
        // The year is not padded; the other fields are.
        std::tm early{};
        early.tm_year = 999 - 1900;
        early.tm_mon = 0;
        early.tm_mday = 2;
        EXPECT_EQ(util::logging::format_line(timegm(&early), Severity::info, "y"),
                  "999/01/02 00:00:00 INFO  y\n");
    }
    {
        ScopedTz tz("XYZ+10");  // UTC-10: the day before
        EXPECT_EQ(util::logging::format_line(t, Severity::info, "m"),
                  "2021/07/08 22:05:03 INFO  m\n");
    }
}

// ---------------------------------------------------------------------------
// The log file

TEST_F(LogDir, FileOpensAtFirstWriteWithByteOrderMarkAndCrLf) {
    const fs::path path = dir_ / "a.log";
    util::logging::RollingLogFile file(path.string(), 1000);
    EXPECT_FALSE(fs::exists(path));
    file.write("one\n");
    EXPECT_EQ(read_file(path), std::string(kBom) + "one\r\n");
    file.write("two\nthree\r\n\n");
    EXPECT_EQ(read_file(path), std::string(kBom) + "one\r\ntwo\r\nthree\r\r\n\r\n");
}

TEST_F(LogDir, ExistingFileIsAppendedToAndEmptyFileGetsByteOrderMark) {
    const fs::path old_file = dir_ / "old.log";
    write_file(old_file, std::string(kBom) + "before\r\n");
    {
        util::logging::RollingLogFile file(old_file.string(), 1000);
        file.write("after\n");
    }
    EXPECT_EQ(read_file(old_file), std::string(kBom) + "before\r\nafter\r\n");

    const fs::path empty_file = dir_ / "empty.log";
    write_file(empty_file, "");
    {
        util::logging::RollingLogFile file(empty_file.string(), 1000);
        file.write("x\n");
    }
    EXPECT_EQ(read_file(empty_file), std::string(kBom) + "x\r\n");
}

TEST_F(LogDir, RollsOnlyOnceBeyondTheLimit) {
    const fs::path path = dir_ / "roll.log";
    // The byte-order mark and "12345678\r\n" make exactly 13 bytes.
    util::logging::RollingLogFile file(path.string(), 13);
    file.write("12345678\n");
    file.write("ab\n");  // 13 is not beyond 13: still the old file
    EXPECT_EQ(read_file(path), std::string(kBom) + "12345678\r\nab\r\n");
    file.write("cd\n");  // 17 is: a new file with a fresh mark
    EXPECT_EQ(read_file(path), std::string(kBom) + "cd\r\n");
    file.write("ef\n");
    EXPECT_EQ(read_file(path), std::string(kBom) + "cd\r\nef\r\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(LogDir, FirstWriteNeverRolls) {
    const fs::path path = dir_ / "big.log";
    write_file(path, std::string(50, 'x'));
    util::logging::RollingLogFile file(path.string(), 10);
    file.write("a\n");
    EXPECT_EQ(read_file(path), std::string(50, 'x') + "a\r\n");
    file.write("b\n");
    EXPECT_EQ(read_file(path), std::string(kBom) + "b\r\n");
}

// When the log cannot be opened the run is logged elsewhere, said once on
// stderr: under the user's other name in the same folder where the folder is
// usable, else in the user's private folder under TMPDIR.
TEST_F(LogDir, UnopenableLogFallsBackAndSaysSoOnce) {
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    const char* old_tmp = std::getenv("TMPDIR");
    const std::string saved = old_tmp != nullptr ? old_tmp : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    const std::string uid_name = "a-" + std::to_string(plat::folder_owner_uid()) + ".log";
    const fs::path own_temp = tmp / ("vestorila-log-" + std::to_string(geteuid()));
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path&)> damage;  // gives the log's path
        bool same_folder;
    };
    const Case cases[] = {
        {"the name is a folder",
         [](const fs::path& d) {
             fs::create_directory(d / "a.log");
             return d / "a.log";
         },
         true},
        {"a dangling link",
         [](const fs::path& d) {
             fs::create_symlink(d / "nowhere", d / "a.log");
             return d / "a.log";
         },
         true},
        {"the folder is a file",
         [](const fs::path& d) {
             write_file(d / "logs", "x");
             return d / "logs" / "a.log";
         },
         false},
        {"the folder is missing", [](const fs::path& d) { return d / "missing" / "a.log"; }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path case_dir = dir_ / ("case" + std::to_string(n++));
        fs::create_directory(case_dir);
        const fs::path wanted = c.damage(case_dir);
        testing::internal::CaptureStderr();
        std::string used;
        {
            util::logging::RollingLogFile file(wanted.string(), 1000);
            file.write("kept\n");
            file.write("kept too\n");
            used = file.path();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(used, wanted.string());
        if (c.same_folder)
            EXPECT_EQ(fs::path(used), case_dir / uid_name);
        else
            EXPECT_EQ(fs::path(used), own_temp / "a.log");
        EXPECT_EQ(read_file(used), std::string(kBom) + "kept\r\nkept too\r\n");
        struct stat st {};
        ASSERT_EQ(stat(used.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(err.find("the log " + wanted.string() + " cannot be opened"), std::string::npos)
            << err;
        EXPECT_NE(err.find("logging to " + used + " instead"), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line only: " << err;
        if (!c.same_folder)
            fs::remove(used);  // the next case falls back to the same file
    }
    if (old_tmp != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

// A log that cannot be opened at every start (its name taken, or no home to
// write) uses one fall-back name for all of them: five runs leave one file
// in the folder, or one folder under TMPDIR, each with every run's line.
TEST_F(LogDir, EveryRunOfAProgramUsesOneFallBack) {
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    fs::create_directory(dir_ / "logs");
    fs::create_directory(dir_ / "logs" / "a.log");  // the name is taken
    for (const fs::path& wanted : {dir_ / "logs" / "a.log", dir_ / "missing" / "a.log"}) {
        SCOPED_TRACE(wanted.string());
        for (int run = 0; run < 5; ++run) {
            const int rc = run_in_child([&] {
                ::setenv("TMPDIR", tmp.c_str(), 1);
                std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
                (void)quiet;
                util::logging::RollingLogFile file(wanted.string(), 1 << 20);
                file.write("run " + std::to_string(run) + "\n");
            });
            ASSERT_EQ(rc, 0);
        }
    }
    std::vector<std::string> in_logs, in_tmp;
    for (const auto& e : fs::directory_iterator(dir_ / "logs"))
        in_logs.push_back(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(tmp))
        in_tmp.push_back(e.path().filename().string());
    std::sort(in_logs.begin(), in_logs.end());
    const std::string other = "a-" + std::to_string(plat::folder_owner_uid()) + ".log";
    EXPECT_EQ(in_logs, (std::vector<std::string>{other, "a.log"}));
    const std::string own = "vestorila-log-" + std::to_string(geteuid());
    EXPECT_EQ(in_tmp, std::vector<std::string>{own});
    const std::string runs = std::string(kBom) + "run 0\r\nrun 1\r\nrun 2\r\nrun 3\r\nrun 4\r\n";
    EXPECT_EQ(read_file(dir_ / "logs" / other), runs);
    EXPECT_EQ(read_file(tmp / own / "a.log"), runs);
    struct stat st {};
    ASSERT_EQ(lstat((tmp / own).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The fall-back folder under TMPDIR is used only when it is this user's own
// private folder: a link there, a folder others may write, or one of another
// user made first is left alone, and the run logs into the folder
// "vestorila-log" of the user's runtime folder instead, the same at every
// start; without a usable runtime folder the run is not logged, and no start
// leaves a folder of its own (each once left a new "vestorila-log-XXXXXX"). A
// fall-back folder that is empty at the end (its log removed meanwhile) is
// removed then, also by the process's logger at exit.
TEST_F(LogDir, FallBackFolderIsTheUsersOwnAndGoesWhenEmpty) {
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    const fs::path runtime = dir_ / "runtime";
    fs::create_directory(runtime);
    ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
    const char* old_tmp = std::getenv("TMPDIR");
    const std::string saved = old_tmp != nullptr ? old_tmp : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    const fs::path own = tmp / ("vestorila-log-" + std::to_string(geteuid()));
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directory(elsewhere);
    ASSERT_EQ(chmod(elsewhere.c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::function<bool()> take;
    } cases[] = {
        {"a link to a folder", [&] { return symlink(elsewhere.c_str(), own.c_str()) == 0; }},
        {"a folder others may write",
         [&] { return mkdir(own.c_str(), 0700) == 0 && chmod(own.c_str(), 0777) == 0; }},
        {"another user's folder",
         [&] {
             return geteuid() == 0 && mkdir(own.c_str(), 0700) == 0 &&
                    lchown(own.c_str(), 65534, 65534) == 0;
         }},
    };
    auto folders_in_tmp = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp))
            names.push_back(e.path().filename().string());
        return names;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.take())
            continue;  // another user's folder needs root
        // Five starts, each a process of its own, with the runtime folder
        // and without one.
        for (const bool with_runtime : {true, false}) {
            SCOPED_TRACE(with_runtime ? "a runtime folder" : "no runtime folder");
            for (int run = 0; run < 5; ++run) {
                const int rc = run_in_child([&] {
                    if (with_runtime)
                        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
                    else
                        ::unsetenv("XDG_RUNTIME_DIR");
                    std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
                    (void)quiet;
                    util::logging::RollingLogFile file((dir_ / "missing" / "a.log").string(),
                                                       1 << 20);
                    file.write("run " + std::to_string(run) + "\n");
                    const std::string expected =
                        with_runtime ? (runtime / "vestorila-log" / "a.log").string()
                                     : (dir_ / "missing" / "a.log").string();
                    if (file.path() != expected)
                        _exit(3);
                });
                ASSERT_EQ(rc, 0) << "run " << run;
            }
            EXPECT_EQ(folders_in_tmp(), std::vector<std::string>{own.filename().string()})
                << "a start left a folder of its own";
        }
        EXPECT_EQ(read_file(runtime / "vestorila-log" / "a.log"),
                  std::string(kBom) + "run 0\r\nrun 1\r\nrun 2\r\nrun 3\r\nrun 4\r\n");
        EXPECT_TRUE(fs::is_empty(elsewhere));
        struct stat st {};
        ASSERT_EQ(lstat((runtime / "vestorila-log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
        fs::remove_all(runtime / "vestorila-log");
        fs::remove(own);
    }
    // A runtime folder that is not the user's own private one is not used.
    {
        ASSERT_EQ(symlink(elsewhere.c_str(), own.c_str()), 0);
        ASSERT_EQ(chmod(runtime.c_str(), 0755), 0);
        const int rc = run_in_child([&] {
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
            (void)quiet;
            util::logging::RollingLogFile file((dir_ / "missing" / "a.log").string(), 1 << 20);
            file.write("x\n");
        });
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(fs::is_empty(runtime));
        EXPECT_TRUE(fs::is_empty(elsewhere));
        ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
        fs::remove(own);
    }

    // Emptied while in use: gone when the file is destroyed.
    {
        util::logging::RollingLogFile file((dir_ / "missing" / "a.log").string(), 1000);
        testing::internal::CaptureStderr();
        file.write("x\n");
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(fs::path(file.path()).parent_path(), own);
        fs::remove(file.path());
    }
    EXPECT_FALSE(fs::exists(own));
    // The process's log, emptied: gone when the process ends.
    const int rc = run_in_child([&] {
        std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
        (void)quiet;
        init_log((dir_ / "missing").string(), kEngineLog);
        util_log("", 1, "a.cpp", "f", 1, "logged");
        if (::unlink((own / kEngineLog.file_name).c_str()) != 0)
            _exit(3);
        std::exit(0);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(fs::exists(own));
    if (old_tmp != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

// The log is private to its user, also one an older run left readable.
TEST_F(LogDir, LogIsPrivateToItsUser) {
    const fs::path fresh = dir_ / "new.log";
    const fs::path old = dir_ / "old.log";
    write_file(old, "x");
    ASSERT_EQ(chmod(old.c_str(), 0644), 0);
    const mode_t mask = umask(0);
    for (const fs::path& p : {fresh, old}) {
        util::logging::RollingLogFile file(p.string(), 1000);
        file.write("a\n");
        struct stat st {};
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
    umask(mask);
}

TEST_F(LogDir, FileIsNotInheritedByChildren) {
    const fs::path path = dir_ / "a.log";
    util::logging::RollingLogFile file(path.string(), 1000);
    file.write("x\n");
    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != path)
            continue;
        ++found;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_WRONLY);
    }
    EXPECT_EQ(found, 1);
}

TEST_F(LogDir, FailedWriteLosesOnlyThatLineAndIsNotCounted) {
    const fs::path path = dir_ / "full.log";
    const int rc = run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit is reached by the first line, so the second write fails.
        util::logging::RollingLogFile file(path.string(), 3 + 5);
        rlimit lim{};
        ::getrlimit(RLIMIT_FSIZE, &lim);
        const rlimit small{3 + 5, lim.rlim_max};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0)
            _exit(2);
        file.write("one\n");  // 3 + 5 bytes: at the limit, not beyond it
        file.write("two\n");  // fails: must not count
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
            _exit(3);
        file.write("three\n");  // counted 8 is not beyond 8: same file
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(read_file(path), std::string(kBom) + "one\r\nthree\r\n");
}

// ---------------------------------------------------------------------------
// util_log and init_log, one process each

TEST_F(LogDir, UtilLogWritesExactLines) {
    const fs::path path = dir_ / kMainProgramLog.file_name;
    const std::time_t t0 = std::time(nullptr);
    const int rc = run_in_child([&] {
        ScopedTz tz(kChildTz);
        if (::chdir(dir_.c_str()) != 0)
            _exit(2);
        util_log("", 3, "/src/before.cpp", "f", 1, "before init_log");
        if (util_log_writes(3))
            _exit(3);  // nothing is written before init_log
        init_log(dir_.string(), kMainProgramLog);
        if (util_log_writes(0) || !util_log_writes(1) || !util_log_writes(3) ||
            util_log_writes(4) || util_log_writes(-1))
            _exit(4);
        util_log("", 0, "/src/a.cpp", "f", 1, "debug");
        util_log("", 4, "/src/a.cpp", "f", 1, "level 4");
        util_log("", -1, "/src/a.cpp", "f", 1, "level -1");
        util_log("", 1, "d:\\src\\app\\main", "main", 42, "abc");
        util_log("", 2, "a/b\\w.cpp", "warn_fn", 7, "%d%% of {} {0} {:>5} %s", 50, "x");
        util_log("", 3, "e.cpp", "err_fn", -1, "first\nsecond");
        util_log(nullptr, 1, "n.cpp", nullptr, 3, "null pieces");
        util_log("tag", 1, "d:\\a\\", "fn", 4, "%s", "");
        // A wide character no charset can hold: the C library rejects the format.
        const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
        util_log("", 1, "b.cpp", "g", 5, "%ls", bad);
        util_log("", 2, nullptr, "h", 6, "no file");
        LOG_INFO("macro %d", 1);
    });
    ASSERT_EQ(rc, 0);
    const std::time_t t1 = std::time(nullptr);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    const std::string expected = std::string(kBom) +
                                 "@ INFO  abc [main main 42] \r\n"
                                 "@ WARN  50% of {} {0} {:>5} x [w.cpp warn_fn 7] \r\n"
                                 "@ ERROR first\r\nsecond [e.cpp err_fn -1] \r\n"
                                 "@ INFO  null pieces [n.cpp (null) 3] (null)\r\n"
                                 "@ INFO   [ fn 4] tag\r\n"
                                 "@ INFO  (null) [b.cpp g 5] \r\n"
                                 "@ WARN  no file [(null) h 6] \r\n";
    const std::string got = mask_stamps(read_file(path), t0, t1);
    ASSERT_EQ(got.substr(0, expected.size()), expected);
    const std::string macro_line = got.substr(expected.size());
    EXPECT_EQ(macro_line.rfind("@ INFO  macro 1 [log_test.cpp ", 0), 0u) << macro_line;
    EXPECT_EQ(macro_line.size() - macro_line.rfind("] \r\n"), 4u) << macro_line;
}

TEST_F(LogDir, RestartAppendsWithoutSecondByteOrderMark) {
    const fs::path path = dir_ / kEngineLog.file_name;
    const std::time_t t0 = std::time(nullptr);
    for (const char* text : {"run 1", "run 2"}) {
        ASSERT_EQ(run_in_child([&] {
                      ScopedTz tz(kChildTz);
                      init_log(dir_.string() + "/", kEngineLog);
                      util_log("", 1, "m.cpp", "main", 9, "%s", text);
                  }),
                  0);
    }
    const std::time_t t1 = std::time(nullptr);
    EXPECT_EQ(
        mask_stamps(read_file(path), t0, t1),
        std::string(kBom) + "@ INFO  run 1 [m.cpp main 9] \r\n@ INFO  run 2 [m.cpp main 9] \r\n");
}

TEST_F(LogDir, SecondInitLogWritesNoLineTwice) {
    const fs::path other = dir_ / "other";
    fs::create_directory(other);
    ASSERT_EQ(run_in_child([&] {
                  init_log(dir_.string(), kMainProgramLog);
                  init_log(dir_.string(), kMainProgramLog);
                  init_log(other.string(), kEngineLog);
                  util_log("", 1, "m.cpp", "main", 9, "once");
              }),
              0);
    const std::string text = read_file(dir_ / kMainProgramLog.file_name);
    EXPECT_EQ(text.find(" INFO  once [m.cpp main 9] \r\n"), 22u) << text;
    EXPECT_EQ(text.size(), 22u + std::strlen(" INFO  once [m.cpp main 9] \r\n"));
    EXPECT_TRUE(fs::is_empty(other));
}

TEST_F(LogDir, MissingFolderIsNeverMadeByTheLog) {
    const fs::path sub = dir_ / "logs";
    // The lines go to the fall-back folder under this TMPDIR.
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    ASSERT_EQ(run_in_child([&] {
                  setenv("TMPDIR", tmp.c_str(), 1);
                  init_log(sub.string(), kMainProgramLog);
                  util_log("", 3, "m.cpp", "main", 1, "lost");
                  fs::create_directory(sub);
                  util_log("", 3, "m.cpp", "main", 2, "lost too");
              }),
              0);
    EXPECT_TRUE(fs::is_directory(sub));
    EXPECT_TRUE(fs::is_empty(sub));
    const std::string fallen =
        read_file(tmp / ("vestorila-log-" + std::to_string(geteuid())) / kMainProgramLog.file_name);
    EXPECT_NE(fallen.find("lost [m.cpp main 1]"), std::string::npos) << fallen;
}

// With each program's real limit, on a sparse file: a file of exactly the
// limit takes one more line; the write after that starts a new file.
TEST_F(LogDir, RollsAtEachProgramsLimit) {
    for (const LogFileSpec& spec : {kMainProgramLog, kEngineLog}) {
        SCOPED_TRACE(spec.file_name);
        const fs::path path = dir_ / spec.file_name;
        // "2021/07/09 08:05:03 INFO  line 1 [r.cpp roll 7] \r\n"
        const std::string message = "line 1 [r.cpp roll 7] ";
        const off_t line_size = static_cast<off_t>(19 + 1 + 5 + 1 + message.size() + 2);
        const off_t limit = static_cast<off_t>(spec.size_limit);
        make_sparse_file(path, limit - line_size);

        const std::time_t t0 = std::time(nullptr);
        ASSERT_EQ(run_in_child([&] {
                      ScopedTz tz(kChildTz);
                      init_log(dir_.string(), spec);
                      util_log("", 1, "r.cpp", "roll", 7, "line %d", 1);  // reaches the limit
                      util_log("", 1, "r.cpp", "roll", 7, "line %d", 2);  // not beyond: same file
                  }),
                  0);
        std::time_t t1 = std::time(nullptr);
        ASSERT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(limit + line_size));
        EXPECT_EQ(mask_stamps(read_range(path, limit - line_size, 2 * line_size), t0, t1),
                  "@ INFO  line 1 [r.cpp roll 7] \r\n@ INFO  line 2 [r.cpp roll 7] \r\n");

        ASSERT_EQ(run_in_child([&] {
                      ScopedTz tz(kChildTz);
                      init_log(dir_.string(), spec);
                      // A new process's first write goes into the big file ...
                      util_log("", 1, "r.cpp", "roll", 7, "line %d", 3);
                      // ... and its next one deletes it and starts afresh.
                      util_log("", 1, "r.cpp", "roll", 7, "line %d", 4);
                      util_log("", 1, "r.cpp", "roll", 7, "line %d", 5);
                  }),
                  0);
        t1 = std::time(nullptr);
        EXPECT_EQ(mask_stamps(read_file(path), t0, t1),
                  std::string(kBom) +
                      "@ INFO  line 4 [r.cpp roll 7] \r\n@ INFO  line 5 [r.cpp roll 7] \r\n");
        fs::remove(path);
    }
}

TEST_F(LogDir, LinesOfSeveralThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 250;
    const std::string filler(200, 'z');
    ASSERT_EQ(run_in_child([&] {
                  init_log(dir_.string(), kMainProgramLog);
                  std::vector<std::thread> threads;
                  for (int t = 0; t < kThreads; ++t) {
                      threads.emplace_back([t, &filler] {
                          for (int i = 0; i < kLines; ++i)
                              util_log("", 2, "t.cpp", "worker", t, "%d %d %s", t, i,
                                       filler.c_str());
                      });
                  }
                  for (auto& th : threads)
                      th.join();
              }),
              0);
    const std::string text = read_file(dir_ / kMainProgramLog.file_name);
    ASSERT_EQ(text.rfind(kBom, 0), 0u);
    std::vector<int> next(kThreads, 0);
    std::size_t pos = 3;
    int count = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        int t = -1, i = -1, t2 = -1;
        char fill[256] = {};
        ASSERT_EQ(std::sscanf(line.c_str() + 20, "WARN  %d %d %255s [t.cpp worker %d] ", &t, &i,
                              fill, &t2),
                  4)
            << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(t2, t);
        EXPECT_EQ(fill, filler);
        EXPECT_EQ(i, next[t]++) << line;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
