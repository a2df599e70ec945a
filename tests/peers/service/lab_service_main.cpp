// The lab service as a program, for scripts/run and manual runs:
//   lab_service --folder DIR [--host ADDR] [--port N] [--relay IP:PORT]
//               [--game-process NAME] [--log FILE] [--seconds N]
//               [--client-data DIR] [--start-up-delay MS] [--sign-in-delay MS]
// The data-file key comes from the environment (VESTORILA_DATA_FILE_KEY,
// 27 characters), never from the command line, where every user sees it.
// Prints "api URL", "ca FILE", "installed DIR", "account PHONE PASSWORD"
// and "ready", then serves until SIGTERM, SIGINT or SIGHUP, or until N
// seconds have passed. --help prints the usage; a wrong command line ends
// with status 2 before anything is made.
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/peers/service/lab_service.h"
#include "utilities/util/tool_command_line.h"

int main(int argc, char** argv) {
    const std::string usage =
        "usage: lab_service --folder DIR [--host ADDR] [--port N] [--relay IP:PORT] "
        "[--game-process NAME] [--log FILE] [--seconds N] [--client-data DIR] "
        "[--start-up-delay MS] [--sign-in-delay MS]\n"
        "  the lab's stand-in for the acceleration service over HTTPS; the data-file key\n"
        "  comes from VESTORILA_DATA_FILE_KEY";
    util::ToolCommandLine line("lab_service", usage,
                               {{"--folder", true},
                                {"--host", true},
                                {"--port", true},
                                {"--relay", true},
                                {"--game-process", true},
                                {"--log", true},
                                {"--start-up-delay", true},
                                {"--sign-in-delay", true},
                                {"--client-data", true},
                                {"--seconds", true}});
    if (const int status = line.parse(argc, argv); status >= 0)
        return status;
    if (!line.operands().empty())
        return line.refuse("unexpected argument " + line.operands()[0]);
    peer::LabConfig config;
    config.folder = line.value("--folder");
    config.host = line.value("--host", config.host);
    if (line.given("--port"))
        config.port = std::atoi(line.value("--port").c_str());
    if (line.given("--relay")) {
        const std::string relay = line.value("--relay");
        const auto colon = relay.rfind(':');
        if (colon == std::string::npos)
            return line.refuse("--relay takes IP:PORT");
        config.relay_ip = relay.substr(0, colon);
        config.relay_port = std::atoi(relay.c_str() + colon + 1);
    }
    config.game_process = line.value("--game-process", config.game_process);
    if (line.given("--start-up-delay"))
        config.start_up_delay_ms = std::atoi(line.value("--start-up-delay").c_str());
    if (line.given("--sign-in-delay"))
        config.sign_in_delay_ms = std::atoi(line.value("--sign-in-delay").c_str());
    const std::string log_file = line.value("--log"), client_data = line.value("--client-data");
    const long seconds = std::atol(line.value("--seconds", "0").c_str());
    if (config.folder.empty())
        return line.refuse("--folder DIR is required");
    const char* key = std::getenv("VESTORILA_DATA_FILE_KEY");
    config.data_key = key ? key : "";

    // The signals are taken by sigwait below, on this thread only.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    peer::LabService lab(config);
    std::string why;
    if (!lab.start(&why)) {
        std::cerr << "lab_service: " << why << "\n";
        return 1;
    }
    if (!client_data.empty() && !lab.write_client_data(client_data, &why)) {
        std::cerr << "lab_service: " << why << "\n";
        return 1;
    }
    if (!log_file.empty())
        lab.peer().set_log_file(log_file);
    std::cout << "api " << lab.api_url() << "\nsite " << lab.base_url() << "/site/"
              << "\nca " << lab.ca_file() << "\ninstalled " << lab.installed_folder()
              << "\naccount " << config.phone << " " << config.password << "\nready" << std::endl;
    if (seconds > 0) {
        const timespec limit{seconds, 0};
        sigtimedwait(&stop_signals, nullptr, &limit);
    } else {
        int signal = 0;
        sigwait(&stop_signals, &signal);
    }
    lab.stop();
    return 0;
}
