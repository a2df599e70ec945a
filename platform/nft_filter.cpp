/*
 * Builds, replaces and removes an nftables inet table that filters packets leaving through one
 * adapter by the user owning the socket, and reads how many packets it dropped. Every public call
 * opens its own NfSocket and first asks table_state whether the table is missing, ours (its
 * userdata equals tag_bytes) or someone else's, so a same-named table without our comment is never
 * changed. add_adapter_filter queues these in one Batch: a delete of our old table, a tagged new
 * table, an output chain, and the rules from filter_rules. It then sends the batch, and
 * read_answers collects the acknowledgements by port and sequence number.
 */
#include "platform/nft_filter.h"

// netinet/in.h before the kernel headers, which then leave its types to it.
#include <netinet/in.h>
// clang-format off
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/table.h>
#include <libnftnl/udata.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
// clang-format on
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace plat {

namespace {

// The chain is created under this name, and every rule and the counter dump refer to it by name
// only.
constexpr const char* kChain = "output";
// How long an answer of the kernel is waited for.
constexpr int kAnswerSeconds = 5;

// A netlink socket of NETLINK_NETFILTER, closed with the object.
class NfSocket {
public:
    // On failure error_ keeps the errno and the object is only good for error(); nl_ may then be
    // null or open but unbound, and the destructor closes it either way.
    NfSocket() {
        nl_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
        if (!nl_) {
            error_ = errno;
            return;
        }
        if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
            error_ = errno;
            return;
        }
        // With the receive timeout, a missing answer makes mnl_socket_recvfrom fail with EAGAIN
        // after five seconds, which read_answers returns instead of blocking for ever.
        timeval tv{kAnswerSeconds, 0};
        setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The port id given by autobind; read_answers skips every message not addressed to it.
        port_ = mnl_socket_get_portid(nl_);
    }
    ~NfSocket() {
        if (nl_)
            mnl_socket_close(nl_);
    }
    NfSocket(const NfSocket&) = delete;
    NfSocket& operator=(const NfSocket&) = delete;

    int error() const { return error_; }
    mnl_socket* get() const { return nl_; }
    unsigned port() const { return port_; }

private:
    mnl_socket* nl_ = nullptr;
    unsigned port_ = 0;
    // 0 when the socket is open and bound.
    int error_ = 0;
};

// Reads the kernel's answers to messages of sequence numbers first..last
// until each has its acknowledgement (or, for a dump, until its end). Each
// data message goes to on_message. The first error the kernel reports, the
// socket's error (EAGAIN: no answer in time), else 0.
template <typename OnMessage>
int read_answers(const NfSocket& nl, std::uint32_t first, std::uint32_t last,
                 OnMessage on_message) {
    // Four times the library's buffer size, so one datagram carrying several messages fits whole.
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 4);
    // One answer is awaited per sequence number: for first 2 and last 7 that is 6
    // acknowledgements.
    std::uint32_t pending = last - first + 1;
    while (pending > 0) {
        const ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        int left = static_cast<int>(n);
        for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buf.data());
             mnl_nlmsg_ok(h, left); h = mnl_nlmsg_next(h, &left)) {
            // Answers to other sequence numbers are passed over, such as those to the batch's
            // begin and end markers, which lie outside first..last.
            if (h->nlmsg_pid != nl.port() || h->nlmsg_seq < first || h->nlmsg_seq > last)
                continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(h));
                // The first error is the answer (a failed batch is undone
                // whole); what the kernel says after it is not waited for.
                if (e->error != 0)
                    return -e->error;
                // An error message carrying 0 is a plain acknowledgement of one request.
                --pending;
            } else if (h->nlmsg_type == NLMSG_DONE) {
                // The end of a dump finishes the request of that sequence number.
                --pending;
            } else {
                // Any other message is data, such as the table or rule a GET request returns.
                on_message(h);
            }
        }
    }
    return 0;
}

// The table's comment as the kernel keeps it (nft's user-data format).
std::vector<char> tag_bytes() {
    // Room for the longest comment plus the attribute header that encodes it.
    std::unique_ptr<nftnl_udata_buf, decltype(&nftnl_udata_buf_free)> ud(
        nftnl_udata_buf_alloc(NFTNL_UDATA_COMMENT_MAXLEN + 16), nftnl_udata_buf_free);
    // An empty vector is returned when the buffer cannot be made or the comment not put.
    if (!ud || !nftnl_udata_put_strz(ud.get(), NFTNL_UDATA_TABLE_COMMENT, kAdapterFilterTag))
        return {};
    const char* data = static_cast<const char*>(nftnl_udata_buf_data(ud.get()));
    // The encoded bytes are copied out, because the buffer is freed on return.
    return std::vector<char>(data, data + nftnl_udata_buf_len(ud.get()));
}

