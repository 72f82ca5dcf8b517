#pragma once
// A fake Talvoric CRM server: HTTPS on 127.0.0.1 with a `localhost` certificate from a test CA,
// serving POST /api/meetings/connect (pairing) and POST /api/meetings/ingest (publication). Each
// path answers from its own script (one queued reply per request; the last one repeats), every
// request is logged, a hook may run (for example to read the client's database) before the answer
// goes out, and a reply may hang until release() or the server stops.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_ca.hpp"

namespace httplib {
class SSLServer;
}

namespace qv::fakes {

struct TalvoricRequest {
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-case
    std::string body;
    std::optional<std::string> header(const std::string& lower_name) const;
};

struct TalvoricReply {
    int status = 200;
    std::string body;
    bool hang = false;  // hold the answer until release()
};

class FakeTalvoric {
public:
    explicit FakeTalvoric(const test::TestCa& ca);
    ~FakeTalvoric();

    int port() const { return port_; }
    std::string origin() const;  // https://localhost:PORT

    void script(const std::string& path, std::vector<TalvoricReply> replies);
    void before_answer(std::function<void(const TalvoricRequest&)> hook);
    std::vector<TalvoricRequest> requests() const;
    std::vector<TalvoricRequest> requests_to(const std::string& path) const;
    // Waits until a request is held by a hanging reply.
    void wait_hanging();
    void release();

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::vector<TalvoricReply>> scripts_;
    std::function<void(const TalvoricRequest&)> hook_;
    std::vector<TalvoricRequest> requests_;
    bool hanging_ = false;
    bool released_ = false;
};

// Answers for the pairing exchange.
std::string pairing_start_json(const std::string& origin, const std::string& expires_at,
                               const std::string& pairing_id = "pair-1");
std::string authorized_json(const std::string& token, const std::string& expires_at,
                            const std::string& workspace = "7d444840-9dc0-11d1-b245-5ffdce74fad2",
                            const std::string& user = "user-1");

}  // namespace qv::fakes
