/*
 * Answers the UI's commands on meetings, transcripts, recording folders and links. A closure in
 * register_commands takes the application state, the services or both, calls one function, and
 * returns its answer or an error text. The meeting list and the search hits are written as JSON
 * text row by row and leave through as_json_text; the other answers are JSON trees. A folder named
 * by the UI or by a stored meeting is checked against the recordings folders before it is saved,
 * inspected or opened. The functions keep no state of their own between calls.
 */
#include "api/commands.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "api/failure.hpp"
#include "api/records.hpp"
#include "api/settings_commands.hpp"
#include "audio/recording/file_write.hpp"
#include "audio/recording/meeting_folder.hpp"
#include "audio/recording/recovery.hpp"
#include "database/columns.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/transcript.hpp"
#include "rt/timer.hpp"
#include "util/allocator.hpp"
#include "util/fields.hpp"
#include "util/fs.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

constexpr const char* TARGET = "app_lib::api::api";
// Long enough for a large answer to have been sent and freed.
constexpr std::chrono::seconds RELEASE_AFTER_ANSWER{2};

using database::DbErrorKind;
using database::repositories::meeting::MeetingsRepository;
using database::repositories::transcript::TranscriptsRepository;

// offset + count < total without overflow: the offset is the caller's, unchecked.
bool has_more(std::int64_t offset, std::size_t count, std::int64_t total) {
    // With 100 lines in all, offset 40 and 20 lines read end at 60, so more remain; offset 80 and
    // 20 lines end at 100, which is not below the total, so none do.
    std::int64_t end = 0;
    // The builtin reports a wrapped sum, where a plain signed addition would be undefined. A sum
    // too big for 64 bits lies beyond any total, hence false.
    if (__builtin_add_overflow(offset, static_cast<std::int64_t>(count), &end)) return false;
    return end < total;
}

}  // namespace

// The answer is a JSON array as text, with one object per meeting in the order the repository
// delivers them; an empty library gives "[]".
expected<std::string, std::string> api_get_meetings(state::AppState& state, const OptionalText& auth_token) {
    // The log tells only whether a token came, not its text. The token has no other part in this
    // function.
    log::info(TARGET, "api_get_meetings called with auth_token(native) : {}", auth_token.has_value());
    // A library of ten thousand meetings answers with a megabyte: written as the rows are read, not
    // held as a list, then a JSON tree, then its text.
    std::string out = "[";
    // Serves twice: it places a comma before every row but the first, and it is the number logged
    // at the end.
    std::size_t count = 0;
    auto listed = MeetingsRepository::for_each_listed_meeting(
        state.db_manager.pool(), [&](std::string&& id, std::string&& title, database::Instant created_at) {
            if (count++ > 0) out += ',';
            out += R"({"id":)";
            // The keys are literals, but the values must pass through the JSON writer: a quotation
            // mark or a line break in a title would otherwise break the array.
            out += json::dump(Json(std::move(id)));
            out += R"(,"title":)";
            out += json::dump(Json(std::move(title)));
            // The creation time tells apart meetings of one title (two imports of one file).
            out += R"(,"created_at":)";
            out += json::dump(database::InstantText::write(created_at));
            out += '}';
        });
    // A read that fails halfway ends here, and the text written so far is dropped, so the caller
    // gets either the whole list or an error.
    if (!listed) return logged_failure(listed.error(), "Error getting meetings");
    out += ']';
    log::info(TARGET, "Successfully got {} meetings", count);
    return out;
}

