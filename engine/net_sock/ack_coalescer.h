// Pure acknowledgements the stack sends to the adapter while it takes in one
// batch of captured packets, held back and written once the batch is in: of
// each connection only the latest, which acknowledges everything the earlier
// ones did and carries the latest window. An upload of 32 full segments then
// costs the adapter one write of an acknowledgement instead of sixteen.
//
// Never merged: a repeated acknowledgement (same number and window as the
// one held: the application's TCP counts these to find a lost segment), and
// anything but a pure acknowledgement; a segment with data or flags written
// for a connection drops its held acknowledgement (its own acknowledgement
// number is at least as new).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

class AckCoalescer {
public:
    using Write = std::function<void(const std::uint8_t* packet, std::size_t length)>;
    static constexpr std::size_t kSlots = 64;

    // Offers one IPv4 packet the stack sends. True when it is held (written
    // by release); false when the caller writes it now, after anything this
    // call had to write first through `write`.
    bool offer(const std::uint8_t* packet, std::size_t length, const Write& write);

    // Writes what is held, in the order the connections were first held.
    void release(const Write& write);

    // Forgets what is held without writing it.
    void clear() { count_ = 0; }

    std::size_t held() const { return count_; }

private:
    static constexpr std::size_t kMaxPacket = 120;  // IPv4 and TCP headers with options
    struct Held {
        std::uint32_t src = 0;
        std::uint32_t dst = 0;
        std::uint32_t ports = 0;
        std::uint32_t ack = 0;
        std::uint16_t window = 0;
        std::uint8_t length = 0;
        std::uint8_t bytes[kMaxPacket] = {};
    };
    void remove(std::size_t i);

    Held held_[kSlots];
    std::size_t count_ = 0;
};
