#pragma once
// The command table: every command the pages can call, with how it runs and how its parameters
// are obtained. Families register their commands in their own commands.cpp:
//
//   void register_commands(qv::shell::CommandTable& t) {
//       using namespace qv::shell;
//       t.add("get_meeting_audio", Exec::Task,
//             [](App& app, std::shared_ptr<AppState> state, std::string meeting_id)
//                 -> qv::expected<Json, std::string> { ... },
//             app_handle(), state<AppState>("state"), arg<std::string>("meetingId"));
//   }
//
// Parameters are obtained in declaration order; the first that fails rejects the call with its
// text and the body does not run:
//   arg<T>("key")        the payload value under a camelCase key, read by qv::json::read_as<T>;
//                        std::optional<U> is absent when the key is missing or null, any other T
//                        is required;
//   path_arg<T>("key")   the same, for a text (std::string or std::optional<std::string>) that
//                        becomes a path or a part of one: refused, naming the key, when it holds a
//                        control character (qv::fsx::check_path_text);
//   state<T>("name")     the managed state T as std::shared_ptr<T> ("name" is the parameter's
//                        name in the rejection text);
//   app_handle()         the App itself (App&);
//   caller_gone()        the call's rt::CancellationToken, cancelled once the caller no longer waits
//                        for the answer (see Resolver::caller_gone).
// A body returns qv::expected<V, std::string> where V is Json, JsonText (JSON written already),
// void (resolves null) or anything nlohmann can turn into JSON; the error text is the rejection,
// unchanged.
#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "util/expected.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace qv::shell {

enum class Exec {
    Task,  // a task on the run time; the dispatcher answers at once
    Ui,    // on the UI thread, finished before the dispatcher answers
};

template <class T>
struct ArgParam {
    std::string key;
};
template <class T>
struct PathArgParam {
    std::string key;
};
template <class T>
struct StateParam {
    std::string key;
};
struct AppParam {};
struct CallerGoneParam {};

template <class T>
ArgParam<T> arg(std::string key) {
    return {std::move(key)};
}
template <class T>
PathArgParam<T> path_arg(std::string key) {
    return {std::move(key)};
}
template <class T>
StateParam<T> state(std::string key = "state") {
    return {std::move(key)};
}
inline AppParam app_handle() { return {}; }
inline CallerGoneParam caller_gone() { return {}; }

// The rejection texts of the dispatcher.
namespace texts {
std::string not_found(std::string_view command);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);
std::string state_not_managed(std::string_view key, std::string_view command);
}  // namespace texts

namespace detail {

struct CallContext {
    App& app;
    const Call& call;
};

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};

template <class P>
struct Param;

template <class T>
struct Param<ArgParam<T>> {
    using type = T;
    static expected<T, std::string> get(const ArgParam<T>& p, const CallContext& ctx) {
        const std::string& name = ctx.call.command;
        if (ctx.call.bytes_payload)
            return unexpected(texts::invalid_args(p.key, name, texts::bytes_payload(name, p.key)));
        const Json& payload = ctx.call.payload;
        const Json* value = nullptr;
        if (payload.is_object()) {
            auto it = payload.find(p.key);
            if (it != payload.end()) value = &*it;
        }
        if (value == nullptr) {
            if constexpr (is_optional<T>::value)
                return T{};
            else
                return unexpected(texts::invalid_args(p.key, name, texts::missing_key(name, p.key)));
        }
        auto read = json::read_as<T>(*value);
        if (!read) return unexpected(texts::invalid_args(p.key, name, read.error()));
        return std::move(*read);
    }
};

template <class T>
struct Param<PathArgParam<T>> {
    using type = T;
    static expected<T, std::string> get(const PathArgParam<T>& p, const CallContext& ctx) {
        auto value = Param<ArgParam<T>>::get(ArgParam<T>{p.key}, ctx);
        if (!value) return value;
        const std::string* text = nullptr;
        if constexpr (is_optional<T>::value) {
            static_assert(std::is_same_v<T, std::optional<std::string>>, "path_arg takes a text");
            if (*value) text = &**value;
        } else {
            static_assert(std::is_same_v<T, std::string>, "path_arg takes a text");
            text = &*value;
        }
        if (text != nullptr)
            if (auto problem = fsx::path_text_problem(*text))
                return unexpected(texts::invalid_args(p.key, ctx.call.command, "the text " + *problem));
        return value;
    }
};

