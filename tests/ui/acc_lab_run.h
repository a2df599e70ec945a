// One acceleration run of the client's main window in the network lab, driven
// by clicks through the X server, step by step with a picture of each:
//
//   1 the home page with the lab game's card
//   2 the card's hover panel
//   3 the node window, pinging the two relay nodes
//   4 the node window with its rows (node-a, the one without delay, first);
//     its ok button starts
//   5 accelerated: the acceleration page with the line figures of the
//     engine's reports; its back button shows the home page
//   6 the card accelerated (both rings, its stop button); its overlay opens
//     the page again
//   7 the page again; its start button starts the game's program, the lab's
//     downloader
//   8 the download done through the relay, the page's live figures; its
//     stop button stops
//   9 idle again: the home page, the card without its overlay
//
// The lab: node-a (203.0.113.10:7000, the relay-node peer with its control
// channel and TCP relay) answers pings at once, node-b (203.0.113.11:7000)
// 40 ms late; a web server (203.0.113.80:8080) serves the download. The main
// window is the program's own (MainWnd with the process's managers); the
// real ove_trin runs in the lab's "client" in capture mode 16.
//
// The main window runs inside the calling program rather than the program
// Vestorila being driven from outside: a click needs the position of a
// control, which only the process that laid the window out knows (the home
// page's cards and the node rows are made at run time).
//
// Needs root; the calling thread becomes the interface thread, and the
// process's display (GtkBackend) is set up here: one run per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace acclab {

struct Options {
    std::string pictures;     // folder for the steps' pictures (made, emptied)
    bool own_display = true;  // an Xvfb of the run's own; else $DISPLAY
    int pause_ms = 0;         // before each step's action, for a person watching
    std::size_t download_size = 8u << 20;
    // The lab's folder, kept (accel_lab::Setup::home); empty: a temporary one.
    std::string lab_home;
    // Progress lines ("step 3: ..."), as they happen. While the window runs
    // the standard output goes to a file (the engine's console writes
    // there): say on the standard error.
    std::function<void(const std::string&)> say;
};

struct Report {
    bool lab = false;  // false: the lab could not be made here (why)
    std::string why;
    std::vector<std::string> errors;  // set-up failures, steps not reached in time
    std::vector<std::string> pictures;

    // The node window's rows, in order: name and global delay text.
    std::vector<std::string> row_names, row_delays;
    // While accelerated.
    bool card_accelerated = false;
    bool page_shown = false;
    std::vector<std::pair<std::string, std::string>> figures;  // label, text (first report)
    std::vector<std::pair<std::string, std::string>> live;     // after the download
    std::string node_text, mode_text, area_text, elapsed_text;
    // The download.
    std::size_t downloaded = 0;
    double speed = 0;  // bytes per second, as curl measured it
    bool content_checked = false;
    std::string download_error;
    std::uint64_t relayed = 0;  // bytes node-a's relay carried to the client
    std::string web_peer;       // the address the web server saw
    // After the stop.
    bool card_idle_after = false;
    bool main_pages_after = false;
    std::int32_t acc_game_after = -1;
    int engine_pid_after = -1;
    std::size_t rules_left = 0, routes_left = 0;
    bool adapter_left = true;
    double seconds = 0;
};

Report run(const Options& options);

}  // namespace acclab
