/*
 * Runs a second, slower transcription over a meeting's stored audio and saves the result next to
 * the live transcript, window by window. A start claims a process-wide flag and spawns a detached
 * task; the task picks a local or remote recogniser, plans windows from the pending lines, decodes
 * the audio and handles the windows in order. Each window is stored before the next begins, so a
 * pause or a failure keeps the finished ones. Cancelling and a starting recording are both noticed
 * by polling between steps. The database row holds the lasting state, while progress events only
 * report it.
 */
#include "audio/deep_transcript/deep_transcript.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "audio/decoder.hpp"
#include "audio/deep_plus/deep_plus.hpp"
#include "audio/import/batch_job.hpp"
#include "audio/recording/file_write.hpp"
#include "audio/retranscription/retranscription.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/deep_transcript.hpp"
#include "database/repositories/transcript.hpp"
#include "rt/executor.hpp"
#include "util/log.hpp"

namespace qv::audio::deep_transcript {

namespace fs = std::filesystem;
namespace repo = database::repositories::deep_transcript;
using repo::DeepTranscriptsRepository;

// True from the moment `start` claims it until `run_task` has finished, so one pass at most runs
// in the process, whatever the meeting.
std::atomic<bool> RUNNING{false};
// A request to pause, polled by `must_pause`. `start` resets it, so a cancel sent while nothing
// runs does not affect the next pass.
std::atomic<bool> CANCEL{false};

namespace {

constexpr std::array<const char*, 7> AUDIO_NAMES = {"audio.mp4", "audio.m4a", "audio.wav",    "audio.mp3",
                                                    "audio.flac", "audio.ogg", "recording.mp4"};
constexpr double SAMPLE_RATE = 16000.0;

// Commands read the active meeting while the task's thread clears it, and a string can't be an
// atomic, hence the lock; readers get a copy.
std::mutex active_mutex;
std::optional<std::string> ACTIVE_MEETING;  // guarded by active_mutex

void set_active(std::optional<std::string> meeting) {
    std::lock_guard lock(active_mutex);
    ACTIVE_MEETING = std::move(meeting);
}

// Null when the batch services, their getter or the state itself is absent; callers turn that into
// NO_APP_STATE.
std::shared_ptr<state::AppState> app_state(const DeepTranscriptServices& s) {
    return s.batch && s.batch->app_state ? s.batch->app_state() : nullptr;
}

// A failed emit is ignored on purpose: the pass must not stop because nobody received the event,
// and its results are in the database.
void emit(const DeepTranscriptServices& s, const DeepTranscriptProgress& progress) {
    if (s.batch && s.batch->events) (void)s.batch->events->emit(PROGRESS_EVENT, to_json(progress));
}

// Fills only the fields that all events share; callers add the time left, the updated lines or the
// error.
DeepTranscriptProgress progress_of(const std::string& meeting, const char* status, const char* engine,
                                   double covered, double total) {
    DeepTranscriptProgress p;
    p.meeting_id = meeting;
    p.status = status;
    p.engine = engine;
    p.covered_seconds = covered;
    p.total_seconds = total;
    return p;
}

// A recording pauses the pass just as a cancel does, but without setting CANCEL.
bool must_pause() { return CANCEL.load() || IS_RECORDING.load(); }

// The meeting's folder, from its row only.
expected<fs::path, std::string> meeting_folder(database::Pool& pool, const std::string& meeting_id) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error().to_string());
    auto folder = database::repositories::meeting_folder_path(conn->get(), meeting_id);
    if (!folder) return unexpected(folder.error().to_string());
    if (!*folder || (*folder)->empty()) return unexpected(std::string(NO_FOLDER));
    return fs::path(**folder);
}

// The length is the end of the last transcript line, not the length of the audio file, and 0 for a
// meeting without lines.
expected<double, std::string> total_seconds(database::Pool& pool, const std::string& meeting_id) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error().to_string());
    auto latest =
        database::repositories::transcript::TranscriptsRepository::latest_line_end(conn->get(), meeting_id);
    if (!latest) return unexpected(latest.error().to_string());
    return latest->value_or(0.0);
}