// Answers one meeting as a JSON object, or an error text that names the id when there is none.
expected<Json, std::string> api_get_meeting(state::AppState& state, const std::string& meeting_id,
                                            const OptionalText& auth_token) {
    log::info(TARGET, "api_get_meeting called(native) for meeting_id: {}, auth_token: {}", meeting_id,
              auth_token.has_value());
    auto meeting = MeetingsRepository::get_meeting(state.db_manager.pool(), meeting_id);
    if (!meeting) {
        // An unknown id arrives as an error kind of its own. It is split off from real database
        // errors so that it is logged as a warning and answered with a plain message.
        if (meeting.error().kind == DbErrorKind::RowNotFound) {
            log::warn(TARGET, "Meeting not found: {}", meeting_id);
            return unexpected("Meeting not found: " + meeting_id);
        }
        return logged_failure(meeting.error(), fmt::format("Error retrieving meeting {}", meeting_id),
                              "Failed to retrieve meeting: ");
    }
    log::info(TARGET, "Successfully retrieved meeting {}", meeting_id);
    return to_json(*meeting);
}

// Unlike api_get_meeting, the repository reports an unknown id here as a success holding nothing,
// so there are two tests: the first for a failed query, the second for no such meeting.
expected<Json, std::string> api_get_meeting_metadata(state::AppState& state, const std::string& meeting_id) {
    log::info(TARGET, "api_get_meeting_metadata called for meeting_id: {}", meeting_id);
    auto meeting = MeetingsRepository::get_meeting_metadata(state.db_manager.pool(), meeting_id);
    if (!meeting) {
        return logged_failure(meeting.error(),
                              fmt::format("Error retrieving meeting metadata {}", meeting_id),
                              "Failed to retrieve meeting metadata: ");
    }
    if (!*meeting) {
        log::warn(TARGET, "Meeting not found: {}", meeting_id);
        return unexpected("Meeting not found: " + meeting_id);
    }
    log::info(TARGET, "Successfully retrieved meeting metadata {}", meeting_id);
    // Two dereferences, one for the result and one for the optional inside it; both were tested
    // above.
    return meeting_metadata_json(**meeting);
}

// Answers one page of a meeting's lines together with the total and whether more follow, so a
// caller can go on with offset plus the number of lines received.
expected<Json, std::string> api_get_meeting_transcripts(state::AppState& state, const std::string& meeting_id,
                                                        std::int64_t limit, std::int64_t offset) {
    log::info(TARGET, "api_get_meeting_transcripts called for meeting_id: {}, limit: {}, offset: {}",
              meeting_id, limit, offset);
    auto page = MeetingsRepository::get_meeting_transcripts_paginated(state.db_manager.pool(), meeting_id,
                                                                      limit, offset);
    if (!page) {
        return logged_failure(page.error(),
                              fmt::format("Error retrieving transcripts for meeting {}", meeting_id),
                              "Failed to retrieve transcripts: ");
    }
    // The number of lines really read, which can be below `limit` on the last page. At offset 100
    // with 7 lines and a total of 107, has_more compares 107 with 107 and answers false.
    const std::size_t count = page->transcripts.size();
    // Made an array explicitly: a default Json is null, and a page without lines would then answer
    // null instead of an empty list.
    Json lines = Json::array();
    for (auto& line : page->transcripts)
        lines.push_back(to_json(database::repositories::meeting::to_meeting_transcript(std::move(line))));
    Json out = Json::object();
    out["transcripts"] = std::move(lines);
    out["total_count"] = page->total_count;
    out["has_more"] = has_more(offset, count, page->total_count);
    log::info(TARGET, "Successfully retrieved {} transcripts for meeting {} (total: {})", count, meeting_id,
              page->total_count);
    return out;
}

