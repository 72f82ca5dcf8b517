// Context documents: the text functions, and picked files of every group made at test time (pandoc
// writes docx, odt, rtf and html; PDFs are written by hand, one encrypted by qpdf), with the
// failure messages of each check; hostile PDFs (one that takes forever, one that takes all the
// memory) stopped at their reader's limits, a reader killed when the caller goes, and files named as
// text that hold none.
#include "summary/context_document.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/build_paths.hpp"
#include "support/pdf_file.hpp"
#include "support/test_env.hpp"
#include "util/proc.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv::summary::context_document;
using qv::Json;

// A one-page PDF whose page shows `words` (none: an empty page), with a correct cross-reference table.
std::string make_pdf(const std::string& words) { return qv::test::text_pdf(words); }

// A one-page PDF whose content stream is `content` and whose page may draw the form /X, a chain of
// `depth` forms each drawing the next `fan` times (the last one draws nothing): fan^depth draws from a
// file of a few hundred bytes.
std::string make_raw_pdf(const std::string& content, int depth = 0, int fan = 0) {
    auto stream = [](const std::string& dict, const std::string& body) {
        return "<< " + dict + " /Length " + std::to_string(body.size()) + " >>\nstream\n" + body +
               "\nendstream";
    };
    std::string draws;
    for (int i = 0; i < fan; ++i) draws += "/X Do ";
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 "
                                        "R /Resources << /XObject << /X 5 0 R >> >> >>",
                                        stream("", content)};
    for (int level = 0; level < depth; ++level) {
        const bool last = level + 1 == depth;
        const std::string next =
            last ? "" : "/Resources << /XObject << /X " + std::to_string(6 + level) + " 0 R >> >>";
        objects.push_back(
            stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] " + next, last ? "q Q" : draws));
    }
    return qv::test::pdf_of_objects(objects);
}

// The most memory this process has held so far, in bytes.
std::uint64_t peak_memory() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

void run_ok(const std::vector<std::string>& argv) {
    auto r = qv::proc::run(argv, std::chrono::seconds(60));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->status.success()) << argv[0] << ": " << r->err;
}

struct Documents : ::testing::Test {
    fs::path dir = qv::test::make_temp_dir("documents");

    // The build's PDF reader, with the program's limits unless a test sets its own.
    static ReadOptions reading(std::chrono::milliseconds limit = DEFAULT_CONVERTER_LIMIT) {
        ReadOptions options;
        options.time_limit = limit;
        options.pdf_reader = qv::test::in_build(PDF_TEXT_BINARY);
        return options;
    }
    // The command's answer for a picked file.
    qv::expected<Json, std::string> pick(const fs::path& file, const ReadOptions& options = reading()) {
        return pick_context_document(
            [file]() -> qv::expected<std::optional<fs::path>, std::string> { return file; }, options);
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
    EXPECT_EQ(pick(write("latin.csv",
                         "Stra\xDF"
                         "e;M\xFCnchen\n"))
                  .value()["text"],
              "Straße;München");
}

TEST_F(Documents, ConvertedFormatsGiveTheirWords) {
    const fs::path source =
        write("source.md", "# Budget review\n\nThe **quarterly** forecast was approved.\n");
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
    EXPECT_NE(pick(dir / "page.HTM").value()["text"].get<std::string>().find("Budget review"),
              std::string::npos);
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
              "Can't read this kind of files. Use a PDF, Word (.docx, .doc), RTF, ODT, HTML, text or "
              "Markdown file.");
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
    EXPECT_EQ(pick(rtf, reading(std::chrono::milliseconds(1))).error(),
              "Could not read slow.rtf. The file may be damaged or protected.");
}

