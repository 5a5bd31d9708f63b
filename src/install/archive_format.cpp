/*
 * Decides how a download is decoded by weighing its file name's extension against the content
 * sniffed from its first bytes. tar_format lets a known extension decide, and program_compression
 * one that names a compression, both through checked; otherwise they fall back on the content.
 * zip_format trusts the bytes first and the name only for unrecognised binary. A disagreement ends
 * the run through mismatch, whose message what_it_is completes with the first text line or a
 * description of the content.
 */
#include "install/archive_format.hpp"

#include <cctype>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "archive/content.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

namespace quarnel::install {

namespace {

using archive::Compression;
using archive::Content;

// What the bytes are, for a message: their first line when they are text.
std::string what_it_is(std::span<const std::byte> head, Content content) {
    // An HTML page saved under an archive name shows its first line; recognised content is named
    // instead.
    if (content == Content::unknown) {
        if (auto line = archive::first_text_line(head)) {
            return "starts with " + quarnel::quoted(*line);
        }
    }
    return "is " + std::string(archive::content_description(content));
}

[[noreturn]] void mismatch(std::string_view subject, std::string_view expected, std::string_view file_name,
                           std::span<const std::byte> head, Content content) {
    stop(fmt::format("{} should be {}: {} {}", subject, expected, plain_text(file_name),
                     what_it_is(head, content)));
}

std::optional<Compression> compression_by_name(std::string_view file_name) {
    const auto extension = archive::file_name_extension(file_name);
    return extension ? archive::compression_for_extension(*extension) : std::nullopt;
}

// The name's compression checked against the bytes: they agree, or the bytes
// are binary of no known format (the decoder then has the last word).
Compression checked(std::string_view subject, Compression by_name, std::string_view file_name,
                    std::span<const std::byte> head, Content content) {
    // The name "tool.tar.gz" with bytes seen as gzip, or as binary of no known kind, gives gzip;
    // the same name over an HTML page stops.
    const Content expected = archive::content_for(by_name);
    if (content == expected ||
        (content == Content::unknown && !archive::first_text_line(head) && !head.empty())) {
        return by_name;
    }
    if (content == Content::unknown && head.empty()) {
        return by_name; // an empty download: the decoder says what is missing
    }
    mismatch(subject, archive::content_description(expected), file_name, head, content);
}

} // namespace

ArchiveFormat tar_format(std::string_view file_name, std::span<const std::byte> head) {
    const Content content = archive::content_of(head);
    // A known extension wins over the bytes as long as checked accepts them.
    if (const auto by_name = compression_by_name(file_name)) {
        return ArchiveFormat{.zip = false,
                             .compression = checked("archive", *by_name, file_name, head, content)};
    }
    // This is reached only when the extension is missing or unknown, e.g. a name "download" whose
    // bytes are an xz stream.
    if (const auto by_content = archive::compression_of(content)) {
        return ArchiveFormat{.zip = false, .compression = *by_content};
    }
    if (content == Content::zip) {
        stop(fmt::format(
            "archive should be a tar archive: {} is a zip archive, which `action = \"zip\"` reads",
            plain_text(file_name)));
    }
    if (!archive::file_name_extension(file_name)) {
        stop("archive file name should have an extension", quarnel::quoted(file_name));
    }
    stop("not yet implemented: unimplemented");
}

ArchiveFormat zip_format(std::string_view file_name, std::span<const std::byte> head) {
    const Content content = archive::content_of(head);
    if (content == Content::zip) {
        return ArchiveFormat{.zip = true};
    }
    const auto extension = archive::file_name_extension(file_name);
    // Lowercased so that "TOOL.ZIP" counts; a missing extension becomes the empty string, which
    // never equals "zip".
    std::string lower(extension.value_or(""));
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const bool zip_name = lower == "zip";
    // Unrecognised binary is accepted under "tool.zip" or "tool", but under "setup.exe" it falls
    // to mismatch, as does any text.
    if (content == Content::unknown && !archive::first_text_line(head) && (zip_name || !extension)) {
        return ArchiveFormat{.zip = true};
    }
    mismatch("archive", "a zip archive", file_name, head, content);
}

Compression program_compression(std::string_view file_name, std::span<const std::byte> head) {
    const Content content = archive::content_of(head);
    const auto by_name = compression_by_name(file_name);
    // A name whose extension maps to no compression is not enough, since a program must be a
    // compressed stream; the bytes are asked instead.
    if (by_name && *by_name != Compression::none) {
        return checked("program", *by_name, file_name, head, content);
    }
    // Content recognised as uncompressed is likewise rejected here.
    if (const auto by_content = archive::compression_of(content);
        by_content && *by_content != Compression::none) {
        return *by_content;
    }
    stop(fmt::format("program should be a gzip, xz, bzip2 or zstd stream: {} {}", plain_text(file_name),
                     what_it_is(head, content)));
}

} // namespace quarnel::install
