#pragma once
// Context documents: a file the user picks becomes plain background text for a meeting's summary.
//
//   pick_context_document(picker)   -> {"name": "agenda.pdf", "text": "..."}, null (cancelled) or a
//                                      message naming the file
//
// Plain text, Markdown and CSV are decoded here (UTF-8, else ISO-8859-1; a leading BOM dropped);
// PDFs go through poppler-cpp (pages joined by form feeds); docx, odt, rtf, html and htm through
// `pandoc --sandbox -f <format> -t plain --wrap=none`, legacy .doc through `antiword`, both found on
// PATH, given the path as one argument and killed past a time limit. Files over 50 MiB are refused
// before anything is read. Nothing is stored: the page appends the text to the meeting's context.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::summary::context_document {

inline constexpr std::uintmax_t MAX_DOCUMENT_BYTES = 52'428'800;
inline constexpr std::chrono::milliseconds DEFAULT_CONVERTER_LIMIT{120'000};
inline constexpr const char* DIALOG_TITLE = "Attach a document to this meeting's summary context";

struct ContextDocument {
    std::string name;
    std::string text;

    QV_FIELDS(ContextDocument, QV_FIELD(name), QV_FIELD(text))
};
Json to_json(const ContextDocument& document);

// The file dialog: a path, none when the user cancelled, or the reason the dialog failed.
using DocumentPicker = std::function<expected<std::optional<std::filesystem::path>, std::string>()>;

std::string display_name(const std::filesystem::path& path);
// The refusal of a document over MAX_DOCUMENT_BYTES.
std::string too_large_message(const std::string& name);
std::string decode_text_bytes(std::string_view bytes);
std::string tidy(std::string_view text);

// The PDF's text (pages joined by form feeds) or the damaged or password message.
expected<std::string, std::string> read_pdf_text(const std::filesystem::path& path, const std::string& name);
// A converted document's text through pandoc or antiword.
expected<std::string, std::string> read_rich_text(const std::filesystem::path& path, const std::string& name,
                                                  const std::string& extension,
                                                  std::chrono::milliseconds limit);
// The document's tidied text, or the message of the first check it fails.
expected<ContextDocument, std::string> extract_document_text(
    const std::filesystem::path& path, std::chrono::milliseconds limit = DEFAULT_CONVERTER_LIMIT);

// The command: the picked file's document, null when cancelled, or the message.
expected<Json, std::string> pick_context_document(const DocumentPicker& picker,
                                                  std::chrono::milliseconds limit = DEFAULT_CONVERTER_LIMIT);

}  // namespace qv::summary::context_document
