// One field list per record: the JSON writer and reader made from it, their forms and their rules.
#include "util/fields.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::fields {
namespace {

// The record nested inside `Outer`, both in a list and as an optional. The `false` in its
// `reading` rules refuses the array form, and that holds wherever an `Inner` is read, even when
// the outer record is read with default rules.
struct Inner {
    std::string name;
    std::optional<double> seconds;

    QV_FIELDS(Inner, QV_FIELD(name), QV_FIELD(seconds))
    static constexpr ReadRules reading{"struct Inner", false};
    bool operator==(const Inner&) const = default;
};

// Text kept upper-case in memory and lower-case in JSON.
struct LowerText {
    // Works on a copy, so the record keeps its upper-case text. The cast to `unsigned char`
    // matters because `std::tolower` is undefined for negative `char` values.
    static Json write(const std::string& s) {
        std::string out = s;
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }
    // A value that is not a string returns the error from `read_as` unchanged. Only text already
    // in upper case survives a round trip: "ABC" becomes "abc" and returns as "ABC", but "Abc"
    // would also return as "ABC".
    static expected<std::string, std::string> read(const Json& v) {
        auto s = json::read_as<std::string>(v);
        if (!s) return s;
        for (auto& c : *s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }
};

struct Outer {
    std::string id;
    std::optional<std::string> nick_name;
    std::optional<std::string> note;
    bool flag = true;
    float ratio = 0;
    double total = 0;
    std::uint32_t count = 0;
    std::vector<Inner> items;
    std::optional<Inner> extra;
    std::string code;

    // The order here is the order of the written keys and of the elements in the array form, so
    // moving an entry changes both. `or_key` adds a second name for reading only; writing uses
    // `nickName`.
    QV_FIELDS(Outer, QV_FIELD(id), field("nickName", &R::nick_name).omit_absent().or_key("nick_name"),
              QV_FIELD(note), QV_FIELD(flag).default_when_missing(), QV_FIELD(ratio).default_when_missing(),
              QV_FIELD(total).default_when_missing(), QV_FIELD(count).default_when_missing(),
              QV_FIELD(items).default_when_missing(), field("extra", &R::extra).omit_absent(),
              field("code", &R::code).as<LowerText>().default_when_missing())
    bool operator==(const Outer&) const = default;
};

Outer sample() {
    Outer o;
    o.id = "o1";
    o.nick_name = "Nick";
    o.note = std::nullopt;
    o.flag = false;
    // Must be written as 0.85: widening the float to double first would print 0.8500000238418579.
    o.ratio = 0.85f;
    o.total = 1.5;
    o.count = 7;
    o.items = {Inner{"a", 2.25}, Inner{"b", std::nullopt}};
    o.extra = Inner{"x", 0.5};
    o.code = "ABC";
    return o;
}

TEST(Fields, WritesKeysInDeclaredOrderWithEachForm) {
    EXPECT_EQ(json::dump(to_json(sample())),
              R"({"id":"o1","nickName":"Nick","note":null,"flag":false,"ratio":0.85,"total":1.5,"count":7,)"
              R"("items":[{"name":"a","seconds":2.25},{"name":"b","seconds":null}],)"
              R"("extra":{"name":"x","seconds":0.5},"code":"abc"})");

    // `id` and the other plain members keep their initial values; only the absent optionals and
    // the two non-finite numbers matter here.
    Outer bare;
    bare.total = std::numeric_limits<double>::quiet_NaN();
    bare.ratio = std::numeric_limits<float>::infinity();
    const Json j = to_json(bare);
    EXPECT_FALSE(j.contains("nickName")) << "an absent optional marked omit_absent is left out";
    EXPECT_FALSE(j.contains("extra"));
    EXPECT_TRUE(j.at("note").is_null()) << "other absent optionals are null";
    EXPECT_TRUE(j.at("total").is_null()) << "a number that is not finite is null";
    EXPECT_TRUE(j.at("ratio").is_null());
}

TEST(Fields, ReadsBackWhatItWrites) {
    const Outer o = sample();
    auto back = read<Outer>(to_json(o));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, o);

