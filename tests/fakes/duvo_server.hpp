#pragma once
// A fake Duvo+ transcription server: HTTPS on 127.0.0.1 with a certificate and key the test gives
// (any leaf of a TestCa), serving POST /v1/audio/transcriptions. It answers from a script (one
// queued reply per request; the last one repeats) and logs every request with its headers and its
// multipart parts in the order they came.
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

struct DuvoPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

struct DuvoRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-case
    std::vector<DuvoPart> parts;
    std::optional<std::string> header(const std::string& lower_name) const;
    const DuvoPart* part(const std::string& name) const;
};

struct DuvoReply {
    int status = 200;
    std::string body = R"({"text":"scripted remote words"})";
    std::map<std::string, std::string> headers;  // such as Location
};

class FakeDuvo {
public:
    FakeDuvo(const std::filesystem::path& cert, const std::filesystem::path& key);
    ~FakeDuvo();

    int port() const { return port_; }
    std::string origin() const;  // https://localhost:PORT

    void script(std::vector<DuvoReply> replies);
    std::vector<DuvoRequest> requests() const;

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::vector<DuvoReply> script_{DuvoReply{}};
    std::vector<DuvoRequest> requests_;
};

// A `{"text": ...}` reply.
std::string duvo_text_json(const std::string& text);

}  // namespace qv::fakes