expected<std::string, std::string> api_search_transcripts(state::AppState& state, const std::string& query,
                                                          const OptionalText& auth_token) {
    // The query is the user's text and is left out of the log.
    log::info(TARGET, "api_search_transcripts called; authenticated={}", auth_token.has_value());
    // A one-letter query can match nearly every line of the library: the answer is written once, hit
    // by hit as the lines are read, rather than held as a list, then as a JSON tree, then as text.
    std::string out = "[";
    std::size_t count = 0;
    // The strict dump below throws on a line that is not valid UTF-8. The exception passes out
    // through the repository's loop and is turned into an error text here, so one such line fails
    // the whole search.
    try {
        auto hits = TranscriptsRepository::for_each_search_hit(
            state.db_manager.pool(), query, [&](database::repositories::TranscriptSearchRow&& hit) {
                if (count++ > 0) out += ',';
                // An indent of -1 writes the object on one line without extra spaces, which keeps
                // a large answer small.
                out += to_json(hit).dump(-1, ' ', false, Json::error_handler_t::strict);
            });
        if (!hits) {
            return logged_failure(hits.error(), "Error searching transcripts",
                                  "Failed to search transcripts: ");
        }
    } catch (const Json::exception& e) {
        return unexpected(std::string(e.what()));
    }
    // Both failures have returned by now, so a half-written array never leaves the function and no
    // memory release is scheduled for it.
    out += ']';
    // What the search held meanwhile (the statement's pages, the rows, the answer once it is sent)
    // goes back to the system shortly after, rather than staying with the allocator.
    rt::timer().after(RELEASE_AFTER_ANSWER, [] { allocator::release_free_memory(); });
    log::info(TARGET, "Search completed successfully with {} results.", count);
    return out;
}

// Works in three steps: check the folder, read every line, then store. Nothing reaches the
// database until the first two have succeeded for the whole input.
expected<Json, std::string> api_save_transcript(state::AppState& state, const std::string& meeting_title,
                                                const std::vector<Json>& transcripts,
                                                const OptionalText& folder_path,
                                                const std::optional<SpeakerNames>& speaker_names,
                                                const OptionalText& auth_token,
                                                const std::vector<fs::path>& recordings_roots) {
    log::info(TARGET, "api_save_transcript called: transcripts={}, folderConfigured={}, authenticated={}",
              transcripts.size(), folder_path.has_value(), auth_token.has_value());
    // The meeting's files are later rewritten in this folder: only a meeting folder of the
    // recordings folders is taken.
    if (folder_path) {
        // Only the verdict is used. What is stored further down is the path as the caller wrote
        // it, and inspect_meeting_folder later looks a meeting up by such a text.
        if (auto inside = audio::recording::resolve_meeting_folder(*folder_path, recordings_roots); !inside) {
            log::error(TARGET, "Error saving transcript: {}", inside.error());
            return unexpected("Failed to save transcript: " + inside.error());
        }
    }
    std::vector<TranscriptSegment> segments;
    segments.reserve(transcripts.size());
    for (const auto& value : transcripts) {
        // One unreadable line refuses the whole transcript, so a meeting is not stored with gaps
        // the user was not told about.
        auto segment = read_transcript_segment(value);
        if (!segment) {
            // The lines are the user's words: neither they nor the reader's message reach the log.
            log::error(TARGET, "Failed to parse transcript segments; content omitted");
            return unexpected(
                std::string("Invalid transcript data format. Please check the data structure."));
        }
        segments.push_back(std::move(*segment));
    }
    log::debug(TARGET, "Validated {} transcript segments", segments.size());

    // Creates the meeting and returns its new id. Absent speaker names are passed as an empty set,
    // so the repository has a single case to handle.
    auto meeting_id =
        TranscriptsRepository::save_transcript(state.db_manager.pool(), meeting_title, segments, folder_path,
                                               speaker_names.value_or(SpeakerNames{}));
    if (!meeting_id) {
        return logged_failure(meeting_id.error(), "Error saving transcript", "Failed to save transcript: ");
    }
    log::info(TARGET, "Successfully saved transcript and created meeting with id: {}", *meeting_id);
    Json out = Json::object();
    out["meeting_id"] = *meeting_id;
    out["message"] = "Transcript saved successfully";
    out["status"] = "success";
    return out;
}

