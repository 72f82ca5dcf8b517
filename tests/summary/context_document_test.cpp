// Context documents: the text functions, and picked files of every group made at test time (pandoc
// writes docx, odt, rtf and html; PDFs are written by hand, one encrypted by qpdf), with the
// failure messages of each check.
#include "summary/context_document.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_env.hpp"
#include "util/proc.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv::summary::context_document;
using qv::Json;

// A one-page PDF whose page shows `words` (none: an empty page), with a correct cross-reference table.
std::string make_pdf(const std::string& words) {
    const std::string content = words.empty() ? "" : "BT /F1 18 Tf 72 700 Td (" + words + ") Tj ET";
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

void run_ok(const std::vector<std::string>& argv) {
    auto r = qv::proc::run(argv, std::chrono::seconds(60));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->status.success()) << argv[0] << ": " << r->err;
}

struct Documents : ::testing::Test {
    fs::path dir = qv::test::make_temp_dir("documents");

    // The command's answer for a picked file.
    qv::expected<Json, std::string> pick(const fs::path& file, std::chrono::milliseconds limit = DEFAULT_CONVERTER_LIMIT) {
        return pick_context_document([file]() -> qv::expected<std::optional<fs::path>, std::string> { return file; },
                                     limit);
    }
    fs::path write(const std::string& name, const std::string& bytes) {
        qv::test::write_file(dir / name, bytes);
        return dir / name;
    }
};

TEST(ContextDocumentText, TidyUnifiesLineEndsAndTrimsLinesAndEmptyRuns) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\r\nb\rc\fd", "a\nb\nc\nd"},
        {"  lead kept  \t\nnext\u00a0\u2003\n", "lead kept\nnext"},
        {"one\n\n\n\ntwo\n \n\t\nthree", "one\n\ntwo\n\nthree"},
        {"\n\n  \n", ""},
        {"page one\fpage two\f", "page one\npage two"},
    };
    for (const auto& c : cases) EXPECT_EQ(tidy(c.in), c.out) << c.in;
}

TEST(ContextDocumentText, DecodesUtf8WithoutItsMarkAndOtherBytesAsLatin1) {
    EXPECT_EQ(decode_text_bytes("\xEF\xBB\xBFheading"), "heading");
    EXPECT_EQ(decode_text_bytes("caf\xE9 na\xEFve"), "café naïve");
    EXPECT_EQ(decode_text_bytes("\xEF\xBB"), "ï»");
    EXPECT_EQ(display_name("/x/y/Agenda é.txt"), "Agenda é.txt");
    EXPECT_EQ(display_name("/x/bad\xff.txt"), "bad\xEF\xBF\xBD.txt");
}

TEST_F(Documents, PlainTextFilesAreDecodedAndTidied) {
    const Json doc = pick(write("notes.TXT", "\xEF\xBB\xBFTitle  \r\n\r\n\r\nBody line\fNext\r\n")).value();
    EXPECT_EQ(doc.dump(), R"({"name":"notes.TXT","text":"Title\n\nBody line\nNext"})");
    EXPECT_EQ(pick(write("latin.csv", "Stra\xDF" "e;M\xFCnchen\n")).value()["text"], "Straße;München");
}

TEST_F(Documents, ConvertedFormatsGiveTheirWords) {
    const fs::path source = write("source.md", "# Budget review\n\nThe **quarterly** forecast was approved.\n");
    for (const std::string format : {"docx", "odt", "rtf", "html"}) {
        const fs::path out = dir / ("brief." + format);
        run_ok({"pandoc", "-s", "-f", "markdown", "-t", format, "-o", out.string(), source.string()});
        auto doc = pick(out);
        ASSERT_TRUE(doc) << format << ": " << doc.error();
        const std::string text = (*doc)["text"];
        EXPECT_NE(text.find("Budget review"), std::string::npos) << format << ": " << text;
        EXPECT_NE(text.find("quarterly forecast was approved"), std::string::npos) << format << ": " << text;
        EXPECT_EQ((*doc)["name"], "brief." + format);
    }
    fs::copy_file(dir / "brief.html", dir / "page.HTM");
    EXPECT_NE(pick(dir / "page.HTM").value()["text"].get<std::string>().find("Budget review"), std::string::npos);
}

TEST_F(Documents, PdfTextAndItsFailures) {
    const fs::path text_pdf = write("minutes.pdf", make_pdf("Quarterly budget review"));
    EXPECT_EQ(pick(text_pdf).value()["text"], "Quarterly budget review");
    EXPECT_EQ(pick(write("scan.pdf", make_pdf(""))).error(),
              "scan.pdf has no readable text. If it is a scan or a photo, copy the text out of it first.");
    EXPECT_EQ(pick(write("broken.pdf", "this is no PDF")).error(),
              "Could not open broken.pdf as a PDF. The file may be damaged.");
    const fs::path locked = dir / "x.pdf";
    run_ok({"qpdf", "--encrypt", "secret", "owner", "256", "--", text_pdf.string(), locked.string()});
    EXPECT_EQ(pick(locked).error(), "x.pdf is a password-protected PDF. Unlock it, then attach it again.");
}

TEST_F(Documents, RefusalsBeforeAndAfterReading) {
    const fs::path big = dir / "x.pages";
    { std::ofstream(big).put('x'); }
    fs::resize_file(big, 60'000'000);  // sparse: nothing of it is read
    EXPECT_EQ(pick(big).error(), "x.pages is larger than 50 MB. Attach a shorter document.");
    const fs::path just_over = dir / "long.txt";
    { std::ofstream(just_over).put('x'); }
    fs::resize_file(just_over, MAX_DOCUMENT_BYTES + 1);
    EXPECT_EQ(pick(just_over).error(), "long.txt is larger than 50 MB. Attach a shorter document.");

    EXPECT_EQ(pick(write("slides.key", "k")).error(),
              "Can't read .key files. Use a PDF, Word (.docx, .doc), RTF, ODT, HTML, text or Markdown file.");
    EXPECT_EQ(pick(write("README", "k")).error(),
              "Can't read this kind of files. Use a PDF, Word (.docx, .doc), RTF, ODT, HTML, text or Markdown file.");
    EXPECT_EQ(pick(write("blank.md", " \n\t\r\n")).error(),
              "blank.md has no readable text. If it is a scan or a photo, copy the text out of it first.");
    EXPECT_EQ(pick(dir / "gone.txt").error().rfind("Could not open gone.txt: ", 0), 0u);
}

TEST_F(Documents, ConvertersThatFailOrHangGiveTheDamagedOrProtectedText) {
    EXPECT_EQ(pick(write("corrupt.docx", "PK\x03\x04 not really a zip")).error(),
              "Could not read corrupt.docx. The file may be damaged or protected.");
    EXPECT_EQ(pick(write("old.doc", "not a word document at all")).error(),
              "Could not read old.doc. The file may be damaged or protected.");
    const fs::path rtf = write("slow.rtf", "{\\rtf1\\ansi Hello there}");
    EXPECT_EQ(pick(rtf, std::chrono::milliseconds(1)).error(),
              "Could not read slow.rtf. The file may be damaged or protected.");
}

TEST_F(Documents, TheDialogDecidesWhetherAnythingIsRead) {
    auto cancelled = pick_context_document([]() -> qv::expected<std::optional<fs::path>, std::string> {
        return std::optional<fs::path>{};
    });
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->is_null());
    auto failed = pick_context_document(
        []() -> qv::expected<std::optional<fs::path>, std::string> { return qv::unexpected(std::string("no display")); });
    EXPECT_EQ(failed.error(), "File dialog failed: no display");
}

}  // namespace
