/*
 * Turns server lists and probe results into sorted node rows and their display text, and holds
 * plain helpers for mode bits and panel placement. make_node_rows pairs each server with a global
 * probe and a common probe, sorts the pairs by global delay with unsent probes last, and derives
 * an entry delay. The mode helpers convert the allowed and selected masks to per-option flags and
 * back, and refuse to leave nothing selected. panel_position and fit_panel place a panel under an
 * anchor and pull it back inside the client area, scaling for DPI through mul_div.
 */
#include "vestorila/ui/node_choice.h"

#include <arpa/inet.h>

#include <algorithm>

namespace {

bool was_sent(const acc::ping_entry& p) {
    // A probe counts as sent when any of its send times is nonzero.
    for (std::uint32_t t : p.send_time)
        if (t != 0)
            return true;
    return false;
}

// Windows' MulDiv: a * b / c rounded half away from zero.
int mul_div(int a, int b, int c) {
    if (c == 0)
        return -1;
    const long long n = static_cast<long long>(a) * b;
    const long long half = (c > 0 ? c : -c) / 2;
    // When both signs agree, half the divisor is added before dividing. For example, mul_div(5, 1,
    // 2) gives (5 + 1) / 2 = 3.
    const long long r = (n >= 0) == (c > 0) ? (n + ((n >= 0) ? half : -half)) / c
                                            : (n - ((n >= 0) ? half : -half)) / c;
    return static_cast<int>(r);
}

}  // namespace

