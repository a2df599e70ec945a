#include "platform/crash_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/folders.h"
#include "platform/owned_folder.h"
#include "platform/win_errors.h"

namespace plat {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr std::size_t kPathMax = 4096;

// Everything the handler needs, prepared outside it.
char g_folder[kPathMax];
char g_prefix[128];
long g_gmtoff = 0;
uid_t g_owner = 0;
std::atomic<int> g_in_handler{0};

// Appends text to a fixed buffer; never overflows, always NUL-terminated.
struct Buf {
    char* p;
    std::size_t cap;
    std::size_t len = 0;
    Buf(char* data, std::size_t size) : p(data), cap(size) { p[0] = '\0'; }
    void add(const char* s) {
        while (*s && len + 1 < cap)
            p[len++] = *s++;
        p[len] = '\0';
    }
    void add_char(char c) {
        if (len + 1 < cap) {
            p[len++] = c;
            p[len] = '\0';
        }
    }
    // Decimal, zero-padded to at least `width` digits.
    void add_dec(std::uint64_t v, int width = 1) {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && n < 24);
        while (n < width && n < 24)
            tmp[n++] = '0';
        while (n > 0)
            add_char(tmp[--n]);
    }
    void add_signed(std::int64_t v) {
        if (v < 0) {
            add_char('-');
            add_dec(static_cast<std::uint64_t>(-(v + 1)) + 1);
        } else {
            add_dec(static_cast<std::uint64_t>(v));
        }
    }
    void add_hex(std::uint64_t v) {
        static const char digits[] = "0123456789abcdef";
        add("0x");
        for (int shift = 60; shift >= 0; shift -= 4)
            add_char(digits[(v >> shift) & 0xf]);
    }
};

void format_name(Buf& b, const char* prefix, int year, int month, int day, int hour, int minute,
                 int second) {
    b.add(prefix);
    b.add_char('-');
    b.add_dec(static_cast<std::uint64_t>(year), 4);
    b.add_dec(static_cast<std::uint64_t>(month), 2);
    b.add_dec(static_cast<std::uint64_t>(day), 2);
    b.add_char('-');
    b.add_dec(static_cast<std::uint64_t>(hour), 2);
    b.add_dec(static_cast<std::uint64_t>(minute), 2);
    b.add_dec(static_cast<std::uint64_t>(second), 2);
    b.add(".txt");
}

// Civil date from days since 1970-01-01 (proleptic Gregorian), pure arithmetic.
void civil_from_days(std::int64_t z, int* y, int* m, int* d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        case SIGSYS:
            return "SIGSYS";
        default:
            return "signal";
    }
}

void write_text(int fd, const char* s, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Opens the folder, creating it and its missing parents with mode 0700 one
// component at a time without following links that the user could have
// placed (new folders are handed to the folder owner through their own handle
// when running as root for another user), when the owner owns it; tightens its
// mode to 0700. -1 when unusable.
int open_private_folder() {
    const int dfd = open_owned_folder(g_folder, g_owner, true);
    if (dfd < 0)
        return -1;
    struct stat st {};
    if (fstat(dfd, &st) == 0 && (st.st_mode & 077) != 0)
        (void)fchmod(dfd, 0700);
    return dfd;
}

void write_report(int sig, siginfo_t* info) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const std::int64_t local = static_cast<std::int64_t>(ts.tv_sec) + g_gmtoff;
    std::int64_t days = local / 86400;
    std::int64_t secs = local % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    int y, m, d;
    civil_from_days(days, &y, &m, &d);

    char name[256];
    Buf nb(name, sizeof name);
    format_name(nb, g_prefix, y, m, d, static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));

    const int dfd = open_private_folder();
    if (dfd < 0)
        return;
    // A new file only: never through a link, never over an existing file.
    const int fd = openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    close(dfd);
    if (fd < 0)
        return;
    if (geteuid() == 0 && g_owner != 0)
        (void)fchown(fd, g_owner, static_cast<gid_t>(-1));

    char text[1024];
    Buf b(text, sizeof text);
    b.add(g_prefix);
    b.add("\nsignal: ");
    b.add_dec(static_cast<std::uint64_t>(sig));
    b.add(" (");
    b.add(signal_name(sig));
    b.add(")\ncode: ");
    b.add_signed(info ? info->si_code : 0);
    b.add("\naddress: ");
    b.add_hex(info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
    b.add("\npid: ");
    b.add_dec(static_cast<std::uint64_t>(getpid()));
    b.add("\nthread: ");
    b.add_dec(static_cast<std::uint64_t>(syscall(SYS_gettid)));
    b.add("\nbacktrace:\n");
    write_text(fd, b.p, b.len);

    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
    fsync(fd);
    close(fd);
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    // SA_RESETHAND has put the default action back; only the first crashing
    // thread writes.
    if (g_in_handler.fetch_add(1) == 0 && !debugger_attached())
        write_report(sig, info);
    errno = saved_errno;
    // Blocked while this handler runs: delivered with the default action as
    // soon as it returns, whether the signal was a fault or was sent.
    raise(sig);
}

// The calling thread's alternate stack, released when the thread ends.
struct AltStack {
    void* mem = nullptr;
    ~AltStack() {
        if (!mem)
            return;
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        stack_t old{};
        sigaltstack(&ss, &old);
        std::free(mem);
    }
};
thread_local AltStack t_alt_stack;

}  // namespace

std::string crash_report_dir() {
    return app_data_dir() + "/crash";
}

std::string crash_report_name(const char* prefix, int year, int month, int day, int hour,
                              int minute, int second) {
    char name[256];
    Buf b(name, sizeof name);
    format_name(b, prefix, year, month, day, hour, minute, second);
    return name;
}

bool debugger_attached() {
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    std::size_t len = 0;
    for (;;) {
        ssize_t n = read(fd, buf + len, sizeof buf - 1 - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += static_cast<std::size_t>(n);
        if (len == sizeof buf - 1)
            break;
    }
    close(fd);
    buf[len] = '\0';
    const char* p = std::strstr(buf, "TracerPid:");
    if (!p)
        return false;
    p += 10;
    while (*p == ' ' || *p == '\t')
        ++p;
    return *p >= '1' && *p <= '9';
}

int install_crash_stack_for_thread() {
    if (t_alt_stack.mem)
        return 0;
    const std::size_t size = 64 * 1024 + SIGSTKSZ;
    void* mem = std::malloc(size);
    if (!mem) {
        set_last_error(kErrorNotEnoughMemory);
        return -1;
    }
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = size;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) != 0) {
        set_last_error_from_errno();
        std::free(mem);
        return -1;
    }
    t_alt_stack.mem = mem;
    return 0;
}

int install_crash_handler(const std::string& folder, const char* prefix) {
    if (folder.empty() || folder.size() >= sizeof g_folder || !prefix ||
        std::strlen(prefix) >= sizeof g_prefix) {
        set_last_error(kErrorInvalidParameter);
        return -1;
    }
    std::memcpy(g_folder, folder.c_str(), folder.size() + 1);
    std::memcpy(g_prefix, prefix, std::strlen(prefix) + 1);
    g_owner = folder_owner_uid();
    tzset();
    const time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local))
        g_gmtoff = local.tm_gmtoff;

    // The first call loads the unwinder; the handler must not.
    void* frames[2];
    backtrace(frames, 2);

    if (install_crash_stack_for_thread() != 0)
        return -1;
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) {
        if (sigaction(sig, &sa, nullptr) != 0) {
            set_last_error_from_errno();
            return -1;
        }
    }
    return 0;
}

}  // namespace plat
