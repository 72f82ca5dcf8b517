// The download layer's rules that need no server: retries and back-off, cancellation, progress
// fractions, base address and URL shapes, token and proxy variables, Retry-After, Link paging and
// the HTML checks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ModelRegistry.hpp"
#include "Shared/BuildOS.hpp"
#include "Shared/Download/Cancellation.hpp"
#include "Shared/Download/FileDownloader.hpp"
#include "Shared/Download/HFClient.hpp"
#include "Shared/Download/RetryPolicy.hpp"
#include "Shared/ModelHub.hpp"
#include "fixture.hpp"

namespace mirelkast::test {
namespace {

using RetryPolicy::RetryAfterHint;

// Sets or removes environment variables for one test and restores them afterwards.
class EnvScope {
public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ~EnvScope() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

std::exception_ptr httpFailure(int status) {
    return std::make_exception_ptr(
        DownloadError::downloadFailed("x", std::make_exception_ptr(httpStatusError(status))));
}

std::exception_ptr rateLimitedHint(double seconds) {
    return std::make_exception_ptr(RetryAfterHint(std::make_exception_ptr(DownloadError::rateLimited(
                                                      429, "Rate limited while downloading x (HTTP 429)")),
                                                  seconds));
}

struct RetryCase {
    const char* name;
    std::vector<std::exception_ptr> failures;  // raised by attempts 1..n, then success
    std::vector<double> waits;
    bool succeeds;
    std::vector<std::string> suffixes;  // per warning: "" or " (server Retry-After)"
};

TEST(RetryPolicy, WaitsDoubleHonourTheServerHintAndStopAtTheRightError) {
    const auto timeout = std::make_exception_ptr(URLError(URLError::timedOut));
    const RetryCase cases[] = {
        {"three transient failures", {timeout, timeout, timeout}, {1, 2, 4}, true, {"", "", ""}},
        {"four server errors",
         {httpFailure(500), httpFailure(500), httpFailure(500), httpFailure(500)},
         {1, 2, 4},
         false,
         {"", "", ""}},
        {"not retryable", {httpFailure(404)}, {}, false, {}},
        {"hint of 10 s", {rateLimitedHint(10)}, {10}, true, {" (server Retry-After)"}},
        {"hint of 120 s", {rateLimitedHint(120)}, {30}, true, {" (server Retry-After)"}},
        {"short hint on attempt 2", {timeout, rateLimitedHint(0.5)}, {1, 2}, true, {"", ""}},
        {"hint on the last attempt",
         {timeout, timeout, timeout, rateLimitedHint(5)},
         {1, 2, 4},
         false,
         {"", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::vector<double> waits;
        int attempts = 0;
        auto run = [&] {
            return RetryPolicy::withRetry(
                "x", 4, 1.0, FileDownloader::logger(),
                [&](int attempt) {
                    EXPECT_EQ(attempt, ++attempts);
                    if (static_cast<size_t>(attempt) <= c.failures.size()) {
                        std::rethrow_exception(c.failures[static_cast<size_t>(attempt) - 1]);
                    }
                    return 7;
                },
                [&](double s) { waits.push_back(s); });
        };
        if (c.succeeds) {
            EXPECT_EQ(run(), 7);
        } else {
            try {
                run();
                ADD_FAILURE() << "no error";
            } catch (const RetryAfterHint&) {
                ADD_FAILURE() << "the hint wrapper escaped";
            } catch (const DownloadError& e) {
                EXPECT_EQ(DownloadError::describe(c.failures.back()), e.what());
            }
        }
        EXPECT_EQ(waits, c.waits);
        const auto warnings = log.messagesStartingWith("Download attempt ");
        ASSERT_EQ(warnings.size(), c.suffixes.size());
        for (size_t i = 0; i < warnings.size(); ++i) {
            char delay[16];
            std::snprintf(delay, sizeof delay, "%.1f", c.waits[i]);
            const std::string error = DownloadError::describe(c.failures[i]);
            const std::string expected =
                "Download attempt " + std::to_string(i + 1) + " for x failed: " + error;
            EXPECT_EQ(warnings[i].rfind(expected, 0), 0u) << warnings[i];
            EXPECT_TRUE(
                warnings[i].ends_with(std::string(". Retrying in ") + delay + "s" + c.suffixes[i] + "."))
                << warnings[i];
        }
        if (!c.waits.empty()) {
            EXPECT_TRUE(log.contains("[WARN] [DownloadUtils] Download attempt 1 for x failed"));
        }
    }
    EXPECT_NE(
        DownloadError::describe(httpFailure(500)).find(macosOrLinux("(HTTP error 500.)", "HTTP status 500.")),
        std::string::npos);
}

// The failures' descriptions in the words of the system the helper runs on: libcurl's own message
// follows in parentheses on Linux, where no error object of another system's words exists.
TEST(DownloadErrors, DescriptionsSpeakTheWordsOfThisSystem) {
    struct Case {
        std::string got;
        const char* macos;
        const char* linux_text;
    };
    const Case cases[] = {
        {DownloadError::describe(httpFailure(404)),
         "Failed to download x: The operation couldn\u2019t be completed. (HTTP error 404.)",
         "Failed to download x: The server answered with HTTP status 404."},
        {URLError(URLError::cannotFindHost, "Could not resolve host: hub.invalid").what(),
         "A server with the specified hostname could not be found. (Could not resolve host: hub.invalid)",
         "The server's host name could not be resolved. (Could not resolve host: hub.invalid)"},
        {URLError(URLError::notConnectedToInternet).what(), "The Internet connection appears to be offline.",
         "This computer has no network connection."},
        {URLError(URLError::secureConnectionFailed).what(),
         "An SSL error has occurred and a secure connection to the server cannot be made.",
         "The TLS connection to the server could not be made."},
        {URLError(URLError::serverCertificateUntrusted).what(), "The certificate for this server is invalid.",
         "The server's TLS certificate could not be verified."},
        {URLError(URLError::unknown, "Failure when receiving data").what(),
         "An unknown error occurred. (Failure when receiving data)",
         "The transfer failed. (Failure when receiving data)"},
        // Words true on both systems stay the same.
        {URLError(URLError::timedOut).what(), "The request timed out.", "The request timed out."},
        {URLError(URLError::cannotConnectToHost, "Connection refused").what(),
         "Could not connect to the server. (Connection refused)",
         "Could not connect to the server. (Connection refused)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, macosOrLinux(c.macos, c.linux_text));
}

TEST(RetryPolicy, RetryableAndCancellationRules) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool retryable;
        bool cancellation;
    };
    const Case cases[] = {
        {"HTTP 503", httpFailure(503), true, false},
        {"HTTP 404", httpFailure(404), false, false},
        {"URL cancelled", std::make_exception_ptr(URLError(URLError::cancelled)), false, true},
        {"time-out", std::make_exception_ptr(URLError(URLError::timedOut)), true, false},
        {"TLS failure", std::make_exception_ptr(URLError(URLError::secureConnectionFailed)), true, false},
        {"untrusted certificate", std::make_exception_ptr(URLError(URLError::serverCertificateUntrusted)),
         false, false},
        {"invalid artifact", std::make_exception_ptr(DownloadError::invalidArtifact("x", "empty file")), true,
         false},
        {"rate limited", std::make_exception_ptr(DownloadError::rateLimited(429, "m")), true, false},
        {"model not found", std::make_exception_ptr(DownloadError::modelNotFound("x")), false, false},
        {"file system", std::make_exception_ptr(std::filesystem::filesystem_error("w", std::error_code())),
         false, false},
        {"task cancelled", std::make_exception_ptr(CancellationError()), false, true},
        {"user cancelled", std::make_exception_ptr(DomainError(NSCocoaErrorDomain, 3072, "c")), false, true},
        {"cancelled underneath",
         std::make_exception_ptr(
             DomainError("Other", 1, "outer", std::make_exception_ptr(URLError(URLError::cancelled)))),
         false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RetryPolicy::isRetryable(c.error), c.retryable) << c.name;
        EXPECT_EQ(RetryPolicy::isCancellation(c.error), c.cancellation) << c.name;
    }

    // A chain that loops back to itself ends.
    auto looped = std::make_exception_ptr(DomainError("Other", 1, "loop"));
    try {
        std::rethrow_exception(looped);
    } catch (DomainError& e) {
        e.underlying = looped;
    }
    EXPECT_FALSE(RetryPolicy::isCancellation(looped));
}

TEST(RetryPolicy, TheDefaultWaitGivesWayToCancellation) {
    CancellationToken token;
    CancellationScope scope(token);
    std::thread canceller([&] { token.cancel(); });
    EXPECT_THROW(RetryPolicy::defaultSleeper(600), CancellationError);
    canceller.join();
    EXPECT_THROW(RetryPolicy::defaultSleeper(600), CancellationError);
}

TEST(ProgressReporter, FractionsOfEachPhase) {
    std::vector<DownloadProgress> reports;
    const ProgressReporter reporter{[&](const DownloadProgress& p) { reports.push_back(p); }, 0.5};
    reporter.listing();
    reporter.cachedModelsAvailable();
    reporter.compiling("b", 1, 2);
    reporter.compiling("never", 0, 0);
    reporter.liveBytes(10, 0, 0, 1);
    reporter.fileBoundary(0, 0, 0, 0);
    reporter.fileBoundary(5, 0, 1, 4);
    reporter.liveBytesCallback(100, 1000, 2, 3)(400, 999);
    reporter.finished();
    const std::vector<DownloadProgress> expected = {
        {0, DownloadPhase::listing()},
        {0.5, DownloadPhase::downloading(0, 0)},
        {0.75, DownloadPhase::compiling("b")},
        {0.5, DownloadPhase::downloading(0, 0)},
        {0.125, DownloadPhase::downloading(1, 4)},
        {0.25, DownloadPhase::downloading(2, 3)},
        {1, DownloadPhase::compiling("")},
    };
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(ProgressReporter::downloadFraction(0, 0, 3, 2), 1.0);
    EXPECT_FALSE(ProgressReporter{}.liveBytesCallback(0, 10, 0, 1));
}

TEST(ModelRegistry, BaseAddressOrderAndURLShapes) {
    EnvScope env;
    for (const char* name : {"REGISTRY_URL", "MODEL_REGISTRY_URL", "HF_ENDPOINT"})
        env.set(name, std::nullopt);
    EXPECT_EQ(ModelRegistry::baseURL(), "https://huggingface.co");
    env.set("HF_ENDPOINT", "http://127.0.0.1:9");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://127.0.0.1:9");
    env.set("MODEL_REGISTRY_URL", "http://model.registry");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://model.registry");
    env.set("REGISTRY_URL", "http://registry");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://registry");
    env.set("REGISTRY_URL", "");
    EXPECT_EQ(ModelRegistry::baseURL(), "");

    env.set("REGISTRY_URL", "https://hub.example");
    EXPECT_EQ(ModelRegistry::apiModels("o/r", "tree/main"), "https://hub.example/api/models/o/r/tree/main");
    EXPECT_EQ(ModelRegistry::apiModels("o/r", "tree/main/a/b"),
              "https://hub.example/api/models/o/r/tree/main/a/b");
    EXPECT_EQ(ModelRegistry::resolveModel("o/r", "a%20b.bin"),
              "https://hub.example/o/r/resolve/main/a%20b.bin");
    EXPECT_EQ(ModelRegistry::resolveModel("o/r", "onnx/model.onnx", "733a93b6"),
              "https://hub.example/o/r/resolve/733a93b6/onnx/model.onnx");
    EXPECT_EQ(ModelRegistry::apiDatasets("o/r", "p"), "https://hub.example/api/datasets/o/r/p");
    EXPECT_EQ(ModelRegistry::resolveDataset("o/r", "p"), "https://hub.example/datasets/o/r/resolve/main/p");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("o/r"), "https://hub.example/datasets/o/r/resolve/main");
    env.set("REGISTRY_URL", "https://hub.example/");
    EXPECT_EQ(ModelRegistry::resolveModel("o/r", "f"), "https://hub.example//o/r/resolve/main/f");
    env.set("REGISTRY_URL", "https://hub example");
    try {
        ModelRegistry::resolveModel("o/r", "f");
        ADD_FAILURE() << "an address with a space parsed";
    } catch (const ModelRegistry::Error& e) {
        EXPECT_STREQ(e.what(), "Invalid URL construction: https://hub example/o/r/resolve/main/f");
    }
    EXPECT_EQ(FileDownloader::percentEncodePath("dir/a b#c.bin"), "dir/a%20b%23c.bin");
}

TEST(ModelRegistry, TheFirstTokenVariablePresentWinsEvenEmpty) {
    struct Case {
        std::optional<std::string> hf, hub, api;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"", "abc", "def", ""},
        {std::nullopt, "abc", "def", "abc"},
        {std::nullopt, std::nullopt, "def", "def"},
    };
    EnvScope env;
    for (const auto& c : cases) {
        env.set("HF_TOKEN", c.hf);
        env.set("HUGGING_FACE_HUB_TOKEN", c.hub);
        env.set("HUGGINGFACEHUB_API_TOKEN", c.api);
        EXPECT_EQ(HFClient::huggingFaceToken(), c.token);
        const auto request = HFClient::authorizedRequest("https://h/x");
        EXPECT_EQ(request.value("Authorization"),
                  c.token ? std::optional("Bearer " + *c.token) : std::nullopt);
        EXPECT_EQ(request.timeoutInterval, 1800);
    }
}

TEST(ModelRegistry, ProxyVariablesNeedHostAndPortAndNeverShowPasswords) {
    EnvScope env;
    env.set("HTTPS_PROXY", "http://upper.case:1");
    env.set("https_proxy", "http://proxy.local:3128");
    env.set("http_proxy", "http://u:secret@plain");
    LogCapture log;
    const ProxySettings settings = ModelRegistry::configureProxySettings();
    EXPECT_EQ(settings.https, (ProxyEndpoint{"proxy.local", 3128}));
    EXPECT_FALSE(settings.http);
    EXPECT_TRUE(log.contains("[INFO] [ModelRegistry] Configured HTTPS proxy: proxy.local:3128"));
    EXPECT_TRUE(log.contains("[WARN] [ModelRegistry] Invalid HTTP proxy URL: http://***:***@plain"));
    EXPECT_FALSE(log.contains("secret"));

    env.set("https_proxy", "proxy.local");
    env.set("http_proxy", std::nullopt);
    EXPECT_TRUE(ModelRegistry::configureProxySettings().empty());
    EXPECT_EQ(ModelRegistry::maskCredentials("http://user@h:1/p@x"), "http://***@h:1/p@x");
    EXPECT_EQ(ModelRegistry::maskCredentials("http://h:1"), "http://h:1");
}

TEST(HFClient, RetryAfterForms) {
    const auto now = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
    struct Case {
        const char* value;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"120", 120},
        {"-5", 0},
        {"0.5", 0.5},
        {" 10", std::nullopt},
        {"10 ", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
        {"Tue, 14 Nov 2023 22:13:30 GMT", 10},
        {"Tue, 14 Nov 2023 22:00:00 GMT", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(HFClient::retryAfterValue(c.value, now), c.seconds) << c.value;
    EXPECT_FALSE(HFClient::retryAfter(HTTPURLResponse{429, "u", {}}));
}

TEST(HFClient, LinkHeaderNextPage) {
    struct Case {
        const char* header;
        std::optional<std::string> next;
    };
    const Case cases[] = {
        {"<https://h/p1>; rel=\"prev\", <https://h/p3>; rel=\"next\"", "https://h/p3"},
        {"<https://h/p2>; rel=\"prev next\"", "https://h/p2"},
        {"<https://h/P2?c=A>; REL=NEXT", "https://h/P2?c=A"},
        {"<https://h/p1>; rel=\"prev\"", std::nullopt},
        {"<https://h/p2>; title=x; rel=next; type=y", "https://h/p2"},
        {"https://h/p2; rel=next", std::nullopt},
        {"<https://h/p2; rel=next", std::nullopt},
        {"<https://h/a b>; rel=next", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HFClient::nextPageURL(std::string(c.header)), c.next) << c.header;
}

TEST(HFClient, MarkupWhereJSONWasExpected) {
    const std::string longPage = "\n  <!DOCTYPE HTML><html>" + std::string(200, 'x');
    struct Case {
        std::string body;
        bool html;
        std::optional<std::string> snippet;  // none: the body passes the JSON check
    };
    const Case cases[] = {
        {longPage, true, longPage.substr(3, 100)},
        {"<?xml version=\"1.0\"?><Error/>", true, "<?xml version=\"1.0\"?><Error/>"},
        {"<HTML><body>", true, "<HTML><body>"},
        {"<error>", false, "<error>"},
        {"[{\"path\":\"a\"}]", false, std::nullopt},
        {"not json at all", false, std::nullopt},
        {"\xff\xfe[]", false, std::nullopt},
        {"\xff<html>", false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HFClient::looksLikeHTML(c.body), c.html) << c.body;
        try {
            HFClient::validateJSONResponse(c.body, "sub/dir");
            EXPECT_FALSE(c.snippet) << c.body;
        } catch (const DownloadError& e) {
            ASSERT_TRUE(c.snippet) << c.body;
            EXPECT_EQ(e.kind, DownloadError::Kind::htmlErrorResponse);
            EXPECT_EQ(e.snippet, *c.snippet);
            EXPECT_EQ(std::string(e.what()),
                      "HuggingFace returned HTML instead of JSON for sub/dir (rate limit or "
                      "server issue): " +
                          *c.snippet);
        }
    }
}

}  // namespace
}  // namespace mirelkast::test
