// quorvantelix-pdf-text <file>: writes the PDF's text (pages joined by form feeds) to standard
// output, as UTF-8 bytes as the PDF library gives them.
//
// The desktop program runs it for every PDF context document, so that a hostile or broken file
// costs this process, under the time and memory limits the program sets, and never the program:
// the program kills it past its time limit or when the caller goes, and the kernel ends it past its
// memory limit.
//
// Exit status: 0 the text was written; 3 the file is no PDF the library can open; 4 the PDF is
// locked with a password; 2 wrong arguments; anything else (a signal included) a failure.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "summary/pdf_text.hpp"

namespace {

void quiet(const std::string&, void*) {}

bool write_all(const char* data, std::size_t size) { return std::fwrite(data, 1, size, stdout) == size; }

int read_pdf(const char* file) {
    poppler::set_debug_error_function(quiet, nullptr);
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(file));
    if (!doc) return qv::summary::pdf_text::NOT_A_PDF;
    if (doc->is_locked()) return qv::summary::pdf_text::LOCKED;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
        if (i > 0 && !write_all("\f", 1)) return qv::summary::pdf_text::FAILED;
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        const poppler::byte_array bytes = page->text().to_utf8();
        // Page by page: the program stops reading once it has all the text it takes.
        if (!write_all(bytes.data(), bytes.size()) || std::fflush(stdout) != 0)
            return qv::summary::pdf_text::FAILED;
    }
    return std::fflush(stdout) == 0 ? 0 : qv::summary::pdf_text::FAILED;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: quorvantelix-pdf-text <file.pdf>\n", stderr);
        return qv::summary::pdf_text::USAGE;
    }
    try {
        return read_pdf(argv[1]);
    } catch (const std::exception&) {
        // Out of memory under the program's limit, mostly.
        return qv::summary::pdf_text::FAILED;
    }
}
