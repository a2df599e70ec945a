// The local service as a program, for demos and manual runs:
//   service_peer --pki DIR [--files PREFIX=FOLDER]... [--log FILE] [--plain]
// Makes the test certificates in DIR, prints "port N" and "ca FILE", serves
// until stdin closes. --help prints the usage; a wrong command line ends with
// status 2 before anything is made.
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/peers/service/service_peer.h"
#include "tests/peers/service/test_pki.h"
#include "utilities/util/tool_command_line.h"

int main(int argc, char** argv) {
    util::ToolCommandLine line(
        "service_peer",
        "usage: service_peer --pki DIR [--files PREFIX=FOLDER]... [--log FILE] [--plain]\n"
        "  the local service: makes test certificates in DIR, prints its port, serves\n"
        "  until standard input closes",
        {{"--pki", true}, {"--files", true}, {"--log", true}, {"--plain", false}});
    if (const int status = line.parse(argc, argv); status >= 0)
        return status;
    if (!line.operands().empty())
        return line.refuse("unexpected argument " + line.operands()[0]);
    const std::string pki_dir = line.value("--pki"), log_file = line.value("--log");
    const bool plain = line.given("--plain");
    std::vector<std::pair<std::string, std::string>> folders;
    for (const std::string& spec : line.values("--files")) {
        const auto eq = spec.find('=');
        if (eq == std::string::npos)
            return line.refuse("--files takes PREFIX=FOLDER");
        folders.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
    }
    if (pki_dir.empty())
        return line.refuse("--pki DIR is required");
    peer::TestPki pki;
    if (!peer::make_test_pki(pki_dir, pki))
        return 1;
    peer::ServicePeer service(!plain, pki.server_cert, pki.server_key);
    for (const auto& [prefix, folder] : folders)
        service.serve_folder(prefix, folder);
    if (!log_file.empty())
        service.set_log_file(log_file);
    if (!service.start()) {
        std::cerr << "cannot start the service\n";
        return 1;
    }
    std::cout << "port " << service.port() << "\nca " << pki.ca_cert << "\napi "
              << service.api_url() << std::endl;
    std::string input;
    while (std::getline(std::cin, input)) {
    }
    service.stop();
    return 0;
}
