#pragma once
// A model for the summary pipeline that records every (system, user) prompt pair and answers from
// a script, in order: a reply (text and reasoning flag), an error text, the notes it was asked to
// condense (echoed unchanged), or a wait that ends when the run's token fires (then "Summary generation was
// cancelled"). Past the script's end it answers with an error, so a test sees every call it did not expect.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "summary/processor/pipeline.hpp"

namespace qv::summary::testing {

struct Prompt {
    std::string system;
    std::string user;
};

class ScriptedModel {
public:
    struct Step {
        enum class Kind { Reply, Error, EchoSummaries, WaitForCancel } kind = Kind::Reply;
        std::string text;
        bool reasoning = false;
    };
    static Step reply(std::string text, bool reasoning = false) {
        return {Step::Kind::Reply, std::move(text), reasoning};
    }
    static Step error(std::string text) { return {Step::Kind::Error, std::move(text), false}; }
    static Step echo_summaries() { return {Step::Kind::EchoSummaries, {}, false}; }
    static Step wait_for_cancel() { return {Step::Kind::WaitForCancel, {}, false}; }

    explicit ScriptedModel(std::vector<Step> script) : script_(script.begin(), script.end()) {}

    processor::SummaryCall call() {
        return [this](http::Client&, const SummaryRequest& r) -> expected<Completion, std::string> {
            Step step;
            {
                std::lock_guard lock(mutex_);
                prompts_.push_back({r.system_prompt, r.user_prompt});
                if (script_.empty()) return unexpected(std::string("unexpected model call"));
                step = script_.front();
                script_.pop_front();
                waiting_ = step.kind == Step::Kind::WaitForCancel;
            }
            changed_.notify_all();
            switch (step.kind) {
                case Step::Kind::Reply:
                    return Completion{step.text, step.reasoning};
                case Step::Kind::Error:
                    return unexpected(step.text);
                case Step::Kind::EchoSummaries: {
                    const std::size_t open = r.user_prompt.find("<summaries>\n");
                    const std::size_t close = r.user_prompt.rfind("\n</summaries>");
                    if (open == std::string::npos || close == std::string::npos)
                        return unexpected(std::string("no notes to condense"));
                    return Completion{r.user_prompt.substr(open + 12, close - open - 12), false};
                }
                case Step::Kind::WaitForCancel:
                    if (r.cancel) r.cancel->wait_for(std::chrono::seconds(60));
                    return unexpected(std::string(SUMMARY_CANCELLED));
            }
            return unexpected(std::string("unreachable"));
        };
    }

    std::vector<Prompt> prompts() const {
        std::lock_guard lock(mutex_);
        return prompts_;
    }
    // Waits until a call is held by a wait step.
    bool wait_until_waiting() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return waiting_; });
    }

private:
    mutable std::mutex mutex_;  // guards script_, prompts_, waiting_
    std::condition_variable changed_;
    std::deque<Step> script_;
    std::vector<Prompt> prompts_;
    bool waiting_ = false;
};

}  // namespace qv::summary::testing