// Stores a finished recording without going through JSON: the lines come from the recorder as
// typed values, so there is nothing to parse. Returns the id of the new meeting.
expected<std::string, std::string> save_recording_to_library(
    state::AppState& state, const std::string& meeting_title, const fs::path& folder,
    const std::vector<audio::recording::TranscriptSegment>& lines) {
    std::vector<TranscriptSegment> segments;
    segments.reserve(lines.size());
    for (const auto& line : lines) {
        // The recorder's segment and the stored one are separate types that share a name, hence
        // the copy field by field. A field added to both is lost here unless it is copied too.
        TranscriptSegment segment;
        segment.id = line.id;
        segment.text = line.text;
        // The one field whose name differs between the two types; the others keep theirs.
        segment.timestamp = line.display_time;
        segment.source = line.source;
        segment.audio_start_time = line.audio_start_time;
        segment.audio_end_time = line.audio_end_time;
        segment.duration = line.duration;
        segments.push_back(std::move(segment));
    }
    // The lines of a recording come without speaker names, so an empty set is passed.
    auto meeting_id =
        TranscriptsRepository::save_transcript(state.db_manager.pool(), meeting_title, segments,
                                               audio::recording::lossy_utf8(folder), SpeakerNames{});
    if (!meeting_id) return unexpected("Failed to save transcript: " + meeting_id.error().to_string());
    log::info(TARGET, "Saved the recording as meeting {} with {} lines", *meeting_id, segments.size());
    return *meeting_id;
}

// Reports what a recording folder still holds: the state of its audio, the meeting it was saved
// as, its readable transcript lines and any trouble reading them. The four keys are present in
// every successful answer, with null or an empty list where there is nothing.
expected<Json, std::string> inspect_meeting_folder(state::AppState& state, const std::string& meeting_folder,
                                                   const std::vector<fs::path>& recordings_roots) {
    // Has to come first: the reads below use the resolved path, so they stay within a folder that
    // passed the check.
    auto folder = audio::recording::resolve_meeting_folder(meeting_folder, recordings_roots);
    if (!folder) return unexpected(folder.error());
    auto checkpoints = audio::recording::has_audio_checkpoints(*folder);
    if (!checkpoints) return unexpected(checkpoints.error());
    std::error_code ec;
    const fs::path audio = *folder / "audio.mp4";
    // The error code is tested last because file_size answers the largest possible number when it
    // fails, and that would pass as greater than zero. An empty audio.mp4 does not count as
    // finished audio.
    const bool final_audio = fs::is_regular_file(audio, ec) && fs::file_size(audio, ec) > 0 && !ec;
    // Looks up the path as the caller sent it, not the resolved one, because api_save_transcript
    // stores it in that form.
    auto saved = MeetingsRepository::find_meeting_of_folder(state.db_manager.pool(), meeting_folder);
    if (!saved) return logged_failure(saved.error(), "Error reading a meeting folder", "Database error: ");

    Json segments = Json::array();
    // Stays null unless the file was opened and its content could not be used. A transcript file
    // that does not open leaves both this and the list of lines as they are.
    Json problem = nullptr;
    const fs::path transcript = *folder / audio::recording::TRANSCRIPTS_FILE;
    if (std::ifstream in(transcript, std::ios::binary); in) {
        std::ostringstream text;
        text << in.rdbuf();
        // The false turns exceptions off: bad JSON gives a discarded value, which is no object and
        // so falls into the damaged branch below.
        const Json file = Json::parse(text.str(), nullptr, false);
        // The order matters: `file` is const, and indexing a const object by a key it lacks is
        // undefined, so contains must be asked before the lookup.
        if (file.is_object() && file.contains("segments") && file["segments"].is_array()) {
            // Entries without a text are skipped one by one and do not make the file count as
            // damaged; the readable lines are still returned.
            for (const auto& line : file["segments"])
                if (line.is_object() && line.contains("text") && line["text"].is_string())
                    segments.push_back(line);
        } else {
            // The lines cannot be read: say so, and keep the file's bytes before anything rewrites it.
            auto copy = fsx::keep_damaged_copy(transcript);
            log::warn(TARGET, "The transcript file {:?} is damaged; none of its lines can be read; {}",
                      transcript.string(),
                      copy ? fmt::format("a copy was kept at {:?}", copy->string())
                           : "no copy could be kept: " + copy.error());
            // The answer names the copy only when one was made; the reason for a failed copy goes
            // to the log alone.
            problem = fmt::format(
                "The transcript file of this recording ({}) is damaged, so none of its lines could be "
                "read.{}",
                transcript.string(),
                copy ? fmt::format(" A copy of it was kept at {}.", copy->string()) : std::string());
        }
    }
    Json out = Json::object();
    // Checkpoints win: a folder holding both checkpoints and a filled audio.mp4 answers
    // "checkpoints", and "final" is given only when no checkpoints are left.
    out["audio"] = *checkpoints ? "checkpoints" : final_audio ? "final" : "none";
    // Null tells the caller that no saved meeting belongs to this folder yet.
    out["meeting_id"] = *saved ? Json((*saved)->id) : Json(nullptr);
    out["segments"] = std::move(segments);
    out["transcript_problem"] = std::move(problem);
    return out;
}

