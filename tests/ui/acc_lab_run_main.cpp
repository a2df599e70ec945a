// acc_lab_run: one acceleration run of the client's main window in a network
// lab of its own (acc_lab_run.h), for scripts/client-lab. Prints each step as
// it happens and a summary: the node window's rows, the line figures, the
// download (bytes, content check, speed, what the relay carried), and what
// the stop left behind.
//
//   acc_lab_run PICTURES_DIR [--display] [--pause-ms N] [--size-mib N] [--home DIR]
//
// --display: on $DISPLAY (a person watches; each step pauses 1500 ms unless
// --pause-ms says otherwise); else under an Xvfb of its own. --home: the
// lab's folder (the engine's HOME and log), kept after the run. --help prints
// the usage. Exit status 0 when every step was seen and every check held (or
// after --help), 2 when the lab cannot be made here (not root), 1 otherwise
// (a wrong command line included, refused before anything is done).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/ui/acc_lab_run.h"
#include "utilities/util/tool_command_line.h"

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A wrong command line ends with 1 (2 says the lab cannot be made here).
    util::ToolCommandLine line(
        "acc_lab_run",
        "usage: acc_lab_run PICTURES_DIR [--display] [--pause-ms N] [--size-mib N] [--home DIR]\n"
        "  one acceleration run of the client's main window in a network lab of its own (as\n"
        "  root); the pictures of each step go to PICTURES_DIR\n"
        "  --display     on $DISPLAY, pausing 1500 ms at each step (else its own Xvfb)\n"
        "  --pause-ms N  the pause at each step\n"
        "  --size-mib N  the size of the download in MiB (default 8)\n"
        "  --home DIR    the lab's folder, kept (made where missing; it must be empty): the\n"
        "                engine's HOME, its log in DIR/data/ves_tor_ila/log/ove_trin.log\n"
        "                (default: a temporary folder, removed at the end)",
        {{"--display", false}, {"--pause-ms", true}, {"--size-mib", true}, {"--home", true}}, 1);
    if (const int status = line.parse(argc, argv); status >= 0)
        return status;
    if (line.operands().size() != 1)
        return line.refuse("one pictures folder is needed");
    acclab::Options options;
    options.pictures = line.operands()[0];
    const bool pause_given = line.given("--pause-ms");
    options.own_display = !line.given("--display");
    if (pause_given)
        options.pause_ms = std::atoi(line.value("--pause-ms").c_str());
    if (line.given("--size-mib"))
        options.download_size =
            static_cast<std::size_t>(std::atoi(line.value("--size-mib").c_str())) << 20;
    if (line.given("--home"))
        options.lab_home = line.value("--home");
    if (!options.own_display && !pause_given)
        options.pause_ms = 1500;
    options.say = [](const std::string& line) {
        std::fprintf(stderr, "acceleration %s\n", line.c_str());
    };

    const acclab::Report r = acclab::run(options);
    if (!r.lab) {
        std::printf("acceleration: no network lab here (%s)\n", r.why.c_str());
        return 2;
    }
    std::printf("node window: ");
    for (std::size_t i = 0; i < r.row_names.size(); ++i)
        std::printf("%s%s %s", i ? ", " : "", r.row_names[i].c_str(), r.row_delays[i].c_str());
    std::printf("\n");
    std::printf("accelerated: node %s, %s, area %s; card %s\n", r.node_text.c_str(),
                r.mode_text.c_str(), r.area_text.c_str(),
                r.card_accelerated ? "accelerated" : "NOT accelerated");
    auto print_figures = [](const char* when, const auto& figures) {
        std::printf("figures %s:", when);
        for (const auto& [label, text] : figures)
            std::printf(" %s %s", label.c_str(), text.c_str());
        std::printf("\n");
    };
    print_figures("at the start", r.figures);
    print_figures("after the download", r.live);
    std::printf("download: %zu of %zu bytes, content %s, %.1f MiB/s (%.0f Mbit/s)%s%s\n",
                r.downloaded, options.download_size, r.content_checked ? "checked" : "WRONG",
                r.speed / (1 << 20), r.speed * 8 / 1e6, r.download_error.empty() ? "" : ": ",
                r.download_error.c_str());
    std::printf("relay node: %llu bytes relayed to the client; the web server saw %s\n",
                static_cast<unsigned long long>(r.relayed), r.web_peer.c_str());
    std::printf(
        "stop: card %s, %s; engine %s; left behind: %zu routes, %zu policy rules, "
        "adapter %s\n",
        r.card_idle_after ? "idle" : "NOT idle",
        r.main_pages_after ? "main pages shown" : "acceleration page still shown",
        r.engine_pid_after == 0 ? "ended" : "still running", r.routes_left, r.rules_left,
        r.adapter_left ? "still there" : "removed");
    for (const std::string& e : r.errors)
        std::printf("acceleration: %s\n", e.c_str());
    const bool ok = r.errors.empty() && r.row_names.size() == 2 && r.row_names[0] == "node-a" &&
                    r.card_accelerated && r.content_checked &&
                    r.downloaded == options.download_size && r.relayed >= options.download_size &&
                    r.card_idle_after && r.engine_pid_after == 0 && r.routes_left == 0 &&
                    r.rules_left == 0 && !r.adapter_left;
    std::printf("acceleration: %s in %.1f s\n", ok ? "all done" : "FAILED", r.seconds);
    return ok ? 0 : 1;
}
