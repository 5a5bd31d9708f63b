/*
 * Draws download progress on stderr. render_line turns a Frame (position, optional total, elapsed
 * time, rate) into one line that fits the terminal width. A ProgressBar draws that line either in
 * place with a carriage return or as one row of the MultiBar that was current when the bar was
 * constructed. A MultiBar keeps its rows under a mutex, and each redraw moves the cursor back over
 * the rows it drew before, clears to the end of the screen, and prints any given text and then the
 * rows again. The global pointer is set by a MultiBar's constructor and cleared by its destructor.
 */
#include "fetch/progress.hpp"

#include "base/io.hpp"
#include "base/log.hpp"

#include <fmt/format.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string_view>

namespace quarnel::progress {

namespace {

// Full cells, the seven eighths from one to seven (and a full one) for the
// head, then blanks; the head picks from this table by the cell's fraction.
constexpr std::array<std::string_view, 24> k_progress_chars = {
    "\u2588", "\u2588", "\u2588", "\u2588", "\u2588", "\u2588", "\u2588", "\u2588",
    "\u258F", "\u258E", "\u258D", "\u258C", "\u258B", "\u258A", "\u2589", "\u2588",
    " ",      " ",      " ",      " ",      " ",      " ",      " ",      " ",
};

// The filled part of the bar is drawn in cyan and the remaining cells in blue.
constexpr std::string_view k_cyan = "\x1b[36m";
constexpr std::string_view k_blue = "\x1b[34m";
constexpr std::string_view k_reset = "\x1b[0m";

constexpr auto k_draw_interval = std::chrono::milliseconds(50); // 20 frames a second
constexpr double k_rate_half_life = 3.0;                        // seconds
constexpr unsigned short k_fallback_width = 80;
constexpr std::size_t k_fallback_rows = 23;
constexpr std::size_t k_min_width = 20;    // below it, no bar at all
constexpr std::size_t k_min_bar_width = 4; // narrower bars give way to the other fields

// With no total the bar stays empty, and a zero total counts as done; a position past the total is
// capped at a full bar.
double fraction_done(const Frame& frame) {
    if (!frame.total) {
        return 0;
    }
    if (*frame.total == 0) {
        return 1;
    }
    const double fraction = static_cast<double>(frame.position) / static_cast<double>(*frame.total);
    return std::min(fraction, 1.0);
}

// For example, fraction 0.53 and width 10 give fill 5.3: 5 full cells, one head cell and 4 blanks,
// so the bar always takes exactly width cells. Fraction 1 gives full == width and no head.
void append_bar(std::string& out, double fraction, std::size_t width, bool colour) {
    const double fill = fraction * static_cast<double>(width);
    const auto full = std::min(static_cast<std::size_t>(fill), width);
    const bool has_head = fill > 0 && full < width;
    const std::size_t rest = width - full - (has_head ? 1 : 0);

    constexpr std::size_t fine_steps = k_progress_chars.size() - 2;
    if (colour) {
        out += k_cyan;
    }
    for (std::size_t i = 0; i < full; ++i) {
        out += k_progress_chars.front();
    }
    if (has_head) {
        const double cell_fraction = fill - std::floor(fill);
        const auto step = static_cast<std::size_t>(cell_fraction * static_cast<double>(fine_steps));
        out += k_progress_chars[fine_steps - std::min(step, fine_steps - 1)];
    }
    if (colour) {
        out += k_reset;
        out += k_blue;
    }
    for (std::size_t i = 0; i < rest; ++i) {
        out += k_progress_chars.back();
    }
    if (colour) {
        out += k_reset;
    }
}

// Asks stderr for its window size and falls back to 80 columns when the ioctl fails or reports
// zero columns.
unsigned short terminal_width() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return k_fallback_width;
}

// Rows for bars: one fewer than the terminal has, so that drawing them never
// scrolls the line above them away.
std::size_t bar_rows() {
    winsize size{};
    // Requiring more than one row keeps the result at least 1 after subtracting the reserved row.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 1) {
        return size.ws_row - 1U;
    }
    return k_fallback_rows;
}

// A second MultiBar overwrites this pointer, and the first one's destructor then clears it for
// both.
std::atomic<MultiBar*> g_multi_bar{nullptr};

void write_stderr(std::string_view text) {
    // A progress bar is not worth failing a download for.
    (void)write_all(STDERR_FILENO, text);
}

} // namespace

// Divides by 1000 per prefix. For example, 1234567 becomes 1234.567 and then 1.234567, giving
// "1.23 MB". Anything under 1000 prints as whole bytes, and past Y the value simply grows beyond
// 1000.
std::string decimal_bytes(double bytes) {
    static constexpr std::array<char, 8> k_prefixes = {'k', 'M', 'G', 'T', 'P', 'E', 'Z', 'Y'};
    if (bytes < 1000) {
        return fmt::format("{:.0f} B", bytes);
    }
    double value = bytes;
    std::size_t prefix = 0;
    value /= 1000;
    while (value >= 1000 && prefix + 1 < k_prefixes.size()) {
        value /= 1000;
        ++prefix;
    }
    return fmt::format("{:.2f} {}B", value, k_prefixes[prefix]);
}