// Recognises windows with the local Whisper engine, which it shares with recordings and other jobs
// through the engine lifecycle lock.
class WhisperWindows final : public WindowRecognizer {
public:
    explicit WhisperWindows(const DeepTranscriptServices& s) : s_(s) {}
    expected<std::optional<std::string>, std::string> window_text(const std::vector<float>& samples,
                                                                  std::size_t from, std::size_t to,
                                                                  const std::string& language,
                                                                  const std::string& live_text,
                                                                  bool& plausible) override {
        // Held for this window only, so recordings and other jobs can start between windows.
        EngineLifecycleGuard lock = s_.acquire_lock ? s_.acquire_lock() : acquire_engine_lifecycle_lock();
        // Checked again because waiting for the lock can take long enough for a recording or a
        // cancel to come in. An absent text means "pause now"; an empty text is a real result in
        // which nothing was heard.
        if (must_pause()) return std::optional<std::string>{};
        // The engine is asked for in each window, as the lock was free in between and another job
        // may have changed what is loaded. `batch` can't be null here: `run` has already stopped
        // without an app state, which comes from it.
        auto engine = retranscription::get_or_init_whisper(*s_.batch, std::string(DEEP_MODEL));
        if (!engine) return unexpected(std::move(engine).error());
        std::string text;
        // The range is empty when the window lies past the end of the audio, since both indexes
        // are then clamped to the sample count. The engine is skipped and the empty text still
        // goes through the plausibility check.
        if (from < to) {
            auto result = (*engine)->transcribe_audio_with_confidence_and_prompt(
                std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(from),
                                   samples.begin() + static_cast<std::ptrdiff_t>(to)),
                language, language);
            if (!result) return unexpected(std::move(result).error());
            text = std::move(result->text);
        }
        plausible = window_is_plausible(live_text, text);
        return std::optional<std::string>(std::move(text));
    }

private:
    const DeepTranscriptServices& s_;
};

// Recognises windows on the user's server. It takes no engine lock and does not poll for a pause,
// so a cancel during a request takes effect only after that request ends.
class PlusWindows final : public WindowRecognizer {
public:
    explicit PlusWindows(std::shared_ptr<deep_plus::DeepPlusClient> client) : client_(std::move(client)) {}
    expected<std::optional<std::string>, std::string> window_text(const std::vector<float>& samples,
                                                                  std::size_t from, std::size_t to,
                                                                  const std::string& language,
                                                                  const std::string& live_text,
                                                                  bool& plausible) override {
        std::string text;
        if (from < to) {
            auto result = client_->transcribe(
                std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(from),
                                   samples.begin() + static_cast<std::ptrdiff_t>(to)),
                language);
            if (!result) {
                // The log gets the whole chain of causes, while the caller, and through it the
                // stored error and the event, gets only the outermost message.
                log::warn(LOG_TARGET, "Duvo+ window failed: {}", result.error().chain());
                return unexpected(result.error().message);
            }
            text = std::move(*result);
        }
        plausible = window_is_plausible(live_text, text);
        return std::optional<std::string>(std::move(text));
    }

private:
    std::shared_ptr<deep_plus::DeepPlusClient> client_;
};

// Turns a time into an index that is at most `count`: 2.5 s gives 40000, or 32000 when there are
// only 32000 samples.
std::size_t sample_index(double seconds, std::size_t count) {
    const double index = std::floor(seconds * SAMPLE_RATE);
    // Written as a negation so that NaN, like a negative time, gives 0.
    if (!(index > 0)) return 0;
    // The limit is applied while the value is still a double, because converting a double too
    // large for size_t is undefined behaviour.
    return std::min(count, static_cast<std::size_t>(std::min(index, static_cast<double>(count))));
}

// Stores the status before announcing it, so a listener that reads the row on the event finds it
// paused. Success here makes `run` succeed too, which keeps a pause from being reported as a
// failure.
expected<void, std::string> paused(const DeepTranscriptServices& s, database::Pool& pool,
                                   const std::string& meeting, const char* engine, double covered, double total) {
    if (auto set = DeepTranscriptsRepository::set_status(pool, meeting, "paused", std::nullopt); !set)
        return unexpected(set.error().to_string());
    emit(s, progress_of(meeting, "paused", engine, covered, total));
    return {};
}

}  // namespace