// Renames one meeting; an id that matches none is an error, not a silent success.
expected<Json, std::string> api_save_meeting_title(state::AppState& state, const std::string& meeting_id,
                                                   const std::string& title, const OptionalText& auth_token) {
    log::info(TARGET, "api_save_meeting_title called for meeting_id: {}, auth_token: {}", meeting_id,
              auth_token.has_value());
    auto changed = MeetingsRepository::update_meeting_title(state.db_manager.pool(), meeting_id, title);
    if (!changed) {
        const std::string error = changed.error().to_string();
        log::error(TARGET, "Failed to update meeting {}", error);
        return unexpected("Failed to update meeting: " + error);
    }
    // The query ran but changed no meeting, which is a different case from the database error
    // above.
    if (!*changed) {
        log::error(TARGET, "No meeting found with id {}", meeting_id);
        return unexpected("No meeting found with id " + meeting_id);
    }
    log::info(TARGET, "Successfully saved meeting title");
    Json out = Json::object();
    out["message"] = "Meeting title saved successfully";
    return out;
}

// Deletes through the repository and reports an unknown id as an error, so a second delete of the
// same meeting fails with "not found or could not be deleted".
expected<Json, std::string> api_delete_meeting(state::AppState& state, const std::string& meeting_id,
                                               const OptionalText& auth_token) {
    log::info(TARGET, "api_delete_meeting called for meeting_id(native): {}, auth_token: {}", meeting_id,
              auth_token.has_value());
    auto deleted = MeetingsRepository::delete_meeting(state.db_manager.pool(), meeting_id);
    if (!deleted) {
        return logged_failure(deleted.error(), fmt::format("Error deleting meeting {}", meeting_id),
                              "Failed to delete meeting: ");
    }
    if (!*deleted) {
        log::warn(TARGET, "Meeting not found or already deleted: {}", meeting_id);
        return unexpected("Meeting not found or could not be deleted: " + meeting_id);
    }
    log::info(TARGET, "Successfully deleted meeting {}", meeting_id);
    Json out = Json::object();
    out["message"] = "Meeting deleted successfully";
    out["status"] = "success";
    return out;
}

