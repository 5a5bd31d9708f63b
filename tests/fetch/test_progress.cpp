/*
 * Checks the progress display: render_line lays one Frame (bytes done, an optional total, time
 * elapsed, rate) out to an exact terminal width, built from decimal_bytes, elapsed_precise,
 * short_duration and eta_seconds, which are also tested alone. RateEstimator turns (bytes so far,
 * seconds) samples into a rate. MultiBar is checked through what it writes to stderr: records go
 * above the bars, and each redraw moves back up over the bars it drew before drawing them again.
 */
#include "fetch/progress.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace quarnel::progress {
namespace {

using test::stderr_during;

using std::chrono::seconds;

// While a bar shows, the line is exactly the width given and the bar takes what the text leaves.
// At 56 columns, "[00:01:05] [" is 12 and the text after the bar is 34, so the bar gets 10 cells;
// the time left is (10000 - 1400) / 100 = 86 s. With no total, the done amount stands in as the
// total and the bar stays empty.
TEST(ProgressRenderTest, LinesFillTheTerminalWidth) {
    struct Case {
        const char* name;
        Frame frame;
        std::size_t width;
        bool colour;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"start of a known total",
         {0, 1000, seconds(0), 0},
         80,
         false,
         "[00:00:00] [" + std::string(42, ' ') + "] 0 B/1.00 kB @ 0 B/s (0s)"},
        {"head cell after a full one",
         {1400, 10000, seconds(65), 100},
         56,
         false,
         "[00:01:05] [█▉        ] 1.40 kB/10.00 kB @ 100 B/s (86s)"},
        {"head cell, days elapsed",
         {1500, 10000, seconds(90123), 0},
         56,
         false,
         "[1d 01:02:03] [█▌        ] 1.50 kB/10.00 kB @ 0 B/s (0s)"},
        {"another head cell",
         {1650, 10000, seconds(1), 0},
         53,
         false,
         "[00:00:01] [█▏        ] 1.65 kB/10.00 kB @ 0 B/s (0s)"},
        {"done",
         {2000, 2000, seconds(3), 12345678},
         57,
         false,
         "[00:00:03] [██████████] 2.00 kB/2.00 kB @ 12.35 MB/s (0s)"},
        {"zero total counts as done",
         {0, 0, seconds(0), 0},
         39,
         false,
         "[00:00:00] [█████] 0 B/0 B @ 0 B/s (0s)"},
        {"more than the total",
         {3000, 2000, seconds(0), 0},
         46,
         false,
         "[00:00:00] [████] 3.00 kB/2.00 kB @ 0 B/s (0s)"},
        {"no total",
         {5000, std::nullopt, seconds(2), 2500},
         54,
         false,
         "[00:00:02] [        ] 5.00 kB/5.00 kB @ 2.50 kB/s (0s)"},
        {"time left and rate give way first",
         {1400, 10000, seconds(0), 0},
         36,
         false,
         "[00:00:00] [█     ] 1.40 kB/10.00 kB"},
        {"then the elapsed time", {1400, 10000, seconds(0), 0}, 24, false, "[█    ] 1.40 kB/10.00 kB"},
        {"then the bar", {1400, 10000, seconds(0), 0}, 20, false, "1.40 kB/10.00 kB"},
        {"and the amounts are cut to the width",
         {123456789, 999999999, seconds(0), 0},
         20,
         false,
         "123.46 MB/1000.00 MB"},
        {"below 20 columns, nothing", {1400, 10000, seconds(0), 0}, 19, false, ""},
        {"colour",
         {1400, 10000, seconds(65), 100},
         56,
         true,
         "[00:01:05] [\x1b[36m█▉\x1b[0m\x1b[34m        \x1b[0m] 1.40 kB/10.00 kB @ 100 B/s (86s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_line(c.frame, c.width, c.colour), c.line);
    }
}

// Counts terminal columns, not bytes: an escape sequence is skipped up to its closing 'm', and
// each UTF-8 character counts once, so "█" (three bytes) is one column.
std::size_t columns(std::string_view line) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (line[at] == '\x1b') {
            at = line.find('m', at);
            continue;
        }
        // Bytes of the form 10xxxxxx continue a UTF-8 character and add no column.
        count += (static_cast<unsigned char>(line[at]) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

// A line wider than the terminal wraps, and every redraw leaves one behind.
TEST(ProgressRenderTest, NeverWiderThanTheTerminal) {
    // Frames at the extremes: days of elapsed time, a 1e12 B/s rate with no total, and a total
    // near 1e15 with a rate of half a byte a second.
    const std::vector<Frame> frames = {
        {0, 1000, seconds(0), 0},
        {1400, 10000, seconds(65), 100},
        {12'345'678, 100'000'000, seconds(90123), 12'345'678},
        {999'999'999'999, std::nullopt, seconds(1'000'000), 1e12},
        {5, 999'999'999'999'999, seconds(3), 0.5},
    };
    for (const Frame& frame : frames) {
        // Every width from 0 to 140, with and without colour codes, which must not count towards
        // the width.
        for (std::size_t width = 0; width <= 140; ++width) {
            for (const bool colour : {false, true}) {
                const std::string line = render_line(frame, width, colour);
                SCOPED_TRACE(line);
                EXPECT_LE(columns(line), width);
                if (width < 20) {
                    EXPECT_EQ(line, "");
                } else if (line.find('[') != std::string::npos) {
                    EXPECT_EQ(columns(line), width); // with a bar, the line fills the terminal
                }
            }
        }
    }
}

TEST(ProgressRenderTest, DecimalBytes) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0 B"},         {999, "999 B"},         {1000, "1.00 kB"},
        {1005, "1.00 kB"},  {12345678, "12.35 MB"}, {999999, "1000.00 kB"},
        {2.5e9, "2.50 GB"}, {1e24, "1.00 YB"},      {1e27, "1000.00 YB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(decimal_bytes(bytes), text) << bytes;
    }
}

// Seconds are cut, not rounded (59.9 s shows 59), and from 86400 s a day count comes first.
TEST(ProgressRenderTest, ElapsedPrecise) {
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
        {seconds(0), "00:00:00"},        {std::chrono::milliseconds(59'900), "00:00:59"},
        {seconds(3661), "01:01:01"},     {seconds(86399), "23:59:59"},
        {seconds(86400), "1d 00:00:00"}, {seconds(12 * 86400 + 5), "12d 00:00:05"},
    };
    for (const auto& [elapsed, text] : cases) {
        EXPECT_EQ(elapsed_precise(elapsed), text) << text;
    }
}

// The table fixes where each unit hands over: 89 s is still seconds and 90 s is minutes; 5369 s is
// 89m and 5370 s is hours; then days from 127800 s, weeks from ten days, years from 544 days. A
// negative time shows as 0s.
TEST(ProgressRenderTest, TimeLeftInShortForm) {
    constexpr double day = 86400;
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0s"},          {0.4, "0s"},       {59, "59s"},         {89, "89s"},
        {90, "2m"},         {150, "3m"},       {5369, "89m"},       {5370, "2h"},
        {127799, "35h"},    {127800, "2d"},    {863999, "10d"},     {864000, "2w"},
        {543 * day, "78w"}, {544 * day, "2y"}, {3650 * day, "10y"}, {-5, "0s"},
    };
    for (const auto& [time, text] : cases) {
        EXPECT_EQ(short_duration(time), text) << time;
    }
}

// Time left is what remains of the total over the rate, (3000 - 1000) / 100 = 20 s; with no total,
// no rate, or more than the total done, it is 0.
TEST(ProgressRenderTest, TimeLeftFromTheRate) {
    EXPECT_DOUBLE_EQ(eta_seconds({1000, 3000, seconds(1), 100}), 20);
    EXPECT_DOUBLE_EQ(eta_seconds({1000, std::nullopt, seconds(1), 100}), 0);
    EXPECT_DOUBLE_EQ(eta_seconds({1000, 3000, seconds(1), 0}), 0);
    EXPECT_DOUBLE_EQ(eta_seconds({4000, 3000, seconds(1), 100}), 0);
}

// record takes the bytes received so far and the time in seconds. A steady 1000 B/s reads as 1000;
// three seconds with no new bytes pull the rate down without taking it to zero.
TEST(ProgressRateTest, SteadyTransferGivesItsRateAndStallsLowerIt) {
    RateEstimator rate;
    EXPECT_EQ(rate.rate(), 0);
    for (int second = 1; second <= 5; ++second) {
        rate.record(static_cast<std::uint64_t>(second) * 1000, second);
        EXPECT_NEAR(rate.rate(), 1000, 1e-6);
    }
    rate.record(5000, 8);
    EXPECT_LT(rate.rate(), 1000);
    EXPECT_GT(rate.rate(), 0);
}

} // namespace

// MultiBar::current() gives the live instance: null before bars is built, bars while it is in
// scope, null again after its destructor.
TEST(MultiBarTest, RecordsGoAboveTheBarsAndFinishedBarsDisappear) {
    const std::string written = stderr_during([&] {
        EXPECT_EQ(MultiBar::current(), nullptr);
        MultiBar bars;
        EXPECT_EQ(MultiBar::current(), &bars);
        const auto first = bars.add();
        const auto second = bars.add();
        bars.update(first, "first 10%");
        bars.update(second, "second 5%"); // drawn only when a frame is due
        bars.print("a record\n");
        bars.remove(first);
    });
    // Each frame goes back up over the bars drawn, clears, and draws again.
    const std::string start = "\r\x1b[Jfirst 10%\n";
    const std::string rest = "a record\nfirst 10%\nsecond 5%\n"
                             "\r\x1b[2A\x1b[Jsecond 5%\n"
                             "\r\x1b[1A\x1b[J";
    // Whether the second update drew its own frame depends on timing, so both outputs are
    // accepted; the last step of rest clears the one bar left when bars goes out of scope.
    const std::string due = "\r\x1b[1A\x1b[Jfirst 10%\nsecond 5%\n";
    EXPECT_TRUE(written == start + "\r\x1b[1A\x1b[J" + rest ||
                written == start + due + "\r\x1b[2A\x1b[J" + rest)
        << testing::PrintToString(written);
    EXPECT_EQ(MultiBar::current(), nullptr);
}

} // namespace quarnel::progress
