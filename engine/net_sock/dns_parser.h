// A parser of DNS messages: header, questions and resource records, each
// record's data rendered as text by a formatter chosen by its type.
//
// Positions are byte offsets into the message; a returned position of 0 means
// failure (no successful read ends at offset 0). Nothing here ever reads
// outside [message, message + length).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct DnsQuestion {
    bool has_name = false;  // false when the name could not be read
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t cls = 0;
};

struct DnsRecord {
    std::string name;  // "Bad rr name" when the name could not be read
    std::uint16_t type = 0;
    std::uint16_t cls = 0;
    std::string type_name;  // the table's name, "OPTS" for type 41, empty for none
    std::uint32_t ttl = 0;
    std::uint16_t data_length = 0;
    std::string data;  // rendered by the type's formatter
};

struct DnsMessage {
    std::uint16_t id = 0;
    std::uint8_t qr = 0;
    std::uint8_t aa = 0;
    std::uint8_t tc = 0;
    std::uint8_t rcode = 0;
    std::uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
    std::vector<DnsQuestion> questions;
    std::vector<DnsRecord> answers, authority, additional;
};

// Fills *out as far as parsing gets (also on failure). Returns the position
// after the last record read (non-zero) on success, 0 on failure. A response
// code above 5 gives a message without counts or lists, which is a success.
std::size_t parse_dns_packet(const std::uint8_t* message, std::size_t length, DnsMessage& out);

// `count` records from `position` appended to `out`; the position after them,
// or 0 (the failing record is appended as far as it was read).
std::size_t read_dns_records(std::size_t position, const std::uint8_t* message, std::size_t length,
                             unsigned count, std::vector<DnsRecord>& out);
// One record; the position after it, or 0 (out is filled as far as it got).
std::size_t read_dns_record(std::size_t position, const std::uint8_t* message, std::size_t length,
                            DnsRecord& out);

void free_dns_records(std::vector<DnsRecord>& records);

// The name at *position (compression pointers followed from base + offset,
// nothing read at or beyond limit). On success the position moves past the
// name as written there: past its terminating zero or its first pointer.
std::optional<std::string> dns_read_name(const std::uint8_t* message, std::size_t* position,
                                         std::size_t base, std::size_t limit);

// Bytes [from, to) as text: bytes below 0x20, the backslash and bytes from 0x7f
// up as "\x" and two lower-case hexadecimal digits, the others as they are.
std::string dns_escape(const std::uint8_t* message, std::size_t from, std::size_t to);
std::string dns_escape_span(const std::uint8_t* message, std::size_t position, std::size_t base,
                            std::size_t length);

// RFC 4648 base64 with "=" padding.
std::string base64_encode(const std::uint8_t* message, std::size_t position, std::size_t length);

// Formatters: (message, position of the data, base of pointers, data length,
// message length). None reads beyond the record's data, except the names that
// may run up to the message's end where the record format allows it.
using DnsFormatter = std::string (*)(const std::uint8_t*, std::size_t, std::size_t, std::size_t,
                                     std::size_t);
std::string format_a_record(const std::uint8_t*, std::size_t, std::size_t, std::size_t,
                            std::size_t);
std::string format_dns_name(const std::uint8_t*, std::size_t, std::size_t, std::size_t,
                            std::size_t);
std::string format_soa_record(const std::uint8_t*, std::size_t, std::size_t, std::size_t,
                              std::size_t);
std::string format_mx_record(const std::uint8_t*, std::size_t, std::size_t, std::size_t,
                             std::size_t);
std::string format_srv_record(const std::uint8_t*, std::size_t, std::size_t, std::size_t,
                              std::size_t);
std::string format_aaaa_record(const std::uint8_t*, std::size_t, std::size_t, std::size_t,
                               std::size_t);
std::string format_dnskey_record(const std::uint8_t*, std::size_t, std::size_t, std::size_t,
                                 std::size_t);
std::string format_rrsig_record(const std::uint8_t*, std::size_t, std::size_t, std::size_t,
                                std::size_t);
std::string format_nsec_record(const std::uint8_t*, std::size_t, std::size_t, std::size_t,
                               std::size_t);
std::string format_ds_record(const std::uint8_t*, std::size_t, std::size_t, std::size_t,
                             std::size_t);
// The OPT pseudo-record from its raw class field (UDP payload size), its four
// TTL bytes and its data.
std::string format_opt_record(std::uint16_t payload_size, const std::uint8_t ttl[4],
                              const std::uint8_t* message, std::size_t position,
                              std::size_t data_length);

// The record-type table's current order of type codes (for tests), and the
// number of lookups after which it is re-ordered by use.
std::vector<std::uint16_t> dns_rr_type_order();
// Puts the table back in its first order with no lookups counted (for tests:
// the table is shared by the whole process).
void dns_rr_type_table_reset();
inline constexpr unsigned kDnsRrReorderLookups = 100000;

// 0 when the message is at least 12 bytes, parses and has a first question
// with a name: then the name (at most 255 characters, NUL-terminated) and the
// question's type. -1 otherwise.
int dns_question_name(const std::uint8_t* message, std::size_t length, char name[256],
                      std::uint16_t* type);

inline constexpr int kDnsAnswerSlots = 30;
inline constexpr int kDnsAnswerSlotSize = 30;
// Sets *count to 0, then for a message that parses: the first question's name
// and type (when there is one), and the addresses of its A answers (class IN,
// 4 bytes of data) in answer order, at most 30. 0 when at least one address
// was copied, -1 otherwise.
int dns_answer_addresses(const std::uint8_t* message, std::size_t length, char name[256],
                         std::uint16_t* type, int* count,
                         char slots[kDnsAnswerSlots][kDnsAnswerSlotSize]);