// Opens a meeting's recording folder in the system's opener. The path comes from the database by
// the meeting's id, not from the UI, and still has to pass the checks below in order: it exists,
// it is a directory, it lies inside a recordings folder.
expected<Json, std::string> open_meeting_folder(state::AppState& state, ApiServices& services,
                                                const std::string& meeting_id) {
    log::info(TARGET, "open_meeting_folder called for meeting_id: {}", meeting_id);
    // A blank id names no meeting; the store would refuse it as invalid instead.
    std::optional<database::models::MeetingModel> meeting;
    if (!unicode::trim_unicode(meeting_id).empty()) {
        auto row = MeetingsRepository::get_meeting_metadata(state.db_manager.pool(), meeting_id);
        if (!row) return unexpected("Database error: " + row.error().to_string());
        // Moves the optional out of the result, so a blank id, which skipped the query, and an id
        // without a row meet in the same test below.
        meeting = std::move(*row);
    }
    if (!meeting) {
        log::warn(TARGET, "Meeting not found: {}", meeting_id);
        return unexpected(std::string("Meeting not found"));
    }
    if (!meeting->folder_path) {
        log::warn(TARGET, "Meeting {} has no folder_path set", meeting_id);
        return unexpected(std::string("Recording folder path not available for this meeting"));
    }
    // A reference into `meeting`, which must therefore stay unchanged until the function returns.
    const std::string& folder = *meeting->folder_path;
    log::info(TARGET, "Opening meeting folder: {}", folder);
    std::error_code ec;
    // symlink_status does not follow a link, so a link whose target is gone passes this test and
    // is stopped by the next one, which does follow it. The user sees the same message either way;
    // only the log differs.
    if (!fs::exists(fs::symlink_status(folder, ec))) {
        log::warn(TARGET, "Folder path does not exist: {}", folder);
        return unexpected("Recording folder not found: " + folder);
    }
    if (!fs::is_directory(folder, ec)) {
        log::warn(TARGET, "Folder path is not a directory: {}", folder);
        return unexpected("Recording folder not found: " + folder);
    }
    // The opener runs whatever it is handed (a program, a script, a .desktop file), so only a
    // directory inside the recordings folders goes to it, by its resolved path.
    const fs::path real = fs::canonical(folder, ec);
    // Stays empty when the path could not be resolved or when no root contains it, so both cases
    // end in the one refusal below. Since `real` has its links followed, a link placed inside a
    // recordings folder is judged by where it leads.
    std::optional<fs::path> inside;
    if (!ec) {
        // The first root that contains the folder settles it; the rest are not tried.
        for (const auto& root : services.recordings_roots()) {
            if (auto within = fsx::resolve_within(root, real)) {
                inside = std::move(*within);
                break;
            }
        }
    }
    if (!inside) {
        log::warn(TARGET, "Folder path is outside the recordings folders: {}", folder);
        return unexpected("Recording folder is outside the recordings folders: " + folder);
    }
    // Passes on the resolved path from the check, not the stored text, so what is opened is what
    // was checked.
    if (auto opened = services.opener->open(inside->string(), proc::Millis(0)); !opened)
        return unexpected("Failed to open folder: " + opened.error());
    log::info(TARGET, "Successfully opened folder: {}", folder);
    // There is nothing to tell beyond success, so the answer is null.
    return Json(nullptr);
}

namespace {

// An absolute http or https URL, as written: no white space or control character anywhere, so the
// opener's one argument cannot be read as an option or as a second word.
bool is_web_address(const std::string& url) {
    // The bytes must be unsigned: where char is signed, bytes from 0x80 up would be negative,
    // compare as below 0x20, and refuse every address with a non-ASCII letter.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    auto parsed = http::parse_web_url(url);
    // A text that does not parse, another scheme such as ftp or file, and an empty host all answer
    // false.
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty();
}

}  // namespace

// Hands a link to the same opener as the folders; the address is checked first, so a refused one
// never gets there.
expected<Json, std::string> open_external_url(ApiServices& services, const std::string& url,
                                              proc::Millis wait) {
    if (!is_web_address(url)) return unexpected(std::string("Only http and https links can be opened."));
    if (auto opened = services.opener->open(url, wait); !opened)
        return unexpected("Failed to open URL: " + opened.error());
    return Json(nullptr);
}

}  // namespace qv::api

#include "shell/commands.hpp"

