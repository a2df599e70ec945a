// The shared parameter block: its bytes, its limits, its access rights and
// its lock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/share_mem_param.h"
#include "platform/sanitizers.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {

std::uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Names of this test process's own blocks, removed at the end.
struct Names {
    std::string data = "/vtest_smp_" + std::to_string(getpid());
    std::string lock = "/vtest_sml_" + std::to_string(getpid());
    ~Names() {
        shm_unlink(data.c_str());
        shm_unlink(lock.c_str());
    }
};

std::vector<std::uint8_t> sample_block() {
    return build_share_mem_block(0x01020304, {ip("192.168.1.20"), htons(40001)},
                                 {ip("192.168.1.20"), htons(40002)},
                                 {ip("192.168.1.20"), htons(40003)}, {"launcher.exe", "game.exe"});
}

TEST(ShareMemBlock, BytesFollowTheLayout) {
    const std::vector<std::uint8_t> b = sample_block();
    ASSERT_EQ(b.size(), 25632u);
    const std::uint8_t head[32] = {
        0x04, 0x03, 0x02, 0x01,                    // engine pid, little-endian
        192,  168,  1,    20,   0x9c, 0x41, 0, 0,  // TCP listener, port 40001
        192,  168,  1,    20,   0x9c, 0x42, 0, 0,  // UDP
        192,  168,  1,    20,   0x9c, 0x43, 0, 0,  // ICMP
        2,    0,    0,    0,                       // count
    };
    EXPECT_EQ(std::memcmp(b.data(), head, sizeof(head)), 0);
    // Ascending byte order: game.exe first, launcher.exe in the second slot.
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 32), "game.exe");
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 288), "launcher.exe");
    std::size_t nonzero = 0;
    for (std::size_t i = 32; i < b.size(); ++i) {
        const bool in_name = (i >= 32 && i < 32 + 8) || (i >= 288 && i < 288 + 12);
        if (!in_name && b[i] != 0)
            ++nonzero;
    }
    EXPECT_EQ(nonzero, 0u);
}

TEST(ShareMemBlock, TooManyOrTooLongNamesAreLeftOutWithALogLine) {
    test_log::LogMark mark;
    std::vector<std::string> names;
    for (int i = 0; i < 105; ++i) {
        char n[16];
        std::snprintf(n, sizeof(n), "g%03d.exe", i);
        names.push_back(n);
    }
    names.push_back(std::string(255, 'a'));  // fits: 255 characters and the zero
    names.push_back(std::string(256, 'b'));  // does not
    const std::vector<std::uint8_t> b = build_share_mem_block(1, {}, {}, {}, names);
    ASSERT_EQ(b.size(), 25632u);
    ShareMemContent c;
    ASSERT_TRUE(parse_share_mem_block(b.data(), b.size(), c));
    ASSERT_EQ(c.names.size(), 100u);
    EXPECT_EQ(c.names.front(), std::string(255, 'a'));  // 'a' sorts before 'g'
    EXPECT_EQ(c.names.back(), "g098.exe");
    EXPECT_EQ(b[32 + 255], 0);  // the 255-character name keeps its terminator
    EXPECT_TRUE(mark.has("process name of 256 bytes does not fit the share memory, skipped"));
    EXPECT_TRUE(mark.has("share memory holds 100 process names, g099.exe and later skipped"));
}

