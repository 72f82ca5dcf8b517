#pragma once
// A plain libcurl JSON POST with a bearer key, nothing of the program's own client: the baseline the
// HTTP benchmarks compare against. The body must outlive the handle (libcurl does not copy it).
#include <curl/curl.h>

#include <string>

namespace qv::bench {

class PlainPost {
public:
    PlainPost(const std::string& url, const std::string& body, const std::string& key) : easy_(curl_easy_init()) {
        headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + key).c_str());
        headers_ = curl_slist_append(headers_, "Content-Type: application/json");
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &PlainPost::collect);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &reply_);
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    }
    ~PlainPost() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(easy_);
    }
    PlainPost(const PlainPost&) = delete;
    PlainPost& operator=(const PlainPost&) = delete;

    // Sends the request once more (over the kept connection, when there is one); true on a 200.
    bool perform() {
        reply_.clear();
        const CURLcode rc = curl_easy_perform(easy_);
        long status = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        return rc == CURLE_OK && status == 200;
    }
    const std::string& reply() const { return reply_; }

private:
    static size_t collect(char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    }

    CURL* easy_;
    curl_slist* headers_ = nullptr;
    std::string reply_;
};

}  // namespace qv::bench
