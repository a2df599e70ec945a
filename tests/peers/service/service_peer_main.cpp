// The local service as a program, for demos and manual runs:
//   service_peer --pki DIR [--files PREFIX=FOLDER]... [--log FILE] [--plain]
// Makes the test certificates in DIR, prints "port N" and "ca FILE", serves
// until stdin closes.
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/peers/service/service_peer.h"
#include "tests/peers/service/test_pki.h"

int main(int argc, char** argv) {
    std::string pki_dir, log_file;
    bool plain = false;
    std::vector<std::pair<std::string, std::string>> folders;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--pki" && i + 1 < argc) {
            pki_dir = argv[++i];
        } else if (arg == "--log" && i + 1 < argc) {
            log_file = argv[++i];
        } else if (arg == "--files" && i + 1 < argc) {
            const std::string spec = argv[++i];
            const auto eq = spec.find('=');
            if (eq == std::string::npos) {
                std::cerr << "--files takes PREFIX=FOLDER\n";
                return 2;
            }
            folders.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
        } else if (arg == "--plain") {
            plain = true;
        } else {
            std::cerr << "usage: service_peer --pki DIR [--files PREFIX=FOLDER]... [--log FILE] "
                         "[--plain]\n";
            return 2;
        }
    }
    if (pki_dir.empty()) {
        std::cerr << "--pki DIR is required\n";
        return 2;
    }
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
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    service.stop();
    return 0;
}
