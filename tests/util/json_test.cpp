#include "util/json.hpp"
#include "util/store_object.hpp"

#include <gtest/gtest.h>

#include <cstring>

using qv::Json;
namespace json = qv::json;

TEST(StrictReader, RefusesDuplicateKeysAtAnyDepth) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"x":{"b":1,"c":2,"b":3}})", "duplicate field `b`"},
        {R"([1,{"k":[{"z":0,"z":0}]}])", "duplicate field `z`"},
    };
    for (const auto& c : cases) {
        auto r = json::parse_strict(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(StrictReader, AcceptsSameKeyInSiblingAndNestedObjects) {
    auto r = json::parse_strict(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["b"][1]["a"], 2);
    // Declared order survives a round trip.
    EXPECT_EQ(json::dump(*json::parse_strict(R"({"z":1,"a":2})")), R"({"z":1,"a":2})");
}

TEST(StoreFileReader, NotesEachDamagedEntryAndKeepsTheRest) {
    struct Case {
        const char* text;
        std::map<std::string, std::string> damaged;
    } cases[] = {
        {R"({"a":{"x":1,"x":2},"b":1})", {{"a", "duplicate field `x`"}}},
        {R"({"a":1,"b":[{"z":0,"z":1}],"a":3})", {{"a", "duplicate field `a`"}, {"b", "duplicate field `z`"}}},
        {R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", {}},
    };
    for (const auto& c : cases) {
        auto r = json::parse_store_object(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(r->damaged, c.damaged) << c.text;
    }
    EXPECT_EQ(json::parse_store_object(R"({"a":{"x":1,"x":2},"b":1})")->value["b"], 1);
    for (const char* text : {"{ not json", "[1]", "\"text\""}) EXPECT_FALSE(json::parse_store_object(text)) << text;
}

TEST(StrictReader, RefusesMalformedInput) {
    for (const char* text : {"", "{", R"({"a":})", "[1,]", "{} x"}) {
        auto r = json::parse_strict(text);
        EXPECT_FALSE(r) << text;
        if (!r) {
            EXPECT_EQ(r.error().rfind("parse error", 0), 0u) << r.error();
        }
    }
}

TEST(StrictReader, ReasonForInvalidUtf8IsItselfWritableAsJson) {
    for (const char* text : {"{\"meetingId\":\"\xff\xfe\xc0\xaf\"}", "\xff", "[\"\xc3\"]"}) {
        auto r = json::parse_strict(text);
        ASSERT_FALSE(r) << text;
        // The reason goes back to the caller as a JSON string: writing it must not throw.
        EXPECT_NO_THROW((void)Json(r.error()).dump()) << r.error();
    }
    EXPECT_NE(json::parse_strict("[\"\xff\"]").error().find("ill-formed UTF-8"), std::string::npos);
}

// `levels` arrays or objects one inside the other, the innermost holding 1, then `tail`.
std::string nested(int levels, bool objects, const std::string& tail = "") {
    std::string out;
    for (int i = 0; i < levels; ++i) out += objects ? R"({"a":)" : "[";
    out += "1";
    for (int i = 0; i < levels; ++i) out += objects ? "}" : "]";
    return out + tail;
}

TEST(StrictReader, RefusesNestingDeeperThanTheBound) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"256 arrays", nested(256, false), true},
        {"256 objects", nested(256, true), true},
        {"128 levels, mixed", "[" + nested(127, true) + "]", true},
        {"257 arrays", nested(257, false), false},
        {"257 objects", nested(257, true), false},
        {"257 levels, mixed", "[" + nested(256, true) + "]", false},
        {"87,000 levels then another member", R"({"x":)" + nested(87000, true) + R"(,"y":2})", false},
        {"200,000 open brackets, never closed", std::string(200000, '['), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = json::parse_strict(c.text);
        EXPECT_EQ(static_cast<bool>(r), c.accepted);
        if (!r && !c.accepted) {
            EXPECT_EQ(r.error(), "JSON nested deeper than 256 levels");
        }
        // What was read can be written, copied and compared: nothing deeper reaches that code.
        if (r) {
            EXPECT_EQ(Json(*r), *json::parse_strict(json::dump(*r)));
        }
    }
}

TEST(StrictReader, ErrorTextsQuoteAtMostAFewHundredBytesOfTheInput) {
    const std::string huge(4u << 20, 'a');
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"unterminated string", R"({"meetingId":")" + huge},
        {"unterminated key", R"({")" + huge},
        {"long bare word", huge},
        {"long number", std::string(1u << 20, '1') + "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = json::parse_strict(c.text);
        ASSERT_FALSE(r);
        EXPECT_LE(r.error().size(), 1200u) << r.error().substr(0, 300);
    }
    // A value named in a type error is cut the same way.
    const std::string said = json::invalid_type(Json(huge), "u32");
    EXPECT_LT(said.size(), 320u);
    EXPECT_NE(said.find("aaa\xE2\x80\xA6\", expected u32"), std::string::npos) << said;
    auto dup = json::parse_strict("{\"" + huge + "\":1,\"" + huge + "\":2}");
    ASSERT_FALSE(dup);
    EXPECT_LT(dup.error().size(), 320u);
}

TEST(JsonWriter, FloatsUseShortestFormForTheirWidth) {
    struct Case {
        float value;
        const char* text;
    } cases[] = {{0.85f, "0.85"},  {0.1f, "0.1"},
                 {1.0f, "1.0"},    {-3.4028235e38f, "-3.4028235e+38"},
                 {1e-7f, "1e-07"}, {16777216.0f, "16777216.0"}};
    for (const auto& c : cases) EXPECT_EQ(json::dump(json::f32(c.value)), c.text) << c.text;

    Json obj;
    obj["confidence"] = json::f32(0.85f);
    obj["raw"] = static_cast<double>(0.85f);
    EXPECT_EQ(json::dump(obj), R"({"confidence":0.85,"raw":0.8500000238418579})");
    // The shortest float form still reads back as exactly that float.
    EXPECT_EQ(json::f32(0.85f).get<float>(), 0.85f);
}

TEST(JsonWriter, DoublesRoundTrip) {
    for (double d : {0.1, 1.0 / 3.0, 2.2250738585072014e-308, 1.7976931348623157e308, -0.0, 123456789.125}) {
        auto back = json::parse_strict(json::dump(Json(d)));
        ASSERT_TRUE(back);
        double got = back->get<double>();
        EXPECT_EQ(std::memcmp(&got, &d, sizeof d), 0) << json::dump(Json(d));
    }
    EXPECT_EQ(json::dump(Json(0.1)), "0.1");
}

TEST(RecordReader, ReadsObjectOrArrayInDeclaredOrder) {
    const std::vector<std::string> fields = {"name", "count", "ratio", "note"};
    for (const char* text :
         {R"({"count":3,"name":"x","ratio":0.5,"extra":true})", R"(["x",3,0.5])", R"(["x",3,0.5,null])"}) {
        auto value = json::parse_strict(text);
        ASSERT_TRUE(value);
        auto rec = json::RecordReader::open(*value, fields);
        ASSERT_TRUE(rec) << rec.error();
        EXPECT_EQ(*rec->get<std::string>("name"), "x") << text;
        EXPECT_EQ(*rec->get<std::uint32_t>("count"), 3u) << text;
        EXPECT_EQ(*rec->get<double>("ratio"), 0.5) << text;
        EXPECT_EQ(*rec->get<std::optional<std::string>>("note"), std::nullopt) << text;
        auto with_default = rec->get_or<int>("note", 7);
        if (value->is_array() && value->size() == 4) {
            EXPECT_FALSE(with_default) << "null is a value, not an absent field";
        } else {
            EXPECT_EQ(*with_default, 7) << text;
        }
    }
}

TEST(RecordReader, ReportsMissingFieldsAndWrongTypes) {
    const std::vector<std::string> fields = {"name", "count"};
    auto obj = *json::parse_strict(R"({"count":-1})");
    auto rec = *json::RecordReader::open(obj, fields);
    EXPECT_EQ(rec.get<std::string>("name").error(), "missing field `name`");
    EXPECT_EQ(rec.get<std::uint32_t>("count").error(), "invalid value: integer `-1`, expected u32");

    auto arr = *json::parse_strict(R"(["x"])");
    EXPECT_EQ(json::RecordReader::open(arr, fields)->get<int>("count").error(), "missing field `count`");

    struct Case {
        const char* value;
        std::string error;
    } cases[] = {
        {R"({"name":5})", "invalid type: integer `5`, expected a string"},
        {R"({"name":"a","count":"7"})", "invalid type: string \"7\", expected u32"},
        {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"name":null})", "invalid type: null, expected a string"},
        {R"({"name":[true]})", "invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        auto v = *json::parse_strict(c.value);
        auto r = *json::RecordReader::open(v, fields);
        auto name = r.get<std::string>("name");
        auto err = name ? r.get<std::uint32_t>("count").error() : name.error();
        EXPECT_EQ(err, c.error) << c.value;
    }

    auto too_long = *json::parse_strict(R"(["x",1,2])");
    EXPECT_EQ(json::RecordReader::open(too_long, fields, "struct Item").error(),
              "invalid length 3, expected struct Item with 2 elements");
    const Json text("s");
    EXPECT_EQ(json::RecordReader::open(text, fields, "struct Item").error(),
              "invalid type: string \"s\", expected struct Item");
}
