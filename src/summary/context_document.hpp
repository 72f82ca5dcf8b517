#pragma once
// Context documents: a file the user picks becomes plain background text for a meeting's summary.
//
//   pick_context_document(picker)   -> {"name": "agenda.pdf", "text": "..."}, null (cancelled) or a
//                                      message naming the file
//
// Plain text, Markdown and CSV are decoded here (UTF-8, else ISO-8859-1; a leading BOM dropped); a
// file of them holding a NUL byte, or mostly bytes that are no text, is refused as no text file.
// Every other document is read by a program of its own, so that a hostile or broken file costs that
// process and never this one: PDFs by `quorvantelix-pdf-text` (poppler-cpp; pages joined by form
// feeds), installed beside the program's other helpers; docx, odt, rtf, html and htm by
// `pandoc --sandbox -f <format> -t plain --wrap=none`, legacy .doc by `antiword`, both found on PATH.
// Each reader is given the path as one argument, runs under a time and a memory limit (ReadOptions),
// is killed past the time or when the caller goes (the call's cancellation), and has at most
// MAX_DOCUMENT_BYTES of its text taken. Files over 50 MiB are refused before anything is read.
// Nothing is stored: the page appends the text to the meeting's context.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rt/cancellation_token.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::summary::context_document {

inline constexpr std::uintmax_t MAX_DOCUMENT_BYTES = 52'428'800;
inline constexpr std::chrono::milliseconds DEFAULT_CONVERTER_LIMIT{120'000};
// The readers' address space: the PDF reader's is ample for the text of any PDF of up to 50 MiB (it
// decodes no images); pandoc's runtime takes several times a document's size (about 470 MB, and more
// address space, for a 27 MB docx holding a large image).
inline constexpr std::uint64_t DEFAULT_PDF_READER_MEMORY = 512ull << 20;
inline constexpr std::uint64_t DEFAULT_CONVERTER_MEMORY = 2ull << 30;
inline constexpr const char* DIALOG_TITLE = "Attach a document to this meeting's summary context";

struct ContextDocument {
    std::string name;
    std::string text;

    QV_FIELDS(ContextDocument, QV_FIELD(name), QV_FIELD(text))
};
Json to_json(const ContextDocument& document);

// How the reading programs run.
struct ReadOptions {
    std::chrono::milliseconds time_limit = DEFAULT_CONVERTER_LIMIT;
    std::uint64_t pdf_memory_limit = DEFAULT_PDF_READER_MEMORY;       // bytes of address space
    std::uint64_t converter_memory_limit = DEFAULT_CONVERTER_MEMORY;  // pandoc's and antiword's
    // The PDF reader's file; empty: the one installed beside this program.
    std::filesystem::path pdf_reader;
    // Cancelled when the caller has gone: the running reader is killed and the read fails.
    rt::CancellationToken cancel;
};

// The PDF reader installed beside the running program (in a build tree: beside its executable).
std::filesystem::path installed_pdf_reader();

// The file dialog: a path, none when the user cancelled, or the reason the dialog failed.
using DocumentPicker = std::function<expected<std::optional<std::filesystem::path>, std::string>()>;

std::string display_name(const std::filesystem::path& path);
// The refusal of a document over MAX_DOCUMENT_BYTES.
std::string too_large_message(const std::string& name);
std::string decode_text_bytes(std::string_view bytes);
std::string tidy(std::string_view text);

// The PDF's text (pages joined by form feeds) or the damaged or password message.
expected<std::string, std::string> read_pdf_text(const std::filesystem::path& path, const std::string& name,
                                                 const ReadOptions& options = {});
// A converted document's text through pandoc or antiword.
expected<std::string, std::string> read_rich_text(const std::filesystem::path& path, const std::string& name,
                                                  const std::string& extension,
                                                  const ReadOptions& options = {});
// The document's tidied text, or the message of the first check it fails.
expected<ContextDocument, std::string> extract_document_text(const std::filesystem::path& path,
                                                             const ReadOptions& options = {});

// The command: the picked file's document, null when cancelled, or the message.
expected<Json, std::string> pick_context_document(const DocumentPicker& picker,
                                                  const ReadOptions& options = {});

}  // namespace qv::summary::context_document
