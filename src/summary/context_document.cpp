/*
 * Turns a document file into tidied plain text paired with its display name. extract_document_text
 * checks the size, picks a way of reading by extension, and either reads the bytes itself or calls
 * read_rich_text or read_pdf_text, which run an outside program. Both go through run_reader, which
 * bounds time, memory and output and watches for cancellation. Whatever text comes back passes
 * through tidy, and an empty result is an error. pick_context_document puts a file dialog in front
 * of this.
 */
#include "summary/context_document.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/install_layout.hpp"
#include "summary/pdf_text.hpp"
#include "util/log.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"

namespace qv::summary::context_document {
namespace {

namespace fs = std::filesystem;

constexpr const char* TARGET = "app_lib::summary::context_document";

// Plain is read in this process, Converted by antiword or pandoc, Pdf by the PDF reader program,
// and None is refused.
enum class Group { Plain, Converted, Pdf, None };

// Compares exactly, so the extension must come from lower_extension: lower case and without its
// dot. An empty one falls through to None.
Group group_of(const std::string& extension) {
    for (const char* e : {"txt", "md", "markdown", "csv"})
        if (extension == e) return Group::Plain;
    for (const char* e : {"docx", "doc", "rtf", "odt", "html", "htm"})
        if (extension == e) return Group::Converted;
    if (extension == "pdf") return Group::Pdf;
    return Group::None;
}

// "Report.PDF" gives "pdf" and "a.tar.gz" gives "gz"; a name without an extension, or one like
// ".profile", gives an empty string. Only ASCII letters are lowered, whatever the locale.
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
    // Advances `n` by the bytes written, at most four. A value that is no valid code point sets
    // `error` and is left out.
    U8_APPEND(buf, n, 4, c, error);
    if (!error) out.append(buf, static_cast<std::size_t>(n));
}

// Sets `len` to the bytes taken by the code point at `pos`, which must lie inside the text.
// Malformed bytes give a negative `c` and count as not white space, but still advance by at least
// one, so the callers' loops end. The 32-bit index limits the text to less than 2 GiB.
bool is_space_at(std::string_view text, std::size_t pos, std::size_t& len) {
    std::int32_t i = static_cast<std::int32_t>(pos);
    UChar32 c;
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
    len = static_cast<std::size_t>(i) - pos;
    return c >= 0 && u_isUWhiteSpace(c);
}

// The text without Unicode white space at its end.
std::string_view trim_end(std::string_view text) {
    // Walks forward because code points vary in length, with `end` left just past the last one
    // that is not white space. For "a b " it becomes 1, stays there over the space, becomes 3
    // after "b" and stays 3, which gives "a b".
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
    // For text that is all white space `pos` equals the size, which substr accepts, and the result
    // is empty.
    return trim_end(text.substr(pos));
}

// Bytes no text file holds: a NUL anywhere, or control characters other than the white space and
// the escape that text and logs carry in more than a fiftieth of the file. Text in any 8-bit
// encoding passes; images, archives, executables and databases do not.
bool looks_binary(std::string_view bytes) {
    if (bytes.find('\0') != std::string_view::npos) return true;
    std::size_t controls = 0;
    for (unsigned char b : bytes)
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\v' && b != '\f' && b != '\r' && b != 0x1B) ||
            b == 0x7F)
            ++controls;
    // Multiplying avoids a rounded division: in 100 bytes, 2 controls give 100 > 100 and pass,
    // while 3 give 150 and fail. An empty file passes here and is refused later for having no
    // readable text.
    return controls * 50 > bytes.size();
}

std::string not_text_message(const std::string& name) {
    return "Could not read " + name +
           ": it holds binary data, not text. The file may be damaged or named wrongly.";
}

// One reading program's run: its exit, what it wrote (at most MAX_DOCUMENT_BYTES) and why it ended.
struct ReaderRun {
    proc::ExitStatus status;
    std::string out;
    bool timed_out = false;
    bool cancelled = false;
};

