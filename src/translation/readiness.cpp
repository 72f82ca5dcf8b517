/*
 * Gets the translation model and the chosen voices ready before a recording, and tells when the
 * microphone would pick up the app's own translated speech. The warm-up runs its steps one after
 * the other against a single deadline: first the model with a tiny generation, then the voices
 * with the time left. Each step also has its own limit, and the error text depends on which of the
 * two ran out. The settings are compared with the stored ones both before and after.
 */
#include "translation/readiness.hpp"

#include <fmt/format.h>

#include <future>

#include "audio/devices/device_helpers.hpp"
#include "rt/executor.hpp"

namespace qv::translation::readiness {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr const char* OVERALL_TIMEOUT =
    "Translation and voice preparation timed out. Retry before recording.";

// Does not go below zero. Parts of a millisecond are cut off, so a rest of 0.4 ms already counts
// as no time left.
Millis remaining(Clock::time_point deadline) {
    return std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
}

// Lets warm_model report that the shared deadline ran out without an error text, since the caller
// puts "Translation is not ready" before those.
enum class Step { Done, OverallTimeout };

// The model warm-up; the error text is the step's, before the "not ready" wrapping.
expected<Step, std::string> warm_model(const events::TranslationApp& app, const TranslationSettings& prepared,
                                       const ReadinessLimits& limits, Clock::time_point deadline) {
    // Set before the model is selected below, so that the selection can follow the preference.
    engine::set_translation_model_preference(prepared.translation_model);
    auto data_dir = app.data_dir ? app.data_dir()
                                 : expected<std::filesystem::path, std::string>(
                                       unexpected(std::string("no application data directory")));
    if (!data_dir) return unexpected(data_dir.error());
    const std::string model = engine::select_translation_model(*data_dir);
    auto gen = events::generator();
    // The job owns copies of the generator and the request, because a timeout below returns
    // without collecting its reply.
    auto reply =
        rt::spawn_blocking([gen, request = engine::GenerationRequest{
                                     *data_dir, model, "Reply with OK.", "OK", engine::WARMUP_MAX_TOKENS,
                                     engine::translation_sampling()}] { return gen->generate(request); });
    const Millis overall = remaining(deadline);
    const Millis wait = std::min(overall, limits.model);
    if (reply.wait_for(wait) != std::future_status::ready) {
        // Tells which limit cut the wait short. With 10 s left overall and a model limit of 30 s
        // it was the shared deadline; with 50 s left it was the model's own. A tie counts as the
        // shared deadline.
        if (overall <= limits.model) return Step::OverallTimeout;
        return unexpected(std::string("Translation model warmup timed out; retry before recording."));
    }
    // get() rethrows what the job threw, while a generation that merely failed comes back as a
    // value.
    try {
        auto answered = reply.get();
        if (!answered) return unexpected(answered.error());
    } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
    }
    return Step::Done;
}

}  // namespace

expected<void, std::string> warm_live_translation_ready(const events::TranslationApp& app,
                                                        const TranslationSettings& prepared,
                                                        const ReadinessLimits& limits) {
    // Settings that changed since they were prepared end the work before anything is loaded.
    if (auto same = validate_prepared_settings(prepared, load_translation_settings(*app.stores)); !same)
        return same;
    // With translation switched off nothing needs warming, and that counts as ready.
    if (!prepared.enabled) return {};
    const auto voices = voices_to_prewarm_for_capture(prepared, events::listen_mode());
    const auto deadline = Clock::now() + limits.overall;

    auto model = warm_model(app, prepared, limits, deadline);
    if (!model) return unexpected("Translation is not ready: " + model.error());
    if (*model == Step::OverallTimeout) return unexpected(std::string(OVERALL_TIMEOUT));

    if (!voices.empty()) {
        const Millis overall = remaining(deadline);
        // The result has two layers: an empty one means the time ran out, a filled one holds the
        // success or failure of the warm-up itself.
        auto warmed = events::outputs().warm_voices_ready(voices, std::min(overall, limits.voices));
        if (!warmed) {
            if (overall <= limits.voices) return unexpected(std::string(OVERALL_TIMEOUT));
            return unexpected(std::string(
                "Selected voice is not ready: Selected voice warmup timed out; retry before recording."));
        }
        if (!*warmed) return unexpected("Selected voice is not ready: " + warmed->error());
    }
    // The shared deadline holds even when each step succeeded.
    if (remaining(deadline) == Millis(0)) return unexpected(std::string(OVERALL_TIMEOUT));
    // Warming takes time in which the user may change the settings; success must mean that what
    // was warmed is still what is wanted.
    return validate_prepared_settings(prepared, load_translation_settings(*app.stores));
}

std::optional<std::string> capture_feedback_conflict(platform::AudioHost& host, const TranslationSettings& s,
                                                     const std::optional<std::string>& microphone) {
    if (!microphone || !s.enabled) return std::nullopt;
    // Only a device that both plays and records can feed the translated voice back into the
    // microphone.
    if (!audio::devices::is_duplex_device(host, *microphone)) return std::nullopt;
    const char* role = nullptr;
    // Device names are compared exactly as stored. If both voices go to this device, only the
    // outgoing one is named in the message.
    if (s.spoken_enabled && *microphone == s.output_device)
        role = "your translated voice";
    else if (s.inbound_spoken_enabled && *microphone == s.inbound_output_device)
        role = "the translated voice you hear";
    if (!role) return std::nullopt;
    return fmt::format(
        "The microphone '{}' is where {} is played, so the app would translate its own voice. Choose another "
        "microphone, or another output for the translated voice.",
        *microphone, role);
}

}  // namespace qv::translation::readiness
