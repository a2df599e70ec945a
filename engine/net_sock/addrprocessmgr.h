// Which process owns a local TCP or UDP endpoint, so that the dispatcher can
// pick that process's rules.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/owner_lookup.h"

class AddrProcessMgr {
public:
    // The process-wide object, created on first use and never destroyed.
    static AddrProcessMgr& instance();

    // Finds the owner of the local endpoint local_ip:local_port (both in
    // network order) of protocol IPPROTO_TCP or IPPROTO_UDP, in any state; a
    // socket bound to the unspecified address on that port (IPv4 or
    // dual-stack) owns it too. True with the process's image name in *name
    // and its id in *pid. False when no socket or no readable process holds
    // the endpoint, logged once at error level; *pid (passed in as 0) then
    // stays 0, or holds the owner's id when that process ended meanwhile.
    // Safe on any number of threads.
    bool get_process_name_by_addr(std::uint32_t local_ip, std::uint16_t local_port, int protocol,
                                  std::string* name, std::uint32_t* pid);

    // Who holds a captured flow's socket, as the adapter modes see it.
    enum class FlowOwner {
        kActingUser,  // a process of the user the engine acts for: named
        kOtherUser,   // a socket of another user: never accelerated
        kNotFound,    // no socket, or no readable process holds it
    };

    // The owner of a captured flow whose other end (remote_ip:remote_port,
    // network order) is known: the kernel is first asked for the one socket
    // holding both ends, which costs the same however many sockets exist;
    // only when it has none is the local end looked up as above. Only a
    // socket of acting_uid() is named (name and pid set); a socket of
    // another user is kOtherUser at once, logged, its holder never looked
    // for. So is a UDP flow whose port a socket of another user shares
    // (plat::udp_senders): the kernel cannot say which of them sent it.
    // Safe on any number of threads.
    // `known`: the flow's socket as the caller found it already (exact
    // look-up by both ends), so that it is not asked for again.
    FlowOwner get_flow_owner(std::uint32_t local_ip, std::uint16_t local_port,
                             std::uint32_t remote_ip, std::uint16_t remote_port, int protocol,
                             std::string* name, std::uint32_t* pid,
                             const plat::SocketIdentity* known = nullptr);

    // get_flow_owner's kActingUser as a boolean.
    bool get_process_name_by_flow(std::uint32_t local_ip, std::uint16_t local_port,
                                  std::uint32_t remote_ip, std::uint16_t remote_port, int protocol,
                                  std::string* name, std::uint32_t* pid);

    // Whether an ICMP echo request captured from source_ip (network order)
    // with identifier `ident` (host order) was sent by the user the engine
    // acts for: the engine's own raw sockets left out first, every socket of
    // this namespace that may have written it (plat::echo_senders) belongs
    // to acting_uid(), and there is at least one. Anything else (a sender of
    // another user, none left, an unreadable table) is false (logged).
    bool echo_sent_by_acting_user(std::uint32_t source_ip, std::uint16_t ident);

    // The user whose flows the engine accelerates: the engine's real user,
    // or, started through pkexec, the caller PKEXEC_UID names
    // (plat::folder_owner_uid, read when this object is made).
    uid_t acting_uid() const { return acting_uid_.load(); }
    // For an engine in a test process acting for another user.
    void set_acting_uid(uid_t uid) { acting_uid_.store(uid); }

    // The index of the adapter the captured flows come out of (capture modes
    // 16 and 8; 0 otherwise), set by each start: the flows' sockets are asked
    // for as sockets sending out of it, so that one bound to it is found.
    unsigned adapter_index() const { return adapter_index_.load(); }
    void set_adapter_index(unsigned index) { adapter_index_.store(index); }

    // The socket of a captured flow, by both its ends (network order), as
    // the adapter sends it: plat::exact_socket with adapter_index(). 1
    // found, 0 none, -1 when the kernel cannot be asked.
    int flow_socket(int protocol, const sockaddr_in& local, const sockaddr_in& remote,
                    plat::SocketIdentity* out) const;

    AddrProcessMgr();
    AddrProcessMgr(const AddrProcessMgr&) = delete;
    AddrProcessMgr& operator=(const AddrProcessMgr&) = delete;

private:
    // Pids of the latest owners found, newest first: a game's flows come from
    // few processes, so these are tried before any scan of /proc. Only a hint:
    // answers never depend on it.
    // acting_user_only: a socket of another user is kOtherUser.
    FlowOwner name_owner(const sockaddr_in& local, const sockaddr_in* remote, int protocol,
                         bool acting_user_only, std::string* name, std::uint32_t* pid,
                         const plat::SocketIdentity* known);
    std::vector<pid_t> recent_pids();
    void remember(pid_t pid);
    // A latest owner holding the socket inode at one of the few descriptor
    // numbers around the one its previous socket was found at (a process
    // opening flow after flow takes number after number; one that closes
    // each before the next takes the same number again): a handful of link
    // reads instead of listing a descriptor table thousands long. 0 when
    // none does; the caller then searches as before.
    pid_t probe_latest_owners(std::uint64_t inode);
    // Notes where owner holds inode (its descriptors read highest first).
    void note_descriptor(pid_t owner, std::uint64_t inode);
    // The same where the number is known already.
    void note_descriptor_number(pid_t owner, int fd);

    static constexpr std::size_t kRecentPids = 8;
    static constexpr int kProbeAhead = 4;
    static constexpr int kProbeBehind = 2;
    std::atomic<uid_t> acting_uid_;
    std::atomic<unsigned> adapter_index_{0};
    std::mutex mutex_;
    std::vector<pid_t> recent_;
    // The descriptor number of each latest owner's last socket found.
    std::vector<std::pair<pid_t, int>> last_descriptor_;
};
