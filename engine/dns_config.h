// The DNS server of the virtual adapter: per-link DNS of systemd-resolved
// over its bus where it runs, else the resolver file (setting "resolv_conf",
// default /etc/resolv.conf) whose old text is saved in the engine's state
// folder and written back at restore. An engine that is root acting for
// another user (pkexec) keeps that text in root's own folder /run/vestorila
// instead, named by the resolver file's device and inode, and never reads the
// user's backup: no content of a user's folder reaches the system file. A
// resolver file given by the setting is always used as a file, so a test
// never reaches the machine's resolver.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace engine {

// True when DNS goes through systemd-resolved: no "resolv_conf" setting and
// resolved's socket exists.
bool dns_uses_resolved();

// The user whose sockets send resolved's queries (asked of the system bus),
// when DNS goes through resolved and it answers; else none.
std::optional<uid_t> resolved_uid();

// The resolver file used when resolved is not.
std::string resolv_conf_path();

// Makes dns_server (dotted) the DNS server of the link. 0, or the error value
// (logged).
std::uint32_t set_link_dns(const std::string& link, const std::string& dns_server);

// The resolved half of set_link_dns: SetLinkDNS on the system bus for the
// link's index. 0, or the error value (logged).
std::uint32_t resolved_set_link_dns(int if_index, const std::string& dns_server);

// Undoes set_link_dns: reverts the links set through resolved and writes the
// saved resolver file back (also one saved by an engine that crashed) to the
// resolver file the settings name: root's copy for an engine that is root
// acting for another user, else the backup in the state folder.
void restore_dns();

// The resolver-file half of restore_dns: writes the text saved in `backup`
// (a state file) to `path` when it reads as a resolver file, and removes the
// backup. A backup that does not read as one (or cannot be read) is logged
// and removed, and `path` is left as it is.
void restore_resolver_file(const std::string& backup, const std::string& path);

// True when the text reads as a resolver file: at most 64 KiB, no control
// character but tab and the line ends, every line blank, a comment ("#" or
// ";") or one of the keywords "nameserver",
// "domain", "search", "sortlist", "options" with its values.
bool reads_as_resolver_file(const std::string& text);

// Flushes the resolver's cache: resolved's FlushCaches over the system bus
// (what "resolvectl flush-caches" asks) where resolved runs, nothing
// otherwise.
void flush_dns_cache();

}  // namespace engine
