#include "support/test_ca.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/test_env.hpp"

namespace qv::test {
namespace {

void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("openssl failed: " + command);
}

std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

TestCa TestCa::create() {
    const auto dir = make_temp_dir("test-ca");
    TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const auto ca_key = dir / "ca.key";
    const auto csr = dir / "server.csr";
    const auto ext = dir / "server.ext";
    write_file(ext,
               "basicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + ec + " -keyout " + q(ca_key) + " -out " + q(ca.ca_cert) +
        " -days 2 -subj '/CN=Quorvantelix test CA' -addext 'basicConstraints=critical,CA:TRUE'"
        " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    run("openssl req " + ec + " -keyout " + q(ca.server_key) + " -out " + q(csr) + " -subj '/CN=localhost'");
    run("openssl x509 -req -in " + q(csr) + " -CA " + q(ca.ca_cert) + " -CAkey " + q(ca_key) +
        " -CAcreateserial -days 2 -out " + q(ca.server_cert) + " -extfile " + q(ext));
    return ca;
}

}  // namespace qv::test