// Runs a reader under the options' limits and collects its standard output. The reader is killed
// past the time limit, when the caller's cancellation fires, and once it has written more than this
// program takes of a document's text.
expected<ReaderRun, std::string> run_reader(std::vector<std::string> argv, std::uint64_t memory_limit,
                                            const ReadOptions& options) {
    proc::Options o;
    o.argv = std::move(argv);
    // With no input to wait for and no error pipe left undrained, the reader can block only on its
    // output, which the loop below empties.
    o.stdin_mode = proc::Stdio::null;
    o.stdout_mode = proc::Stdio::pipe;
    o.stderr_mode = proc::Stdio::null;
    o.address_space_limit = memory_limit;
    // Nothing to start for a caller that has gone already.
    if (options.cancel.is_cancelled()) return ReaderRun{{}, {}, false, true};
    auto started = proc::Child::start(o);
    if (!started) return unexpected(std::move(started).error());
    proc::Child& child = *started;
    const std::string program = fs::path(o.argv[0]).filename().string();
    log::info(TARGET, "{} reads a document (process {})", program, child.pid());

    // poll waits on descriptors, so cancellation is made into one: the callback writes to this
    // eventfd and wakes the loop at once.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return unexpected(std::string(std::strerror(errno)));
    auto registration = options.cancel.on_cancel([wake] {
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    });
    const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
    auto left_ms = [&deadline] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The lower bound matters because a negative timeout would make poll wait without end. The
        // upper bound keeps the value within an int; if more time is left, the loop simply polls
        // again.
        return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    };
    ReaderRun run;
    bool eof = false;
    bool full = false;
    // Ends when the output closes, when enough text is held, at the deadline, on cancellation or
    // when poll fails. The flags tell the code below which of these it was.
    while (!eof && !full) {
        if (std::chrono::steady_clock::now() >= deadline) {
            run.timed_out = true;
            break;
        }
        pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {wake, POLLIN, 0}};
        const int n = ::poll(fds, 2, left_ms());
        // Going back to the top recomputes the time left, so signals do not stretch the limit.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        // Tested before the output, so cancellation wins when both are ready.
        if (fds[1].revents != 0) {
            run.cancelled = true;
            break;
        }
        // poll timed out; the deadline test at the top decides whether to go on.
        if (fds[0].revents == 0) continue;
        char chunk[65536];
        // Drains what is there before polling again. Leaving through EAGAIN needs a non-blocking
        // descriptor; on a blocking one, read could wait past the deadline.
        for (;;) {
            const ssize_t got = ::read(child.stdout_fd(), chunk, sizeof chunk);
            if (got > 0) {
                // Cannot wrap below zero, since the output never grows past the maximum. With 10
                // bytes of room and 65536 read, 10 are kept and `full` is set. The cut may split a
                // character, which the callers' lossy_utf8 then handles.
                const std::size_t room = MAX_DOCUMENT_BYTES - run.out.size();
                run.out.append(chunk, std::min(room, static_cast<std::size_t>(got)));
                if (run.out.size() >= MAX_DOCUMENT_BYTES) {
                    full = true;
                    break;
                }
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) break;
            // Reached at the end of the output and on a read error other than the two above; the
            // exit status then tells the callers how the reader fared.
            eof = true;
            break;
        }
    }
    // The text is whole once the reader has closed its output; it then has what is left of the
    // time to exit.
    if (eof && !run.cancelled) {
        if (auto status = child.wait_for(std::chrono::milliseconds(left_ms())))
            run.status = *status;
        else
            run.timed_out = true;
    }
    // Covers a reader whose output was not read to its end as well as one that closed it but did
    // not exit in time.
    if (!eof || run.timed_out) run.status = child.stop(std::chrono::milliseconds(0));
    if (run.cancelled)
        log::info(TARGET, "{} (process {}) stopped: its caller has gone", program, child.pid());
    else if (run.timed_out)
        log::warn(TARGET, "{} (process {}) stopped at the time limit of {} ms", program, child.pid(),
                  options.time_limit.count());
    // Replaces the status of the stopped process, which callers would otherwise report as a
    // damaged file.
    if (full) run.status = proc::ExitStatus{0, 0};  // as much text as is taken: the rest is not needed
    // Unregister before closing: a later callback would write to a closed descriptor, or to
    // another file that had been given the same number.
    registration.reset();
    ::close(wake);
    return run;
}

