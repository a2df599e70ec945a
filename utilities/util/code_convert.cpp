#include "utilities/util/code_convert.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/charset.h"

// Every conversion runs as two passes over the text with iconv: a measuring
// pass that gives the size of the result and a converting pass into a buffer
// of exactly that size. iconv stops at input it cannot convert; the system
// substitutes there instead, the way the Windows conversion calls without
// flags do:
//   - into UTF-16: an invalid byte sequence becomes U+FFFD (for UTF-8 input
//     one U+FFFD per maximal invalid subpart, for other charsets one per byte);
//   - out of UTF-16: an unpaired surrogate or a character the target charset
//     lacks becomes the target's default character, U+FFFD for UTF-8 and "?"
//     for every other charset.
// Errors are raised only where the conversion itself cannot go on: an unknown
// charset, a default character the target cannot hold, or a converting pass
// that disagrees with the measuring pass.

namespace util {
namespace {

constexpr const char* kUtf16 = "UTF-16LE";
constexpr const char* kUtf8 = "UTF-8";

enum class Source { kUtf8, kUtf16, kLegacy };
enum class Target { kUtf8, kUtf16, kLegacy };

struct Step {
    std::string from;
    std::string to;
    Source source;
    Target target;
    // The UTF-16 to UTF-8 step reports every failure as "Error in conversion.".
    bool no_mapping_is_conversion_error;
};

[[noreturn]] void raise(const char* message) {
    throw std::runtime_error(message);
}

bool is_utf8_name(const std::string& name) {
    std::string n;
    for (char c : name) {
        if (c == '-' || c == '_')
            continue;
        n += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return n == "UTF8";
}

// iconv descriptors carry shift state, so each thread keeps its own.
class IconvCache {
public:
    ~IconvCache() {
        for (auto& e : entries_)
            iconv_close(e.cd);
    }

    // A descriptor in its initial state, or (iconv_t)-1 for an unknown charset.
    iconv_t get(const std::string& to, const std::string& from) {
        for (auto& e : entries_) {
            if (e.to == to && e.from == from) {
                iconv(e.cd, nullptr, nullptr, nullptr, nullptr);
                return e.cd;
            }
        }
        iconv_t cd = iconv_open(to.c_str(), from.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1))
            return cd;
        if (entries_.size() >= kMaxEntries) {
            iconv_close(entries_.front().cd);
            entries_.erase(entries_.begin());
        }
        entries_.push_back({to, from, cd});
        return cd;
    }

private:
    static constexpr std::size_t kMaxEntries = 16;
    struct Entry {
        std::string to;
        std::string from;
        iconv_t cd;
    };
    std::vector<Entry> entries_;
};

thread_local IconvCache t_iconv_cache;
// Where the measuring pass lets iconv write; large, since each iconv call
// costs far more than the bytes it converts. Taken from the heap on a
// thread's first conversion: an array here would be part of every thread's
// static TLS, cleared (and so made resident) when any thread starts.
constexpr std::size_t kScratchBytes = 16384;
thread_local std::unique_ptr<char[]> t_scratch;

char* scratch() {
    if (!t_scratch)
        t_scratch.reset(new char[kScratchBytes]);
    return t_scratch.get();
}

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) {
    return c >= lo && c <= hi;
}

// Length of the maximal subpart of an ill-formed UTF-8 sequence at p: the
// longest prefix of a well-formed sequence, at least one byte.
std::size_t utf8_invalid_length(const unsigned char* p, std::size_t n) {
    unsigned char lead = p[0];
    std::size_t trail = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first trailing byte
    if (in_range(lead, 0xC2, 0xDF)) {
        trail = 1;
    } else if (in_range(lead, 0xE0, 0xEF)) {
        trail = 2;
        if (lead == 0xE0)
            lo = 0xA0;
        else if (lead == 0xED)
            hi = 0x9F;
    } else if (in_range(lead, 0xF0, 0xF4)) {
        trail = 3;
        if (lead == 0xF0)
            lo = 0x90;
        else if (lead == 0xF4)
            hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t len = 1;
    for (std::size_t k = 0; k < trail && len < n; ++k, ++len) {
        unsigned char c = p[len];
        if (k == 0 ? !in_range(c, lo, hi) : !in_range(c, 0x80, 0xBF))
            break;
    }
    return len;
}

// Bytes of input that one substitution replaces.
std::size_t invalid_length(Source source, const char* p, std::size_t n) {
    switch (source) {
        case Source::kUtf8:
            return utf8_invalid_length(reinterpret_cast<const unsigned char*>(p), n);
        case Source::kUtf16: {
            if (n < 2)
                return n;
            auto unit = [p](std::size_t at) {
                return static_cast<std::uint16_t>(static_cast<unsigned char>(p[at]) |
                                                  (static_cast<unsigned char>(p[at + 1]) << 8));
            };
            std::uint16_t u = unit(0);
            // A well-formed pair that the target lacks is one character.
            if (u >= 0xD800 && u <= 0xDBFF && n >= 4) {
                std::uint16_t v = unit(2);
                if (v >= 0xDC00 && v <= 0xDFFF)
                    return 4;
            }
            return 2;
        }
        case Source::kLegacy:
            break;
    }
    return 1;
}

// One pass of a conversion. With out == nullptr the result is only measured.
class Pass {
public:
    Pass(iconv_t cd, const Step& step, char* out, std::size_t capacity)
        : cd_(cd), step_(step), out_(out), capacity_(capacity) {}

    std::size_t run(std::string_view text) {
        char* in = const_cast<char*>(text.data());
        std::size_t in_left = text.size();
        while (in_left > 0) {
            int err = feed(&in, &in_left);
            if (err == 0)
                break;
            if (err != EILSEQ && err != EINVAL)
                raise(kErrorInConversion);
            std::size_t skip = invalid_length(step_.source, in, in_left);
            in += skip;
            in_left -= skip;
            substitute();
        }
        if (feed(nullptr, nullptr) != 0)  // the final shift sequence, if any
            raise(kErrorInConversion);
        return produced_;
    }

private:
    // Converts until the input ends or cannot be converted; 0 or the errno
    // at which iconv stopped.
    int feed(char** in, std::size_t* in_left) {
        for (;;) {
            char* start = out_ ? out_ + produced_ : scratch();
            std::size_t room = out_ ? capacity_ - produced_ : kScratchBytes;
            char* out = start;
            std::size_t out_left = room;
            std::size_t rc = iconv(cd_, in, in_left, &out, &out_left);
            int err = rc == static_cast<std::size_t>(-1) ? errno : 0;
            produced_ += room - out_left;
            if (err != E2BIG)
                return err;
            if (out_)  // more output than the measuring pass found
                raise(kLaFalla);
        }
    }

    void put(const char* bytes, std::size_t count) {
        if (out_) {
            if (count > capacity_ - produced_)
                raise(kLaFalla);
            std::copy(bytes, bytes + count, out_ + produced_);
        }
        produced_ += count;
    }

    void substitute() {
        switch (step_.target) {
            case Target::kUtf16:
                put("\xFD\xFF", 2);
                return;
            case Target::kUtf8:
                put("\xEF\xBF\xBD", 3);
                return;
            case Target::kLegacy: {
                // The default character "?", in the target's own encoding.
                char question[] = {'?', '\0'};
                char* in = question;
                std::size_t in_left = sizeof(question);
                int err = feed(&in, &in_left);
                if (err == 0)
                    return;
                if (err == EILSEQ && !step_.no_mapping_is_conversion_error)
                    raise(kInvalidUtf8Sequence);
                raise(kErrorInConversion);
            }
        }
    }

    iconv_t cd_;
    const Step& step_;
    char* out_;
    std::size_t capacity_;
    std::size_t produced_ = 0;
};

std::string run_step(const Step& step, std::string_view text) {
    if (text.empty())
        return {};
    iconv_t cd = t_iconv_cache.get(step.to, step.from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        raise(kErrorInConversion);
    std::size_t size = Pass(cd, step, nullptr, 0).run(text);
    std::string out(size, '\0');
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::size_t count = Pass(cd, step, out.data(), size).run(text);
    if (count != size)
        raise(kLaFalla);
    return out;
}

std::string_view up_to_nul(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

std::string utf16_bytes(std::u16string_view text) {
    text = text.substr(0, text.find(u'\0'));
    std::string bytes(text.size() * 2, '\0');
    for (std::size_t k = 0; k < text.size(); ++k) {
        bytes[2 * k] = static_cast<char>(text[k] & 0xFF);
        bytes[2 * k + 1] = static_cast<char>(text[k] >> 8);
    }
    return bytes;
}

std::u16string utf16_from_bytes(const std::string& bytes) {
    std::u16string text;
    text.reserve(bytes.size() / 2);
    for (std::size_t k = 0; k + 1 < bytes.size(); k += 2) {
        char16_t u = static_cast<char16_t>(static_cast<unsigned char>(bytes[k]) |
                                           (static_cast<unsigned char>(bytes[k + 1]) << 8));
        if (u == u'\0')
            break;
        text += u;
    }
    return text;
}

std::string narrow_up_to_nul(std::string text) {
    auto nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    return text;
}

}  // namespace

std::string wide_to_oem(std::u16string_view text) {
    std::string oem = plat::oem_charset();
    Step step{kUtf16, oem, Source::kUtf16, is_utf8_name(oem) ? Target::kUtf8 : Target::kLegacy,
              false};
    return narrow_up_to_nul(run_step(step, utf16_bytes(text)));
}

std::string utf8_to_oem(std::string_view text) {
    Step step{kUtf8, kUtf16, Source::kUtf8, Target::kUtf16, false};
    std::u16string wide = utf16_from_bytes(run_step(step, up_to_nul(text)));
    return wide_to_oem(wide);
}

std::u16string ansi_to_wide(std::string_view text) {
    std::string ansi = plat::ansi_charset();
    Step step{ansi, kUtf16, is_utf8_name(ansi) ? Source::kUtf8 : Source::kLegacy, Target::kUtf16,
              false};
    return utf16_from_bytes(run_step(step, up_to_nul(text)));
}

std::string wide_to_utf8(std::u16string_view text) {
    Step step{kUtf16, kUtf8, Source::kUtf16, Target::kUtf8, true};
    return narrow_up_to_nul(run_step(step, utf16_bytes(text)));
}

std::string ansi_to_utf8(std::string_view text) {
    return wide_to_utf8(ansi_to_wide(text));
}

bool is_valid_utf8(std::string_view text) {
    int expected = 0;
    for (unsigned char c : text) {
        if (expected > 0) {
            if ((c & 0xC0) != 0x80)
                return false;
            --expected;
        } else if (c < 0x80) {
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            expected = 1;
        } else if ((c & 0xF0) == 0xE0) {
            expected = 2;
        } else if ((c & 0xF8) == 0xF0) {
            expected = 3;
        } else {
            return false;
        }
    }
    return expected == 0;
}

}  // namespace util