// This label is what the row stores as its engine, and comparing it later decides whether a run is
// resumed and whose failure is recorded.
const char* engine_label(DeepTier tier) { return tier == DeepTier::Plus ? PLUS_ENGINE : DEEP_ENGINE; }

std::optional<std::string> active_meeting() {
    std::lock_guard lock(active_mutex);
    return ACTIVE_MEETING;
}

Json to_json(const DeepTranscriptProgress& p) { return fields::to_json(p); }

// Divides the audio left by the speed of this pass. With total 600, covered 120 and 60 s of audio
// processed in 30 s, the speed is 2 and the answer 240.
std::optional<double> estimate_seconds_left(double total, double covered, double processed, double elapsed) {
    // The lower bounds prevent a division by zero: elapsed time counts as at least 1 ms and speed
    // as at least 0.1, so a pass with nothing processed still gets a finite estimate.
    const double speed = std::max(processed / std::max(elapsed, 0.001), 0.1);
    const double left = std::round(std::max(total - covered, 0.0) / speed);
    // An infinite or NaN input ends up here and gives no estimate instead of a number that means
    // nothing.
    if (!std::isfinite(left)) return std::nullopt;
    return left;
}

expected<fs::path, std::string> find_audio_file(const fs::path& folder) {
    if (auto found = retranscription::find_named_audio_file(folder, AUDIO_NAMES)) return *found;
    return unexpected(fmt::format("No audio file found in {}", recording::lossy_utf8(folder)));
}

// Has three outcomes: true when the window is stored, false when the pass must pause and nothing
// of this window was stored, and an error that ends the pass. The caller must hand in windows in
// order and the same `pass` each time, since it gathers the progress.
expected<bool, std::string> handle_window(const DeepTranscriptServices& s, database::Pool& pool,
                                          const std::string& meeting, DeepTier tier, WindowRecognizer& recognizer,
                                          const Window& window, const std::vector<LiveLine>& all,
                                          const std::vector<float>& samples, const std::string& language,
                                          PassProgress& pass) {
    if (must_pause()) return false;
    const char* engine = engine_label(tier);
    const double start = window_start(window);
    const double end = window_end(window);
    const std::string live_text = window_live_text(window);

    std::optional<std::string> deep_text;
    bool plausible = false;
    // Without an audio span the recogniser is not called, `deep_text` stays absent and the window
    // falls through to its live text.
    if (auto span = window_audio_span(window, all)) {
        const std::size_t from = sample_index(span->first, samples.size());
        const std::size_t to = sample_index(span->second, samples.size());
        auto text = recognizer.window_text(samples, from, to, language, live_text, plausible);
        if (!text) return unexpected(std::move(text).error());
        if (!*text) return false;
        deep_text = std::move(**text);
    }

    // Starts from the live text, so a rejected window is stored with its lines unchanged and the
    // pass moves on instead of failing.
    std::vector<std::string> line_texts;
    line_texts.reserve(window.size());
    for (const auto& line : window) line_texts.push_back(line.transcript);
    if (deep_text && plausible) {
        line_texts = repo::distribute_window_text(line_texts, *deep_text);
    } else {
        log::warn(LOG_TARGET, "Deep transcript {}: window {:.1f}-{:.1f}s rejected, keeping live text", meeting,
                  start, end);
    }
    // `covered` never goes back: if a resumed run stands at 300 s and handles a window from 60 to
    // 90 s, it stays 300 while `processed` grows by 30. `processed` counts this pass only, which
    // keeps the speed estimate honest after a resume.
    pass.covered = std::max(pass.covered, end);
    pass.processed += end - start;

    std::vector<repo::WindowPiece> pieces;
    pieces.reserve(window.size());
    // Lines and texts are paired by position, so `distribute_window_text` has to return one text
    // for every line of the window, in the same order.
    for (std::size_t i = 0; i < window.size(); ++i) pieces.push_back({window[i].id, line_texts[i]});
    if (auto stored = DeepTranscriptsRepository::store_window(pool, meeting, engine, pieces, pass.covered); !stored) {
        // A changed transcript is the user's text as it stands, without the database layer's prefix.
        const auto& e = stored.error();
        return unexpected(e.kind == database::DbErrorKind::InvalidData && e.message == repo::TRANSCRIPT_CHANGED
                              ? e.message
                              : e.to_string());
    }

    // Measured on the steady clock, so a change of the system time can't distort the estimate.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - pass.started).count();
    auto progress = progress_of(meeting, "running", engine, pass.covered, pass.total);
    progress.seconds_left = estimate_seconds_left(pass.total, pass.covered, pass.processed, elapsed);
    // Read back from the database, so the event carries what is stored, cut down to the lines of
    // this window. An error here ends the pass, but the window has been stored by then.
    auto texts = DeepTranscriptsRepository::texts(pool, meeting);
    if (!texts) return unexpected(texts.error().to_string());
    for (auto& [id, text] : *texts)
        if (std::any_of(window.begin(), window.end(), [&](const LiveLine& l) { return l.id == id; }))
            progress.updated.push_back({id, std::move(text)});
    emit(s, progress);
    return true;
}

