#include "support/test_ca.hpp"

#include <atomic>
#include <cstdio>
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
    TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "ca.key"};
    const auto ca_key = ca.ca_key;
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

TestCa::Leaf TestCa::issue_leaf(const std::string& alt_names, bool expired) const {
    static std::atomic<int> counter{0};
    const auto dir = make_temp_dir("test-ca-leaf");
    Leaf leaf{dir / "leaf.pem", dir / "leaf.key"};
    const auto csr = dir / "leaf.csr";
    const auto ext = dir / "leaf.ext";
    write_file(ext,
               "basicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName=" + alt_names + "\n");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + q(leaf.key) +
        " -out " + q(csr) + " -subj '/CN=leaf" + std::to_string(++counter) + "'");
    if (!expired) {
        run("openssl x509 -req -in " + q(csr) + " -CA " + q(ca_cert) + " -CAkey " + q(ca_key) +
            " -CAcreateserial -days 2 -out " + q(leaf.cert) + " -extfile " + q(ext));
        return leaf;
    }
    // Only the ca tool sets both dates freely.
    const auto config = dir / "ca.cnf";
    write_file(dir / "index.txt", "");
    write_file(dir / "serial", "1000\n");
    write_file(config, "[ca]\ndefault_ca = here\n[here]\ndatabase = " + (dir / "index.txt").string() +
                           "\nnew_certs_dir = " + dir.string() + "\nserial = " + (dir / "serial").string() +
                           "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n[any]\ncommonName = supplied\n");
    run("openssl ca -batch -notext -config " + q(config) + " -cert " + q(ca_cert) + " -keyfile " + q(ca_key) +
        " -in " + q(csr) + " -out " + q(leaf.cert) + " -extfile " + q(ext) +
        " -startdate 20200101000000Z -enddate 20200102000000Z");
    return leaf;
}

std::string TestCa::sha256_fingerprint(const std::filesystem::path& cert) {
    const std::string command = "openssl x509 -noout -fingerprint -sha256 -in " + q(cert);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("openssl failed: " + command);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    if (pclose(pipe) != 0) throw std::runtime_error("openssl failed: " + command);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace qv::test