// kOurs: a table of our name whose userdata matches tag_bytes byte for byte; kOthers: one of that
// name with other or no userdata.
enum class TableState { kNone, kOurs, kOthers };

// Whether the inet table of our name is there and ours. 0 or an errno.
int table_state(const NfSocket& nl, TableState& state) {
    // Reset first, so every early return leaves kNone.
    state = TableState::kNone;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    std::unique_ptr<nftnl_table, decltype(&nftnl_table_free)> t(nftnl_table_alloc(),
                                                                nftnl_table_free);
    if (!t)
        return ENOMEM;
    nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, kAdapterFilterTable);
    const std::uint32_t seq = 1;
    // NLM_F_ACK makes a found table answer with its message and an acknowledgement, while a
    // missing one answers with ENOENT.
    nlmsghdr* h = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETTABLE, NFPROTO_INET, NLM_F_ACK, seq);
    nftnl_table_nlmsg_build_payload(h, t.get());
    if (mnl_socket_sendto(nl.get(), h, h->nlmsg_len) < 0)
        return errno;
    const std::vector<char> tag = tag_bytes();
    bool seen = false;
    bool ours = false;
    const int err = read_answers(nl, seq, seq, [&](const nlmsghdr* m) {
        std::unique_ptr<nftnl_table, decltype(&nftnl_table_free)> got(nftnl_table_alloc(),
                                                                      nftnl_table_free);
        if (!got || nftnl_table_nlmsg_parse(m, got.get()) < 0)
            return;
        seen = true;
        std::uint32_t len = 0;
        const void* data = nftnl_table_get_data(got.get(), NFTNL_TABLE_USERDATA, &len);
        // A byte comparison: the same comment text in another encoding counts as another's table.
        ours = data && len == tag.size() && std::memcmp(data, tag.data(), len) == 0;
    });
    // ENOENT only means there is no table: state stays kNone and the call succeeds.
    if (err == ENOENT)
        return 0;
    if (err)
        return err;
    // With no table message parsed, state stays kNone.
    if (seen)
        state = ours ? TableState::kOurs : TableState::kOthers;
    return 0;
}

using Rule = std::unique_ptr<nftnl_rule, decltype(&nftnl_rule_free)>;

void add_expr(nftnl_rule* r, nftnl_expr* e) {
    nftnl_rule_add_expr(r, e);
}

// Loads the packet's meta value `key` into register 1, overwriting what the previous load put
// there, so each compare must follow its own load.
void meta(nftnl_rule* r, std::uint32_t key) {
    nftnl_expr* e = nftnl_expr_alloc("meta");
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
    add_expr(r, e);
}

// Loads `len` bytes at `offset` from the start of the header `base` into register 1.
void payload(nftnl_rule* r, std::uint32_t base, std::uint32_t offset, std::uint32_t len) {
    nftnl_expr* e = nftnl_expr_alloc("payload");
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, len);
    add_expr(r, e);
}

// The rule stops here for packets whose register 1 does not satisfy `op` against `data`.
void compare(nftnl_rule* r, std::uint32_t op, const void* data, std::uint32_t len) {
    nftnl_expr* e = nftnl_expr_alloc("cmp");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, op);
    nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, len);
    add_expr(r, e);
}

// The counter goes before the verdict, so it counts only packets that reached it, that is, those
// matching every earlier compare.
void verdict(nftnl_rule* r, int v, bool counted) {
    if (counted)
        add_expr(r, nftnl_expr_alloc("counter"));
    nftnl_expr* e = nftnl_expr_alloc("immediate");
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, static_cast<std::uint32_t>(v));
    add_expr(r, e);
}

// Every rule begins with the outgoing interface index, compared as a host-order 32-bit value.
Rule new_rule(std::uint32_t if_index) {
    Rule r(nftnl_rule_alloc(), nftnl_rule_free);
    nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, kAdapterFilterTable);
    nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, kChain);
    nftnl_rule_set_u32(r.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);
    // Every rule is about packets leaving through the adapter.
    meta(r.get(), NFT_META_OIF);
    compare(r.get(), NFT_CMP_EQ, &if_index, sizeof if_index);
    return r;
}

