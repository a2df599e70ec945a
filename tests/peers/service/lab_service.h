// The lab service: the local HTTPS service answering what the client asks at
// start-up and while it runs, with content made for a lab. Written from the
// service's wire formats alone (no production headers):
//   - "client_start_up": one advertisement (the main window's pop-up, shown
//     at every start) and no update;
//   - sign-in of one lab account ("phone_num_login" with its password,
//     "phone_num_md5_login" with the digest the service keeps), refusing any
//     other; registration, password change and check codes are refused;
//   - "client_heart_beat", "order_query" (one paid order), "order_create",
//     "user_feed_back" and "client_count_event";
//   - the four data files under /config/ (a lab catalogue whose one game is
//     the lab's downloader program, a server tree naming the lab's relay
//     node), enciphered with the lab's data-file key;
//   - the notice feed (/notice/posts), the advertisement picture and the
//     game's two pictures.
// Its certificate authority is made with it; the client trusts it through
// its "service_ca_file" setting and reads the data files with the lab key
// through its "data_file_key" setting.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/peers/service/service_peer.h"
#include "tests/peers/service/test_pki.h"

namespace peer {

struct LabConfig {
    std::string folder;              // made by the caller; pki/, config/ and installed/ go here
    std::string host = "127.0.0.1";  // the address served on and named by the certificate
    int port = 0;                    // 0: a free port
    std::string data_key;            // 27 ASCII characters
    std::string relay_ip = "203.0.113.10";
    int relay_port = 7000;
    std::string game_process = "curl";  // the catalogue's game is this program
    std::string phone = "+8613800000000";
    std::string password = "lab-password";
    std::string client_version = "1.0.1";
    std::int64_t heart_beat_ms = 60000;
    // Pauses before the start-up and sign-in answers, so that a person (or a
    // screenshot) sees the splash, and the main window before it signs in.
    int start_up_delay_ms = 0;
    int sign_in_delay_ms = 0;
};

// RC4 of data under key (the data files' cipher); the same call deciphers.
std::string rc4(const std::string& key, const std::string& data);
// MD5 of data as 32 lower-case hexadecimal characters.
std::string md5_hex(const std::string& data);

// The lab's recharge page (its "recharge_url"): the lab's goods, the
// signed-in number through the client's bridge, and order buttons whose
// answer (the lab takes no payment) is shown as it comes back.
std::string lab_recharge_page();

class LabService {
public:
    explicit LabService(LabConfig config);
    ~LabService();
    LabService(const LabService&) = delete;
    LabService& operator=(const LabService&) = delete;

    // Makes the certificates, serves, and writes the data files (their URLs
    // name the bound port). False with the reason in *why.
    bool start(std::string* why);
    void stop();

    const LabConfig& config() const { return config_; }
    std::string base_url() const { return peer_->base_url(); }
    std::string api_url() const { return peer_->api_url(); }
    std::string ca_file() const { return pki_.ca_cert; }
    // The four data files as a client installs them (enciphered), to be put
    // into the client's data folder before its first start.
    std::string installed_folder() const { return config_.folder + "/installed"; }
    // Seeds a client's per-user data folder ($XDG_DATA_HOME/ves_tor_ila/data):
    // the four data files, and the settings file remembering the lab account
    // (so the main window signs in by itself), with the lab game in the
    // user's games and the close button chosen to end the program. False with the reason in *why.
    bool write_client_data(const std::string& data_folder, std::string* why) const;
    // The digest the service keeps for the lab account's password, which the
    // md5 sign-in sends.
    std::string passwd_md5() const { return md5_hex(config_.password); }
    ServicePeer& peer() { return *peer_; }

    // The documents of the data files (plain JSON).
    nlohmann::json product() const;
    nlohmann::json version() const;
    nlohmann::json game() const;
    nlohmann::json server() const;

private:
    bool write_files(std::string* why);
    void script_api();
    Script login(const Recorded& r, bool digest) const;

    LabConfig config_;
    TestPki pki_;
    std::unique_ptr<ServicePeer> peer_;
};

}  // namespace peer
