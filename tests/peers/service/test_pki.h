// Certificates for the local HTTPS service, made at test time with OpenSSL:
// a test certificate authority, a server certificate it signs for
// 127.0.0.1 / localhost, one it signs for another name only, and a
// self-signed one that no client trusts.
#pragma once

#include <string>

namespace peer {

struct TestPki {
    std::string dir;          // the folder holding the files below
    std::string ca_cert;      // PEM of the test CA
    std::string server_cert;  // signed by the CA for IP 127.0.0.1, ::1 and DNS localhost
    std::string server_key;
    std::string other_name_cert;  // signed by the CA for DNS other.invalid only
    std::string other_name_key;
    std::string untrusted_cert;  // self-signed for 127.0.0.1 and localhost
    std::string untrusted_key;
};

// Makes the files in dir (which must exist). False, with a message on
// stderr, when OpenSSL fails. extra_san: further names of the server
// certificate, in OpenSSL's form ("IP:198.51.100.1,DNS:lab.test").
bool make_test_pki(const std::string& dir, TestPki& pki, const std::string& extra_san = "");

}  // namespace peer
