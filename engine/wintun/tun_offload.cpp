// The adapter's offloads: splitting large reads, planning large writes.
#include "engine/wintun/tun_offload.h"

#include <algorithm>
#include <cstring>

namespace tun_offload {

namespace {

// The IP protocol number of TCP; pseudo_sum also adds it as the pseudo header's protocol.
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kCwr = 0x80;
// The largest value the 16-bit IPv4 total length can hold: coalesce_writes keeps each group's
// large segment at or under it.
constexpr std::size_t kMaxIpPacket = 0xFFFF;

// Reads a 16-bit field in network order, whatever the host's order.
std::uint16_t load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Only the low 16 bits of v are stored; callers pass widened values.
void store16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void store32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// The sum of an IP header with its checksum field taken as zero, complemented.
void fill_ip4_checksum(std::uint8_t* ip, std::size_t header) {
    // The field is zeroed first so the old checksum does not enter the sum.
    ip[10] = ip[11] = 0;
    store16(ip + 10, static_cast<std::uint16_t>(~fold(sum_bytes(ip, header))));
}

// The pseudo header's sum: addresses, protocol and the transport length.
std::uint32_t pseudo_sum(const std::uint8_t* ip, bool v6, std::size_t transport_length) {
    // IPv6 addresses are the 32 bytes from offset 8, IPv4 ones the 8 bytes from offset 12; the
    // length is added unfolded and fold absorbs any carry later.
    std::uint32_t sum = v6 ? sum_bytes(ip + 8, 32) : sum_bytes(ip + 12, 8);
    return sum + kProtoTcp + static_cast<std::uint32_t>(transport_length);
}

// Completes a checksum the kernel left to us: the field holds the pseudo
// header's sum; the sum runs from `start` to the packet's end.
bool fill_partial_checksum(std::uint8_t* packet, std::size_t length, std::size_t start,
                           std::size_t offset) {
    // Rejects an empty checksummed range and a two-byte checksum field that would end past the
    // packet, e.g. start 20 and offset 16 need at least 38 bytes.
    if (start >= length || start + offset + 2 > length)
        return false;
    // The field already holds the pseudo header's sum, so summing from start covers it without a
    // second pass.
    std::uint16_t sum =
        static_cast<std::uint16_t>(~fold(sum_bytes(packet + start, length - start)));
    if (sum == 0)
        sum = 0xFFFF;  // a UDP checksum of zero means none: the kernel writes it so too
    store16(packet + start + offset, sum);
    return true;
}

// The TCP checksum of a whole packet whose TCP header starts at `l4`.
void fill_tcp_checksum(std::uint8_t* packet, std::size_t length, std::size_t l4, bool v6) {
    std::uint8_t* th = packet + l4;
    th[16] = th[17] = 0;
    // The transport length is everything after the TCP header's start, payload included.
    const std::uint32_t pseudo = pseudo_sum(packet, v6, length - l4);
    store16(th + 16, static_cast<std::uint16_t>(~fold(sum_bytes(th, length - l4, pseudo))));
}

// One IPv4 TCP packet's layout: ip_header is the IP header's size, headers that plus the TCP
// header, payload the rest.
struct Tcp4 {
    std::size_t ip_header = 0;
    std::size_t headers = 0;
    std::size_t payload = 0;
    std::uint32_t seq = 0;
    std::uint16_t id = 0;
    std::uint8_t flags = 0;
};

bool parse_tcp4(const std::uint8_t* p, std::size_t size, Tcp4& t) {
    if (!tcp4_layout(p, size, t.ip_header, t.headers))
        return false;
    t.payload = size - t.headers;
    t.seq = load32(p + t.ip_header + 4);
    t.id = load16(p + 4);
    t.flags = p[t.ip_header + 13];
    return true;
}

// Equal IP and TCP headers but for the fields the kernel's segmentation
// sets per segment: total length, id, IP checksum, sequence number, flags
// and TCP checksum.
bool same_headers(const std::uint8_t* a, const std::uint8_t* b, const Tcp4& t) {
    // Skipped IP bytes: 2-5 (total length, id) and 10-11 (checksum); skipped TCP bytes: 4-7
    // (sequence), 13 (flags) and 16-17 (checksum).
    const std::size_t th = t.ip_header;
    return std::memcmp(a, b, 2) == 0 && std::memcmp(a + 6, b + 6, 4) == 0 &&
           std::memcmp(a + 12, b + 12, th - 12) == 0 &&
           std::memcmp(a + th, b + th, 4) == 0 &&            // ports
           std::memcmp(a + th + 8, b + th + 8, 5) == 0 &&    // acknowledgement, data offset
           std::memcmp(a + th + 14, b + th + 14, 2) == 0 &&  // window
           std::memcmp(a + th + 18, b + th + 18, t.headers - th - 18) == 0;  // urgent, options
}

}  // namespace

std::uint32_t sum_bytes(const std::uint8_t* data, std::size_t length, std::uint32_t sum) {
    // Sixteen-bit words in the host's order, summed in 64 bits: the one's
    // complement sum does not depend on the byte order but for a final swap.
    std::uint64_t acc = 0;
    std::size_t i = 0;
    // Each 8-byte word adds as two 32-bit halves, so the 64-bit accumulator cannot overflow for
    // any packet size used here.
    for (; i + 8 <= length; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        acc += (w & 0xFFFFFFFFu) + (w >> 32);
    }
    for (; i + 2 <= length; i += 2) {
        std::uint16_t w;
        std::memcpy(&w, data + i, 2);
        acc += w;
    }
    // An odd trailing byte is summed as if followed by a zero byte, the same as a zero pad in
    // network order.
    if (i < length) {
        const std::uint8_t last[2] = {data[i], 0};
        std::uint16_t w;
        std::memcpy(&w, last, 2);
        acc += w;
    }
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    // The folded host-order sum is read back byte by byte as network order, which is the one swap
    // the order-independent sum needs.
    std::uint16_t native = static_cast<std::uint16_t>(acc);
    std::uint8_t bytes[2];
    std::memcpy(bytes, &native, 2);
    return sum + load16(bytes);
}

// Carries wrap back in until 16 bits remain, e.g. 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

bool tcp4_layout(const std::uint8_t* p, std::size_t size, std::size_t& ip_header,
                 std::size_t& headers) {
    // 40 bytes is the smallest IPv4 plus TCP header; the total length must equal the size exactly,
    // so trailing bytes reject the packet.
    if (size < 40 || (p[0] >> 4) != 4 || p[9] != kProtoTcp || load16(p + 2) != size)
        return false;
    // Tests the more-fragments bit and the fragment offset; the don't-fragment bit does not
    // matter.
    if ((p[6] & 0x3F) != 0 || p[7] != 0)  // a fragment
        return false;
    ip_header = static_cast<std::size_t>(p[0] & 0x0F) * 4;
    if (ip_header < 20 || ip_header + 20 > size)
        return false;
    // The TCP data offset counts 32-bit words in the upper nibble of TCP byte 12.
    headers = ip_header + static_cast<std::size_t>(p[ip_header + 12] >> 4) * 4;
    return headers >= ip_header + 20 && headers <= size;
}

SplitResult split_read(std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
                       std::vector<PacketRef>& packets) {
    packets.clear();
    // A read holding only the offload header carries no packet.
    if (size <= kVnetHeader)
        return SplitResult::bad;
    VnetHeader vnet;
    // Copied out because the buffer may not be aligned for the header's 16-bit fields.
    std::memcpy(&vnet, data, sizeof(vnet));
    std::uint8_t* packet = data + kVnetHeader;
    const std::size_t length = size - kVnetHeader;
    const bool partial = (vnet.flags & kNeedsCsum) != 0;
    // The ECN bit is masked so ECN large segments take the same path; CWR is handled per segment
    // below.
    const std::uint8_t gso = vnet.gso_type & ~kGsoEcn;

    if (gso == kGsoNone) {
        if (partial && !fill_partial_checksum(packet, length, vnet.csum_start, vnet.csum_offset))
            return SplitResult::bad;
        packets.push_back({kVnetHeader, length});
        return SplitResult::passed;
    }
    if (gso != kGsoTcp4 && gso != kGsoTcp6)
        return SplitResult::bad;

    const bool v6 = gso == kGsoTcp6;
    std::size_t l4 = 0;
    if (!v6) {
        std::size_t headers = 0;
        if (!tcp4_layout(packet, length, l4, headers))
            return SplitResult::bad;
    } else {
        // The IPv6 payload length excludes the 40-byte fixed header; 60 bytes is that header plus
        // a minimal TCP header.
        if (length < 60 || (packet[0] >> 4) != 6 || load16(packet + 4) != length - 40)
            return SplitResult::bad;
        l4 = 40;
        if (packet[6] != kProtoTcp) {
            // Extension headers: the TCP header starts where the checksum does.
            if (!partial || vnet.csum_start < 40)
                return SplitResult::bad;
            l4 = vnet.csum_start;
        }
    }
    // A checksum left to us must be the TCP checksum, which sits at byte 16 of the TCP header.
    if (partial && (vnet.csum_start != l4 || vnet.csum_offset != 16))
        return SplitResult::bad;
    if (l4 + 20 > length)
        return SplitResult::bad;
    const std::size_t headers = l4 + static_cast<std::size_t>(packet[l4 + 12] >> 4) * 4;
    if (headers < l4 + 20 || headers > length)
        return SplitResult::bad;
    // gso_size is the payload per segment; zero would divide by zero in the count below.
    const std::size_t mss = vnet.gso_size;
    if (mss == 0)
        return SplitResult::bad;
    const std::size_t payload = length - headers;
    if (payload <= mss) {  // not really a large segment: one packet
        // The checksum is recomputed whole, since the field may hold only a partial sum.
        fill_tcp_checksum(packet, length, l4, v6);
        packets.push_back({kVnetHeader, length});
        return SplitResult::passed;
    }

    // Rounds up: 3000 payload bytes at an mss of 1400 give 3 packets of 1400, 1400 and 200, and
    // out holds 3 headers plus 3000 bytes.
    const std::size_t count = (payload + mss - 1) / mss;
    out.resize(count * headers + payload);
    const std::uint32_t seq = load32(packet + l4 + 4);
    // IPv4 segments get consecutive ids from the original; IPv6 has no id field.
    const std::uint16_t id = load16(packet + 4);
    const std::uint8_t flags = packet[l4 + 13];
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t part = std::min(mss, payload - i * mss);
        const std::size_t total = headers + part;
        std::uint8_t* q = out.data() + pos;
        std::memcpy(q, packet, headers);
        std::memcpy(q + headers, packet + headers + i * mss, part);
        if (v6) {
            store16(q + 4, static_cast<std::uint32_t>(total - 40));
        } else {
            store16(q + 2, static_cast<std::uint32_t>(total));
            store16(q + 4, static_cast<std::uint32_t>(id + i));
            // For IPv4, l4 equals the IP header's size, so this covers exactly the IP header.
            fill_ip4_checksum(q, l4);
        }
        std::uint8_t* th = q + l4;
        // Each segment's sequence number advances by mss per segment, wrapping modulo 2^32.
        store32(th + 4, seq + static_cast<std::uint32_t>(i * mss));
        std::uint8_t f = flags;
        // FIN and PSH stay on the last segment only, CWR on the first only, as the kernel's own
        // segmentation sets them.
        if (i + 1 < count)
            f = static_cast<std::uint8_t>(f & ~(kFin | kPsh));
        if (i > 0)
            f = static_cast<std::uint8_t>(f & ~kCwr);
        th[13] = f;
        fill_tcp_checksum(q, total, l4, v6);
        packets.push_back({pos, total});
        pos += total;
    }
    return SplitResult::split;
}