namespace qv::api {
namespace {

// A body's answer written as JSON text already, handed on unchanged.
expected<shell::JsonText, std::string> as_json_text(expected<std::string, std::string> text) {
    // Both the error and the text are moved out of the parameter, so an answer of a megabyte is
    // not copied on its way.
    if (!text) return unexpected(std::move(text).error());
    return shell::JsonText{std::move(*text)};
}

using StoredKeyRead = expected<std::string, std::string> (*)(state::AppState&, platform::SecretStore&,
                                                             const std::string& provider,
                                                             const OptionalText& auth_token);

// The body of a command that answers a provider's stored key (the empty text when none) as a JSON text.
auto stored_key_body(StoredKeyRead read) {
    // `read` is a plain function pointer captured by value, so the closure stays valid after
    // stored_key_body has returned. It lets two commands with the same arguments share one body.
    return [read](std::shared_ptr<state::AppState> st, std::shared_ptr<ApiServices> services,
                  std::string provider, OptionalText auth_token) -> expected<Json, std::string> {
        auto key = read(*st, *services->secrets, provider, auth_token);
        if (!key) return unexpected(std::move(key).error());
        // The key travels only in the answer; nothing in this body logs it.
        return Json(std::move(*key));
    };
}

}  // namespace

// Binds each command name to its function. The entries after a closure fill its parameters by
// position, states first and then the UI's arguments, so both lists must change together. Closures
// take the states as shared pointers by value, which keeps them alive for the length of the call.
void register_commands(shell::CommandTable& t) {
    using shell::arg;
    using shell::Exec;
    using shell::path_arg;
    using AppStatePtr = std::shared_ptr<state::AppState>;
    // A small factory, called once per command, so each registration gets its own accessor for the
    // shared state.
    const auto app_state = [] { return shell::state<state::AppState>("state"); };
    t.add(
        "api_get_meetings", Exec::Task,
        [](AppStatePtr st, OptionalText auth_token) {
            // The function returns finished JSON text; as_json_text marks it as such, so it is not
            // treated as a string value. The search command does the same.
            return as_json_text(api_get_meetings(*st, auth_token));
        },
        app_state(), arg<OptionalText>("authToken"));
    t.add(
        "api_get_meeting", Exec::Task,
        [](AppStatePtr st, std::string meeting_id, OptionalText auth_token) {
            return api_get_meeting(*st, meeting_id, auth_token);
        },
        app_state(), arg<std::string>("meetingId"), arg<OptionalText>("authToken"));
    t.add(
        "api_get_meeting_metadata", Exec::Task,
        [](AppStatePtr st, std::string meeting_id) { return api_get_meeting_metadata(*st, meeting_id); },
        app_state(), arg<std::string>("meetingId"));
    t.add(
        "api_get_meeting_transcripts", Exec::Task,
        [](AppStatePtr st, std::string meeting_id, std::int64_t limit, std::int64_t offset) {
            return api_get_meeting_transcripts(*st, meeting_id, limit, offset);
        },
        app_state(), arg<std::string>("meetingId"), arg<std::int64_t>("limit"), arg<std::int64_t>("offset"));
    t.add(
        "api_search_transcripts", Exec::Task,
        [](AppStatePtr st, std::string query, OptionalText auth_token) {
            return as_json_text(api_search_transcripts(*st, query, auth_token));
        },
        app_state(), arg<std::string>("query"), arg<OptionalText>("authToken"));
    const auto services = [] { return shell::state<ApiServices>("services"); };
    using ServicesPtr = std::shared_ptr<ApiServices>;
    t.add(
        "api_save_transcript", Exec::Task,
        [](AppStatePtr st, ServicesPtr services, std::string meeting_title, std::vector<Json> transcripts,
           OptionalText folder_path, std::optional<SpeakerNames> speaker_names, OptionalText auth_token) {
            // The recordings folders are asked for only when a folder came with the transcript.
            // Without one the check is skipped and the empty list is not looked at.
            return api_save_transcript(*st, meeting_title, transcripts, folder_path, speaker_names,
                                       auth_token,
                                       folder_path ? services->recordings_roots() : std::vector<fs::path>{});
        },
        app_state(), services(), arg<std::string>("meetingTitle"), arg<std::vector<Json>>("transcripts"),
        path_arg<OptionalText>("folderPath"), arg<std::optional<SpeakerNames>>("speakerNames"),
        arg<OptionalText>("authToken"));
    t.add(
        "inspect_meeting_folder", Exec::Task,
        [](AppStatePtr st, ServicesPtr services, std::string folder) {
            return inspect_meeting_folder(*st, folder, services->recordings_roots());
        },
        app_state(), services(), path_arg<std::string>("meetingFolder"));
    t.add(
        "api_save_meeting_title", Exec::Task,
        [](AppStatePtr st, std::string meeting_id, std::string title, OptionalText auth_token) {
            return api_save_meeting_title(*st, meeting_id, title, auth_token);
        },
        app_state(), arg<std::string>("meetingId"), arg<std::string>("title"),
        arg<OptionalText>("authToken"));
    t.add(
        "open_meeting_folder", Exec::Task,
        [](AppStatePtr st, ServicesPtr services, std::string meeting_id) {
            return open_meeting_folder(*st, *services, meeting_id);
        },
        app_state(), services(), arg<std::string>("meetingId"));
    // The UI sends no waiting time, so the default declared for open_external_url applies.
    t.add(
        "open_external_url", Exec::Task,
        [](ServicesPtr services, std::string url) { return open_external_url(*services, url); }, services(),
        arg<std::string>("url"));
    t.add(
        "api_get_model_config", Exec::Task,
        [](AppStatePtr st, ServicesPtr services, OptionalText auth_token) -> expected<Json, std::string> {
            auto config = api_get_model_config(*st, *services->secrets, auth_token);
            if (!config) return unexpected(std::move(config).error());
            // Three outcomes: an error, null when there is no configuration, or the configuration
            // as an object.
            return *config ? to_json(**config) : Json(nullptr);
        },
        app_state(), services(), arg<OptionalText>("authToken"));
    t.add(
        "api_save_model_config", Exec::Task,
        [](AppStatePtr st, ServicesPtr services, std::string provider, std::string model,
           std::string whisper_model, OptionalText api_key, OptionalText ollama_endpoint,
           OptionalText auth_token) {
            // Takes the services as a whole, where the transcript counterpart below needs only the
            // secret store.
            return api_save_model_config(*st, *services, provider, model, whisper_model, api_key,
                                         ollama_endpoint, auth_token);
        },
        app_state(), services(), arg<std::string>("provider"), path_arg<std::string>("model"),
        path_arg<std::string>("whisperModel"), arg<OptionalText>("apiKey"),
        arg<OptionalText>("ollamaEndpoint"), arg<OptionalText>("authToken"));
    t.add("api_get_api_key", Exec::Task, stored_key_body(api_get_api_key), app_state(), services(),
          arg<std::string>("provider"), arg<OptionalText>("authToken"));
    t.add(
        "api_get_transcript_config", Exec::Task,
        [](AppStatePtr st, ServicesPtr services, OptionalText auth_token) -> expected<Json, std::string> {
            auto config = api_get_transcript_config(*st, *services->secrets, auth_token);
            if (!config) return unexpected(std::move(config).error());
            // One dereference is enough: this function returns a configuration or an error, so
            // there is no null answer as for the model configuration.
            return to_json(*config);
        },
        app_state(), services(), arg<OptionalText>("authToken"));
    t.add(
        "api_save_transcript_config", Exec::Task,
        [](AppStatePtr st, ServicesPtr services, std::string provider, std::string model,
           OptionalText api_key, OptionalText auth_token) {
            return api_save_transcript_config(*st, *services->secrets, provider, model, api_key, auth_token);
        },
        app_state(), services(), arg<std::string>("provider"), path_arg<std::string>("model"),
        arg<OptionalText>("apiKey"), arg<OptionalText>("authToken"));
    // Same body and arguments as api_get_api_key, with only the reading function exchanged.
    t.add("api_get_transcript_api_key", Exec::Task, stored_key_body(api_get_transcript_api_key), app_state(),
          services(), arg<std::string>("provider"), arg<OptionalText>("authToken"));
    t.add(
        "api_delete_meeting", Exec::Task,
        [](AppStatePtr st, std::string meeting_id, OptionalText auth_token) {
            return api_delete_meeting(*st, meeting_id, auth_token);
        },
        app_state(), arg<std::string>("meetingId"), arg<OptionalText>("authToken"));
}

}  // namespace qv::api
