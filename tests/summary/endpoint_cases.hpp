/*
 * Holds the expected answers for endpoint normalisation as plain data, so that two independent
 * implementations can be held to one list. Callers loop over the rows and compare either the
 * canonical text or the refusal. A changed row therefore has to satisfy both the policy test and
 * the Node test.
 */
#pragma once
// Endpoint texts with the canonical form the endpoint policy gives them (none: refused). The same
// table is checked against our policy and against Node's URL parser running the same rules.
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// One raw text and its answer. An empty optional means the input must be refused, which differs
// from a canonical form that is an empty string.
struct EndpointCase {
    std::string input;
    std::optional<std::string> canonical;
};

// Builds a fresh vector on each call; inline lets several test sources include the header without
// duplicate definitions.
inline std::vector<EndpointCase> endpoint_cases() {
    using std::nullopt;
    return {
        {"http://localhost:11434", "http://localhost:11434"},
        {"http://localhost:11434/", "http://localhost:11434"},
        {"  HTTP://LOCALHOST:80/api//  ", "http://localhost/api"},
        {"https://127.0.0.1:8443/api/chat/", "https://127.0.0.1:8443/api/chat"},
        {"\u3000https://api.example.com/v1\u00a0", "https://api.example.com/v1"},
        {"http://0x7f.1", "http://127.0.0.1"},
        {"http://0300.0250.1.1:8080/v1", "http://192.168.1.1:8080/v1"},
        {"http://4294967295/", "http://255.255.255.255"},
        {"http://1.2.3.4./", "http://1.2.3.4"},
        {"http://[0:0:0:0:0:0:0:1]:11434/", "http://[::1]:11434"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]"},
        {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]"},
        {"https://Bücher.de/ä b", "https://xn--bcher-kva.de/%C3%A4%20b"},
        {"http://FAß.de/", "http://xn--fa-hia.de"},
        {"http://ex%41mple.com/", "http://example.com"},
        {"http://ｅｘａｍｐｌｅ.com/", "http://example.com"},
        {"https://h:443/x", "https://h/x"},
        {"http://h:443", "http://h:443"},
        {"http://h:/x", "http://h/x"},
        {"http://h/a/./b/../c/", "http://h/a/c"},
        {"http://h/a/%2e%2E/b", "http://h/b"},
        {"http://h/{x}`\"<>", "http://h/%7Bx%7D%60%22%3C%3E"},
        {"http://h/a%2fb", "http://h/a%2fb"},
        {"http:h/v1", "http://h/v1"},
        {"http:///h", "http://h"},
        {"http://@h/", "http://h"},
        {"http://:@h", "http://h"},
        {"http://a_b.example/", "http://a_b.example"},
        {"  HTTP://LOCALHOST:80/api//  \n", nullopt},
        {"http://h/\u0085", nullopt},
        {"http://h\x7f/", nullopt},
        {"http:\\\\h/", nullopt},
        {"http://h/a\\b", nullopt},
        {"http://u@h", nullopt},
        {"http://:p@h", nullopt},
        {"http://h/?", nullopt},
        {"http://h/#", nullopt},
        {"http://h/v1?key=1", nullopt},
        {"ftp://h", nullopt},
        {"file:///etc/passwd", nullopt},
        {"localhost:11434", nullopt},
        {"127.0.0.1:11434", nullopt},
        {"h/v1", nullopt},
        {"", nullopt},
        {"http://", nullopt},
        {"http://h:65536/", nullopt},
        {"http://1.2.3.4.5/", nullopt},
        {"http://1.2.3.256/", nullopt},
        {"http://4294967296/", nullopt},
        {"http://09/", nullopt},
        {"http://[::1%25eth0]/", nullopt},
        {"http://[::1/", nullopt},
        {"http://a b/", nullopt},
        {"http://a^b/", nullopt},
        {"http://xn--a.com/", nullopt},
    };
}

}  // namespace qv::test
