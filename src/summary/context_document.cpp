#include "summary/context_document.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

#include "util/proc.hpp"
#include "util/text.hpp"

namespace qv::summary::context_document {
namespace {

namespace fs = std::filesystem;

enum class Group { Plain, Converted, Pdf, None };

Group group_of(const std::string& extension) {
    for (const char* e : {"txt", "md", "markdown", "csv"})
        if (extension == e) return Group::Plain;
    for (const char* e : {"docx", "doc", "rtf", "odt", "html", "htm"})
        if (extension == e) return Group::Converted;
    if (extension == "pdf") return Group::Pdf;
    return Group::None;
}

std::string lower_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

std::string damaged_or_protected(const std::string& name) {
    return "Could not read " + name + ". The file may be damaged or protected.";
}

// Appends one code point as UTF-8.
void put(std::string& out, UChar32 c) {
    char buf[4];
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, 4, c, error);
    if (!error) out.append(buf, static_cast<std::size_t>(n));
}

bool is_space_at(std::string_view text, std::size_t pos, std::size_t& len) {
    std::int32_t i = static_cast<std::int32_t>(pos);
    UChar32 c;
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
    len = static_cast<std::size_t>(i) - pos;
    return c >= 0 && u_isUWhiteSpace(c);
}

// The text without Unicode white space at its end.
std::string_view trim_end(std::string_view text) {
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len = 1;
        const bool space = is_space_at(text, pos, len);
        pos += len;
        if (!space) end = pos;
    }
    return text.substr(0, end);
}

std::string_view trim_both(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len = 1;
        if (!is_space_at(text, pos, len)) break;
        pos += len;
    }
    return trim_end(text.substr(pos));
}

void quiet_poppler(const std::string&, void*) {}

}  // namespace

Json to_json(const ContextDocument& document) { return fields::to_json(document); }

std::string display_name(const fs::path& path) {
    const fs::path last = path.filename();
    return text::lossy_utf8(last.empty() ? path.string() : last.string());
}

std::string decode_text_bytes(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    if (text::valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) put(out, static_cast<UChar32>(b));
    return out;
}

std::string tidy(std::string_view text) {
    std::string unified;
    unified.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            unified += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\f') {
            unified += '\n';
        } else {
            unified += c;
        }
    }
    std::string joined;
    joined.reserve(unified.size());
    bool previous_empty = false;
    bool first = true;
    std::size_t start = 0;
    while (start < unified.size()) {
        std::size_t end = unified.find('\n', start);
        if (end == std::string::npos) end = unified.size();
        const std::string_view line = trim_end(std::string_view(unified).substr(start, end - start));
        if (!line.empty() || first || !previous_empty) {
            joined.append(line);
            joined += '\n';
        }
        previous_empty = line.empty();
        first = false;
        start = end + 1;
    }
    return std::string(trim_both(joined));
}

expected<std::string, std::string> read_pdf_text(const fs::path& path, const std::string& name) {
    poppler::set_debug_error_function(quiet_poppler, nullptr);
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
    if (!doc) return unexpected("Could not open " + name + " as a PDF. The file may be damaged.");
    if (doc->is_locked()) return unexpected(name + " is a password-protected PDF. Unlock it, then attach it again.");
    std::string out;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
        if (i > 0) out += '\f';
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        const poppler::byte_array bytes = page->text().to_utf8();
        out.append(bytes.data(), bytes.size());
    }
    return text::lossy_utf8(out);
}

expected<std::string, std::string> read_rich_text(const fs::path& path, const std::string& name,
                                                  const std::string& extension, std::chrono::milliseconds limit) {
    // An absolute path never starts with "-", so no converter reads it as an option.
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    const std::string file = ec ? path.string() : absolute.string();
    std::vector<std::string> argv;
    if (extension == "doc") {
        argv = {"antiword", file};
    } else {
        const std::string format = extension == "htm" ? "html" : extension;
        argv = {"pandoc", "--sandbox", "-f", format, "-t", "plain", "--wrap=none", file};
    }
    auto run = proc::run(argv, limit);
    if (!run) return unexpected("Could not read " + name + ": " + run.error());
    if (run->timed_out || !run->status.success()) return unexpected(damaged_or_protected(name));
    return text::lossy_utf8(run->out);
}

std::string too_large_message(const std::string& name) {
    return name + " is larger than 50 MB. Attach a shorter document.";
}

expected<ContextDocument, std::string> extract_document_text(const fs::path& path, std::chrono::milliseconds limit) {
    const std::string name = display_name(path);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return unexpected("Could not open " + name + ": " + ec.message());
    if (size > MAX_DOCUMENT_BYTES) return unexpected(too_large_message(name));
    const std::string extension = lower_extension(path);
    std::string raw;
    switch (group_of(extension)) {
        case Group::None:
            return unexpected("Can't read " + (extension.empty() ? std::string("this kind of") : "." + extension) +
                              " files. Use a PDF, Word (.docx, .doc), RTF, ODT, HTML, text or Markdown file.");
        case Group::Plain: {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream bytes;
            if (in) bytes << in.rdbuf();
            if (!in || in.bad()) return unexpected("Could not read " + name + ": " + std::strerror(errno));
            raw = decode_text_bytes(bytes.str());
            break;
        }
        case Group::Converted: {
            auto converted = read_rich_text(path, name, extension, limit);
            if (!converted) return unexpected(converted.error());
            raw = std::move(*converted);
            break;
        }
        case Group::Pdf: {
            auto pdf = read_pdf_text(path, name);
            if (!pdf) return unexpected(pdf.error());
            raw = std::move(*pdf);
            break;
        }
    }
    std::string cleaned = tidy(raw);
    if (cleaned.empty())
        return unexpected(name + " has no readable text. If it is a scan or a photo, copy the text out of it first.");
    return ContextDocument{name, std::move(cleaned)};
}

expected<Json, std::string> pick_context_document(const DocumentPicker& picker, std::chrono::milliseconds limit) {
    auto picked = picker();
    if (!picked) return unexpected("File dialog failed: " + picked.error());
    if (!*picked) return Json(nullptr);
    auto document = extract_document_text(**picked, limit);
    if (!document) return unexpected(document.error());
    return to_json(*document);
}

}  // namespace qv::summary::context_document
