#pragma once
// A certificate authority made at test time with the openssl CLI, and a `localhost` server
// certificate it signs (also valid for 127.0.0.1), for fake HTTPS peers. Keys live only in the
// test's temporary folder.
#include <filesystem>

namespace qv::test {

struct TestCa {
    std::filesystem::path ca_cert;      // PEM: hand to the client under test as its trust anchor
    std::filesystem::path server_cert;  // PEM: the server's certificate, CN and SAN localhost
    std::filesystem::path server_key;   // PEM: its private key

    // A new CA and server certificate in a fresh folder; throws when openssl fails.
    static TestCa create();
};

}  // namespace qv::test
