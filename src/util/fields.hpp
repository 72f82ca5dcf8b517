#pragma once
// One declaration of a record's fields. Its JSON writer, its JSON reader and, for a database row
// model, its row reader are all made from that one list, so a new field is one edit and the forms
// cannot disagree.
//
// A record declares its fields inside itself, in the order its forms list them:
//
//     struct Person {
//         std::string id;
//         std::optional<std::string> nick_name;
//         double seconds = 0;
//
//         QV_FIELDS(Person, QV_FIELD(id), field("nickName", &R::nick_name).omit_absent(), QV_FIELD(seconds))
//     };
//
// QV_FIELD(member) is the field keyed by the member's own name; field("key", &R::member) names
// another key (R is the record). A record whose JSON form belongs to another module than the record
// declares it there instead, in a specialisation of fields::Declared:
//
//     template <>
//     struct qv::fields::Declared<Person> {
//         QV_FIELDS(Person, QV_FIELD(id))
//     };
//
// `fields::to_json(person)` then writes {"id":…,"nickName":…,"seconds":…}, and
// `fields::read<Person>(value, {"struct Person"})` reads that form back. A row model reads its row
// with `database::read_row<Person>(row)` (database/columns.hpp), the key being the column name.
//
// What a field is written as follows its member type: text, booleans and integers as themselves; a
// double or float in its shortest round-trip form for its own width, and null when it is not finite;
// a vector as an array of its values' forms; a record that declares fields as its object; an absent
// optional as null, or left out with `omit_absent()`. A field written in another form names it with
// `as<Form>()`, where Form has `static Json write(const V&)` and `static expected<V, std::string>
// read(const Json&)` for the member's value type V (inside the optional). The reader reads each member
// through json::Reader of its type, so a record read inside another (or by json::read_as) says how it
// is read beside its QV_FIELDS: `static constexpr fields::ReadRules reading{"struct Person"};`.
//
// Options of a field:
// - `omit_absent()`: an absent optional is left out of the object instead of written as null.
// - `or_key("other")`: the reader also takes the field under another spelling, never both at once.
// - `default_when_missing()`: the reader keeps the record's default when the key is missing (null is
//   still read as a value of the member's type).
// - `may_be_unselected()`: the row reader reads a column the query left out as absent.
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::fields {

// "unknown field `name`, expected one of `a`, `b`".
std::string unknown_field(std::string_view name, const std::vector<std::string>& known);

// `value` with the keys of every object in it in byte order, for the forms that sort them.
Json sorted_keys(const Json& value);

// The member type's own form.
struct Natural {};

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};

template <class R, class M, class Form = Natural>
struct Field {
    using record_type = R;
    using member_type = M;
    using form = Form;

    std::string_view key;
    M R::*member;
    std::string_view alias{};
    bool omits_absent = false;
    bool keeps_default = false;
    bool unselected_ok = false;

    constexpr Field omit_absent() const {
        Field f = *this;
        f.omits_absent = true;
        return f;
    }
    constexpr Field or_key(std::string_view other) const {
        Field f = *this;
        f.alias = other;
        return f;
    }
    constexpr Field default_when_missing() const {
        Field f = *this;
        f.keeps_default = true;
        return f;
    }
    constexpr Field may_be_unselected() const {
        Field f = *this;
        f.unselected_ok = true;
        return f;
    }
    template <class Other>
    constexpr Field<R, M, Other> as() const {
        return {key, member, alias, omits_absent, keeps_default, unselected_ok};
    }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
    return {key, member};
}

template <class... F>
constexpr auto list(F... f) {
    return std::make_tuple(f...);
}

// The declaration (see the top of this header): a static member function `fields()` of the record or
// of Declared<Record>, answering a tuple of Field in declared order.
#define QV_FIELDS(Record, ...)                  \
    static constexpr auto fields() {            \
        using R [[maybe_unused]] = Record;      \
        using ::qv::fields::field;              \
        return ::qv::fields::list(__VA_ARGS__); \
    }
#define QV_FIELD(member) field(#member, &R::member)

// The fields of a record whose forms belong to another module than the record itself: that module
// specialises Declared<T> with QV_FIELDS.
template <class T>
struct Declared;

// A record that declares its fields, in itself or through Declared<T>.
template <class T>
concept Described = requires {
    T::fields();
}
|| requires { Declared<T>::fields(); };

template <Described T>
constexpr auto fields_of() {
    if constexpr (requires { T::fields(); })
        return T::fields();
    else
        return Declared<T>::fields();
}

// Calls `visit(field)` for every field of T in declared order; stops at the first that answers false.
template <class T, class Visit>
constexpr bool each_field(Visit&& visit) {
    return std::apply([&](const auto&... f) { return (visit(f) && ...); }, fields_of<T>());
}

template <class V>
struct is_vector : std::false_type {};
template <class U, class A>
struct is_vector<std::vector<U, A>> : std::true_type {};

template <class T>
Json to_json(const T& record);