// Negative durations clamp to zero. For example, 90061 seconds gives "1d 01:01:01", while anything
// under a day gives "hh:mm:ss".
std::string elapsed_precise(std::chrono::nanoseconds elapsed) {
    auto total = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    total = std::max<decltype(total)>(total, 0);
    const auto seconds = total % 60;
    const auto minutes = total / 60 % 60;
    const auto hours = total / 3600 % 24;
    const auto days = total / 86400;
    if (days > 0) {
        return fmt::format("{}d {:02}:{:02}:{:02}", days, hours, minutes, seconds);
    }
    return fmt::format("{:02}:{:02}:{:02}", hours, minutes, seconds);
}

// Picks the largest unit that the value, plus half of the next smaller unit, reaches one and a
// half times. For example, for 100 seconds no unit above minutes qualifies, and 100 + 0.5 ≥ 90
// selects minutes, so round(100/60) gives "2m". Counts of units above seconds never show below 2.
std::string short_duration(double seconds) {
    struct Unit {
        double seconds;
        char letter;
    };
    static constexpr std::array<Unit, 6> k_units = {{
        {365.0 * 24 * 3600, 'y'},
        {7.0 * 24 * 3600, 'w'},
        {24.0 * 3600, 'd'},
        {3600.0, 'h'},
        {60.0, 'm'},
        {1.0, 's'},
    }};
    // Negative values and NaN both fail this test, so they become "0s".
    if (!(seconds > 0)) {
        seconds = 0;
    }
    std::size_t chosen = k_units.size() - 1;
    for (std::size_t i = 0; i + 1 < k_units.size(); ++i) {
        if (seconds + k_units[i + 1].seconds / 2 >= k_units[i].seconds * 1.5) {
            chosen = i;
            break;
        }
    }
    double count = std::round(seconds / k_units[chosen].seconds);
    if (chosen + 1 < k_units.size()) {
        count = std::max(count, 2.0);
    }
    return fmt::format("{:.0f}{}", count, k_units[chosen].letter);
}

// Returns zero when the total is unknown, the rate is not positive (this includes NaN), or the
// position has reached the total.
double eta_seconds(const Frame& frame) {
    if (!frame.total || !(frame.rate > 0) || frame.position >= *frame.total) {
        return 0;
    }
    return static_cast<double>(*frame.total - frame.position) / frame.rate;
}

std::string render_line(const Frame& frame, std::size_t width, bool colour) {
    if (width < k_min_width) {
        return {};
    }
    const std::string bytes = decimal_bytes(static_cast<double>(frame.position));
    // With no total, the position is shown as its own total.
    const std::string total = frame.total ? decimal_bytes(static_cast<double>(*frame.total)) : bytes;
    const std::string amounts = fmt::format("{}/{}", bytes, total);
    const std::string elapsed = fmt::format("[{}] ", elapsed_precise(frame.elapsed));
    const std::string speed =
        fmt::format(" @ {}/s ({})", decimal_bytes(frame.rate), short_duration(eta_seconds(frame)));
    // A line wider than the terminal wraps, and every redraw then leaves a
    // line behind: on a narrow terminal the fields the user needs least go
    // first (time left and rate, then elapsed time, then the bar).
    struct Layout {
        std::string head;
        std::string tail;
    };
    const Layout layouts[] = {
        {elapsed + "[", "] " + amounts + speed},
        {elapsed + "[", "] " + amounts},
        {"[", "] " + amounts},
    };
    for (const Layout& layout : layouts) {
        // Everything but the bar is ASCII, so bytes are columns.
        const std::size_t used = layout.head.size() + layout.tail.size();
        if (used + k_min_bar_width > width) {
            continue;
        }
        const std::size_t bar_width = width - used;
        std::string line;
        // Each bar glyph takes three bytes in UTF-8, and the colour escapes add a few more.
        line.reserve(used + bar_width * 3 + 20);
        line += layout.head;
        append_bar(line, fraction_done(frame), bar_width, colour);
        line += layout.tail;
        return line;
    }
    // When even the smallest layout leaves no room for a bar, only the byte amounts are shown, cut
    // to the width.
    return amounts.substr(0, width);
}

// Keeps an exponentially weighted average of byte rates whose weight halves every 3 seconds; a 3 s
// interval gives keep 0.5. Dividing by m_weight removes the bias from starting at zero: after a
// single sample, rate() equals that sample. Samples with a non-positive interval or a smaller
// position are dropped without moving the last point.
void RateEstimator::record(std::uint64_t position, double seconds) {
    const double interval = seconds - m_last_seconds;
    if (!(interval > 0) || position < m_last_position) {
        return;
    }
    const double sample = static_cast<double>(position - m_last_position) / interval;
    const double keep = std::exp2(-interval / k_rate_half_life);
    m_value = m_value * keep + sample * (1 - keep);
    m_weight = m_weight * keep + (1 - keep);
    m_last_position = position;
    m_last_seconds = seconds;
}

