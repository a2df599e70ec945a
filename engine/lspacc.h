// Capture mode 4: no virtual adapter; the provider (an LD_PRELOAD interposer
// listed in the preload list file by the register tools Pellimar64 and
// Pellimar32) hands the sockets of the listed game processes to the
// dispatcher, which listens on every interface. What the interposer needs is
// published in the shared parameter block.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "engine/accmgr.h"
#include "engine/net_sock/process_acc_rule.h"
#include "engine/share_mem_param.h"

// True when the machine runs 64-bit programs (then the 64-bit register tool
// runs before the 32-bit one).
bool is_64bit_windows();

class LspAcc : public CaptureMode {
public:
    // The engine's object, created on first use and never destroyed.
    static LspAcc& instance();

    // The blocks of the engine's own user (share_mem_param_name).
    LspAcc();
    LspAcc(std::string share_name, std::string lock_name);

    // Installs the provider, chooses the physical adapter, builds the rules,
    // starts the dispatcher on all interfaces and publishes the block, which
    // names the listeners by their loopback address (the interposer trusts
    // no other). 0, or -1 (logged). A failed start removes the block and
    // leaves what earlier steps set up.
    int start(LocalNetRecord& local, const ProcessAccConfigTable& configs,
              const ProcessAccConfig& default_config, const std::set<std::uint16_t>& lines,
              const acc::map_ret_best_line_server& best, const model::AreaGameInfo& area) override;

    // Stopping removes the block (a process that finds none goes direct);
    // the provider and the dispatcher stay in place.
    void stop() override;

    // "check install" through both register tools. 0, or -1 (logged).
    int install_lsp();

    // "removeall" through both register tools; failures are logged and the
    // removal goes on. Always 0. The adapter modes call it first in their
    // start, so the provider captures nothing while an adapter runs.
    static int remove_lsp();

    // The two register tools: the program folder followed by the name.
    static std::string tool_path(bool wide);

    // The provider check of the dispatcher: a flag-1 header is taken only
    // from a socket whose owner (looked up by its address) has the header's
    // name, ignoring letter case, and is listed in the published block.
    static bool provider_peer_allowed(std::uint32_t peer_ip, std::uint16_t peer_port, int protocol,
                                      const char* name);
    static bool peer_allowed(const std::set<std::string, ci_less>& listed, std::uint32_t peer_ip,
                             std::uint16_t peer_port, int protocol, const char* name);

    // Where the tools are looked for instead of the program folder (tests;
    // empty: the program folder).
    static void set_tool_dir(const std::string& dir);

private:
    std::mutex mutex_;
    ShareMemParam share_;
};