std::string cancelled_message(const std::string& name) {
    return "Could not read " + name + ": the reading was cancelled.";
}

}  // namespace

fs::path installed_pdf_reader() {
    const auto layout = platform::own_install_layout();
    // Without a known layout the bare program name is returned, and finding it is left to whatever
    // starts it.
    return layout ? layout->helper_dir / pdf_text::PROGRAM : fs::path(pdf_text::PROGRAM);
}

Json to_json(const ContextDocument& document) { return fields::to_json(document); }

// A path ending in a slash has no last part, so the whole path is shown. File names may hold
// arbitrary bytes, hence the conversion before the name enters messages and JSON.
std::string display_name(const fs::path& path) {
    const fs::path last = path.filename();
    return text::lossy_utf8(last.empty() ? path.string() : last.string());
}

// Never fails. A UTF-8 byte order mark is dropped, and bytes that are not valid UTF-8 are read as
// Latin-1, each byte standing for the code point of the same number: 0xE9 becomes the two bytes C3
// A9. No byte grows to more than two, which is why twice the size is reserved.
std::string decode_text_bytes(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    if (text::valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) put(out, static_cast<UChar32>(b));
    return out;
}

// Works in three steps: line ends and form feeds become '\n', each line loses its trailing white
// space while runs of empty lines shrink to one, and the whole is trimmed. "a \r\n\r\n\r\n\fb"
// becomes "a \n\n\n\nb" and then "a\n\nb".
std::string tidy(std::string_view text) {
    std::string unified;
    unified.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            unified += '\n';
            // Skips the second half of a CR LF pair, which would otherwise count as an extra empty
            // line.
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
        // Lines holding only white space become empty here, so they count in a run of empty lines.
        const std::string_view line = trim_end(std::string_view(unified).substr(start, end - start));
        if (!line.empty() || first || !previous_empty) {
            joined.append(line);
            joined += '\n';
        }
        previous_empty = line.empty();
        first = false;
        start = end + 1;
    }
    // Removes the newline added after the last line, and with it any indent of the first line.
    return std::string(trim_both(joined));
}

expected<std::string, std::string> read_pdf_text(const fs::path& path, const std::string& name,
                                                 const ReadOptions& options) {
    // An absolute path never starts with "-", so the reader never takes it for an option.
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    const fs::path reader = options.pdf_reader.empty() ? installed_pdf_reader() : options.pdf_reader;
    auto run = run_reader({reader.string(), ec ? path.string() : absolute.string()}, options.pdf_memory_limit,
                          options);
    if (!run) return unexpected("Could not read " + name + ": " + run.error());
    // Cancellation and the time limit are tested before the exit codes, because the status of a
    // stopped reader says nothing about the document.
    if (run->cancelled) return unexpected(cancelled_message(name));
    if (run->timed_out) return unexpected(damaged_or_protected(name));
    if (run->status.code == pdf_text::NOT_A_PDF)
        return unexpected("Could not open " + name + " as a PDF. The file may be damaged.");
    if (run->status.code == pdf_text::LOCKED)
        return unexpected(name + " is a password-protected PDF. Unlock it, then attach it again.");
    // Out of memory under its limit, killed, or failed otherwise.
    if (!run->status.success()) return unexpected(damaged_or_protected(name));
    return text::lossy_utf8(run->out);
}

