#pragma once
// The evidence steps run on the report: they never fail and never delete report text.
//
// - use_transcript_speaker_names: generic labels ("Speaker A (S1)") become the transcript's display
//   name for that key when exactly one name has it;
// - keep_supported_action_items: decision entries and action-item table rows whose quotation, time,
//   speaker and claim the transcript does not back are moved below a note in their own section;
// - figures_note / mark_wrong_units: figures said with a unit that the report shows with another
//   unit or not at all, as an appendix note and as inline warnings;
// - report_without_evidence_appendix: the report before an appendix added by an earlier run.
#include <string>
#include <string_view>
#include <vector>

#include "summary/processor/transcript.hpp"

namespace qv::summary::processor {

inline constexpr const char* EVIDENCE_APPENDIX_MARKER = "<!-- quorvantelix:source-evidence -->";

std::string use_transcript_speaker_names(std::string_view report, std::string_view transcript);

std::string keep_supported_action_items(std::string_view report, std::string_view transcript);
bool row_is_backed_by_transcript(std::string_view row, const std::vector<Spoken>& rows, bool action);

std::string figures_note(std::string_view report, std::string_view transcript);
std::string mark_wrong_units(std::string_view report, std::string_view transcript);
std::string report_without_evidence_appendix(std::string_view report);

// A heading-like line: trimmed, not empty, and beginning with "#" or longer than 4 bytes between "**".
bool is_heading_like(std::string_view line);

}  // namespace qv::summary::processor
