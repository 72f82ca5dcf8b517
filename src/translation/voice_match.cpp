/*
 * Estimates a speaker's pitch from samples, turns repeated estimates into a low or high class, and
 * picks a voice from that class. analyze_pitch_with_spans touches no shared state; its evidence
 * goes to observe, which updates the matcher under MATCHER_MUTEX, and select_voice later reads the
 * decision under the same lock. begin_session has to run first with the same session id, since
 * observe ignores evidence for any other session.
 */
#include "translation/voice_match.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace qv::translation::voice_match {
namespace {

enum class VocalClass { Low, High };

struct SpeakerState {
    std::uint64_t streak = 0;
    std::optional<VocalClass> candidate;
    std::optional<VocalClass> decided;
};

struct Matcher {
    std::string session_id;
    std::map<std::string, SpeakerState> sources;
};

std::mutex MATCHER_MUTEX;
Matcher& MATCHER() {  // guarded by MATCHER_MUTEX
    static Matcher matcher;
    return matcher;
}

// The gap between 165 and 205 Hz stays unclassed, so a voice near the border is not forced either
// way: 180 Hz gives nothing, 120 Hz Low, 220 Hz High.
std::optional<VocalClass> class_of(float hz) {
    if (hz >= 70.0f && hz <= 165.0f) return VocalClass::Low;
    if (hz >= 205.0f && hz <= 400.0f) return VocalClass::High;
    return std::nullopt;
}

// Field order matters: the rows below are filled by position, language first, then the high voice,
// then the low one.
struct MatchedVoices {
    std::string_view language, high, low;
};
constexpr MatchedVoices MATCHED[] = {{"en", "af_heart", "am_adam"},
                                     {"fr", "ff_siwis", "native_fr_thomas"},
                                     {"es", "ef_dora", "em_alex"},
                                     {"it", "if_sara", "im_nicola"},
                                     {"pt", "pf_dora", "pm_alex"}};

struct CompatibleVoice {
    std::string_view voice, language;
};
constexpr CompatibleVoice COMPATIBLE[] = {
    {"af_heart", "en"},       {"af_bella", "en"}, {"am_adam", "en"},   {"bf_emma", "en"},
    {"ef_dora", "es"},        {"em_alex", "es"},  {"ff_siwis", "fr"},  {"native_fr_thomas", "fr"},
    {"native_de_anna", "de"}, {"if_sara", "it"},  {"im_nicola", "it"}, {"pf_dora", "pt"},
    {"pm_alex", "pt"}};

bool speaker_label_classed(const std::string& label) {
    return label == "mic" || label.rfind("system:", 0) == 0;
}

}  // namespace

std::optional<PitchEvidence> analyze_pitch_with_spans(const float* samples, std::size_t count,
                                                      std::uint32_t rate) {
    if (rate < 8000) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(samples[i])) return std::nullopt;
    count = std::min<std::size_t>(count, static_cast<std::size_t>(rate) * 3);

    // Averaging q neighbours brings the rate near 4 kHz: 16000 Hz gives q = 4 and v = 4000, hence
    // W = 256, H = 128, lags 10 to 57 and K = 313.
    const std::uint32_t q = rate / 4000;
    std::vector<double> x;
    x.reserve(count / q);
    for (std::size_t i = 0; i + q <= count; i += q) {
        double sum = 0;
        for (std::uint32_t j = 0; j < q; ++j) sum += samples[i + j];
        x.push_back(sum / q);
    }
    const double v = static_cast<double>(rate) / q;
    const std::size_t W = static_cast<std::size_t>(std::floor(v * 0.064));
    const std::size_t H = static_cast<std::size_t>(std::floor(v * 0.032));
    const std::size_t Lmin = static_cast<std::size_t>(std::ceil(v / 400.0));
    const std::size_t Lmax = static_cast<std::size_t>(std::floor(v / 70.0));
    const std::size_t K = W + Lmax;
    const std::size_t N = x.size();

    std::vector<double> pitches, confidences;
    std::vector<audio::transcription::VoicedSpan> spans;
    std::vector<double> d(Lmax + 1), dn(Lmax + 1);
    // N > K is tested before N - K, which is unsigned and would wrap for a short input. K covers
    // the window plus the longest lag, so f[j + tau] stays inside x.
    for (std::size_t s = 0; H > 0 && N > K && s < N - K; s += H) {
        const double* f = x.data() + s;
        double mean = 0;
        for (std::size_t j = 0; j < K; ++j) mean += f[j];
        mean /= static_cast<double>(K);
        double var = 0;
        for (std::size_t j = 0; j < K; ++j) var += (f[j] - mean) * (f[j] - mean);
        if (std::sqrt(var / static_cast<double>(K)) < 0.008) continue;

        dn[0] = 1;
        double running = 0;
        for (std::size_t tau = 1; tau <= Lmax; ++tau) {
            double acc = 0;
            for (std::size_t j = 0; j < W; ++j) {
                const double diff = f[j] - f[j + tau];
                acc += diff * diff;
            }
            d[tau] = acc;
            running += acc;
            // Each difference is divided by the mean of those up to its lag, which makes one
            // threshold fit loud and soft speech: acc 2 at lag 10 with running 100 gives 0.2.
            dn[tau] = running > 1e-12 ? acc * static_cast<double>(tau) / running : 1.0;
        }
        std::size_t tau = 0;
        // Takes the first dip under 0.15, not the deepest, because multiples of the period dip as
        // well and would report the pitch an octave or more too low. The walk below then reaches
        // the bottom of that dip.
        for (std::size_t t = Lmin; t < Lmax; ++t)
            if (dn[t] < 0.15) {
                tau = t;
                break;
            }
        if (tau == 0) continue;
        while (tau < Lmax && dn[tau + 1] < dn[tau]) ++tau;
        double offset = 0;
        if (tau < Lmax) {
            // A parabola through the three neighbouring points refines the lag by up to half a
            // sample: values 0.10, 0.05, 0.08 give D = -0.08 and offset 0.125.
            const double D = 2 * dn[tau] - dn[tau - 1] - dn[tau + 1];
            if (std::abs(2 * D) > 1e-8) offset = std::clamp((dn[tau + 1] - dn[tau - 1]) / (2 * D), -0.5, 0.5);
        }
        pitches.push_back(v / (static_cast<double>(tau) + offset));
        confidences.push_back(1.0 - dn[tau]);
        spans.emplace_back(static_cast<double>(s) / v, static_cast<double>(s + K) / v);
    }
    const std::size_t n = pitches.size();
    if (n < 6) return std::nullopt;
    std::vector<double> sorted = pitches;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[n / 2];
    // The spread between the quartiles measures steadiness: quartiles of 110 and 150 Hz around a
    // median of 130 give 0.31, so the segment is rejected.
    if ((sorted[3 * n / 4] - sorted[n / 4]) / median > 0.25) return std::nullopt;
    double confidence = 0;
    for (double c : confidences) confidence += c;
    PitchEvidence evidence;
    evidence.frames = n;
    evidence.median_hz = static_cast<float>(median);
    evidence.confidence = static_cast<float>(confidence / static_cast<double>(n));
    evidence.spans = std::move(spans);
    return evidence;
}

