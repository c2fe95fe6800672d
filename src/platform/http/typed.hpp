#pragma once

#include "platform/http/errors.hpp"
#include "platform/http/json_record.hpp"
#include "platform/http/params.hpp"
#include "platform/http/router.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace korvane::platform::http {

// Inputs a typed handler may declare, in any order; each is read before the handler runs, path
// first, then query, then body, and a failed read answers with that reader's rejection.
template <class T>
struct Path {
    T value;
    T* operator->() { return &value; }
    T& operator*() { return value; }
};
template <class T>
struct Query {
    T value;
    T* operator->() { return &value; }
    T& operator*() { return value; }
};
template <class T>
struct Json {
    T value;
    T* operator->() { return &value; }
    T& operator*() { return value; }
};
// The shared state given to `handle`.
template <class S>
struct State {
    std::shared_ptr<S> ptr;
    S* operator->() const { return ptr.get(); }
    S& operator*() const { return *ptr; }
};

// A success answer with its own status and headers; the body is written by the codec.
template <class T>
struct Reply {
    status code = status::ok;
    bhttp::fields headers;
    T body;
};

namespace typed_detail {

template <class T>
struct is_reply : std::false_type {};
template <class T>
struct is_reply<Reply<T>> : std::true_type {};

template <class A>
struct Input;
template <class T>
struct Input<Path<T>> {
    static constexpr int order = 0;
};
template <class T>
struct Input<Query<T>> {
    static constexpr int order = 1;
};
template <class T>
struct Input<Json<T>> {
    static constexpr int order = 2;
};
template <class S>
struct Input<State<S>> {
    static constexpr int order = -1;
};
template <>
struct Input<Request> {
    static constexpr int order = -1;
};

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
    using Ret = R;
    using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> {
    using Ret = R;
    using Args = std::tuple<A...>;
};
template <class R, class... A>
struct Signature<R (*)(A...)> {
    using Ret = R;
    using Args = std::tuple<A...>;
};

template <class T>
struct task_value;
template <class T>
struct task_value<asio::awaitable<T>> {
    using type = T;
};

template <class R>
struct expected_parts;
template <class T, class E>
struct expected_parts<std::expected<T, E>> {
    using value = T;
    using error = E;
};

// Holds one input until the handler is called.
template <class A>
struct Slot {
    std::optional<A> v;
    A take() { return std::move(*v); }
};
template <>
struct Slot<Request&> {
    Request* r = nullptr;
    Request& take() { return *r; }
};
template <class A>
using SlotFor = Slot<std::conditional_t<std::is_same_v<A, Request&>, Request&, std::remove_cvref_t<A>>>;

template <class T>
void describe_input(RouteDoc& d, std::type_identity<Path<T>>) {
    check_param_record(records::record_type_of<T>());
    d.path = &records::record_type_of<T>();
}
template <class T>
void describe_input(RouteDoc& d, std::type_identity<Query<T>>) {
    check_param_record(records::record_type_of<T>());
    d.query = &records::record_type_of<T>();
}
template <class T>
void describe_input(RouteDoc& d, std::type_identity<Json<T>>) {
    d.body = &records::shape_of<T>();
}
template <class A>
void describe_input(RouteDoc&, std::type_identity<A>) {}

// Fills the slot of a path or query input; false when the request was refused.
template <class A, class S>
bool fill_sync(Slot<A>& slot, Request& req, const std::shared_ptr<S>& state, std::optional<Response>& refused) {
    if constexpr (std::is_same_v<A, Request&>) {
        slot.r = &req;
    } else {
        using Plain = A;
        if constexpr (requires(Plain p) { p.ptr; }) {
            static_assert(std::is_convertible_v<std::shared_ptr<S>, decltype(Plain::ptr)>,
                          "the handler's State<S> does not match the state given to handle()");
            slot.v.emplace(Plain{state});
        } else if constexpr (Input<Plain>::order == 0) {
            auto r = path_record<decltype(Plain::value)>(req);
            if (!r) refused.emplace(std::move(r.error()));
            else slot.v.emplace(Plain{std::move(*r)});
        } else if constexpr (Input<Plain>::order == 1) {
            auto r = query_record<decltype(Plain::value)>(req);
            if (!r) refused.emplace(std::move(r.error()));
            else slot.v.emplace(Plain{std::move(*r)});
        }
    }
    return !refused;
}

template <class T, class E>
Response answer(std::expected<T, E>&& r) {
    if (!r) return error_response(r.error());
    if constexpr (is_reply<T>::value) {
        Response res = Response::json(records::write_json_record(r->body), r->code);
        for (const auto& f : r->headers) res.headers.set(f.name_string(), f.value());
        return res;
    } else {
        return Response::json(records::write_json_record(*r));
    }
}

struct NoState {};

template <class F, class S>
Route make_route(F f, std::shared_ptr<S> state) {
    using Sig = Signature<std::decay_t<F>>;
    using Result = typename task_value<typename Sig::Ret>::type;
    using Out = typename expected_parts<Result>::value;
    using Err = typename expected_parts<Result>::error;
    static_assert(std::is_same_v<Err, Error> || HttpError<Err>,
                  "a handler's error is korvane::Error or a type with an http_error() mapping");
    using Args = typename Sig::Args;

    auto doc = std::make_shared<RouteDoc>();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (describe_input(*doc, std::type_identity<std::remove_cvref_t<std::tuple_element_t<I, Args>>>{}), ...);
        constexpr int bodies = ((Input<std::remove_cvref_t<std::tuple_element_t<I, Args>>>::order == 2 ? 1 : 0) + ... + 0);
        static_assert(bodies <= 1, "a handler reads at most one body");
    }(std::make_index_sequence<std::tuple_size_v<Args>>{});
    if constexpr (is_reply<Out>::value) {
        doc->response = &records::shape_of<decltype(Out::body)>();
        doc->any_success_status = true;
    } else {
        doc->response = &records::shape_of<Out>();
    }

