// The shared parameter block of the provider mode: what the interposer in
// the game processes reads to find the engine's listeners and which
// processes to hand over, a file of 25,632 bytes (0644: every user who can
// reach it reads it, only the engine writes it), guarded by a robust
// process-shared mutex in a second file (0600: the engine's user and root
// lock it; a block anyone could write or cut short would let any user stop
// every process that reads it). Other readers take two equal reads as a
// whole copy.
//
// Where they are: an engine of a user other than root keeps them in that
// user's runtime folder, "/run/user/<uid>/ShareMemParam" and
// "/run/user/<uid>/ShareMemLockParam", where nobody else can make a name
// first (engine/provider/block_folder.h says when the folder is taken).
// Root's engine, and an engine whose user has no such folder, use POSIX
// shared memory "/ShareMemParam_<uid>" and "/ShareMemLockParam_<uid>": the
// names carry the uid, since /dev/shm is shared by every user and a name one
// user made cannot be removed by another (root excepted), so a name common
// to all would let any user keep the mode from everyone by making it first;
// a user's own names in /dev/shm can still be made first by another user,
// which keeps the mode from that user alone. The interposer reads its own
// user's runtime folder, then its user's names, then root's.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::size_t kShareMemParamSize = 25632;
inline constexpr std::size_t kShareMemNameSlot = 256;
inline constexpr std::size_t kShareMemMaxNames = 100;
inline constexpr std::size_t kShareMemNamesOffset = 32;
inline constexpr char kShareMemParamName[] = "/ShareMemParam";
inline constexpr char kShareMemLockName[] = "/ShareMemLockParam";

// The names of the blocks of the engine run by uid in /dev/shm: the names
// above with "_<uid>" ("/ShareMemParam_1000", "/ShareMemLockParam_1000").
std::string share_mem_param_name(uid_t uid);
std::string share_mem_lock_name(uid_t uid);

// The runtime folder where the engine of uid keeps its blocks
// ("/run/user/1000"), or "" where it has none that only uid and root can make
// names in, and always for root.
std::string share_mem_folder(uid_t uid);

// Where the engine of uid keeps its blocks now: the files in its runtime
// folder, else its names in /dev/shm.
struct ShareMemPlace {
    std::string data, lock;
};
ShareMemPlace share_mem_place(uid_t uid);

// A block's name is POSIX shared memory ("/name", in /dev/shm) when it holds
// no further '/', else the path of a file.
std::string share_mem_file(const std::string& name);

// The lock block: the mutex at offset 0, the rest reserved.
inline constexpr std::size_t kShareMemLockSize = 4096;

// One listener as the dispatcher recorded it (both network order).
struct ShareMemListener {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
};

// The 25,632 bytes of the block: engine pid, the TCP, UDP and ICMP listeners,
// the count and the names in ascending byte order. A name of 256 bytes or
// more is skipped, names beyond the 100th are left out (both logged).
std::vector<std::uint8_t> build_share_mem_block(std::uint32_t engine_pid,
                                                const ShareMemListener& tcp,
                                                const ShareMemListener& udp,
                                                const ShareMemListener& icmp,
                                                std::vector<std::string> names);

// What a reader takes out of the block.
struct ShareMemContent {
    std::uint32_t engine_pid = 0;
    ShareMemListener tcp, udp, icmp;
    std::vector<std::string> names;
};

// Reads a block's bytes; false when they are not a block (short, count over 100).
bool parse_share_mem_block(const std::uint8_t* data, std::size_t size, ShareMemContent& out);

// The engine's side: created on the first publish and kept for the life of
// the process.
class ShareMemParam {
public:
    // The blocks of the engine's own user by default (share_mem_place, looked
    // up again by each creation).
    ShareMemParam();
    explicit ShareMemParam(std::string name, std::string lock_name, int lock_wait_ms = 2000);
    ~ShareMemParam();
    ShareMemParam(const ShareMemParam&) = delete;
    ShareMemParam& operator=(const ShareMemParam&) = delete;

    // Copies the block in whole under the lock. 0, or -1 (logged) when the
    // blocks cannot be created or mapped or the lock is not had in time; a
    // name another user holds is logged with that user.
    // A lock whose holder died is taken over.
    int publish(const std::vector<std::uint8_t>& block);

    // Removes both names (tests).
    void unlink_names();

    // Unmaps the blocks and removes both names: the engine's stop, and a
    // start that failed. The next publish makes them anew.
    void remove();

private:
    int create();

    bool own_place_ = false;
    std::string name_;
    std::string lock_name_;
    int lock_wait_ms_;
    int fd_ = -1;
    void* data_ = nullptr;
    pthread_mutex_t* mutex_ = nullptr;
};

// The reader's side (tests; the interposer reads the same way): copies the
// block under the lock, taking over a lock whose holder died; a reader that
// cannot open the lock for writing takes two equal reads. Blocks shorter than
// their size are refused (EINVAL), and a block cut short while it is read
// gives an error, never a signal. 0, or -1 (errno set; ETIMEDOUT when the
// lock was not had within wait_ms).
int read_share_mem(const char* name, const char* lock_name, int wait_ms,
                   std::uint8_t out[kShareMemParamSize]);
