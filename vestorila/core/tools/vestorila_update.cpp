// VestorilaUpdate: starts a downloaded client update with root's rights, and
// only the very bytes whose MD5 was checked.
//
//   VestorilaUpdate PACKAGE MD5
//
// Run as root: through pkexec by the client (which gives only root-owned
// programs in root-owned folders to pkexec), or by root itself. The package
// lies in the user's download folder, where any process of that user can
// replace it at any moment, so nothing the caller controls is trusted: the
// environment is dropped at once, the package is opened once (as the calling
// user's file-system identity and with that user's own groups, without
// following a link, a regular file of bounded size) and copied from that
// descriptor into a folder only root can enter ("update" beside this
// program, 0700), the copy's MD5 is computed from the copy itself, and
// exactly that copy is started with "/SILENT" by its descriptor, with a fixed
// environment. The copy's name is removed before the start; the folder stays
// empty.
//
// Exit status (only when the package is not started): 1 wrong arguments,
// 2 not root, 3 this program's folder or the copy folder is not root's alone,
// 4 the package cannot be opened or is no regular file or too large, 5 the
// copy's MD5 differs from MD5, 6 copying or starting failed.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "utilities/util/root_owned.h"

namespace {

constexpr const char* kCopyFolder = "update";
constexpr const char* kCopyName = "ves_tor_ila_pk.exe";
constexpr off_t kMaxPackageBytes = off_t{2} << 30;  // 2 GiB
char kSafePath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

int fail(int code, const std::string& text) {
    std::fprintf(stderr, "VestorilaUpdate: %s\n", text.c_str());
    return code;
}

std::string error_text(int err) {
    return std::strerror(err);
}

bool is_md5_text(const std::string& s) {
    if (s.size() != 32)
        return false;
    for (const char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The MD5 of everything fd holds, read from its start; empty on a failure.
std::string md5_of(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        return {};
    static char block[1 << 16];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(fd, block, sizeof block, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), block, static_cast<std::size_t>(n)) != 1)
            return {};
        at += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1)
        return {};
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The user on whose behalf this runs: pkexec's caller (its PKEXEC_UID, as
// `text`), else root; -1 for a text that is no user id. Its group and its
// supplementary groups are those of its passwd entry; a uid without one has
// its own number as group and no supplementary group.
struct Caller {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

Caller find_caller(const std::string& pkexec_uid) {
    Caller c;
    if (!pkexec_uid.empty()) {
        const char* text = pkexec_uid.c_str();
        char* end = nullptr;
        errno = 0;
        const unsigned long uid = std::strtoul(text, &end, 10);
        if (errno != 0 || *end != '\0' || uid > UINT_MAX - 1) {
            c.uid = static_cast<uid_t>(-1);
            return c;
        }
        c.uid = static_cast<uid_t>(uid);
    }
    c.gid = static_cast<gid_t>(c.uid);
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(c.uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return c;
    c.gid = found->pw_gid;
    int count = 64;
    for (int tries = 0; tries < 8; ++tries) {
        c.groups.resize(static_cast<std::size_t>(count));
        int n = count;
        if (getgrouplist(found->pw_name, found->pw_gid, c.groups.data(), &n) >= 0) {
            c.groups.resize(static_cast<std::size_t>(n));
            return c;
        }
        count = n > count ? n : count * 2;
    }
    // The list could not be had: no supplementary group rather than root's.
    c.groups.clear();
    return c;
}

// The folder of this program, resolved.
std::string own_folder() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    path[n] = '\0';
    std::string s(path);
    const std::size_t slash = s.find_last_of('/');
    return slash == std::string::npos ? std::string() : (slash == 0 ? "/" : s.substr(0, slash));
}

}  // namespace

int main(int argc, char** argv) {
    // The caller's environment is the caller's: only pkexec's note of who
    // called is read, before everything else goes.
    const char* pkexec_uid = std::getenv("PKEXEC_UID");
    const std::string caller_text = pkexec_uid != nullptr ? pkexec_uid : "";
    clearenv();
    putenv(kSafePath);
    const Caller caller = find_caller(caller_text);
    umask(022);
    if (argc != 3)
        return fail(1, "usage: VestorilaUpdate PACKAGE MD5");
    const std::string package = argv[1];
    const std::string md5 = argv[2];
    if (package.empty() || package.front() != '/' || !is_md5_text(md5))
        return fail(1, "the package must be an absolute path and MD5 32 hexadecimal digits");
    if (getuid() != 0 || geteuid() != 0)
        return fail(2, "runs only as root (through pkexec)");
    if (caller.uid == static_cast<uid_t>(-1))
        return fail(2, "PKEXEC_UID is not a user id");

    std::string why;
    const std::string folder = own_folder();
    if (folder.empty() || !util::root_owned_folder(folder, &why))
        return fail(3,
                    "refused: this program must be installed in a folder root alone can "
                    "change: " +
                        why);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return fail(3, "cannot open " + folder + ": " + error_text(errno));
    if (mkdirat(dir, kCopyFolder, 0700) != 0 && errno != EEXIST)
        return fail(3, "cannot make " + folder + "/" + kCopyFolder + ": " + error_text(errno));
    const int copies = openat(dir, kCopyFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat dst {};
    if (copies < 0 || fstat(copies, &dst) != 0 || dst.st_uid != 0 || (dst.st_mode & 07777) != 0700)
        return fail(
            3, "refused: " + folder + "/" + kCopyFolder + " must be a folder of root's, mode 0700");

    // The package, opened once, as its user sees it: the caller's file-system
    // uid and gid, and the caller's supplementary groups in place of the
    // ones pkexec gave this process (root's), which could open a file of
    // root's groups that the caller cannot read.
    std::vector<gid_t> own_groups(static_cast<std::size_t>(getgroups(0, nullptr)));
    if (getgroups(static_cast<int>(own_groups.size()), own_groups.data()) < 0)
        own_groups.clear();
    if (setgroups(caller.groups.size(), caller.groups.data()) != 0)
        return fail(4, "cannot take the groups of uid " + std::to_string(caller.uid) + ": " +
                           error_text(errno));
    setfsgid(caller.gid);
    setfsuid(caller.uid);
    const int src =
        open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const int open_err = errno;
    setfsuid(0);
    setfsgid(0);
    if (setgroups(own_groups.size(), own_groups.data()) != 0)
        return fail(6, "cannot take back the groups: " + error_text(errno));
    if (src < 0)
        return fail(4, "cannot open " + package + ": " + error_text(open_err));
    struct stat sst {};
    if (fstat(src, &sst) != 0 || !S_ISREG(sst.st_mode))
        return fail(4, package + " is not a regular file");
    if (sst.st_size > kMaxPackageBytes)
        return fail(4, package + " is larger than 2 GiB");

    // The copy: a new file of root's that nobody else can reach.
    if (unlinkat(copies, kCopyName, 0) != 0 && errno != ENOENT)
        return fail(6, "cannot remove an old copy: " + error_text(errno));
    const int out =
        openat(copies, kCopyName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (out < 0)
        return fail(6, "cannot make the copy: " + error_text(errno));
    static char block[1 << 16];
    bool copied = true;
    for (;;) {
        const ssize_t n = read(src, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n > 0 && !write_all(out, block, static_cast<std::size_t>(n)))) {
            copied = false;
            break;
        }
        if (n == 0)
            break;
    }
    close(src);
    copied = copied && fsync(out) == 0;
    copied = close(out) == 0 && copied;
    // The descriptor that is started: read-only (a file open for writing
    // cannot be started), kept across the start.
    const int run = openat(copies, kCopyName, O_RDONLY | O_NOFOLLOW);
    unlinkat(copies, kCopyName, 0);
    if (!copied || run < 0)
        return fail(6, "copying " + package + " failed");
    struct stat rst {};
    if (fstat(run, &rst) != 0 || rst.st_size > kMaxPackageBytes)
        return fail(6, "the copy cannot be read");
    const std::string got = md5_of(run);
    if (got.empty() || !equal_ignoring_case(got, md5))
        return fail(
            5, "refused: the package's MD5 is " + (got.empty() ? "unknown" : got) + ", not " + md5);

    close(copies);
    close(dir);
    if (chdir("/") != 0)
        return fail(6, "cannot enter /");
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char silent[] = "/SILENT";
    char name[] = "ves_tor_ila_pk.exe";
    char* args[] = {name, silent, nullptr};
    char* env[] = {kSafePath, nullptr};
    // Nothing the caller handed over reaches the package but the standard
    // descriptors.
    if (run > 3)
        close_range(3, static_cast<unsigned>(run) - 1, 0);
    close_range(static_cast<unsigned>(run) + 1, ~0u, 0);
    fexecve(run, args, env);
    return fail(6, "cannot start the package: " + error_text(errno));
}