TEST_F(Documents, HostilePdfsAreStoppedAtTheirReadersLimitsWithoutCostingThisProcess) {
    const std::string damaged = " The file may be damaged or protected.";
    const std::uint64_t before = peak_memory();
    // A hundred million form draws from a file of two kilobytes: most of an hour of work in little memory.
    const fs::path endless = write("endless.pdf", make_raw_pdf("/X Do", 9, 10));
    EXPECT_LT(fs::file_size(endless), 4096u);
    EXPECT_EQ(pick(endless, reading(std::chrono::milliseconds(1500))).error(),
              "Could not read endless.pdf." + damaged);
    // A million nested graphics states: about a gigabyte once parsed, past the reader's memory limit
    // long before the time limit (read whole, the page has no text).
    std::string nested;
    for (int i = 0; i < 1'000'000; ++i) nested += "q\n";
    const fs::path greedy = write("greedy.pdf", make_raw_pdf(nested));
    EXPECT_EQ(pick(greedy).error(), "Could not read greedy.pdf." + damaged);
    ReadOptions roomy = reading();
    roomy.pdf_memory_limit = 4ull << 30;
    std::string fewer;
    for (int i = 0; i < 20'000; ++i) fewer += "q\n";
    EXPECT_EQ(pick(write("deep.pdf", make_raw_pdf(fewer)), roomy).error(),
              "deep.pdf has no readable text. If it is a scan or a photo, copy the text out of it first.");
    // Read here, the nested states alone would have taken hundreds of megabytes of this process.
    EXPECT_LT(peak_memory() - before, 64ull << 20);
}

TEST_F(Documents, AReaderIsKilledWhenItsCallerGoes) {
    // A stand-in reader that says who it is, then waits for ever.
    const fs::path said = dir / "pid";
    ASSERT_EQ(::mkfifo(said.c_str(), 0600), 0);
    const fs::path reader =
        write("reader.sh", "#!/bin/sh\necho $$ > '" + said.string() + "'\nexec sleep 600\n");
    fs::permissions(reader, fs::perms::owner_all);
    ReadOptions options = reading();
    options.pdf_reader = reader;
    const fs::path pdf = write("agenda.pdf", make_pdf("Agenda"));

    qv::expected<Json, std::string> answer = Json(nullptr);
    std::thread call([&] { answer = pick(pdf, options); });
    pid_t pid = 0;
    {
        std::ifstream fifo(said);  // opens once the reader runs
        fifo >> pid;
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0) << "the reader is not running";
    options.cancel.cancel();
    call.join();
    EXPECT_EQ(answer.error(), "Could not read agenda.pdf: the reading was cancelled.");
    EXPECT_EQ(::kill(pid, 0), -1) << "the reader outlived its cancelled call";
    EXPECT_EQ(errno, ESRCH);

    // A caller that has gone before the reading starts starts no reader.
    options.pdf_reader = dir / "no-such-reader";
    EXPECT_EQ(pick(pdf, options).error(), "Could not read agenda.pdf: the reading was cancelled.");
}

TEST_F(Documents, FilesNamedAsTextThatHoldNoneAreRefused) {
    std::string noise;
    for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919 + 13) % 255 + 1);  // no NUL
    struct Case {
        const char* name;
        std::string bytes;
    } refused[] = {
        {"photo.txt", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "rest of the image"},
        {"archive.csv", noise},
        {"wide.md", std::string("\xFF\xFEH\0i\0", 6)},  // UTF-16
        {"one.txt", std::string("plain words and one\0byte", 25)},
    };
    for (const auto& c : refused)
        EXPECT_EQ(pick(write(c.name, c.bytes)).error(),
                  "Could not read " + std::string(c.name) +
                      ": it holds binary data, not text. The file may be damaged or named wrongly.");
    // Text in an 8-bit code page, and a log with its colours, stay text.
    EXPECT_EQ(pick(write("quotes.txt", "\x93Quoted\x94 \x80 5")).value()["text"],
              "\u0093Quoted\u0094 \u0080 5");
    EXPECT_EQ(pick(write("build.txt", "\x1b[32mok\x1b[0m step one\n\x1b[31mfail\x1b[0m step two\n"))
                  .value()["text"],
              "\x1b[32mok\x1b[0m step one\n\x1b[31mfail\x1b[0m step two");
}

TEST_F(Documents, TheDialogDecidesWhetherAnythingIsRead) {
    auto cancelled = pick_context_document(
        []() -> qv::expected<std::optional<fs::path>, std::string> { return std::optional<fs::path>{}; });
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->is_null());
    auto failed = pick_context_document([]() -> qv::expected<std::optional<fs::path>, std::string> {
        return qv::unexpected(std::string("no display"));
    });
    EXPECT_EQ(failed.error(), "File dialog failed: no display");
}

}  // namespace
