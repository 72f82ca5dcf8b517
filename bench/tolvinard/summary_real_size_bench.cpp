// What a one-hour meeting's summary costs with a built-in model: the summary pipeline itself
// (generate_meeting_summary with the built-in provider's budgets, its sections, map and reduce calls,
// the report) with every model call sent to `tolvinard` as the program sends it (the catalogue
// entry's prompt template, sampling, context and stop texts), on a random-weight model of the
// entry's published architecture (tools/make_llm_sized_model.py). Printed: each call's prompt and
// generated tokens and time, the whole run in minutes, and the server's peak resident memory.
//
// A random model never ends its answer, so each call is given the length a real model's answer
// has: a map or reduce note as long as the pipeline asks for ("Aim for at most N characters", at
// about 4 characters per token), the report ANSWER_TOKENS tokens (the standard template filled in,
// about 4 KB). The pipeline is handed the noise cut to 4 bytes per generated token, so its later
// steps (section notes, whether a reduce round runs) see notes of a real answer's length. The
// transcript is English, so no language pass runs.
//
// The server is started without the program's lower priority, so on a shared machine the figure is
// the model's cost, not the share of processors the other work leaves it.
//
//   build/bench/summary_real_size_bench MODEL.gguf CATALOGUE_NAME WORDS_FILE [minutes]
#include <fmt/format.h>
#include <llama.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "summary/processor/pipeline.hpp"
#include "summary/processor/prompts.hpp"
#include "summary/summary_engine/client.hpp"
#include "summary/summary_engine/models.hpp"
#include "summary/summary_engine/sidecar.hpp"
#include "summary/summary_service.hpp"
#include "summary/templates/loader.hpp"
#include "support/build_paths.hpp"
#include "support/peak_rss.hpp"
#include "util/proc.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace qv::summary;

constexpr int ANSWER_TOKENS = 1000;  // the report
constexpr double BYTES_PER_TOKEN = 4.0;
constexpr int ROW_SECONDS = 8;  // one transcript row per 8 s of speech
constexpr int ROW_WORDS = 20;   // 150 words a minute

const char* const SPEAKERS[] = {"Priya", "Tom", "Anna", "Marco"};

// A meeting of `minutes` in the program's transcript form ("[mm:ss] [Speaker] text"), the words
// drawn from `words` by a fixed sequence.
std::string transcript(const std::vector<std::string>& words, int minutes) {
    std::string out;
    std::uint32_t state = 12345;
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (int t = 0; t < minutes * 60; t += ROW_SECONDS) {
        out += fmt::format("[{:02}:{:02}] [{}]", t / 60, t % 60, SPEAKERS[(next() >> 8) % 4]);
        for (int w = 0; w < ROW_WORDS; ++w) out += " " + words[(next() >> 8) % words.size()];
        if ((next() >> 8) % 3 == 0) out += fmt::format(" {} percent", (next() >> 8) % 100);
        out += ".\n";
    }
    return out;
}