// The chain's rules: the passes, then the drop of every other user's socket.
// A packet without a socket of a process (the kernel's own resets and ICMP
// errors) has no socket user: `meta skuid` does not match it, so it passes.
std::vector<Rule> filter_rules(const AdapterFilter& f) {
    std::vector<Rule> rules;
    for (const FilterPass& p : f.passes) {
        // Each pass gives two rules, one per protocol: 3 passes make 6 accept rules, and with the
        // drop 7 rules in all.
        for (const std::uint8_t proto : {std::uint8_t{IPPROTO_UDP}, std::uint8_t{IPPROTO_TCP}}) {
            Rule r = new_rule(f.if_index);
            const std::uint32_t uid = p.uid;
            meta(r.get(), NFT_META_SKUID);
            compare(r.get(), NFT_CMP_EQ, &uid, sizeof uid);
            // The inet family carries IPv6 as well; without this check, the bytes at offset 16 of
            // an IPv6 header would be compared as if they were an IPv4 destination.
            const std::uint8_t family = NFPROTO_IPV4;
            meta(r.get(), NFT_META_NFPROTO);
            compare(r.get(), NFT_CMP_EQ, &family, sizeof family);
            payload(r.get(), NFT_PAYLOAD_NETWORK_HEADER, 16, 4);  // the destination address
            // p.address is already in network order, as the header holds it.
            compare(r.get(), NFT_CMP_EQ, &p.address, sizeof p.address);
            meta(r.get(), NFT_META_L4PROTO);
            compare(r.get(), NFT_CMP_EQ, &proto, sizeof proto);
            // Offset 2 is the destination port in both UDP and TCP headers, held in network order.
            const std::uint16_t port = htons(p.port);
            payload(r.get(), NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2);  // the destination port
            compare(r.get(), NFT_CMP_EQ, &port, sizeof port);
            verdict(r.get(), NF_ACCEPT, false);
            rules.push_back(std::move(r));
        }
    }
    // The drop comes last; since the chain runs its rules in order, an accepted pass never reaches
    // it. It alone is counted, and adapter_filter_drops reads that counter.
    Rule drop = new_rule(f.if_index);
    const std::uint32_t acting = f.acting_uid;
    meta(drop.get(), NFT_META_SKUID);
    compare(drop.get(), NFT_CMP_NEQ, &acting, sizeof acting);
    verdict(drop.get(), NF_DROP, true);
    rules.push_back(std::move(drop));
    return rules;
}

// A batch of nf_tables messages, each acknowledged.
class Batch {
public:
    // The begin marker takes sequence 1, so requests start at 2: a delete, a new table, a chain
    // and 3 rules take 2..7, and the end marker takes 8.
    Batch() : buf_(MNL_SOCKET_BUFFER_SIZE * 8), batch_(nullptr) {
        batch_ = mnl_nlmsg_batch_start(buf_.data(), buf_.size());
        nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(batch_)), seq_++);
        mnl_nlmsg_batch_next(batch_);
        first_ = seq_;
    }
    ~Batch() { mnl_nlmsg_batch_stop(batch_); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // The caller fills the payload, then calls done(); without done() the next message would be
    // written over this one.
    nlmsghdr* next(std::uint16_t type, std::uint16_t flags) {
        nlmsghdr* h = nftnl_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch_)),
                                            type, NFPROTO_INET, flags | NLM_F_ACK, seq_++);
        return h;
    }
    void done() { mnl_nlmsg_batch_next(batch_); }

    // Sends the batch and reads every acknowledgement: 0 or the first error.
    int send(const NfSocket& nl) {
        // last is taken before the end marker uses its number, so the end marker's answer is not
        // waited for.
        const std::uint32_t last = seq_ - 1;
        nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(batch_)), seq_++);
        mnl_nlmsg_batch_next(batch_);
        if (mnl_socket_sendto(nl.get(), mnl_nlmsg_batch_head(batch_),
                              mnl_nlmsg_batch_size(batch_)) < 0)
            return errno;
        // Only acknowledgements matter here; data messages are ignored.
        return read_answers(nl, first_, last, [](const nlmsghdr*) {});
    }

private:
    // Declared before batch_, so the buffer exists when the constructor starts the batch in it.
    std::vector<char> buf_;
    mnl_nlmsg_batch* batch_;
    std::uint32_t seq_ = 1;
    std::uint32_t first_ = 1;
};

// Untagged for a delete, where name and family identify the table; tagged for a create, so
// table_state later knows it as ours.
std::unique_ptr<nftnl_table, decltype(&nftnl_table_free)> table(bool tagged) {
    std::unique_ptr<nftnl_table, decltype(&nftnl_table_free)> t(nftnl_table_alloc(),
                                                                nftnl_table_free);
    nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, kAdapterFilterTable);
    nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
    if (tagged) {
        const std::vector<char> tag = tag_bytes();
        nftnl_table_set_data(t.get(), NFTNL_TABLE_USERDATA, tag.data(),
                             static_cast<std::uint32_t>(tag.size()));
    }
    return t;
}

}  // namespace