// One value in its natural form.
template <class V>
Json write_value(const V& v) {
    if constexpr (Described<V>) {
        return to_json(v);
    } else if constexpr (std::is_floating_point_v<V>) {
        if (!std::isfinite(v)) return Json(nullptr);
        if constexpr (std::is_same_v<V, float>)
            return json::f32(v);
        else
            return Json(v);
    } else if constexpr (is_optional<V>::value) {
        return v ? write_value(*v) : Json(nullptr);
    } else if constexpr (is_vector<V>::value) {
        Json out = Json::array();
        for (const auto& item : v) out.push_back(write_value(item));
        return out;
    } else {
        return Json(v);
    }
}

template <class Form, class V>
Json write_as(const V& v) {
    if constexpr (std::is_same_v<Form, Natural>)
        return write_value(v);
    else
        return Form::write(v);
}

// The record as a JSON object, its keys in declared order.
template <class T>
Json to_json(const T& record) {
    Json j = Json::object();
    each_field<T>([&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        const auto& v = record.*f.member;
        if constexpr (is_optional<typename F::member_type>::value) {
            if (v)
                j[std::string(f.key)] = write_as<typename F::form>(*v);
            else if (!f.omits_absent)
                j[std::string(f.key)] = nullptr;
        } else {
            j[std::string(f.key)] = write_as<typename F::form>(v);
        }
        return true;
    });
    return j;
}

// How a record's JSON is taken in.
struct ReadRules {
    std::string_view name = "a record";  // how type errors name the record: "struct Settings"
    bool arrays = true;                  // also as an array of its fields in declared order
    bool unknown_keys = true;            // keys the record does not declare are ignored, else refused
    bool whole_arrays = false;           // an array holds every field, not only the leading ones
};

template <class T>
std::vector<std::string> keys() {
    std::vector<std::string> out;
    each_field<T>([&](const auto& f) {
        out.emplace_back(f.key);
        return true;
    });
    return out;
}

// Reads a record of T with `rules`: every field through json::Reader of its type (or its Form); a
// required field that is missing is "missing field `key`", an optional one absent (whatever the
// record's default), one marked default_when_missing keeps the record's default.
template <class T>
expected<T, std::string> read(const Json& value, const ReadRules& rules = {}) {
    if (!rules.arrays && !value.is_object()) return unexpected(json::invalid_type(value, rules.name));
    if (!rules.unknown_keys && value.is_object()) {
        const auto known = keys<T>();
        for (auto it = value.begin(); it != value.end(); ++it) {
            bool declared = false;
            for (const auto& k : known) declared = declared || k == it.key();
            if (!declared) return unexpected(unknown_field(it.key(), known));
        }
    }
    if (rules.whole_arrays && value.is_array() && value.size() != keys<T>().size())
        return unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                          std::string(rules.name) + " with " + std::to_string(keys<T>().size()) +
                          " elements");
    auto reader = json::RecordReader::open(value, keys<T>(), std::string(rules.name));
    if (!reader) return unexpected(std::move(reader).error());
    T record{};
    std::string error;
    each_field<T>([&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        using M = typename F::member_type;
        const Json* v = reader->find(f.key);
        if (!f.alias.empty() && value.is_object()) {
            auto it = value.find(std::string(f.alias));
            if (it != value.end()) {
                if (v) {
                    error = json::duplicate_field(f.key);
                    return false;
                }
                v = &*it;
            }
        }
        if (!v) {
            if (f.keeps_default) return true;
            if constexpr (is_optional<M>::value) {
                record.*f.member = M{};
                return true;
            }
            error = json::missing_field(f.key);
            return false;
        }
        expected<M, std::string> read_value = [&]() -> expected<M, std::string> {
            if constexpr (std::is_same_v<typename F::form, Natural>) {
                return json::read_as<M>(*v);
            } else if constexpr (is_optional<M>::value) {
                if (v->is_null()) return M{};
                auto inner = F::form::read(*v);
                if (!inner) return unexpected(std::move(inner).error());
                return M(std::move(*inner));
            } else {
                return F::form::read(*v);
            }
        }();
        if (!read_value) {
            error = std::move(read_value).error();
            return false;
        }
        record.*f.member = std::move(*read_value);
        return true;
    });
    if (!error.empty()) return unexpected(std::move(error));
    return record;
}

// A record that says how it is read, in `static constexpr fields::ReadRules reading` (in itself or in
// its Declared<T>), is read that way wherever a json::Reader of it is asked for: as a field of another
// record, a command argument or an element of a vector.
template <class T>
concept Readable = Described<T> &&(
    requires { T::reading; } || requires { Declared<T>::reading; });

template <Readable T>
constexpr ReadRules rules_of() {
    if constexpr (requires { T::reading; })
        return T::reading;
    else
        return Declared<T>::reading;
}

}  // namespace qv::fields

namespace qv::json {
template <fields::Readable T>
struct Reader<T> {
    static expected<T, std::string> read(const Json& value) {
        return fields::read<T>(value, fields::rules_of<T>());
    }
};
}  // namespace qv::json