void coalesce_writes(const std::uint8_t* const* packets, const std::uint32_t* sizes,
                     std::size_t count, std::vector<WriteGroup>& groups) {
    groups.clear();
    std::size_t i = 0;
    while (i < count) {
        Tcp4 first;
        // Only a pure ACK carrying payload can open a group; any other packet is a group of one.
        if (!parse_tcp4(packets[i], sizes[i], first) || first.flags != kAck || first.payload == 0) {
            groups.push_back({i, 1});
            ++i;
            continue;
        }
        const std::size_t mss = first.payload;
        std::size_t total = sizes[i];
        Tcp4 prev = first;
        std::size_t j = i + 1;
        for (; j < count; ++j) {
            // A packet that is short or has PSH may join but then ends the group, because the next
            // iteration stops on it.
            if (prev.flags != kAck || prev.payload != mss)
                break;
            Tcp4 next;
            if (!parse_tcp4(packets[j], sizes[j], next) || next.ip_header != first.ip_header ||
                next.headers != first.headers)
                break;
            if ((next.flags != kAck && next.flags != (kAck | kPsh)) || next.payload == 0 ||
                next.payload > mss)
                break;
            // The id must count up by one with 16-bit wraparound and the data must continue
            // exactly where the previous packet's ended.
            if (next.id != static_cast<std::uint16_t>(prev.id + 1) ||
                next.seq != prev.seq + static_cast<std::uint32_t>(prev.payload))
                break;
            // Headers are compared with the group's first packet, not the previous one, so every
            // member matches it.
            if (total + next.payload > kMaxIpPacket || !same_headers(packets[i], packets[j], first))
                break;
            total += next.payload;
            prev = next;
        }
        groups.push_back({i, j - i});
        i = j;
    }
}

