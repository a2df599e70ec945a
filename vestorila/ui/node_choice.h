// What the node choice window and its mode panel decide, apart from their
// controls: the node rows made from a ping run, the figures' texts, the mode
// options and where a floating panel goes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utilities/acc/ping_entry.h"
#include "utilities/model/server_file.h"

// One row of the node list. Negative figures show "--".
struct NodeRow {
    model::ServerInfo server;  // the global probe's address, port and name
    std::string name;
    std::int32_t entry = -1, global = -1, loss = -1, load = -1;
};

// Pairs each listed server with its first common and first global probe (by
// address and port), sorts the pairs by the global delay and makes the rows;
// the entry delay is the common one unless that exceeds the global one while
// the common probe got a reply. A server without both probes gets no row. A
// probe that was never sent (the run stopped before sending) shows "--" for
// its figures and sorts last, never as the best node.
std::vector<NodeRow> make_node_rows(const std::vector<model::ServerInfo>& servers,
                                    const std::vector<acc::ping_entry>& probes);

// "12ms" / "--"; "5%" / "--"; "低" "中" "高" "满" for 0..3, "--" otherwise.
std::string node_delay_text(std::int32_t ms);
std::string node_loss_text(std::int32_t percent);
const char* node_load_text(std::int32_t load);

// The four mode options ("mode1".."mode4", bits 4, 8, 16, 32).
inline constexpr std::array<std::int32_t, 4> kModeBits = {4, 8, 16, 32};

struct ModeOptions {
    std::array<bool, 4> enabled{}, selected{};
};

// The options for an area allowing `allowed` with `selected` chosen.
ModeOptions mode_options(std::int32_t allowed, std::int32_t selected);
// The user sets option i to on; false (and the option stays selected) when
// that would leave no option selected: the caller shows the tip.
bool set_mode_option(ModeOptions& options, std::size_t i, bool on);
// The bit set after the panel closed: the four bits from the options, every
// other bit of previous kept.
std::int32_t mode_result(const ModeOptions& options, std::int32_t previous);
// What a confirmed choice passes on: nothing while the set equals what the
// area allows (the engine chooses), else the set.
std::optional<std::int32_t> mode_to_pass(std::int32_t selected, std::int32_t allowed);

// Where a floating panel of root_width goes: centred under the anchor, 5
// pixels below it at 96 DPI, in the layout's unscaled coordinates.
struct PanelPos {
    int x = 0, y = 0;
};
PanelPos panel_position(int anchor_left, int anchor_right, int anchor_bottom, int root_width,
                        int dpi);
// Keeps a panel placed by panel_position inside a window whose client area is
// client_width x client_height window pixels, at least 12 pixels (96 DPI) from
// its edges: a panel that would pass the bottom goes above the anchor instead
// (5 pixels over its top), and one that would pass a side is moved in.
PanelPos fit_panel(PanelPos p, int root_width, int root_height, int anchor_top, int client_width,
                   int client_height, int dpi);