std::vector<NodeRow> make_node_rows(const std::vector<model::ServerInfo>& servers,
                                    const std::vector<acc::ping_entry>& probes) {
    struct Pair {
        const acc::ping_entry* common = nullptr;
        const acc::ping_entry* global = nullptr;
    };
    std::vector<Pair> pairs;
    for (const model::ServerInfo& s : servers) {
        in_addr a{};
        // A server whose ip is not an IPv4 dotted string is skipped.
        if (inet_pton(AF_INET, s.ip.c_str(), &a) != 1)
            continue;
        Pair p;
        int matches = 0;
        for (const acc::ping_entry& e : probes) {
            // e.ip is compared directly with s_addr, which inet_pton fills in network byte order,
            // so the probe's address must use the same order.
            if (e.ip != a.s_addr || e.port != static_cast<std::uint16_t>(s.port))
                continue;
            // Any type other than global counts as common. The scan stops at two matches, so two
            // entries of the same type leave the pair incomplete and the server is dropped.
            if (e.type == acc::kPingGlobal)
                p.global = &e;
            else
                p.common = &e;
            if (++matches == 2)
                break;
        }
        if (matches == 2 && p.global != nullptr && p.common != nullptr)
            pairs.push_back(p);
    }
    auto key = [](const Pair& p) -> std::uint64_t {
        // UINT64_MAX puts unsent global probes last. Because the sort is stable, servers with
        // equal keys keep their input order.
        return was_sent(*p.global) ? p.global->average_delay : UINT64_MAX;
    };
    std::stable_sort(pairs.begin(), pairs.end(),
                     [&](const Pair& a, const Pair& b) { return key(a) < key(b); });

    std::vector<NodeRow> rows;
    for (const Pair& p : pairs) {
        NodeRow row;
        char ip[INET_ADDRSTRLEN] = {};
        in_addr a{};
        a.s_addr = p.global->ip;
        inet_ntop(AF_INET, &a, ip, sizeof ip);
        row.server = {ip, p.global->port, p.global->name};
        row.name = p.global->name;
        // Without a sent global probe, the delay, loss, load and entry fields keep the values
        // NodeRow starts with.
        if (was_sent(*p.global)) {
            row.global = static_cast<std::int32_t>(p.global->average_delay);
            row.loss = p.global->lost_persent;
            row.load = p.global->load;
            std::uint32_t entry = p.common->average_delay;
            // The entry delay falls back to the global delay when the common probe was not sent or
            // was slower. With a global delay of 40, a common delay of 55 gives 40, 30 gives 30,
            // and 600 stays 600.
            if (!was_sent(*p.common))
                entry = p.global->average_delay;
            else if (entry != 600 && entry > p.global->average_delay)
                entry = p.global->average_delay;
            row.entry = static_cast<std::int32_t>(entry);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string node_delay_text(std::int32_t ms) {
    // A negative value shows "--"; for example, 42 gives "42ms".
    return ms < 0 ? "--" : std::to_string(ms) + "ms";
}

std::string node_loss_text(std::int32_t percent) {
    return percent < 0 ? "--" : std::to_string(percent) + "%";
}

const char* node_load_text(std::int32_t load) {
    switch (load) {
        case 0:
            return "低";
        case 1:
            return "中";
        case 2:
            return "高";
        case 3:
            return "满";
        default:
            return "--";
    }
}

ModeOptions mode_options(std::int32_t allowed, std::int32_t selected) {
    ModeOptions o;
    for (std::size_t i = 0; i < kModeBits.size(); ++i) {
        // A selected bit whose option is not allowed is dropped, because selected requires
        // enabled.
        o.enabled[i] = (allowed & kModeBits[i]) != 0;
        o.selected[i] = o.enabled[i] && (selected & kModeBits[i]) != 0;
    }
    return o;
}

bool set_mode_option(ModeOptions& options, std::size_t i, bool on) {
    // An out-of-range or disabled index changes nothing and still returns true.
    if (i >= kModeBits.size() || !options.enabled[i])
        return true;
    options.selected[i] = on;
    if (on)
        return true;
    for (bool s : options.selected)
        if (s)
            return true;
    // Turning off the only selected option is undone and reported as false.
    options.selected[i] = true;
    return false;
}

std::int32_t mode_result(const ModeOptions& options, std::int32_t previous) {
    // Starting from previous keeps bits outside kModeBits unchanged.
    std::int32_t r = previous;
    for (std::size_t i = 0; i < kModeBits.size(); ++i) {
        if (options.selected[i])
            r |= kModeBits[i];
        else
            r &= ~kModeBits[i];
    }
    return r;
}

std::optional<std::int32_t> mode_to_pass(std::int32_t selected, std::int32_t allowed) {
    // Choosing exactly the allowed set passes no mode at all.
    if (selected == allowed)
        return std::nullopt;
    return selected;
}

PanelPos panel_position(int anchor_left, int anchor_right, int anchor_bottom, int root_width,
                        int dpi) {
    // At dpi 144, mul_div(144, 100, 96) = 150, so scale(200) = 300. unscale uses mul_div(96, 100,
    // 144) = 67, so unscale(300) = 201, not 200.
    auto scale = [dpi](int v) { return mul_div(v, mul_div(dpi, 100, 96), 100); };
    auto unscale = [dpi](int v) { return mul_div(v, mul_div(96, 100, dpi), 100); };
    PanelPos p;
    // The panel's unscaled root width is centred under the midpoint of the anchor, which is in
    // scaled pixels, and sits 5 scaled units below the anchor's bottom.
    p.x = unscale((anchor_left + anchor_right) / 2 - scale(root_width) / 2);
    p.y = unscale(anchor_bottom + scale(5));
    return p;
}

PanelPos fit_panel(PanelPos p, int root_width, int root_height, int anchor_top, int client_width,
                   int client_height, int dpi) {
    constexpr int kMargin = 12;
    auto unscale = [dpi](int v) { return mul_div(v, mul_div(96, 100, dpi), 100); };
    auto scale = [dpi](int v) { return mul_div(v, mul_div(dpi, 100, 96), 100); };
    const int width = unscale(client_width);
    const int height = unscale(client_height);
    // If the panel would pass the bottom margin, it is flipped above the anchor, ending 5 scaled
    // units above anchor_top.
    if (p.y + root_height > height - kMargin)
        p.y = unscale(anchor_top - scale(5)) - root_height;
    // std::max is applied last, so when the panel is wider than the client area, the left margin
    // of 12 wins.
    p.x = std::max(kMargin, std::min(p.x, width - kMargin - root_width));
    p.y = std::max(kMargin, std::min(p.y, height - kMargin - root_height));
    return p;
}
