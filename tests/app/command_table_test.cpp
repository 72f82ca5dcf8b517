// The command table the program installs: exactly the product's 246 commands, by name, and which
// of them run at once on the UI thread. A command lost, renamed or added shows here by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/commands.hpp"

namespace {

// The expected names are written out here instead of being taken from the table, so the comparison
// has an independent side. A command added to or removed from build_command_table needs the same
// change here and in both 246 checks below. The order of the names doesn't matter to the test,
// because each one is looked up on its own.
const std::vector<std::string> COMMANDS = {
    "api_cancel_summary", "api_delete_meeting", "api_detect_transcript_summary_language", "api_get_api_key",
    "api_get_custom_openai_config", "api_get_meeting", "api_get_meeting_detected_summary_language",
    "api_get_meeting_metadata", "api_get_meeting_summary_context", "api_get_meeting_summary_language",
    "api_get_meeting_transcripts", "api_get_meetings", "api_get_model_config", "api_get_profile",
    "api_get_summary", "api_get_template_details", "api_get_transcript_api_key", "api_get_transcript_config",
    "api_list_templates", "api_pick_context_document", "api_process_transcript",
    "api_save_custom_openai_config", "api_save_meeting_detected_summary_language",
    "api_save_meeting_summary", "api_save_meeting_summary_context", "api_save_meeting_summary_language",
    "api_save_meeting_title", "api_save_model_config", "api_save_profile", "api_save_transcript",
    "api_save_transcript_config", "api_search_transcripts", "api_test_custom_openai_connection",
    "api_update_profile", "api_validate_template", "builtin_ai_cancel_download", "builtin_ai_delete_model",
    "builtin_ai_download_model", "builtin_ai_get_available_summary_model", "builtin_ai_get_model_info",
    "builtin_ai_get_recommended_model", "builtin_ai_is_model_ready", "builtin_ai_list_models",
    "calculate_optimal_workers", "cancel_deep_transcript", "cancel_import_command", "cancel_recording_start",
    "cancel_retranscription_command", "check_blackhole_installed", "check_default_legacy_database",
    "check_first_launch", "check_homebrew_database", "check_resource_constraints",
    "check_screen_recording_permission_command", "check_system_audio_permissions_command",
    "cleanup_checkpoints", "clear_deep_transcript", "clear_notifications", "complete_onboarding",
    "crm_connector_disconnect", "crm_connector_get_queue_item", "crm_connector_list_queue",
    "crm_connector_poll_pairing", "crm_connector_prepare_review", "crm_connector_publish",
    "crm_connector_remove_local_copy", "crm_connector_retry", "crm_connector_start_pairing",
    "crm_connector_status", "debug_backend_connection", "deep_plus_ready", "delete_ollama_model",
    "detect_legacy_database", "disable_analytics", "end_analytics_session", "get_active_audio_output",
    "get_anthropic_models", "get_audio_backend_info", "get_audio_devices", "get_available_audio_backends",
    "get_current_audio_backend", "get_database_directory", "get_deep_plus_settings", "get_deep_transcript",
    "get_default_recordings_folder_path", "get_groq_models", "get_meeting_audio", "get_meeting_folder_path",
    "get_notification_settings", "get_notification_stats", "get_ollama_model_context", "get_ollama_models",
    "get_onboarding_status", "get_openai_models", "get_openrouter_models", "get_parallel_processing_status",
    "get_recording_meeting_name", "get_recording_preferences", "get_recording_state",
    "get_supported_translation_languages", "get_system_audio_monitoring_status", "get_system_dnd_status",
    "get_system_resources", "get_transcript_history", "get_transcription_status", "get_translation_settings",
    "has_audio_checkpoints", "hide_console", "identify_user", "import_and_initialize_database",
    "init_analytics", "initialize_fresh_database", "initialize_notification_manager_manual",
    "initialize_parallel_processor", "install_blackhole", "is_analytics_enabled",
    "is_analytics_session_active", "is_audio_level_monitoring", "is_dnd_active",
    "is_import_in_progress_command", "is_notification_system_ready", "is_recording", "is_recording_paused",
    "is_retranscription_in_progress_command", "list_output_devices", "list_system_audio_devices_command",
    "open_database_folder", "open_external_url", "open_meeting_folder", "open_models_folder",
    "open_parakeet_models_folder", "open_recordings_folder", "open_system_settings",
    "parakeet_cancel_download", "parakeet_delete_corrupted_model", "parakeet_download_model",
    "parakeet_get_available_models", "parakeet_get_current_model", "parakeet_get_models_directory",
    "parakeet_has_available_models", "parakeet_init", "parakeet_is_model_loaded", "parakeet_load_model",
    "parakeet_retry_download", "parakeet_transcribe_audio", "parakeet_validate_model_ready",
    "pause_parallel_processing", "pause_recording", "prepare_audio_chunks", "pull_ollama_model",
    "read_audio_file", "recover_audio_from_checkpoints", "request_notification_permission",
    "request_screen_recording_permission_command", "reset_onboarding_status_cmd",
    "resume_parallel_processing", "resume_recording", "save_deep_plus_settings",
    "save_onboarding_status_cmd", "save_transcript", "select_and_validate_audio_command",
    "select_legacy_database_path", "select_recording_folder", "set_audio_backend", "set_language_preference",
    "set_manual_dnd", "set_notification_consent", "set_notification_settings", "set_recording_preferences",
    "set_translation_settings", "show_console", "show_notification", "show_test_notification",
    "speaker_answer_suggestion", "speaker_assign", "speaker_forget_person", "speaker_identify_recording",
    "speaker_list_keys", "speaker_list_names", "speaker_list_overrides", "speaker_list_people",
    "speaker_list_suggestions", "speaker_people_overview", "speaker_preview_range", "speaker_rename_person",
    "speaker_revert", "speaker_set_name", "start_analytics_session", "start_audio_level_monitoring",
    "start_deep_transcript", "start_import_audio_command", "start_parallel_processing", "start_recording",
    "start_recording_with_devices", "start_recording_with_devices_and_meeting",
    "start_retranscription_command", "start_system_audio_capture_command", "start_system_audio_monitoring",
    "stop_audio_level_monitoring", "stop_parallel_processing", "stop_recording",
    "stop_system_audio_monitoring", "test_backend_connection", "test_deep_plus",
    "test_notification_with_auto_consent", "test_parallel_processing_setup", "toggle_console",
    "track_analytics_disabled", "track_analytics_enabled", "track_analytics_transparency_viewed",
    "track_custom_prompt_used", "track_daily_active_user", "track_event", "track_feature_used",
    "track_meeting_deleted", "track_meeting_ended", "track_meeting_started", "track_model_changed",
    "track_recording_started", "track_recording_stopped", "track_settings_changed",
    "track_summary_generation_completed", "track_summary_generation_started", "track_summary_regenerated",
    "track_user_first_launch", "transcript_list_edits", "transcript_revert_edits", "transcript_set_hidden",
    "transcript_set_text", "trigger_microphone_permission", "trigger_system_audio_permission_command",
    "validate_audio_file_command", "voxtral_prepare", "voxtral_status", "whisper_cancel_download",
    "whisper_delete_corrupted_model", "whisper_download_model", "whisper_get_available_models",
    "whisper_get_current_model", "whisper_get_models_directory", "whisper_has_available_models",
    "whisper_init", "whisper_is_model_loaded", "whisper_load_model", "whisper_transcribe_audio",
    "whisper_validate_model_ready",
};

// The names expected to have Exec::Ui; the remaining 239 of the 246 must have Exec::Task. The loop
// at the end walks COMMANDS and only asks whether a name is in this set, so a name has to be in
// COMMANDS as well for its entry here to have an effect. Moving a command between the UI thread
// and a task means changing this set along with the table.
const std::set<std::string> ON_THE_UI_THREAD = {"get_openrouter_models", "get_supported_translation_languages", "get_transcription_status", "hide_console", "read_audio_file", "show_console", "toggle_console"};

// Compares the two sides in both directions, then checks how each command is run. Counts alone
// would not do: if the table renamed "voxtral_status" to "voxtral_state", it would still hold 246
// commands, but the old name would turn up in missing and the new one in extra.
TEST(CommandTable, HoldsExactlyTheProductsCommandsAndRunsSevenAtOnce) {
    const auto table = app_lib::build_command_table();
    // This counts the list above, not the table. A slip while editing the list, such as a dropped
    // line, stops the test here instead of looking like a fault of the table.
    ASSERT_EQ(COMMANDS.size(), 246u);
    const std::vector<std::string> names = table->names();
    // The differences are collected first and compared once, so one run reports all the names that
    // differ and not just the first.
    std::vector<std::string> missing, extra;
    // find gives a null pointer for a name the table doesn't hold, and that is the sign of a
    // missing command.
    for (const auto& n : COMMANDS)
        if (!table->find(n)) missing.push_back(n);
    // The reverse direction needs names(), since looking up the expected names can never reveal an
    // unexpected one. The search through the list is linear, about 246 times 246 comparisons at
    // worst, which is nothing for a test.
    for (const auto& n : names)
        if (std::find(COMMANDS.begin(), COMMANDS.end(), n) == COMMANDS.end()) extra.push_back(n);
    // Comparing with an empty vector, rather than testing empty(), makes a failure print the names
    // themselves.
    EXPECT_EQ(missing, std::vector<std::string>{}) << "commands the table lacks";
    EXPECT_EQ(extra, std::vector<std::string>{}) << "commands the product does not have";
    // Backs up the two name checks. If COMMANDS held one name twice, its 246 entries would stand
    // for only 245 commands; a table with just those would pass both name checks, yet its size
    // would not be 246.
    EXPECT_EQ(table->size(), 246u);
    // The checks above are EXPECTs, so this loop runs even when names differ, and the thread of
    // the commands that were found is still checked.
    for (const auto& n : COMMANDS) {
        const auto* command = table->find(n);
        // A missing command was already reported by name above. Skipping it keeps the null pointer
        // from being dereferenced below, which would end the whole test program.
        if (!command) continue;
        const bool sync = ON_THE_UI_THREAD.contains(n);
        // Works both ways: a command that belongs on the UI thread but runs as a task fails, and
        // so does the opposite. The name is added to the message because the two Exec values alone
        // wouldn't tell which command is wrong.
        EXPECT_EQ(command->exec, sync ? qv::shell::Exec::Ui : qv::shell::Exec::Task) << n;
    }
}

}  // namespace
