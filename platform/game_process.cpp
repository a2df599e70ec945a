#include "platform/game_process.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process.h"

namespace plat {
namespace {

bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

}  // namespace

FoundProcess::~FoundProcess() {
    if (fd_ >= 0)
        ::close(fd_);
}

FoundProcess::FoundProcess(FoundProcess&& o) noexcept : pid_(o.pid_), fd_(o.fd_) {
    o.fd_ = -1;
    o.pid_ = 0;
}

FoundProcess& FoundProcess::operator=(FoundProcess&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0)
            ::close(fd_);
        pid_ = o.pid_;
        fd_ = o.fd_;
        o.fd_ = -1;
        o.pid_ = 0;
    }
    return *this;
}

FoundProcess find_process(const std::string& name) {
    if (name.empty())
        return {};
    for (const ProcessEntry& e : list_processes()) {
        if (!same_name(e.image_name, name))
            continue;
        const int fd = open_pidfd(e.pid);
        if (fd < 0)
            continue;  // ended meanwhile
        FoundProcess p(e.pid, fd);
        // The pid may have been reused between the scan and the pidfd: the
        // process the pidfd holds must still carry the name.
        if (pidfd_signal(fd, 0) != 0 && errno == ESRCH)
            continue;
        if (!same_name(process_image_name(e.pid), name))
            continue;
        return p;
    }
    return {};
}

EndResult end_process(const FoundProcess& process) {
    if (!process.valid())
        return EndResult::kGone;
    if (pidfd_signal(process.pidfd(), SIGKILL) == 0)
        return EndResult::kEnded;
    if (errno == ESRCH)
        return EndResult::kGone;
    if (errno == EPERM)
        return EndResult::kNotAllowed;
    return EndResult::kFailed;
}

std::vector<SkippedProcess> end_processes(const std::vector<FoundProcess>& processes,
                                          int pause_ms) {
    std::vector<SkippedProcess> skipped;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        for (const FoundProcess& p : processes) {
            const EndResult r = end_process(p);
            if (pass == 0 && (r == EndResult::kNotAllowed || r == EndResult::kFailed))
                skipped.push_back({p.pid(), r});
        }
    }
    return skipped;
}

}  // namespace plat
