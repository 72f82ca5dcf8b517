#pragma once
// A certificate authority made at test time with the openssl CLI, and a `localhost` server
// certificate it signs (also valid for 127.0.0.1), for fake HTTPS peers. Keys live only in the
// test's temporary folder.
#include <filesystem>
#include <string>

namespace qv::test {

struct TestCa {
    std::filesystem::path ca_cert;      // PEM: hand to the client under test as its trust anchor
    std::filesystem::path server_cert;  // PEM: the server's certificate, CN and SAN localhost
    std::filesystem::path server_key;   // PEM: its private key
    std::filesystem::path ca_key;       // PEM: the CA's private key, for further leaves

    // A new CA and server certificate in a fresh folder; throws when openssl fails.
    static TestCa create();

    struct Leaf {
        std::filesystem::path cert;
        std::filesystem::path key;
    };
    // Another server certificate of this CA, with `alt_names` as its subjectAltName (such as
    // "DNS:wrong.invalid"); `expired` makes it valid only for a day years ago. Throws when openssl fails.
    Leaf issue_leaf(const std::string& alt_names, bool expired) const;

    // "sha256 Fingerprint=AB:CD:..." of a PEM certificate, as the openssl tool prints it.
    static std::string sha256_fingerprint(const std::filesystem::path& cert);
};

}  // namespace qv::test