    // The same fields given as an array in declared order.
    auto from_array = read<Outer>(json::parse_strict(R"(["o2", null, "n", true])").value());
    // Four elements fill `id`, `nick_name`, `note` and `flag`. The six fields after them may be
    // left out, as each is optional or marked `default_when_missing`.
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(from_array->id, "o2");
    EXPECT_EQ(from_array->note, "n");
    EXPECT_FALSE(from_array->nick_name);
}

TEST(Fields, ReaderRulesAndTheirMessages) {
    struct Case {
        const char* input;
        // In order: the name used in messages, whether an array is accepted, whether unknown keys
        // are accepted, and whether an array must hold every field.
        ReadRules rules;
        const char* error;  // nullptr: read
    };
    // `default_when_missing` covers an absent key, not a null one, so `"flag":null` is refused.
    // Giving both spellings of a key is a duplicate, reported under the main name.
    const Case cases[] = {
        {R"({"flag":true})", {}, "missing field `id`"},
        {R"({"id":"a","nickName":"x","nick_name":"y"})", {}, "duplicate field `nickName`"},
        {R"({"id":"a","nick_name":"y"})", {}, nullptr},
        {R"({"id":"a","flag":null})", {}, "invalid type: null, expected a boolean"},
        {R"({"id":"a","count":-1})", {}, "invalid value: integer `-1`, expected u32"},
        {R"({"id":"a","items":[["b"]]})", {}, "invalid type: sequence, expected struct Inner"},
        {R"({"id":"a","surplus":1})", {}, nullptr},
        {R"({"id":"a","surplus":1})",
         {"struct Outer", true, false},
         "unknown field `surplus`, expected one of `id`, `nickName`, `note`, `flag`, `ratio`, `total`, "
         "`count`, "
         "`items`, `extra`, `code`"},
        {R"(["a"])", {"struct Outer", false}, "invalid type: sequence, expected struct Outer"},
        {R"(["a"])",
         {"struct Outer", true, true, true},
         "invalid length 1, expected struct Outer with 10 elements"},
        {R"("a")", {"struct Outer"}, "invalid type: string \"a\", expected struct Outer"},
    };
    // Each input is well-formed JSON, so an expected error comes from `read` and not from the
    // parser.
    for (const auto& c : cases) {
        auto r = read<Outer>(json::parse_strict(c.input).value(), c.rules);
        if (c.error) {
            ASSERT_FALSE(r) << c.input;
            EXPECT_EQ(r.error(), c.error) << c.input;
        } else {
            EXPECT_TRUE(r) << c.input << ": " << r.error();
        }
    }
}

TEST(Fields, MissingFieldsTakeTheirRuleNotTheRecordsDefault) {
    struct WithDefaults {
        // Set to a value on purpose: reading must clear it, which an initially empty optional
        // could not show.
        std::optional<std::string> backend = std::string("coreaudio");
        bool keep = true;

        QV_FIELDS(WithDefaults, QV_FIELD(backend), QV_FIELD(keep).default_when_missing())
    };
    auto r = read<WithDefaults>(Json::object());
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->backend) << "a missing optional reads as absent";
    EXPECT_TRUE(r->keep) << "a field marked default_when_missing keeps the record's default";
}

TEST(Fields, SortedKeysOrdersEveryObject) {
    Json j = Json::object();
    // Inserted before "a" so that insertion order differs from sorted order; the object inside the
    // array checks that sorting reaches through arrays too.
    j["b"] = 1;
    j["a"] = Json::array({Json{{"z", 1}, {"y", 2}}});
    EXPECT_EQ(json::dump(fields::sorted_keys(j)), R"({"a":[{"y":2,"z":1}],"b":1})");
}

}  // namespace
}  // namespace qv::fields