    Handler h = [f = std::move(f), state](Request& req) -> asio::awaitable<Response> {
        auto slots = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return std::tuple<SlotFor<std::tuple_element_t<I, Args>>...>{};
        }(std::make_index_sequence<std::tuple_size_v<Args>>{});
        std::optional<Response> refused;
        // Path before query, then the body: the order in which their rejections take precedence.
        auto fill_order = [&]<std::size_t... I>(int order, std::index_sequence<I...>) {
            ((Input<std::remove_cvref_t<std::tuple_element_t<I, Args>>>::order == order && !refused &&
              fill_sync(std::get<I>(slots), req, state, refused)),
             ...);
        };
        constexpr auto seq = std::make_index_sequence<std::tuple_size_v<Args>>{};
        fill_order(-1, seq);
        fill_order(0, seq);
        fill_order(1, seq);
        if (refused) co_return std::move(*refused);
        constexpr std::size_t body_index = []<std::size_t... I>(std::index_sequence<I...>) {
            std::size_t at = sizeof...(I);
            ((Input<std::remove_cvref_t<std::tuple_element_t<I, Args>>>::order == 2 ? (at = I) : 0), ...);
            return at;
        }(seq);
        if constexpr (body_index < std::tuple_size_v<Args>) {
            using B = std::remove_cvref_t<std::tuple_element_t<body_index, Args>>;
            {
                auto b = co_await json_record<decltype(B::value)>(req);
                if (!b) refused.emplace(std::move(b.error()));
                else std::get<body_index>(slots).v.emplace(B{std::move(*b)});
            }
            if (refused) co_return std::move(*refused);
        }
        auto call = [&]<std::size_t... I>(std::index_sequence<I...>) { return f(std::get<I>(slots).take()...); };
        auto task = call(seq);
        auto r = co_await std::move(task);
        co_return answer(std::move(r));
    };
    return Route{std::move(h), std::move(doc)};
}

}  // namespace typed_detail

// Adapts a typed handler: a coroutine taking any of Path<T>, Query<T>, Json<T> (T declared with the
// record codec), State<S> and Request&, and returning Task<std::expected<Out, E>>. Out is a value
// the codec writes (200, application/json) or Reply<T>; E is korvane::Error or a domain error with
// an http_error() mapping, answered by error_response.
//
//   r.get("/items/{id}", handle(state, [](State<Db> db, Path<ItemKey> key) -> Task<Result<Item>> { ... }));
template <class F>
Route handle(F f) {
    return typed_detail::make_route(std::move(f), std::shared_ptr<typed_detail::NoState>());
}
template <class S, class F>
Route handle(std::shared_ptr<S> state, F f) {
    return typed_detail::make_route(std::move(f), std::move(state));
}

}  // namespace korvane::platform::http
