/*
 * Decodes DNS wire-format messages into DnsMessage structures and renders each record's data as
 * text. parse_dns_packet reads the header and the questions, then passes each record section to
 * read_dns_records. For each record, read_dns_record reads the name with dns_read_name and picks a
 * formatter by type and class from a shared, mutex-guarded table, which reorders itself by hit
 * count at intervals. dns_question_name and dns_answer_addresses parse the whole message and copy
 * the results into fixed buffers.
 */
#include "engine/net_sock/dns_parser.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

namespace {

// Reads two bytes big-endian, so 0x01 0xbb gives 443; the caller must have checked that at+1 lies
// inside the message.
std::uint16_t get16(const std::uint8_t* m, std::size_t at) {
    return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

std::uint32_t get32(const std::uint8_t* m, std::size_t at) {
    return (static_cast<std::uint32_t>(get16(m, at)) << 16) | get16(m, at + 2);
}

// Decimal numbers of the texts are printed as signed 32-bit values.
int as_int(std::uint32_t v) {
    return static_cast<int>(v);
}

// Bytes kept verbatim in a name are printable ASCII other than space and backslash; every other
// byte becomes a four-character \xNN escape, which is why dns_read_name counts 4 for it.
bool name_byte_plain(std::uint8_t b) {
    return b >= 0x21 && b <= 0x7e && b != '\\';
}

void append_hex_escape(std::string& out, std::uint8_t b) {
    static const char kHex[] = "0123456789abcdef";
    out += '\\';
    out += 'x';
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The first vsnprintf runs on a copy of the argument list because that call consumes it; the
// buffer gets one extra byte for the NUL, which is then trimmed. A format error or empty output
// gives an empty string.
std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, args);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(args);
    return out;
}

// ---- the record-type table ----

struct RrType {
    // in_only rows match only class 1 (IN), and hits counts matches since the last reorder.
    std::uint16_t type;
    bool in_only;
    const char* name;
    DnsFormatter formatter;
    std::uint64_t hits;
};

std::string format_escaped(const std::uint8_t* m, std::size_t pos, std::size_t base,
                           std::size_t len, std::size_t) {
    return dns_escape_span(m, pos, base, len);
}

// This is the initial order, which dns_rr_type_table_reset restores; a type not listed here gets
// the unnamed, escaped default.
constexpr RrType kFirstRows[15] = {
    {1, true, "A", format_a_record, 0},           {2, false, "NS", format_dns_name, 0},
    {5, false, "CNAME", format_dns_name, 0},      {6, false, "SOA", format_soa_record, 0},
    {12, false, "PTR", format_dns_name, 0},       {33, true, "SRV", format_srv_record, 0},
    {28, true, "AAAA", format_aaaa_record, 0},    {15, false, "MX", format_mx_record, 0},
    {46, false, "RRSIG", format_rrsig_record, 0}, {16, false, "TEXT", format_escaped, 0},
    {47, false, "NSEC", format_nsec_record, 0},   {43, false, "DS", format_ds_record, 0},
    {10, false, "NULL", format_escaped, 0},       {48, false, "DNSKEY", format_dnskey_record, 0},
    {255, false, "ANY", format_escaped, 0},
};

struct RrTable {
    std::mutex mutex;
    unsigned lookups = 0;
    RrType rows[15];
    RrTable() { std::copy(std::begin(kFirstRows), std::end(kFirstRows), std::begin(rows)); }
};

RrTable& rr_table() {
    static RrTable* table = new RrTable();  // shared by every parsing thread, never destroyed
    return *table;
}

struct RrChoice {
    const char* name;  // nullptr: the default
    DnsFormatter formatter;
};

// Returns the first row whose type matches and whose class rule allows cls. An in_only type seen
// in another class, such as SRV with class 3, falls to the default.
RrChoice lookup_rr_type(std::uint16_t type, std::uint16_t cls) {
    RrTable& t = rr_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // The lookup that passes kDnsRrReorderLookups triggers the reorder, and the counter restarts
    // at 1 because that lookup is itself counted.
    if (++t.lookups > kDnsRrReorderLookups) {
        // The most used types move to the front: bubble passes by hit count.
        constexpr int n = static_cast<int>(sizeof(t.rows) / sizeof(t.rows[0]));
        for (int pass = 0; pass < n - 1; ++pass) {
            bool swapped = false;
            for (int i = 0; i + 1 < n - pass; ++i) {
                // The strict comparison keeps rows with equal hits in their current order.
                if (t.rows[i].hits < t.rows[i + 1].hits) {
                    std::swap(t.rows[i], t.rows[i + 1]);
                    swapped = true;
                }
            }
            if (!swapped)
                break;
        }
        for (RrType& row : t.rows)
            row.hits = 0;
        t.lookups = 1;
    }
    for (RrType& row : t.rows) {
        if (row.type == type && (!row.in_only || cls == 1)) {
            ++row.hits;
            return {row.name, row.formatter};
        }
    }
    return {nullptr, format_escaped};
}

}  // namespace