struct CallFigure {
    std::string stage;
    int prompt_tokens = 0;
    int generated = 0;
    double seconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s MODEL.gguf CATALOGUE_NAME WORDS_FILE [minutes]\n", argv[0]);
        return 2;
    }
    const std::string model_path = std::filesystem::absolute(argv[1]).string();
    const auto entry = summary_engine::get_model_by_name(argv[2]);
    if (!entry) {
        std::fprintf(stderr, "unknown catalogue model %s\n", argv[2]);
        return 2;
    }
    std::vector<std::string> words;
    {
        std::ifstream in(argv[3]);
        for (std::string w; in >> w;) words.push_back(w);
    }
    const int minutes = argc > 4 ? std::atoi(argv[4]) : 60;
    if (words.empty() || minutes <= 0) return 2;

    // Only to count the prompts' tokens: the model's vocabulary, without its weights.
    llama_backend_init();
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    auto vparams = llama_model_default_params();
    vparams.vocab_only = true;
    llama_model* vocab_model = llama_model_load_from_file(model_path.c_str(), vparams);
    if (vocab_model == nullptr) return 1;
    const llama_vocab* vocab = llama_model_get_vocab(vocab_model);
    auto count_tokens = [&](const std::string& text) {
        return -llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, true, true);
    };

    qv::proc::Options options;
    options.argv = {qv::test::in_build_text(TOLVINARD_BINARY)};
    options.stdin_mode = qv::proc::Stdio::pipe;
    options.stderr_mode = qv::proc::Stdio::null;
    auto started = qv::proc::Child::start(options);
    if (!started) return 1;
    qv::proc::Child server = std::move(*started);

    processor::MeetingSummaryInput in;
    in.provider = LLMProvider::BuiltInAI;
    in.model_name = entry->name;
    in.transcript = transcript(words, minutes);
    in.template_id = "standard_meeting";
    auto tmpl = templates::get_template(in.template_id);
    if (!tmpl) return 1;
    in.tmpl = *tmpl;
    in.token_threshold = entry->context_size - CONTEXT_RESERVE;
    in.detected_language = "en";
    in.app_data_dir = std::filesystem::temp_directory_path();
    auto budgets = processor::summary_budgets(in);
    if (!budgets) {
        std::fprintf(stderr, "%s\n", budgets.error().c_str());
        return 1;
    }
    const int note_tokens = static_cast<int>(static_cast<double>(budgets->notes_budget) / BYTES_PER_TOKEN);
    unsigned cpus = 0;
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        cpus = static_cast<unsigned>(CPU_COUNT(&set));
    }
    std::printf("summary %s as %s (%.0f MB, random weights), %u cores: %d-minute transcript of %zu bytes, "
                "%d tokens\n",
                std::filesystem::path(model_path).filename().c_str(), entry->name.c_str(),
                static_cast<double>(std::filesystem::file_size(model_path)) / 1e6, cpus, minutes,
                in.transcript.size(), count_tokens(in.transcript));

    std::vector<CallFigure> figures;
    const summary_engine::SamplingParams sampling = summary_engine::sanitize_sampling(entry->sampling);
    processor::SummaryCall call = [&](qv::http::Client&,
                                      const SummaryRequest& r) -> qv::expected<Completion, std::string> {
        CallFigure f;
        if (r.system_prompt == processor::prompts::INTERMEDIATE_SYSTEM_PROMPT)
            f.stage = r.user_prompt.find("<summaries>") != std::string::npos ? "reduce" : "map";
        else
            f.stage = r.user_prompt.find("<document>") != std::string::npos ? "language pass" : "report";
        f.generated = f.stage == "report" ? ANSWER_TOKENS : note_tokens;
        auto prompt = summary_engine::format_prompt(entry->prompt_template, r.system_prompt, r.user_prompt);
        if (!prompt) return qv::unexpected(prompt.error());
        f.prompt_tokens = count_tokens(*prompt);
        summary_engine::Request request;
        request.prompt = std::move(*prompt);
        request.max_tokens = f.generated;
        request.context_size = entry->context_size;
        request.model_path = model_path;
        summary_engine::apply_sampling(request, sampling);
        const auto t0 = Clock::now();
        if (!server.write_stdin(request.to_line() + "\n", 10s)) return qv::unexpected(std::string("write failed"));
        auto answer = server.read_line(7200s);
        f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (answer.status != qv::proc::ReadStatus::line) return qv::unexpected(std::string("no answer"));
        auto response = summary_engine::Response::parse(answer.text);
        if (!response || response->type != summary_engine::Response::Type::Response || response->error)
            return qv::unexpected("tolvinard answered: " + answer.text);
        std::string text = std::move(response->text);
        text.resize(std::min(text.size(), static_cast<std::size_t>(f.generated * BYTES_PER_TOKEN)));
        std::printf("  call %2zu %-13s prompt %6d tokens, generated %5d tokens: %7.1f s\n", figures.size() + 1,
                    f.stage.c_str(), f.prompt_tokens, f.generated, f.seconds);
        std::fflush(stdout);
        figures.push_back(f);
        return Completion{std::move(text), false};
    };

    auto client = qv::http::Client::create();
    if (!client) return 1;
    const auto t0 = Clock::now();
    auto out = processor::generate_meeting_summary(**client, in, call);
    const double total = std::chrono::duration<double>(Clock::now() - t0).count();
    const double rss = qv::bench::peak_rss_mb(server.pid());
    (void)server.write_stdin("{\"type\":\"shutdown\"}\n", 10s);
    (void)server.wait_for(30s);
    llama_model_free(vocab_model);
    if (!out) {
        std::fprintf(stderr, "the summary failed: %s\n", out.error().c_str());
        return 1;
    }
    int prompt_tokens = 0, generated = 0;
    for (const auto& f : figures) {
        prompt_tokens += f.prompt_tokens;
        generated += f.generated;
    }
    std::printf("SUMMARY llm %s %ucores %d-minute meeting: %.1f min (%zu calls, %d sections, %d prompt and %d "
                "generated tokens), peak RSS %.0f MB\n",
                entry->name.c_str(), cpus, minutes, total / 60.0, figures.size(), static_cast<int>(out->chunk_count),
                prompt_tokens, generated, rss);
    return 0;
}