double RateEstimator::rate() const { return m_weight > 0 ? m_value / m_weight : 0; }

bool stderr_is_terminal() {
    // Checked once per process; later calls return the cached answer.
    static const bool is_terminal = ::isatty(STDERR_FILENO) == 1;
    return is_terminal;
}

MultiBar::MultiBar() { g_multi_bar.store(this); }

// Clearing the global pointer first means bars constructed from now on draw alone. The final
// redraw with no rows erases the rows drawn before.
MultiBar::~MultiBar() {
    g_multi_bar.store(nullptr);
    const std::lock_guard lock(m_mutex);
    m_lines.clear();
    redraw_locked({});
}

MultiBar* MultiBar::current() { return g_multi_bar.load(); }

void MultiBar::print(std::string_view text) {
    const std::lock_guard lock(m_mutex);
    redraw_locked(text);
}

std::size_t MultiBar::add() {
    const std::lock_guard lock(m_mutex);
    // Rows start empty, and redraws skip empty rows, so a new bar takes no screen row until its
    // first update.
    m_lines.emplace_back(m_next_id, std::string());
    return m_next_id++;
}

void MultiBar::update(std::size_t id, std::string line) {
    const std::lock_guard lock(m_mutex);
    for (auto& [line_id, text] : m_lines) {
        if (line_id == id) {
            text = std::move(line);
        }
    }
    // Updates that come sooner than the draw interval only store their text, which the next redraw
    // then shows.
    if (std::chrono::steady_clock::now() >= m_next_draw) {
        redraw_locked({});
    }
}

void MultiBar::remove(std::size_t id) {
    const std::lock_guard lock(m_mutex);
    std::erase_if(m_lines, [id](const auto& line) { return line.first == id; });
    redraw_locked({});
}

void MultiBar::redraw_locked(std::string_view above) {
    // Up to the first bar line, clear to the end of the screen, then the
    // text and the bars again: what was above the bars stays put.
    m_out.clear();
    // "\r" goes to column 0, "ESC[nA" moves up over the n rows drawn last time, and "ESC[J" clears
    // the rest of the screen before the text is written.
    fmt::format_to(std::back_inserter(m_out), "\r{}\x1b[J{}",
                   m_drawn > 0 ? fmt::format("\x1b[{}A", m_drawn) : std::string(), above);
    const std::size_t rows = bar_rows();
    m_drawn = 0;
    for (const auto& [id, line] : m_lines) {
        // Rows beyond the terminal's height minus one are not drawn this time.
        if (m_drawn == rows) {
            break;
        }
        if (!line.empty()) {
            m_out += line;
            m_out += '\n';
            ++m_drawn;
        }
    }
    write_stderr(m_out);
    m_next_draw = std::chrono::steady_clock::now() + k_draw_interval;
}

// Draws a first frame at once when stderr is a terminal, or registers a row when a MultiBar
// exists.
ProgressBar::ProgressBar(std::optional<std::uint64_t> total)
    : m_total(total), m_start(Clock::now()), m_next_draw(m_start) {
    static const bool visible = stderr_is_terminal();
    const bool colour = log::uses_colour();
    m_visible = visible;
    m_colour = colour;
    if (m_visible) {
        m_multi = MultiBar::current();
        if (m_multi != nullptr) {
            m_multi_id = m_multi->add();
        }
        draw(m_start, false);
    }
}

ProgressBar::~ProgressBar() { finish(); }

// Repeated calls after the first do nothing, so calling finish before the destructor draws the
// final frame only once.
void ProgressBar::finish() {
    if (m_finished) {
        return;
    }
    m_finished = true;
    if (m_visible) {
        draw(Clock::now(), true);
    }
}

void ProgressBar::draw(Clock::time_point now, bool last) {
    const auto elapsed = now - m_start;
    m_rate.record(m_position, std::chrono::duration<double>(elapsed).count());
    const Frame frame{m_position, m_total, elapsed, m_rate.rate()};
    if (m_multi != nullptr) {
        m_next_draw = now + k_draw_interval;
        // Inside a MultiBar the finished bar gives up its row instead of leaving a final frame
        // behind.
        if (last) {
            m_multi->remove(m_multi_id);
        } else {
            m_multi->update(m_multi_id, render_line(frame, terminal_width(), m_colour));
        }
        return;
    }
    const std::string line = render_line(frame, terminal_width(), m_colour);
    if (line.empty()) {
        // Too narrow to draw: take back a frame drawn before the terminal shrank.
        if (m_drawn) {
            write_stderr("\r\x1b[2K");
            m_drawn = false;
        }
        m_next_draw = now + k_draw_interval;
        return;
    }
    // "ESC[2K" clears the whole line, so a shorter frame leaves no trailing characters from the
    // previous one.
    m_line.assign("\r\x1b[2K");
    m_line += line;
    // The last frame ends with a newline so later output starts below it, and m_drawn is cleared
    // because that line is no longer redrawn in place.
    if (last) {
        m_line += '\n';
    }
    write_stderr(m_line);
    m_drawn = !last;
    m_next_draw = now + k_draw_interval;
}

} // namespace quarnel::progress