expected<std::string, std::string> read_rich_text(const fs::path& path, const std::string& name,
                                                  const std::string& extension, const ReadOptions& options) {
    // An absolute path never starts with "-", so no converter reads it as an option.
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    const std::string file = ec ? path.string() : absolute.string();
    std::vector<std::string> argv;
    // pandoc has no reader for the old binary Word format, so .doc goes to antiword.
    if (extension == "doc") {
        argv = {"antiword", file};
    } else {
        // The other extensions are already pandoc's own format names; only "htm" needs
        // translating.
        const std::string format = extension == "htm" ? "html" : extension;
        // The sandbox option keeps pandoc from reading files other than the one named, such as
        // those a document includes. Without wrapping, each paragraph stays on one line.
        argv = {"pandoc", "--sandbox", "-f", format, "-t", "plain", "--wrap=none", file};
    }
    auto run = run_reader(std::move(argv), options.converter_memory_limit, options);
    if (!run) return unexpected("Could not read " + name + ": " + run.error());
    if (run->cancelled) return unexpected(cancelled_message(name));
    if (run->timed_out || !run->status.success()) return unexpected(damaged_or_protected(name));
    return text::lossy_utf8(run->out);
}

// The size is spelled out in the text and does not follow MAX_DOCUMENT_BYTES, so the two have to
// be changed together.
std::string too_large_message(const std::string& name) {
    return name + " is larger than 50 MB. Attach a shorter document.";
}

expected<ContextDocument, std::string> extract_document_text(const fs::path& path,
                                                             const ReadOptions& options) {
    const std::string name = display_name(path);
    std::error_code ec;
    // Asked first, so a missing file is reported as such whatever its extension, and an oversized
    // one is refused before anything is loaded or started. A file of exactly the maximum size
    // passes.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return unexpected("Could not open " + name + ": " + ec.message());
    if (size > MAX_DOCUMENT_BYTES) return unexpected(too_large_message(name));
    const std::string extension = lower_extension(path);
    std::string raw;
    switch (group_of(extension)) {
        case Group::None:
            return unexpected(
                "Can't read " + (extension.empty() ? std::string("this kind of") : "." + extension) +
                " files. Use a PDF, Word (.docx, .doc), RTF, ODT, HTML, text or Markdown file.");
        case Group::Plain: {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream bytes;
            // For an empty file this sets the fail state of `bytes` and not of `in`, so the file
            // is not taken for a read error and ends in the message about no readable text.
            if (in) bytes << in.rdbuf();
            if (!in || in.bad()) return unexpected("Could not read " + name + ": " + std::strerror(errno));
            // Must look at the raw bytes: decode_text_bytes accepts anything and would turn an
            // image into meaningless letters.
            if (looks_binary(bytes.view())) return unexpected(not_text_message(name));
            raw = decode_text_bytes(bytes.view());
            break;
        }
        case Group::Converted: {
            auto converted = read_rich_text(path, name, extension, options);
            if (!converted) return unexpected(converted.error());
            raw = std::move(*converted);
            break;
        }
        case Group::Pdf: {
            auto pdf = read_pdf_text(path, name, options);
            if (!pdf) return unexpected(pdf.error());
            raw = std::move(*pdf);
            break;
        }
    }
    std::string cleaned = tidy(raw);
    if (cleaned.empty())
        return unexpected(
            name + " has no readable text. If it is a scan or a photo, copy the text out of it first.");
    return ContextDocument{name, std::move(cleaned)};
}

expected<Json, std::string> pick_context_document(const DocumentPicker& picker, const ReadOptions& options) {
    auto picked = picker();
    if (!picked) return unexpected("File dialog failed: " + picked.error());
    // Closing the dialog without a choice is not an error; the page receives null.
    if (!*picked) return Json(nullptr);
    auto document = extract_document_text(**picked, options);
    if (!document) return unexpected(document.error());
    return to_json(*document);
}

}  // namespace qv::summary::context_document
