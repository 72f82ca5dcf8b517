// The endpoint table, run through Node's WHATWG URL parser with the same acceptance rules, must
// give the same answers as the table (which our own policy is checked against separately).
#include <gtest/gtest.h>

#include "summary/endpoint_cases.hpp"
#include "util/json.hpp"
#include "util/proc.hpp"

namespace qv::summary {
namespace {

// The script reads a JSON array from standard input and writes an array of the same length, with
// null for each refusal. Its control-character test comes before the trim, because trimming first
// would drop a trailing line feed and accept the text.
constexpr const char* ORACLE = R"JS(
const inputs = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const out = inputs.map((raw) => {
  if (/[\u0000-\u001f\u007f-\u009f\\]/u.test(raw)) return null;
  const text = raw.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, '');
  let url;
  try { url = new URL(text); } catch { return null; }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (url.hostname === '' || url.username !== '' || url.password !== '') return null;
  // In an http(s) serialisation "?" and "#" only ever open a query or a fragment, even empty ones.
  if (url.href.includes('?') || url.href.includes('#')) return null;
  return url.href.replace(/\/+$/, '');
});
process.stdout.write(JSON.stringify(out));
)JS";

// The whole table goes through a single Node process, so the cost of starting it is paid once.
TEST(EndpointOracle, NodeUrlAgreesWithEveryRowOfTheTable) {
    const auto cases = qv::test::endpoint_cases();
    Json inputs = Json::array();
    for (const auto& c : cases) inputs.push_back(c.input);
    // The inputs travel over standard input as JSON, so quotes, blanks and control characters need
    // no shell or argument escaping.
    auto run = proc::run({"node", "-e", ORACLE}, std::chrono::seconds(60), inputs.dump());
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->status.success()) << run->err;
    auto answers = json::parse_strict(run->out);
    ASSERT_TRUE(answers) << run->out;
    // Rows and answers are paired by index alone, so the loop below relies on equal lengths.
    ASSERT_EQ(answers->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Json& a = (*answers)[i];
        if (cases[i].canonical) {
            ASSERT_TRUE(a.is_string()) << "Node refuses: " << cases[i].input;
            EXPECT_EQ(a.get<std::string>(), *cases[i].canonical) << cases[i].input;
        } else {
            EXPECT_TRUE(a.is_null()) << "Node accepts: " << cases[i].input << " as " << a.dump();
        }
    }
}

}  // namespace
}  // namespace qv::summary