void observe(const std::string& session_id, const std::string& label,
             const std::optional<PitchEvidence>& evidence) {
    if (!evidence || session_id.empty() || !speaker_label_classed(label)) return;
    if (evidence->confidence < 0.85f || evidence->frames < 6) return;
    const auto cls = class_of(evidence->median_hz);
    if (!cls) return;
    std::lock_guard lock(MATCHER_MUTEX);
    Matcher& m = MATCHER();
    if (m.session_id != session_id) return;
    auto it = m.sources.find(label);
    if (it == m.sources.end()) {
        // At the cap new labels are ignored, while those already tracked keep progressing.
        if (m.sources.size() >= MAX_SPEAKERS) return;
        it = m.sources.emplace(label, SpeakerState{}).first;
    }
    SpeakerState& state = it->second;
    if (state.decided) return;
    // A change of class restarts the run at 1, so Low, High, High decides High. Evidence that
    // returned earlier, such as an unclassed pitch, leaves the run as it was.
    if (!state.candidate || *state.candidate != *cls) {
        state.candidate = cls;
        state.streak = 1;
        return;
    }
    if (++state.streak >= 2) state.decided = cls;
}

void begin_session(const std::string& session_id) {
    std::lock_guard lock(MATCHER_MUTEX);
    MATCHER() = Matcher{session_id, {}};
}

bool voice_compatible(std::string_view voice, std::string_view language) {
    if (language.size() != 2) return false;
    return std::any_of(std::begin(COMPATIBLE), std::end(COMPATIBLE),
                       [&](const CompatibleVoice& c) { return c.voice == voice && c.language == language; });
}

std::string select_voice(const std::string& session_id, const std::string& source,
                         std::string_view target_lang, const std::string& configured_voice,
                         bool auto_match_voice, const std::map<std::string, std::string>& overrides) {
    if (auto it = overrides.find(session_id + ":" + source);
        it != overrides.end() && voice_compatible(it->second, target_lang))
        return it->second;
    if (!auto_match_voice) return configured_voice;
    std::optional<VocalClass> decided;
    {
        std::lock_guard lock(MATCHER_MUTEX);
        const Matcher& m = MATCHER();
        if (m.session_id == session_id)
            if (auto it = m.sources.find(source); it != m.sources.end()) decided = it->second.decided;
    }
    // German has a compatible voice but no row in MATCHED, so a decided class still ends at the
    // configured voice there.
    if (decided)
        for (const auto& voices : MATCHED)
            if (voices.language == target_lang)
                return std::string(*decided == VocalClass::High ? voices.high : voices.low);
    return configured_voice;
}

}  // namespace qv::translation::voice_match
