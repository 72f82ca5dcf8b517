// The numbers check of one 400-character sentence per translation language: its figures, then the
// figures its translation lacks (the word tables are built afresh on every call). Reports the time
// per sentence as a fraction of the sentence's speaking time at 15 characters a second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "translation/numbers.hpp"

namespace numbers = qv::translation::numbers;

namespace {

struct Sample {
    const char* language;
    const char* phrase;  // repeated to 400 characters
};

const Sample SAMPLES[] = {
    {"fr",
     "Nous avons vendu 1 234 unités pour quatre-vingt-dix-sept mille euros, soit 12,5 % de plus, "
     "et deux cents clients ont signé avant le 15 mars. "},
    {"en",
     "We shipped 1,234 units for ninety-seven thousand dollars, 12.5 percent more, and two hundred "
     "customers signed before March 15. "},
    {"es",
     "Vendimos 1.234 unidades por noventa y siete mil euros, un 12,5 por ciento más, y doscientos "
     "clientes firmaron antes del 15 de marzo. "},
    {"de",
     "Wir haben 1.234 Einheiten für siebenundneunzig tausend Euro verkauft, 12,5 Prozent mehr, und "
     "zwei hundert Kunden unterschrieben vor dem 15. März. "},
    {"it",
     "Abbiamo venduto 1.234 unità per novantasette mila euro, il 12,5 per cento in più, e due cento "
     "clienti hanno firmato prima del 15 marzo. "},
    {"pt",
     "Vendemos 1.234 unidades por noventa e sete mil euros, 12,5 por cento a mais, e duzentos "
     "clientes assinaram antes de 15 de março. "},
    {"ar", "بعنا 1234 وحدة مقابل سبعة وتسعين ألف يورو، أي بزيادة 12,5 بالمئة، ووقع مئتا عميل قبل 15 مارس. "},
    {"ru",
     "Мы продали 1 234 единицы за девяносто семь тысяч евро, на 12,5 процента больше, и двести "
     "клиентов подписали до 15 марта. "},
    {"zh", "我们以九万七千欧元售出了1234台设备，增长了百分之十二点五，两百位客户在3月15日之前签约。"},
};

// The phrase repeated and cut to exactly 400 characters (not bytes).
std::string sentence_of(const char* phrase) {
    std::string out;
    std::size_t characters = 0;
    for (std::string_view p(phrase);;) {
        for (std::size_t i = 0; i < p.size(); ++i) {
            const bool starts = (static_cast<unsigned char>(p[i]) & 0xC0) != 0x80;
            if (starts && characters == 400) return out;
            characters += starts;
            out += p[i];
        }
    }
}

void BM_NumbersCheckPerSentence(benchmark::State& st) {
    const Sample& sample = SAMPLES[st.range(0)];
    const std::string source = sentence_of(sample.phrase);
    // The translation: the English sentence (French for an English source), so most figures match.
    const bool english = std::string(sample.language) == "en";
    const std::string translation = sentence_of(english ? SAMPLES[0].phrase : SAMPLES[1].phrase);
    const char* target = english ? "fr" : "en";
    std::size_t characters = 0;
    for (std::size_t i = 0; i < source.size(); ++i)
        characters += (static_cast<unsigned char>(source[i]) & 0xC0) != 0x80;

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : st) {
        auto figures = numbers::extract_numbers(source, sample.language);
        auto missing = numbers::find_missing_numbers(figures, translation, target);
        benchmark::DoNotOptimize(missing.data());
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double speaking_seconds = static_cast<double>(characters) / 15.0;
    st.counters["fraction_of_speaking_time"] =
        elapsed.count() / static_cast<double>(st.iterations()) / speaking_seconds;
    st.counters["characters"] = static_cast<double>(characters);
    st.SetLabel(sample.language);
}
BENCHMARK(BM_NumbersCheckPerSentence)->DenseRange(0, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
