/*
 * Tests the error helpers: fail and Result, the TRY and TRY_ASSIGN early-return macros,
 * value_or_stop, which throws Stop on failure, and catch_for_boundary, which hands a thrown
 * exception back as an exception_ptr.
 */
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <thread>

#include "base/error.hpp"

using namespace quarnel;

namespace {

// Fails on any char outside 0-9, naming the char in the message; otherwise returns its value, so
// '7' gives 7.
Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') {
        return fail(std::string("not a digit: ") + c);
    }
    return c - '0';
}

// Two digits through TRY_ASSIGN; the first failure is passed up unchanged.
Result<int> parse_two(const char* text) {
    TRY_ASSIGN(const int tens, parse_digit(text[0]));
    TRY_ASSIGN(const int ones, parse_digit(text[1]));
    return tens * 10 + ones;
}

// Returns the first failure TRY sees; the empty brace return means success.
Status both_digits(const char* text) {
    TRY(parse_digit(text[0]));
    TRY(parse_digit(text[1]));
    return {};
}

// Runs work and returns the message of any Stop it throws, or a marker text if it throws nothing;
// other exceptions pass through.
template <class Work>
std::string stop_message(Work work) {
    try {
        work();
    } catch (const Stop& stopped) {
        return stopped.message;
    }
    return "(no stop)";
}

} // namespace

TEST(Error, TryPassesTheFirstErrorUpUnchanged) {
    EXPECT_EQ(parse_two("42"), 42);
    EXPECT_EQ(parse_two("x2").error(), "not a digit: x");
    EXPECT_EQ(parse_two("4y").error(), "not a digit: y");
    EXPECT_TRUE(both_digits("42"));
    EXPECT_EQ(both_digits("4y").error(), "not a digit: y");
}

TEST(Error, ValueOrStopWordsTheStop) {
    EXPECT_EQ(value_or_stop(parse_digit('7')), 7);
    EXPECT_EQ(value_or_stop(parse_digit('7'), "digit should parse"), 7);
    // Without an expectation the error is the whole message; with one it is
    // quoted after it, escapes and all.
    EXPECT_EQ(stop_message([] { value_or_stop(parse_digit('x')); }), "not a digit: x");
    EXPECT_EQ(stop_message([] { value_or_stop(parse_digit('"'), "digit should parse"); }),
              R"(digit should parse: "not a digit: \"")");
    EXPECT_EQ(stop_message([] { value_or_stop(Status(fail("gone")), "file should stay"); }),
              R"(file should stay: "gone")");
}

TEST(Error, AStopCrossesAThreadBoundaryIntact) {
    std::exception_ptr carried;
    std::thread worker(
        [&] { carried = catch_for_boundary([] { value_or_stop(parse_digit('x'), "digit"); }); });
    worker.join();
    ASSERT_TRUE(carried);
    EXPECT_EQ(stop_message([&] { std::rethrow_exception(carried); }), R"(digit: "not a digit: x")");

    // Other exceptions are carried as they are; work that ends normally carries nothing.
    std::exception_ptr other;
    std::exception_ptr none;
    std::thread second([&] {
        other = catch_for_boundary([] { throw std::runtime_error("out of memory"); });
        // Work that returns normally yields a null exception_ptr.
        none = catch_for_boundary([] {});
    });
    second.join();
    EXPECT_THROW(std::rethrow_exception(other), std::runtime_error);
    EXPECT_FALSE(none);
}
