#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korvane {
namespace {

Error chain(int causes) {
    Error e(fmt::format("level {}", causes));
    for (int i = causes - 1; i >= 0; --i) e = Error(fmt::format("level {}", i), std::move(e));
    return e;
}

TEST(ErrorReport, PrintsOneLinePerCauseNumberedFromOne) {
    EXPECT_EQ(format_error_report(Error("boom")), "error: boom\n");
    EXPECT_EQ(format_error_report(chain(1)), "error: level 0\n  1. caused by: level 1\n");
    EXPECT_EQ(format_error_report(chain(3)),
              "error: level 0\n  1. caused by: level 1\n  2. caused by: level 2\n  3. caused by: level 3\n");
    std::string ten = format_error_report(chain(10));
    EXPECT_NE(ten.find("\n  10. caused by: level 10\n"), std::string::npos);
    EXPECT_EQ(std::count(ten.begin(), ten.end(), '\n'), 11);
}

TEST(ErrorReport, WithContextWrapsOnlyFailures) {
    Result<int> ok = 5;
    EXPECT_EQ(*with_context(ok, "never"), 5);
    Result<int> bad = fail("os error");
    auto wrapped = with_context(bad, "reading config file x.toml");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().message(), "reading config file x.toml");
    ASSERT_NE(wrapped.error().cause(), nullptr);
    EXPECT_EQ(wrapped.error().cause()->message(), "os error");
    EXPECT_EQ(wrapped.error().chain_text(), "reading config file x.toml: os error");
}

TEST(ErrorKind, NamedConstructorsSetTheirKindAndNamesAreDistinct) {
    struct Case {
        Error error;
        ErrorKind kind;
        std::string_view name;
    };
    const Case cases[] = {
        {Error("plain"), ErrorKind::Internal, "internal"},
        {Error::internal("m"), ErrorKind::Internal, "internal"},
        {Error::invalid_input("m"), ErrorKind::InvalidInput, "invalid_input"},
        {Error::not_found("m"), ErrorKind::NotFound, "not_found"},
        {Error::already_exists("m"), ErrorKind::AlreadyExists, "already_exists"},
        {Error::conflict("m"), ErrorKind::Conflict, "conflict"},
        {Error::permission_denied("m"), ErrorKind::PermissionDenied, "permission_denied"},
        {Error::unauthenticated("m"), ErrorKind::Unauthenticated, "unauthenticated"},
        {Error::unavailable("m"), ErrorKind::Unavailable, "unavailable"},
        {Error::timeout("m"), ErrorKind::Timeout, "timeout"},
        {Error::cancelled("m"), ErrorKind::Cancelled, "cancelled"},
        {Error::io("m"), ErrorKind::Io, "io"},
        {Error::corruption("m"), ErrorKind::Corruption, "corruption"},
        {Error::unsupported("m"), ErrorKind::Unsupported, "unsupported"},
        {Error::resource_exhausted("m"), ErrorKind::ResourceExhausted, "resource_exhausted"},
        {Error::planning("m"), ErrorKind::Planning, "planning"},
        {Error::execution("m"), ErrorKind::Execution, "execution"},
        {Error::object_store("m"), ErrorKind::ObjectStore, "object_store"},
    };
    std::set<std::string_view> names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_TRUE(c.error.is(c.kind));
        EXPECT_EQ(to_string(c.error.kind()), c.name);
        EXPECT_TRUE(c.error.code().empty());
        if (c.error.message() == "m") names.insert(to_string(c.kind));
    }
    EXPECT_EQ(names.size(), std::size(cases) - 1);
}

TEST(ErrorKind, WrappingKeepsKindAndCodeUnlessTheWrapperNamesItsOwn) {
    Error root = Error::not_found("no object a/b").with_code("object_missing");
    Result<int> bad = std::unexpected(root);
    auto wrapped = with_context(with_context(bad, "read manifest"), "open table");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(wrapped.error().code(), "object_missing");
    EXPECT_EQ(wrapped.error().chain_text(), "open table: read manifest: no object a/b");

    Error store(ErrorKind::ObjectStore, "Object Store error: fetch", wrapped.error());
    EXPECT_EQ(store.kind(), ErrorKind::ObjectStore);
    EXPECT_EQ(store.root_kind(), ErrorKind::NotFound);
    EXPECT_EQ(store.code(), "object_missing");
    EXPECT_EQ(store.context("outer").kind(), ErrorKind::ObjectStore);
    EXPECT_EQ(format_error_report(store),
              "error: Object Store error: fetch\n  1. caused by: open table\n  2. caused by: read manifest\n"
              "  3. caused by: no object a/b\n");
}

TEST(ErrorKind, FailVariantsCarryTheKindAndEqualityComparesTextOnly) {
    Status s = failf(ErrorKind::Conflict, "revision {} is not {}", 3, 4);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(s.error().message(), "revision 3 is not 4");
    Status t = fail(ErrorKind::Timeout, "slow");
    EXPECT_EQ(t.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(failf("x {}", 1).error().kind(), ErrorKind::Internal);
    EXPECT_EQ(Error::conflict("same"), Error("same"));
    EXPECT_EQ(Error::conflict("same").with_code("c"), Error::conflict("same"));
    EXPECT_NE(Error::conflict("same"), Error::conflict("other"));
}

}  // namespace
}  // namespace korvane