// Does the whole pass on the task's thread. Success covers both a finished and a paused run;
// errors are left to `run_task` to record and announce.
expected<void, std::string> run(const DeepTranscriptServices& s, const std::string& meeting, DeepTier tier) {
    auto state = app_state(s);
    if (!state) return unexpected(std::string(NO_APP_STATE));
    auto& pool = state->db_manager.pool();
    const char* engine = engine_label(tier);

    // The recogniser comes before any change to the row, so missing Duvo+ settings end the pass
    // while an earlier run's row is untouched. The settings are read once, and edits made during
    // the pass don't reach it.
    std::unique_ptr<WindowRecognizer> recognizer;
    if (tier == DeepTier::Plus) {
        if (!s.secrets) return unexpected(std::string(PLUS_NOT_SET_UP));
        auto settings = deep_plus::DeepPlusSettings::load(pool, *s.secrets);
        if (!settings) return unexpected(std::move(settings).error());
        if (!settings->is_ready()) return unexpected(std::string(PLUS_NOT_SET_UP));
        auto client = deep_plus::DeepPlusClient::create(*settings);
        if (!client) return unexpected(std::move(client).error());
        recognizer = std::make_unique<PlusWindows>(std::move(*client));
    } else {
        recognizer = std::make_unique<WhisperWindows>(s);
    }

    auto folder = meeting_folder(pool, meeting);
    if (!folder) return unexpected(std::move(folder).error());
    auto audio_path = find_audio_file(*folder);
    if (!audio_path) return unexpected(std::move(audio_path).error());
    auto total_read = total_seconds(pool, meeting);
    if (!total_read) return unexpected(std::move(total_read).error());
    const double total = *total_read;

    // Must be read before `begin_run`, as it is the previous run that counts. Progress carries
    // over only within one engine: a Deep run paused at 300 s resumes at 300 with Deep but starts
    // from 0 with Duvo+.
    auto before = DeepTranscriptsRepository::run(pool, meeting);
    if (!before) return unexpected(before.error().to_string());
    double covered = *before && (*before)->engine == engine ? (*before)->covered_seconds : 0.0;
    if (auto begun = DeepTranscriptsRepository::begin_run(pool, meeting, engine, total); !begun)
        return unexpected(begun.error().to_string());

    auto pending = DeepTranscriptsRepository::load_lines(pool, meeting, true);
    if (!pending) return unexpected(pending.error().to_string());
    // Reports the full length as covered, even if the last window ended earlier, so that a
    // finished run shows as complete.
    auto finish = [&]() -> expected<void, std::string> {
        if (auto set = DeepTranscriptsRepository::set_status(pool, meeting, "done", std::nullopt); !set)
            return unexpected(set.error().to_string());
        auto done = progress_of(meeting, "done", engine, total, total);
        done.seconds_left = 0.0;
        emit(s, done);
        return {};
    };
    // With no pending lines the run is done at once, without decoding the audio.
    if (pending->empty()) return finish();

    const auto windows = plan_windows(*pending);
    // Windows are planned from the pending lines only, but their audio spans are worked out
    // against every line of the meeting.
    auto all = DeepTranscriptsRepository::all_lines(pool, meeting);
    if (!all) return unexpected(all.error().to_string());
    const std::string language = detect_language(*pending, s.detect_language);
    log::info(LOG_TARGET, "Deep transcript {}: {} rows in {} windows, {}s of audio, language {}", meeting,
              pending->size(), windows.size(), std::llround(total), language);
    emit(s, progress_of(meeting, "running", engine, covered, total));

    const import::ImportServices no_batch;
    const auto& ffmpeg = s.batch ? s.batch->ffmpeg : no_batch.ffmpeg;
    // Two layers of error come back: the outer one if the blocking task itself broke down, the
    // inner one if decoding failed. The conversion below has only the outer layer.
    auto decoded = import::await_blocking(
        [&] { return decoder::decode_audio_file_with_progress(*audio_path, {}, ffmpeg); }, "Decode task panicked");
    if (!decoded) return unexpected(std::move(decoded).error());
    if (!*decoded) return unexpected(std::move(*decoded).error());
    auto converted = import::await_blocking([&] { return (*decoded)->to_whisper_format_with_progress(); },
                                            "Resample task panicked");
    if (!converted) return unexpected(std::move(converted).error());
    (*decoded)->samples = {};
    const std::vector<float> samples = std::move(*converted);

    // The clock starts after decoding and resampling, so their time does not lower the measured
    // speed of the windows.
    PassProgress pass{total, covered, 0.0, std::chrono::steady_clock::now()};
    for (const auto& window : windows) {
        auto handled = handle_window(s, pool, meeting, tier, *recognizer, window, *all, samples, language, pass);
        if (!handled) return unexpected(std::move(handled).error());
        // Windows stored so far remain, and `pass.covered` is what the pause event shows.
        if (!*handled) return paused(s, pool, meeting, engine, pass.covered, total);
    }
    const auto started = pass.started;
    if (auto done = finish(); !done) return done;
    log::info(LOG_TARGET, "Deep transcript {} done in {}s", meeting,
              std::llround(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
    return {};
}

// The task's outermost function: it turns exceptions into ordinary errors, records and announces a
// failure, and then frees the slot for the next pass.
void run_task(const DeepTranscriptServices& s, const std::string& meeting, DeepTier tier) {
    expected<void, std::string> result = unexpected(std::string("Deep transcript failed"));
    try {
        result = run(s, meeting, tier);
    } catch (const std::exception& e) {
        result = unexpected(fmt::format("Deep transcript failed: {}", e.what()));
    }
    if (!result) {
        const std::string& error = result.error();
        log::warn(LOG_TARGET, "Deep transcript for {} failed: {}", meeting, error);
        const char* engine = engine_label(tier);
        std::optional<repo::DeepTranscriptRun> row;
        if (auto state = app_state(s)) {
            auto& pool = state->db_manager.pool();
            if (auto read = DeepTranscriptsRepository::run(pool, meeting); read && *read) row = std::move(**read);
            // The row is marked failed only if it belongs to this engine. A Duvo+ start that fails
            // before `begin_run` must not spoil the record of an earlier Deep run.
            if (row && row->engine == engine)
                (void)DeepTranscriptsRepository::set_status(pool, meeting, "failed", error);
        }
        DeepTranscriptProgress failed;
        // When the row is the other engine's, the event repeats that run's state and adds the
        // error. For example, a failed Duvo+ start over a finished Deep run is sent as "done" with
        // the Deep label and the Duvo+ error. A row still marked "running" is sent as "paused",
        // since no pass is working on it any more.
        if (row && row->engine == engine_label(tier == DeepTier::Plus ? DeepTier::Deep : DeepTier::Plus)) {
            failed = progress_of(meeting, row->status == "running" ? "paused" : row->status.c_str(),
                                 row->engine.c_str(), row->covered_seconds, row->total_seconds);
        } else {
            failed = progress_of(meeting, "failed", engine, 0.0, 0.0);
        }
        failed.error = error;
        emit(s, failed);
    }
    // The meeting is cleared before the flag. In the opposite order a new pass could start in
    // between and have its own meeting erased here.
    set_active(std::nullopt);
    RUNNING.store(false);
}

expected<void, std::string> start(const std::shared_ptr<DeepTranscriptServices>& services,
                                  const std::string& meeting_id, DeepTier tier) {
    if (IS_RECORDING.load()) return unexpected(std::string(RECORDING_RUNS));
    // The exchange tests and claims in one step, so of two simultaneous starts just one goes on.
    // The recording check comes first because it then has no claim to give back.
    if (RUNNING.exchange(true)) return unexpected(std::string(ALREADY_RUNNING));
    // Reset only after the claim has succeeded; otherwise a refused start could wipe out a cancel
    // meant for the running pass.
    CANCEL.store(false);
    set_active(meeting_id);
    // The task is detached, so it holds its own copies of the services pointer and the meeting id.
    // The active meeting is set before the spawn, or a quick task could clear it first and leave
    // it set afterwards.
    rt::spawn("deep-transcript", [services, meeting_id, tier] { run_task(*services, meeting_id, tier); }).detach();
    return {};
}

expected<void, std::string> start_deep_transcript(const std::shared_ptr<DeepTranscriptServices>& services,
                                                  const std::string& meeting_id, std::optional<DeepTier> tier,
                                                  bool cloud_consent) {
    auto state = app_state(*services);
    if (!state) return unexpected(std::string(NO_APP_STATE));
    auto row = DeepTranscriptsRepository::run(state->db_manager.pool(), meeting_id);
    if (!row) return unexpected(row.error().to_string());
    // Without a tier the last run's engine is used again, and Deep if there was none. The consent
    // check follows the choice, so resuming a Duvo+ run without naming the tier needs consent as
    // well.
    const DeepTier chosen = tier ? *tier : (*row && (*row)->engine == PLUS_ENGINE ? DeepTier::Plus : DeepTier::Deep);
    if (chosen == DeepTier::Plus && !cloud_consent) return unexpected(std::string(NEEDS_CONSENT));
    return start(services, meeting_id, chosen);
}

// Returns at once, without waiting for the pass. A window already being transcribed is still
// finished and stored, and the next one pauses; if it was the last window, the run ends as "done".
void cancel_deep_transcript() { CANCEL.store(true); }

expected<Json, std::string> get_deep_transcript(const DeepTranscriptServices& s, const std::string& meeting_id) {
    auto state = app_state(s);
    if (!state) return unexpected(std::string(NO_APP_STATE));
    auto& pool = state->db_manager.pool();
    auto row = DeepTranscriptsRepository::run(pool, meeting_id);
    if (!row) return unexpected(row.error().to_string());
    auto texts = DeepTranscriptsRepository::texts(pool, meeting_id);
    if (!texts) return unexpected(texts.error().to_string());
    Json out = Json::object();
    out["run"] = *row ? repo::to_json(**row) : Json();
    Json lines = Json::array();
    for (auto& [id, text] : *texts) {
        Json l = Json::object();
        l["transcript_id"] = id;
        l["deep_text"] = text;
        lines.push_back(std::move(l));
    }
    out["lines"] = std::move(lines);
    // True only for the meeting being worked on; a pass over another meeting gives false here.
    out["running"] = RUNNING.load() && active_meeting() == meeting_id;
    return out;
}

// Refused while a pass runs for any meeting, not just this one, because the flag is shared by the
// whole process.
expected<void, std::string> clear_deep_transcript(const DeepTranscriptServices& s, const std::string& meeting_id) {
    if (RUNNING.load()) return unexpected(std::string(STOP_IT_FIRST));
    auto state = app_state(s);
    if (!state) return unexpected(std::string(NO_APP_STATE));
    if (auto cleared = DeepTranscriptsRepository::clear(state->db_manager.pool(), meeting_id); !cleared)
        return unexpected(cleared.error().to_string());
    return {};
}

}  // namespace qv::audio::deep_transcript

namespace qv::json {

// Accepts "plus" or {"plus": null}. Names must match exactly, so "Plus" is an unknown variant,
// while {"plus": 1} fails as a wrong type because its value isn't null.
expected<audio::deep_transcript::DeepTier, std::string> Reader<audio::deep_transcript::DeepTier>::read(
    const Json& v) {
    using audio::deep_transcript::DeepTier;
    auto variant = [](const std::string& name) -> expected<DeepTier, std::string> {
        if (name == "deep") return DeepTier::Deep;
        if (name == "plus") return DeepTier::Plus;
        return unexpected(fmt::format("unknown variant `{}`, expected `deep` or `plus`", name));
    };
    if (v.is_string()) return variant(v.get<std::string>());
    // The one-key object form: {"deep": null}.
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return variant(v.begin().key());
    return unexpected(invalid_type(v, "enum DeepTier"));
}

}  // namespace qv::json
