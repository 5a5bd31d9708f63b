#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnel::progress {

// One frame of the download bar:
// "[{elapsed_precise}] [{wide_bar}] {bytes}/{total} @ {rate}/s ({eta})".
struct Frame {
    std::uint64_t position = 0;
    std::optional<std::uint64_t> total; // absent when the server stated no length
    std::chrono::nanoseconds elapsed{0};
    double rate = 0; // bytes per second, smoothed
};

// The frame as a terminal line never wider than `width` columns: as wide as
// the terminal when a bar of at least four cells fits, which drops the time
// left and rate, then the elapsed time, to make room; without a bar, the
// amounts alone, cut to the width; nothing below 20 columns. With `colour`,
// the bar's done part is cyan and the rest blue. No line end.
std::string render_line(const Frame& frame, std::size_t width, bool colour);

// "999 B", "1.00 kB", "12.35 MB", ... (powers of 1000, up to YB).
std::string decimal_bytes(double bytes);

// "HH:MM:SS", or "Nd HH:MM:SS" from one day on (whole seconds, truncated).
std::string elapsed_precise(std::chrono::nanoseconds elapsed);

// The short form of a time left: a whole number and one of s m h d w y.
std::string short_duration(double seconds);

// The time left for a frame: (total - position) / rate, or 0 without a total or rate.
double eta_seconds(const Frame& frame);

// An exponentially weighted transfer rate, debiased so that early samples
// are not dragged towards zero.
class RateEstimator {
public:
    void record(std::uint64_t position, double seconds);
    double rate() const;

private:
    std::uint64_t m_last_position = 0;
    double m_last_seconds = 0;
    double m_value = 0;
    double m_weight = 0;
};

// Whether standard error is a terminal, decided once per process.
bool stderr_is_terminal();

// The bottom lines of the terminal while several downloads run at once: one
// line per active bar, redrawn together at most 20 times a second, with text
// (whole log records) printed above them. While one exists, every new
// ProgressBar draws through it, from any thread, and a finished bar's line
// disappears. At most one exists at a time; make it only when standard error
// is a terminal, and let it outlive every bar drawn through it.
class MultiBar {
public:
    MultiBar();
    ~MultiBar(); // takes the bars off the terminal
    MultiBar(const MultiBar&) = delete;
    MultiBar& operator=(const MultiBar&) = delete;

    // Writes text above the bars (it should end with a line end).
    void print(std::string_view text);

    // For ProgressBar: a new line, its latest frame (drawn when due), its end.
    std::size_t add();
    void update(std::size_t id, std::string line);
    void remove(std::size_t id);

    // The one that exists, or null.
    static MultiBar* current();

private:
    void redraw_locked(std::string_view above);

    std::mutex m_mutex;
    std::vector<std::pair<std::size_t, std::string>> m_lines; // by id, oldest first
    std::size_t m_next_id = 0;
    std::size_t m_drawn = 0; // bar lines on the terminal, the cursor below them
    std::chrono::steady_clock::time_point m_next_draw;
    std::string m_out; // reused between frames
};

// The download bar on standard error. Draws nothing unless standard error is
// a terminal, and at most 20 times a second; the last frame stays on the
// terminal, ended by a newline, when the bar finishes or is destroyed. Made
// while a MultiBar exists, it is one of its lines instead, and its line goes
// when it finishes.
class ProgressBar {
public:
    using Clock = std::chrono::steady_clock;

    explicit ProgressBar(std::optional<std::uint64_t> total);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Adds bytes to the position; redraws when a frame is due.
    void advance(std::uint64_t bytes, Clock::time_point now) {
        m_position += bytes;
        if (m_visible && now >= m_next_draw) {
            draw(now, false);
        }
    }
    // Redraws when due (keeps the clock moving while the transfer stalls).
    void tick(Clock::time_point now) {
        if (m_visible && now >= m_next_draw) {
            draw(now, false);
        }
    }
    // Draws the final frame and ends the line; later calls do nothing.
    void finish();

    std::uint64_t position() const { return m_position; }

private:
    void draw(Clock::time_point now, bool last);

    std::optional<std::uint64_t> m_total;
    std::uint64_t m_position = 0;
    bool m_visible = false;
    bool m_colour = false;
    bool m_finished = false;
    bool m_drawn = false; // a frame is on the terminal line, not ended
    MultiBar* m_multi = nullptr;
    std::size_t m_multi_id = 0;
    Clock::time_point m_start;
    Clock::time_point m_next_draw;
    RateEstimator m_rate;
    std::string m_line; // reused between frames
};

} // namespace quarnel::progress