template <class T>
struct Param<StateParam<T>> {
    using type = std::shared_ptr<T>;
    static expected<type, std::string> get(const StateParam<T>& p, const CallContext& ctx) {
        auto found = ctx.app.template try_state<T>();
        if (!found) return unexpected(texts::state_not_managed(p.key, ctx.call.command));
        return found;
    }
};

template <>
struct Param<AppParam> {
    using type = std::reference_wrapper<App>;
    static expected<type, std::string> get(const AppParam&, const CallContext& ctx) {
        return std::ref(ctx.app);
    }
};

template <>
struct Param<CallerGoneParam> {
    using type = rt::CancellationToken;
    static expected<type, std::string> get(const CallerGoneParam&, const CallContext& ctx) {
        return ctx.call.resolver ? ctx.call.resolver->caller_gone() : rt::CancellationToken();
    }
};

template <std::size_t I, class Out, class Params>
bool extract(Out& out, const Params& params, const CallContext& ctx, std::string& error) {
    if constexpr (I == std::tuple_size_v<Params>) {
        return true;
    } else {
        using P = std::tuple_element_t<I, Params>;
        auto got = Param<P>::get(std::get<I>(params), ctx);
        if (!got) {
            error = std::move(got).error();
            return false;
        }
        std::get<I>(out).emplace(std::move(*got));
        return extract<I + 1>(out, params, ctx, error);
    }
}

}  // namespace detail

// A body's result written as JSON text already: a large answer built once, as it is read, without
// a JSON tree of it. The call resolves with the text unchanged.
struct JsonText {
    std::string text;
};

namespace detail {

// Turns a body's value into the JSON the call resolves with.
template <class V>
Json to_result(expected<V, std::string>&& r) {
    if constexpr (std::is_same_v<V, Json>)
        return std::move(*r);
    else
        return Json(std::move(*r));
}
inline Json to_result(expected<void, std::string>&&) { return nullptr; }

}  // namespace detail

// Runs one call to its answer: extracts the parameters, runs the body, resolves or rejects.
using CommandRunner = std::function<void(App& app, Call& call)>;

struct Command {
    std::string name;
    Exec exec = Exec::Task;
    CommandRunner run;
};

class CommandTable {
public:
    template <class Body, class... Params>
    void add(std::string name, Exec exec, Body body, Params... params) {
        auto ps = std::make_tuple(std::move(params)...);
        CommandRunner run = [body = std::move(body), ps = std::move(ps)](App& app, Call& call) {
            detail::CallContext ctx{app, call};
            std::tuple<std::optional<typename detail::Param<Params>::type>...> values;
            std::string error;
            if (!detail::extract<0>(values, ps, ctx, error)) {
                call.resolver->reject_text(error);
                return;
            }
            auto result = std::apply([&](auto&... v) { return body(std::move(*v)...); }, values);
            if (!result) {
                call.resolver->reject_text(result.error());
                return;
            }
            if constexpr (std::is_same_v<typename decltype(result)::value_type, JsonText>)
                call.resolver->resolve_text(std::move(result->text));
            else
                call.resolver->resolve(detail::to_result(std::move(result)));
        };
        insert(Command{std::move(name), exec, std::move(run)});
    }

    // A command the dispatcher answers itself with a fixed value, on the UI thread.
    void add_constant(std::string name, Json value);

    const Command* find(std::string_view name) const;
    std::size_t size() const { return commands_.size(); }
    // Every registered name, in byte order.
    std::vector<std::string> names() const;

private:
    // A name registered twice is a programming error and stops the program.
    void insert(Command command);
    std::map<std::string, Command, std::less<>> commands_;
};

// The command handler the application installs: looks the call's name up (exact and
// case-sensitive), runs a task command on the run time and a UI command at once. Answers false,
// leaving the call unanswered, for a name that is not in the table.
bool dispatch(const CommandTable& table, App& app, Call& call);

}  // namespace qv::shell