int add_adapter_filter(const AdapterFilter& filter) {
    if (filter.if_index == 0)
        return EINVAL;
    NfSocket nl;
    if (nl.error())
        return nl.error();
    TableState state = TableState::kNone;
    if (int err = table_state(nl, state))
        return err;
    // The foreign table is left as it is, and nothing is sent.
    if (state == TableState::kOthers)
        return EEXIST;
    Batch batch;
    if (state == TableState::kOurs) {
        // One transaction takes the old table away and makes the new one:
        // the adapter is never without the filter between the two.
        nlmsghdr* h = batch.next(NFT_MSG_DELTABLE, 0);
        nftnl_table_nlmsg_build_payload(h, table(false).get());
        batch.done();
    }
    // If a table of that name appears between the check and the send, NLM_F_EXCL fails the create
    // with EEXIST, and the whole batch is undone.
    nlmsghdr* h = batch.next(NFT_MSG_NEWTABLE, NLM_F_CREATE | NLM_F_EXCL);
    nftnl_table_nlmsg_build_payload(h, table(true).get());
    batch.done();

    std::unique_ptr<nftnl_chain, decltype(&nftnl_chain_free)> c(nftnl_chain_alloc(),
                                                                nftnl_chain_free);
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, kAdapterFilterTable);
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, kChain);
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_FAMILY, NFPROTO_INET);
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TYPE, "filter");
    // Only packets from local sockets pass this hook; with the accept policy, whatever no rule
    // drops goes out.
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_HOOKNUM, NF_INET_LOCAL_OUT);
    nftnl_chain_set_s32(c.get(), NFTNL_CHAIN_PRIO, 0);
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
    h = batch.next(NFT_MSG_NEWCHAIN, NLM_F_CREATE | NLM_F_EXCL);
    nftnl_chain_nlmsg_build_payload(h, c.get());
    batch.done();

    for (const Rule& r : filter_rules(filter)) {
        // NLM_F_APPEND keeps the order of filter_rules, so the passes stay ahead of the drop.
        h = batch.next(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND);
        nftnl_rule_nlmsg_build_payload(h, r.get());
        batch.done();
    }
    return batch.send(nl);
}

int remove_adapter_filter() {
    NfSocket nl;
    if (nl.error())
        return nl.error();
    TableState state = TableState::kNone;
    if (int err = table_state(nl, state))
        return err;
    // Nothing to remove counts as success.
    if (state == TableState::kNone)
        return 0;
    if (state == TableState::kOthers)
        return EEXIST;
    Batch batch;
    nlmsghdr* h = batch.next(NFT_MSG_DELTABLE, 0);
    nftnl_table_nlmsg_build_payload(h, table(false).get());
    batch.done();
    const int err = batch.send(nl);
    // ENOENT means the table went away between the check and the send, and still counts as
    // removed.
    return err == ENOENT ? 0 : err;
}

bool adapter_filter_exists() {
    NfSocket nl;
    TableState state = TableState::kNone;
    // Any failure to open the socket or to ask reads as false.
    return !nl.error() && table_state(nl, state) == 0 && state == TableState::kOurs;
}

long long adapter_filter_drops() {
    NfSocket nl;
    TableState state = TableState::kNone;
    if (nl.error() || table_state(nl, state) != 0 || state != TableState::kOurs)
        return -1;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    Rule r(nftnl_rule_alloc(), nftnl_rule_free);
    nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, kAdapterFilterTable);
    nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, kChain);
    const std::uint32_t seq = 2;
    // A dump of the chain's rules; each arrives as its own data message.
    nlmsghdr* h = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETRULE, NFPROTO_INET,
                                        NLM_F_DUMP | NLM_F_ACK, seq);
    nftnl_rule_nlmsg_build_payload(h, r.get());
    if (mnl_socket_sendto(nl.get(), h, h->nlmsg_len) < 0)
        return -1;
    long long drops = -1;
    const int err = read_answers(nl, seq, seq, [&](const nlmsghdr* m) {
        Rule got(nftnl_rule_alloc(), nftnl_rule_free);
        if (!got || nftnl_rule_nlmsg_parse(m, got.get()) < 0)
            return;
        nftnl_expr_iter* it = nftnl_expr_iter_create(got.get());
        if (!it)
            return;
        for (nftnl_expr* e = nftnl_expr_iter_next(it); e; e = nftnl_expr_iter_next(it)) {
            const char* name = nftnl_expr_get_str(e, NFTNL_EXPR_NAME);
            // Adds up the packet counts of every counter expression; only the drop rule has one,
            // so a count of 42 gives 0 + 42 = 42. drops stays -1 when no counter was seen.
            if (name && std::strcmp(name, "counter") == 0)
                drops = (drops < 0 ? 0 : drops) +
                        static_cast<long long>(nftnl_expr_get_u64(e, NFTNL_EXPR_CTR_PACKETS));
        }
        nftnl_expr_iter_destroy(it);
    });
    // Any error, a timeout (EAGAIN) included, gives -1.
    return err ? -1 : drops;
}

}  // namespace plat