void dns_rr_type_table_reset() {
    RrTable& t = rr_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::copy(std::begin(kFirstRows), std::end(kFirstRows), std::begin(t.rows));
    t.lookups = 0;
}

std::vector<std::uint16_t> dns_rr_type_order() {
    RrTable& t = rr_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::vector<std::uint16_t> order;
    for (const RrType& row : t.rows)
        order.push_back(row.type);
    return order;
}

// ---- texts ----

std::string dns_escape(const std::uint8_t* message, std::size_t from, std::size_t to) {
    // Unlike name text, a space stays plain here; bytes below 0x20, the backslash, and 0x7f or
    // above are escaped.
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        std::uint8_t b = message[i];
        if (b < 0x20 || b == '\\' || b >= 0x7f)
            append_hex_escape(out, b);
        else
            out += static_cast<char>(b);
    }
    return out;
}

// The base argument is ignored; it is there only so the function matches the formatter signature.
std::string dns_escape_span(const std::uint8_t* message, std::size_t position, std::size_t,
                            std::size_t length) {
    return dns_escape(message, position, position + length);
}

std::string base64_encode(const std::uint8_t* message, std::size_t position, std::size_t length) {
    if (length == 0 || length > 0x3fffffff)  // nothing, or more than EVP_EncodeBlock takes
        return std::string();
    // Each started three-byte group needs four characters, plus one for the NUL that
    // EVP_EncodeBlock writes. For example, 5 bytes give a 9-byte buffer, which is trimmed to the 8
    // characters written.
    std::string out((length + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), message + position,
                                  static_cast<int>(length));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::optional<std::string> dns_read_name(const std::uint8_t* message, std::size_t* position,
                                         std::size_t base, std::size_t limit) {
    // Pass 1: walk the path, check it and measure the text. Every byte visited
    // is a step; twice the limit in steps ends a compression loop.
    std::size_t p = *position;
    // Offsets in compression pointers count from base, and no byte at or past limit is read. On
    // success, *position moves past the name in place: after its zero byte, or after the first
    // pointer if there was one. On nullopt it is left unchanged.
    std::size_t steps = 0;
    std::size_t size = 0;
    bool at_label_start = true;
    std::size_t left_in_label = 0;
    bool terminated = false;
    bool jumped = false;
    std::size_t end = 0;
    while (p < limit) {
        std::uint8_t b = message[p];
        // The zero length byte ends the name and is not counted as a step.
        if (at_label_start && b == 0) {
            terminated = true;
            break;
        }
        if (++steps > 2 * limit)
            return std::nullopt;
        if (at_label_start) {
            // A pointer is two bytes whose low 14 bits give the offset, so 0xc0 0x0c jumps to
            // base+12; only the first pointer sets where the caller resumes.
            if ((b & 0xc0) == 0xc0) {
                if (p + 1 >= limit)
                    return std::nullopt;
                if (!jumped) {
                    jumped = true;
                    end = p + 2;
                }
                p = base + ((static_cast<std::size_t>(b & 0x3f) << 8) | message[p + 1]);
                continue;
            }
            ++size;  // the dot before the label (or the end of the text)
            left_in_label = b;
            at_label_start = false;
            ++p;
            continue;
        }
        // A plain byte costs one character and any other byte the four of its escape, so size
        // overshoots only by the unused dot slot of the first label.
        size += name_byte_plain(b) ? 1 : 4;
        ++p;
        if (--left_in_label == 0)
            at_label_start = true;
    }
    if (!terminated)
        return std::nullopt;
    if (!jumped)
        end = p + 1;

    // Pass 2: copy along the same (now known good) path.
    std::string text;
    text.reserve(size);
    p = *position;
    // Follows the same bytes pass 1 checked, so it stops at the same zero byte without repeating
    // the limit and loop tests.
    while (message[p] != 0) {
        std::uint8_t b = message[p];
        if ((b & 0xc0) == 0xc0) {
            p = base + ((static_cast<std::size_t>(b & 0x3f) << 8) | message[p + 1]);
            continue;
        }
        if (!text.empty())
            text += '.';
        for (std::size_t i = 1; i <= b; ++i) {
            std::uint8_t c = message[p + i];
            if (name_byte_plain(c))
                text += static_cast<char>(c);
            else
                append_hex_escape(text, c);
        }
        p += 1 + b;
    }
    *position = end;
    return text;
}

// ---- formatters ----

std::string format_a_record(const std::uint8_t* m, std::size_t pos, std::size_t base,
                            std::size_t len, std::size_t) {
    if (len != 4)
        return "Bad A record: " + dns_escape_span(m, pos, base, len);
    return format("%d.%d.%d.%d", m[pos], m[pos + 1], m[pos + 2], m[pos + 3]);
}

std::string format_dns_name(const std::uint8_t* m, std::size_t pos, std::size_t base,
                            std::size_t len, std::size_t msg_len) {
    // The limit is the whole message length, so the name may follow pointers anywhere in the
    // message.
    std::size_t at = pos;
    auto name = dns_read_name(m, &at, base, msg_len);
    if (!name)
        return "Bad DNS name: " + dns_escape_span(m, pos, base, len);
    return *name;
}

std::string format_soa_record(const std::uint8_t* m, std::size_t pos, std::size_t base,
                              std::size_t len, std::size_t msg_len) {
    std::size_t at = pos;
    auto mname = dns_read_name(m, &at, base, msg_len);
    std::optional<std::string> rname;
    if (mname)
        rname = dns_read_name(m, &at, base, msg_len);
    // The five numbers must lie inside the record's data.
    if (!mname || !rname || at + 20 > pos + len)
        return "Bad SOA: " + dns_escape_span(m, pos, base, len);
    // Example: with data at 50 and length 30, two names taking 8 bytes leave at at 58, and the
    // five numbers end at 78, within 80.
    return format("mname: %s, rname: %s, serial: %d, refresh: %d, retry: %d, expire: %d, min: %d",
                  mname->c_str(), rname->c_str(), as_int(get32(m, at)), as_int(get32(m, at + 4)),
                  as_int(get32(m, at + 8)), as_int(get32(m, at + 12)), as_int(get32(m, at + 16)));
}

std::string format_mx_record(const std::uint8_t* m, std::size_t pos, std::size_t base,
                             std::size_t len, std::size_t msg_len) {
    // A 16-bit preference comes first, then the name, giving output such as 10,mail.example.
    if (len < 2)
        return "Bad MX: " + dns_escape_span(m, pos, base, len);
    std::size_t at = pos + 2;
    auto name = dns_read_name(m, &at, base, msg_len);
    if (!name)
        return "Bad MX: " + dns_escape_span(m, pos, base, len);
    return format("%d,%s", get16(m, pos), name->c_str());
}

std::string format_opt_record(std::uint16_t payload_size, const std::uint8_t ttl[4],
                              const std::uint8_t* message, std::size_t position,
                              std::size_t data_length) {
    std::string data = dns_escape(message, position, position + data_length);
    return format("size:%d,rcode:0x%02x%02x%02x%02x,%s", payload_size, ttl[0], ttl[1], ttl[2],
                  ttl[3], data.c_str());
}

std::string format_srv_record(const std::uint8_t* m, std::size_t pos, std::size_t base,
                              std::size_t len, std::size_t) {
    // Priority, weight and port take six bytes; the target's limit is the record's end, so its
    // bytes, and any pointer target, must lie before that end.
    std::optional<std::string> target;
    if (len >= 6) {
        std::size_t at = pos + 6;
        target = dns_read_name(m, &at, base, pos + len);
    }
    if (!target)
        return "Bad SRV" + dns_escape_span(m, pos, base, len);
    return format("%d,%d,%d %s", get16(m, pos), get16(m, pos + 2), get16(m, pos + 4),
                  target->c_str());
}

std::string format_aaaa_record(const std::uint8_t* m, std::size_t pos, std::size_t base,
                               std::size_t len, std::size_t) {
    if (len != 16)
        return "Bad AAAA record" + dns_escape_span(m, pos, base, len);
    // Prints eight hex groups without zero compression, such as 2001:db8:0:0:0:0:0:1.
    return format("%x:%x:%x:%x:%x:%x:%x:%x", get16(m, pos), get16(m, pos + 2), get16(m, pos + 4),
                  get16(m, pos + 6), get16(m, pos + 8), get16(m, pos + 10), get16(m, pos + 12),
                  get16(m, pos + 14));
}

std::string format_dnskey_record(const std::uint8_t* m, std::size_t pos, std::size_t base,
                                 std::size_t len, std::size_t) {
    if (len < 4)  // too short for its fixed fields: the data as it is
        return dns_escape_span(m, pos, base, len);
    // A 16-bit field, then two single bytes, then the rest as Base64.
    std::string key = base64_encode(m, pos + 4, len - 4);
    return format("%d,%d,%d,%s", get16(m, pos), m[pos + 2], m[pos + 3], key.c_str());
}

std::string format_rrsig_record(const std::uint8_t* m, std::size_t pos, std::size_t base,
                                std::size_t len, std::size_t) {
    std::optional<std::string> signer;
    // Eighteen fixed bytes come before the signer: a 16-bit type, two single bytes, three 32-bit
    // numbers and a 16-bit key tag, printed in that order.
    std::size_t at = pos + 18;
    if (len >= 18)
        signer = dns_read_name(m, &at, base, pos + len);
    if (!signer)
        return "Bad Signer name" + dns_escape_span(m, pos, base, len);
    std::string signature = base64_encode(m, at, pos + len - at);
    return format("%d,%d,%d,%d,%d,%d,%d,%s,%s", get16(m, pos), m[pos + 2], m[pos + 3],
                  as_int(get32(m, pos + 4)), as_int(get32(m, pos + 8)), as_int(get32(m, pos + 12)),
                  get16(m, pos + 16), signer->c_str(), signature.c_str());
}

std::string format_nsec_record(const std::uint8_t* m, std::size_t pos, std::size_t base,
                               std::size_t len, std::size_t) {
    std::size_t at = pos;
    auto next = dns_read_name(m, &at, base, pos + len);
    if (!next)
        return "Bad NSEC domain" + dns_escape_span(m, pos, base, len);
    std::string bitmap = dns_escape(m, at, pos + len);
    return format("%s,%s", next->c_str(), bitmap.c_str());
}

std::string format_ds_record(const std::uint8_t* m, std::size_t pos, std::size_t base,
                             std::size_t len, std::size_t) {
    if (len < 4)  // too short for its fixed fields: the data as it is
        return dns_escape_span(m, pos, base, len);
    // The same fixed layout as DNSKEY, with the digest as Base64.
    std::string digest = base64_encode(m, pos + 4, len - 4);
    return format("%d,%d,%d,%s", get16(m, pos), m[pos + 2], m[pos + 3], digest.c_str());
}

// ---- records and messages ----

std::size_t read_dns_record(std::size_t position, const std::uint8_t* message, std::size_t length,
                            DnsRecord& out) {
    // Returns the offset just past the record's data. It returns 0 when the name is bad, when
    // fewer than ten fixed bytes follow the name, or when the data runs past length; out is still
    // filled as far as reading got.
    std::size_t at = position;
    auto name = dns_read_name(message, &at, 0, length);
    if (!name) {
        out.name = "Bad rr name";
        out.type = out.cls = 0;
        out.ttl = 0;
        out.data_length = 0;
        // With an unreadable name the record's end cannot be found, so everything from position to
        // the end of the message is kept, escaped.
        out.data = dns_escape(message, position, length);
        return 0;
    }
    out.name = std::move(*name);
    if (length < at + 10)
        return 0;
    out.type = get16(message, at);
    std::uint16_t raw_class = get16(message, at + 2);
    const std::uint8_t* ttl_bytes = message + at + 4;
    std::uint32_t ttl = get32(message, at + 4);
    out.data_length = get16(message, at + 8);
    std::size_t data = at + 10;
    // Example: data at 40 with length 4 in a 43-byte message would end at 44, so the record is
    // truncated.
    bool inside = data + out.data_length <= length;
    // Type 41 (OPT) carries the payload size in the class field and raw flag bytes in the TTL, so
    // both are printed by format_opt_record instead of being stored.
    if (out.type == 41) {
        out.cls = 0;
        out.ttl = 0;
        out.type_name = "OPTS";
        if (inside)
            out.data = format_opt_record(raw_class, ttl_bytes, message, data, out.data_length);
    } else {
        out.cls = raw_class;
        out.ttl = ttl;
        RrChoice choice = lookup_rr_type(out.type, out.cls);
        out.type_name = choice.name ? choice.name : "";
        if (inside)
            out.data = choice.formatter(message, data, 0, out.data_length, length);
    }
    if (!inside) {
        out.data = "Truncated rr: " + dns_escape(message, position, length);
        return 0;
    }
    return data + out.data_length;
}

std::size_t read_dns_records(std::size_t position, const std::uint8_t* message, std::size_t length,
                             unsigned count, std::vector<DnsRecord>& out) {
    for (unsigned i = 0; i < count; ++i) {
        DnsRecord record;
        std::size_t next = read_dns_record(position, message, length, record);
        // A real position is never 0, since records follow the 12-byte header. The failed record
        // is still appended to show how far parsing got.
        if (next == 0) {
            out.push_back(std::move(record));  // as far as it was read
            return 0;
        }
        out.push_back(std::move(record));
        position = next;
    }
    return position;
}

void free_dns_records(std::vector<DnsRecord>& records) {
    records.clear();
    // clear keeps the capacity; shrink_to_fit then asks the vector to release it.
    records.shrink_to_fit();
}

std::size_t parse_dns_packet(const std::uint8_t* message, std::size_t length, DnsMessage& out) {
    out = DnsMessage();
    if (message == nullptr || length < 4)
        return 0;
    // QR is the top bit of the third byte, AA its bit 2 and TC its bit 1; RCODE is the low four
    // bits of the fourth byte.
    out.id = get16(message, 0);
    out.qr = message[2] >> 7;
    out.aa = (message[2] >> 2) & 1;
    out.tc = (message[2] >> 1) & 1;
    out.rcode = message[3] & 0x0f;
    // An rcode above 5 stops after the header with a nonzero 4, so callers see success but no
    // counts, questions or records.
    if (out.rcode > 5)
        return 4;
    if (length < 12)
        return 0;
    out.qdcount = get16(message, 4);
    out.ancount = get16(message, 6);
    out.nscount = get16(message, 8);
    out.arcount = get16(message, 10);
    std::size_t pos = 12;
    // A short or bad question is still pushed, with any name read before the failure, and the
    // parse returns 0.
    for (unsigned i = 0; i < out.qdcount; ++i) {
        DnsQuestion q;
        auto name = dns_read_name(message, &pos, 0, length);
        if (!name || pos + 4 > length) {
            if (name) {
                q.has_name = true;
                q.name = std::move(*name);
            }
            out.questions.push_back(std::move(q));
            return 0;
        }
        q.has_name = true;
        q.name = std::move(*name);
        q.type = get16(message, pos);
        q.cls = get16(message, pos + 2);
        pos += 4;
        out.questions.push_back(std::move(q));
    }
    pos = read_dns_records(pos, message, length, out.ancount, out.answers);
    if (pos == 0)
        return 0;
    pos = read_dns_records(pos, message, length, out.nscount, out.authority);
    if (pos == 0)
        return 0;
    return read_dns_records(pos, message, length, out.arcount, out.additional);
}

namespace {

// Keeps at most 255 characters and always writes the NUL, so a 300-character name is cut to 255.
void copy_name(const std::string& name, char buffer[256]) {
    std::size_t n = name.size() < 255 ? name.size() : 255;
    std::memcpy(buffer, name.data(), n);
    buffer[n] = '\0';
}

}  // namespace

int dns_question_name(const std::uint8_t* message, std::size_t length, char name[256],
                      std::uint16_t* type) {
    // Gives -1 for a short or unparsable message, for an rcode above 5, and when no first question
    // has a name.
    if (length < 12)
        return -1;
    DnsMessage parsed;
    if (parse_dns_packet(message, length, parsed) == 0)
        return -1;
    if (parsed.questions.empty() || !parsed.questions[0].has_name)
        return -1;
    copy_name(parsed.questions[0].name, name);
    *type = parsed.questions[0].type;
    return 0;
}

int dns_answer_addresses(const std::uint8_t* message, std::size_t length, char name[256],
                         std::uint16_t* type, int* count,
                         char slots[kDnsAnswerSlots][kDnsAnswerSlotSize]) {
    *count = 0;
    // *count is zeroed before any failure, and name and type are written only when a question was
    // read, even if no address follows.
    DnsMessage parsed;
    if (parse_dns_packet(message, length, parsed) == 0)
        return -1;
    if (!parsed.questions.empty() && parsed.questions[0].has_name) {
        copy_name(parsed.questions[0].name, name);
        *type = parsed.questions[0].type;
    }
    for (const DnsRecord& r : parsed.answers) {
        if (*count >= kDnsAnswerSlots)
            break;
        // Only a well-formed address: an "A" whose data is an error text is no address.
        if (r.type != 1 || r.cls != 1 || r.data_length != 4)
            continue;
        std::size_t n =
            r.data.size() < kDnsAnswerSlotSize - 1 ? r.data.size() : kDnsAnswerSlotSize - 1;
        std::memcpy(slots[*count], r.data.data(), n);
        slots[*count][n] = '\0';
        ++*count;
    }
    // Also -1 when the message parsed but holds no IN A answer.
    return *count > 0 ? 0 : -1;
}