void build_gso_header(const std::uint8_t* const* packets, const std::uint32_t* sizes,
                      std::size_t count, VnetHeader& vnet, std::vector<std::uint8_t>& headers) {
    Tcp4 first;
    // The group comes from coalesce_writes, so the first packet parses and every packet has its
    // header size.
    parse_tcp4(packets[0], sizes[0], first);
    std::size_t total = first.headers;
    // Example: three packets with 40 header bytes and 1460 payload bytes each give 40 + 3 * 1460 =
    // 4420.
    for (std::size_t k = 0; k < count; ++k)
        total += sizes[k] - first.headers;
    headers.assign(packets[0], packets[0] + first.headers);
    std::uint8_t* h = headers.data();
    store16(h + 2, static_cast<std::uint32_t>(total));
    fill_ip4_checksum(h, first.ip_header);
    std::uint8_t* th = h + first.ip_header;
    // The last packet's flags carry PSH into the large segment, and the kernel's segmentation puts
    // it back on the last piece only.
    th[13] = packets[count - 1][first.ip_header + 13];
    // The pseudo header's sum, not complemented: the kernel adds the rest.
    store16(th + 16, fold(pseudo_sum(h, false, total - first.ip_header)));
    // The payload per segment is the first packet's, the full size every member but the last
    // shares; the checksum starts at the TCP header, its field at byte 16.
    vnet = VnetHeader{};
    vnet.flags = kNeedsCsum;
    vnet.gso_type = kGsoTcp4;
    vnet.hdr_len = static_cast<std::uint16_t>(first.headers);
    vnet.gso_size = static_cast<std::uint16_t>(first.payload);
    vnet.csum_start = static_cast<std::uint16_t>(first.ip_header);
    vnet.csum_offset = 16;
}

}  // namespace tun_offload
