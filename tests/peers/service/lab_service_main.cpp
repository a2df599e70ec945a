// The lab service as a program, for scripts/run and manual runs:
//   lab_service --folder DIR [--host ADDR] [--port N] [--relay IP:PORT]
//               [--game-process NAME] [--log FILE] [--seconds N]
//               [--client-data DIR] [--start-up-delay MS] [--sign-in-delay MS]
// The data-file key comes from the environment (VESTORILA_DATA_FILE_KEY,
// 27 characters), never from the command line, where every user sees it.
// Prints "api URL", "ca FILE", "installed DIR", "account PHONE PASSWORD"
// and "ready", then serves until SIGTERM, SIGINT or SIGHUP, or until N
// seconds have passed.
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/peers/service/lab_service.h"

int main(int argc, char** argv) {
    peer::LabConfig config;
    std::string log_file, client_data;
    long seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--folder" && has_value) {
            config.folder = argv[++i];
        } else if (arg == "--host" && has_value) {
            config.host = argv[++i];
        } else if (arg == "--port" && has_value) {
            config.port = std::atoi(argv[++i]);
        } else if (arg == "--relay" && has_value) {
            const std::string relay = argv[++i];
            const auto colon = relay.rfind(':');
            if (colon == std::string::npos) {
                std::cerr << "--relay takes IP:PORT\n";
                return 2;
            }
            config.relay_ip = relay.substr(0, colon);
            config.relay_port = std::atoi(relay.c_str() + colon + 1);
        } else if (arg == "--game-process" && has_value) {
            config.game_process = argv[++i];
        } else if (arg == "--log" && has_value) {
            log_file = argv[++i];
        } else if (arg == "--start-up-delay" && has_value) {
            config.start_up_delay_ms = std::atoi(argv[++i]);
        } else if (arg == "--sign-in-delay" && has_value) {
            config.sign_in_delay_ms = std::atoi(argv[++i]);
        } else if (arg == "--client-data" && has_value) {
            client_data = argv[++i];
        } else if (arg == "--seconds" && has_value) {
            seconds = std::atol(argv[++i]);
        } else {
            std::cerr
                << "usage: lab_service --folder DIR [--host ADDR] [--port N] [--relay IP:PORT] "
                   "[--game-process NAME] [--log FILE] [--seconds N] [--client-data DIR] "
                   "[--start-up-delay MS] [--sign-in-delay MS]\n";
            return 2;
        }
    }
    if (config.folder.empty()) {
        std::cerr << "--folder DIR is required\n";
        return 2;
    }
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