TEST(ShareMemParamTest, PublishedBlockIsReadableByEveryoneWritableByTheEngineOnly) {
    Names n;
    ShareMemParam share(n.data, n.lock);
    ASSERT_EQ(share.publish(sample_block()), 0);
    std::uint8_t out[kShareMemParamSize];
    ASSERT_EQ(read_share_mem(n.data.c_str(), n.lock.c_str(), 1000, out), 0);
    EXPECT_EQ(std::memcmp(out, sample_block().data(), kShareMemParamSize), 0);

    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm" + n.data).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_size, 25632);

    // A second publish rewrites the same block.
    std::vector<std::uint8_t> second = build_share_mem_block(7, {}, {}, {}, {"other.exe"});
    ASSERT_EQ(share.publish(second), 0);
    ASSERT_EQ(read_share_mem(n.data.c_str(), n.lock.c_str(), 1000, out), 0);
    EXPECT_EQ(std::memcmp(out, second.data(), kShareMemParamSize), 0);

    if (geteuid() != 0)
        GTEST_SKIP() << "the check as another user needs root";
    ASSERT_EQ(stat(("/dev/shm" + n.lock).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A user of its own: reads the block, can open neither block for
    // writing (so cannot cut the lock short under every reader).
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        if (shm_open(n.data.c_str(), O_RDWR, 0) >= 0 || errno != EACCES)
            _exit(11);
        if (shm_open(n.lock.c_str(), O_RDWR, 0) >= 0 || errno != EACCES)
            _exit(14);
        std::uint8_t copy[kShareMemParamSize];
        if (read_share_mem(n.data.c_str(), n.lock.c_str(), 1000, copy) != 0)
            _exit(12);
        _exit(std::memcmp(copy, second.data(), kShareMemParamSize) == 0 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A reader that takes the lock and then waits for the test to end it.
pid_t lock_holder(const std::string& lock_name, int ready_fd) {
    pid_t child = fork();
    if (child != 0)
        return child;
    int fd = shm_open(lock_name.c_str(), O_RDWR, 0);
    if (fd < 0)
        _exit(1);
    void* p = mmap(nullptr, kShareMemLockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED || pthread_mutex_lock(static_cast<pthread_mutex_t*>(p)) != 0)
        _exit(2);
    char c = 1;
    if (write(ready_fd, &c, 1) != 1)
        _exit(3);
    for (;;)
        pause();
}

TEST(ShareMemParamTest, LockOfAKilledReaderIsTakenOverAndALiveHolderTimesOut) {
#if defined(VESTORILA_UNDER_TSAN)
    GTEST_SKIP() << "ThreadSanitizer does not follow a lock taken over from a dead process";
#endif
    Names n;
    ShareMemParam share(n.data, n.lock, 300);
    ASSERT_EQ(share.publish(sample_block()), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t holder = lock_holder(n.lock, pipe_fds[1]);
    ASSERT_GT(holder, 0);
    char c = 0;
    ASSERT_EQ(read(pipe_fds[0], &c, 1), 1);

    // While the holder lives the engine gives up after its bound.
    test_log::LogMark mark;
    std::vector<std::uint8_t> second = build_share_mem_block(9, {}, {}, {}, {"x.exe"});
    EXPECT_EQ(share.publish(second), -1);
    EXPECT_TRUE(mark.has("lock share memory " + n.lock + " error:110"));

    // Killed holding the lock: the next publish takes it over.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(share.publish(second), 0);
    std::uint8_t out[kShareMemParamSize];
    ASSERT_EQ(read_share_mem(n.data.c_str(), n.lock.c_str(), 1000, out), 0);
    EXPECT_EQ(std::memcmp(out, second.data(), kShareMemParamSize), 0);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// Blocks cut short (by their owner) are refused with an error: touching a
// mapping past the end of the file would kill the reader with SIGBUS.
TEST(ShareMemParamTest, ABlockOrLockCutShortIsAnErrorNotASignal) {
    Names n;
    ShareMemParam share(n.data, n.lock);
    ASSERT_EQ(share.publish(sample_block()), 0);
    std::uint8_t out[kShareMemParamSize];
    for (const std::string& name : {n.lock, n.data}) {
        int fd = shm_open(name.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 16), 0);
        close(fd);
        errno = 0;
        EXPECT_EQ(read_share_mem(n.data.c_str(), n.lock.c_str(), 300, out), -1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    // The engine's stop removes both names; the next publish makes them anew.
    share.remove();
    struct stat st {};
    EXPECT_NE(stat(("/dev/shm" + n.data).c_str(), &st), 0);
    EXPECT_NE(stat(("/dev/shm" + n.lock).c_str(), &st), 0);
    ASSERT_EQ(share.publish(sample_block()), 0);
    ASSERT_EQ(read_share_mem(n.data.c_str(), n.lock.c_str(), 300, out), 0);
    EXPECT_EQ(std::memcmp(out, sample_block().data(), kShareMemParamSize), 0);
}

// Runs body in a child acting as uid; its exit status (-1 when it did not
// end normally).
int as_user(uid_t uid, const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(90);
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int make_name(const std::string& name) {
    const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
    if (fd < 0)
        return 1;
    close(fd);
    return 0;
}

// /dev/shm is everyone's and a name there is removed only by its maker (or
// root): a user who makes the names first keeps the mode from nobody but the
// user whose names they are, and that engine's log says who holds them.
TEST(ShareMemParamTest, NamesMadeFirstByAnotherUserAreLoggedWithTheirHolder) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two other users";
    constexpr uid_t kSquatter = 64741;
    constexpr uid_t kEngineUser = 64742;
    const std::string own_data = share_mem_param_name(kEngineUser);
    const std::string own_lock = share_mem_lock_name(kEngineUser);
    EXPECT_EQ(own_data, "/ShareMemParam_64742");
    EXPECT_EQ(own_lock, "/ShareMemLockParam_64742");
    auto clean = [&] {
        for (const std::string& name :
             {std::string(kShareMemParamName), std::string(kShareMemLockName), own_data, own_lock})
            shm_unlink(name.c_str());
    };
    clean();
    // The log file is opened by its first line: here, so that the children
    // acting as other users write into it through the descriptor.
    LOG_INFO("share memory names of user %u", static_cast<unsigned>(kEngineUser));
    // The one name every engine used before, made first by another user: the
    // engine of a third user publishes its block under its own names.
    ASSERT_EQ(as_user(kSquatter,
                      [] { return make_name(kShareMemParamName) + make_name(kShareMemLockName); }),
              0);
    EXPECT_EQ(as_user(kEngineUser,
                      [] {
                          ShareMemParam share;
                          if (share.publish(sample_block()) != 0)
                              return 1;
                          std::uint8_t out[kShareMemParamSize];
                          const uid_t me = geteuid();
                          if (read_share_mem(share_mem_param_name(me).c_str(),
                                             share_mem_lock_name(me).c_str(), 300, out) != 0 ||
                              std::memcmp(out, sample_block().data(), kShareMemParamSize) != 0)
                              return 2;
                          share.remove();
                          return 0;
                      }),
              0);
    // The engine user's own names made first by the other user: the publish
    // fails, and the log names the name and its holder.
    for (const std::string& taken : {own_data, own_lock}) {
        SCOPED_TRACE(taken);
        clean();
        ASSERT_EQ(as_user(kSquatter, [&] { return make_name(taken); }), 0);
        test_log::LogMark mark;
        EXPECT_EQ(as_user(kEngineUser,
                          [] {
                              ShareMemParam share;
                              return share.publish(sample_block()) == -1 ? 0 : 1;
                          }),
                  0);
        EXPECT_TRUE(mark.has("share memory " + taken + " is held by user ")) << mark.since();
        EXPECT_TRUE(mark.has("uid 64741")) << mark.since();
        EXPECT_TRUE(mark.has("(uid 64742)")) << mark.since();
    }
    clean();
}

// Runs body in a child that sees the folder users as /run/user (a mount
// namespace of its own), as uid (root: 0); its exit status (-1 when it did
// not end normally, 80 when the namespace could not be made).
int with_runtime_folders(const std::string& users, uid_t uid, const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            _exit(80);
        struct stat st {};
        if (stat("/run/user", &st) != 0 &&
            (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir("/run/user", 0755) != 0))
            _exit(80);
        if (mount(users.c_str(), "/run/user", nullptr, MS_BIND, nullptr) != 0)
            _exit(80);
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                         setresuid(uid, uid, uid) != 0))
            _exit(90);
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A user with a runtime folder of its own (/run/user/UID, which only it and
// root can make names in) keeps its blocks there: another user who made its
// names in /dev/shm first no longer keeps the mode from it.
TEST(ShareMemParamTest, AUsersBlocksAreInItsRuntimeFolderWhereNobodyElseMakesThem) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two other users";
    constexpr uid_t kSquatter = 64743;
    constexpr uid_t kEngineUser = 64744;
    const std::string users = test_tmp::make_folder("vtest-run-user");
    ASSERT_FALSE(users.empty());
    ASSERT_EQ(chmod(users.c_str(), 0755), 0);
    const std::string own = users + "/" + std::to_string(kEngineUser);
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(chown(own.c_str(), kEngineUser, kEngineUser), 0);
    const std::string shm_data = share_mem_param_name(kEngineUser);
    const std::string shm_lock = share_mem_lock_name(kEngineUser);
    auto clean = [&] {
        shm_unlink(shm_data.c_str());
        shm_unlink(shm_lock.c_str());
    };
    clean();
    ASSERT_EQ(as_user(kSquatter, [&] { return make_name(shm_data) + make_name(shm_lock); }), 0);

    EXPECT_EQ(with_runtime_folders(
                  users, kEngineUser,
                  [] {
                      const uid_t me = geteuid();
                      const std::string folder = "/run/user/" + std::to_string(me);
                      if (share_mem_folder(me) != folder)
                          return 1;
                      const ShareMemPlace place = share_mem_place(me);
                      if (place.data != folder + "/ShareMemParam" ||
                          place.lock != folder + "/ShareMemLockParam")
                          return 2;
                      ShareMemParam share;
                      if (share.publish(sample_block()) != 0)
                          return 3;
                      std::uint8_t out[kShareMemParamSize];
                      if (read_share_mem(place.data.c_str(), place.lock.c_str(), 300, out) != 0 ||
                          std::memcmp(out, sample_block().data(), kShareMemParamSize) != 0)
                          return 4;
                      return 0;
                  }),
              0);
    // The blocks are the engine user's, with the modes of the blocks in
    // /dev/shm; the other user's names there are left as they are.
    struct stat st {};
    ASSERT_EQ(stat((own + "/ShareMemParam").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kEngineUser);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_size, 25632);
    ASSERT_EQ(stat((own + "/ShareMemLockParam").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kEngineUser);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(("/dev/shm" + shm_data).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kSquatter);
    // The engine's stop removes them.
    EXPECT_EQ(with_runtime_folders(users, kEngineUser,
                                   [] {
                                       ShareMemParam share;
                                       share.remove();
                                       return 0;
                                   }),
              0);
    EXPECT_FALSE(std::filesystem::exists(own + "/ShareMemParam"));
    EXPECT_FALSE(std::filesystem::exists(own + "/ShareMemLockParam"));
    clean();

    // Folders that are not the user's alone are not taken: its blocks go to
    // its names in /dev/shm (as for a user without a runtime folder, and for
    // root, whose blocks everyone reads).
    const struct {
        const char* what;
        std::function<bool()> make;
        uid_t uid;
    } refused[] = {
        {"no folder", [&] { return std::filesystem::remove(own); }, kEngineUser},
        {"another user's folder",
         [&] { return mkdir(own.c_str(), 0700) == 0 && chown(own.c_str(), kSquatter, 0) == 0; },
         kEngineUser},
        {"a folder others may write",
         [&] { return chown(own.c_str(), kEngineUser, 0) == 0 && chmod(own.c_str(), 0733) == 0; },
         kEngineUser},
        {"a link to a folder of the user's",
         [&] {
             return rename(own.c_str(), (users + "/elsewhere").c_str()) == 0 &&
                    chmod((users + "/elsewhere").c_str(), 0700) == 0 &&
                    symlink("elsewhere", own.c_str()) == 0;
         },
         kEngineUser},
        {"/run/user writable by others",
         [&] {
             return unlink(own.c_str()) == 0 &&
                    rename((users + "/elsewhere").c_str(), own.c_str()) == 0 &&
                    chmod(users.c_str(), 01777) == 0;
         },
         kEngineUser},
        {"root's folder",
         [&] {
             return chmod(users.c_str(), 0755) == 0 && mkdir((users + "/0").c_str(), 0700) == 0;
         },
         0},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.make());
        const uid_t uid = c.uid;
        EXPECT_EQ(with_runtime_folders(users, 0,
                                       [uid] {
                                           const ShareMemPlace place = share_mem_place(uid);
                                           return share_mem_folder(uid).empty() &&
                                                          place.data == share_mem_param_name(uid) &&
                                                          place.lock == share_mem_lock_name(uid)
                                                      ? 0
                                                      : 1;
                                       }),
                  0);
    }
    // And the folder as it should be is taken again.
    EXPECT_EQ(with_runtime_folders(users, 0,
                                   [] { return share_mem_folder(kEngineUser).empty() ? 1 : 0; }),
              0);
    std::filesystem::remove_all(users);
}

TEST(ShareMemParamTest, ABlockThatCannotBeCreatedFailsThePublish) {
    test_log::LogMark mark;
    ShareMemParam share("/no/such/name", "/vtest_unused_lock");
    EXPECT_EQ(share.publish(sample_block()), -1);
    EXPECT_TRUE(mark.has("create share memory /no/such/name error:"));
}

}  // namespace
