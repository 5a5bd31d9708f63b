#include "install/archive_members.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "archive/content.hpp"
#include "archive/entry_path.hpp"
#include "archive/tar.hpp"
#include "archive/zip.hpp"
#include "base/dirs.hpp"
#include "base/io.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "definition/machine.hpp"
#include "definition/template.hpp"
#include "fetch/url.hpp"
#include "install/archive_format.hpp"
#include "install/member_matches.hpp"
#include "install/perms.hpp"
#include "install/staged_file.hpp"
#include "install/update_check.hpp"

namespace quarnel::install {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_log_target = "quarnel::definitions::tar";
constexpr std::size_t k_copy_buffer_size = 64 * 1024;

// Creates a folder and its missing ancestors (0777 before the umask).
Status make_directories(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        return fail(os_error_text(error.value()));
    }
    return {};
}

void log_extraction(std::string_view stripped, const fs::path& destination, std::uint32_t perms,
                    bool dry_run) {
    QLOG(info, k_log_target, "will extract '{}' into '{}' with permissions {:o}{}", plain_text(stripped),
         plain(destination), perms, dry_run ? " -- dry run, skipping" : "");
}

// Where the data of one matched entry goes.
struct Target {
    const definition::TarMemberDefinition* member;
    std::string stripped;
    fs::path destination;
};

// Writes the current entry's data to each target through a staged file, so
// the previous file stays intact until the new one is complete and verified,
// and a running program can be replaced.
Status write_member(archive::EntrySource& source, std::span<const Target> targets, const Options& options,
                    std::vector<std::byte>& buffer) {
    struct Output {
        StagedFile staged;
        ChecksumCheck check;
        Sha256 hasher;
    };
    std::vector<std::unique_ptr<Output>> outputs;
    for (const Target& target : targets) {
        TRY(make_directories(parent_folder(target.destination)));
        TRY_ASSIGN(StagedFile staged, StagedFile::create_for(target.destination));
        log_extraction(target.stripped, target.destination, target.member->perms, false);
        outputs.push_back(std::make_unique<Output>(Output{
            std::move(staged), checksum_check(target.member->checksum, options.skip_checksum), Sha256()}));
    }
    for (;;) {
        TRY_ASSIGN(const std::size_t count, source.read_data(buffer));
        if (count == 0) {
            break;
        }
        const auto piece = std::span(buffer).first(count);
        for (const auto& output : outputs) {
            if (auto written = write_all(output->staged.fd(), piece); !written) {
                return fail(at_path(written.error(), output->staged.temp_path()));
            }
            output->hasher.update(piece);
        }
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const Digest digest = outputs[i]->hasher.finish();
        TRY_ASSIGN(const FileStamp stamp,
                   outputs[i]->staged.finish(digest, outputs[i]->check, targets[i].member->perms));
        note_installed(options, targets[i].member->dest, options.archive_url, digest, stamp);
    }
    return {};
}

// ---- links inside the archive ----

// How many links a matched link may pass through before it reaches a file.
constexpr int k_max_link_steps = 8;

// An entry as the links of the archive see it.
struct IndexedEntry {
    archive::EntryKind kind;
    std::string link_target;
    std::size_t position; // counted from 0 in archive order
};
using EntryIndex = std::map<std::string, IndexedEntry>;

// Follows `relative` from the folder `base` (components below the archive's
// top) lexically; nullopt when it climbs above the top or is absolute.
std::optional<std::vector<std::string>> walk(std::vector<std::string> base, std::string_view relative) {
    for (const auto& component : archive::path_components(relative)) {
        switch (component.kind) {
        case archive::PathComponent::Kind::root:
            return std::nullopt;
        case archive::PathComponent::Kind::current:
            break;
        case archive::PathComponent::Kind::parent:
            if (base.empty()) {
                return std::nullopt;
            }
            base.pop_back();
            break;
        case archive::PathComponent::Kind::normal:
            base.push_back(component.name);
            break;
        }
    }
    return base;
}

std::string joined(const std::vector<std::string>& components) {
    std::string text;
    for (const auto& component : components) {
        text += text.empty() ? "" : "/";
        text += component;
    }
    return text;
}

// Where an entry sits in the archive: "./bin/tool", "bin//tool" and
// "/bin/tool" are all "bin/tool"; nullopt for a path that climbs above the top.
std::optional<std::string> entry_location(std::string_view path) {
    const std::string_view relative = path.substr(std::min(path.find_first_not_of('/'), path.size()));
    auto components = walk({}, relative);
    return components ? std::optional(joined(*components)) : std::nullopt;
}

// A matched link whose data comes from the file it leads to.
struct PendingLink {
    std::string location; // the link entry's own place in the archive
    IndexedEntry link;
    Target target;
};

// The position of the regular file a matched link leads to. A symbolic link
// is read from its own folder, a hard link from the archive's top; anything
// but a file of the archive at the end stops the run.
std::size_t resolve_link(const EntryIndex& index, const PendingLink& pending) {
    const std::string shown = quarnel::quoted(pending.target.stripped);
    std::string location = pending.location;
    const IndexedEntry* entry = &pending.link;
    for (int step = 0; step < k_max_link_steps; ++step) {
        std::vector<std::string> folder;
        if (entry->kind == archive::EntryKind::symlink) {
            folder = *walk({}, location);
            if (!folder.empty()) {
                folder.pop_back();
            }
        }
        const auto reached = walk(folder, entry->link_target);
        if (entry->link_target.empty() || !reached) {
            stop(fmt::format("member link should point to a file inside the archive: {} links to {}", shown,
                             quarnel::quoted(entry->link_target)));
        }
        location = joined(*reached);
        const auto found = index.find(location);
        if (found == index.end()) {
            stop(fmt::format("member link should point to an entry of the archive: {} links to {}, which the "
                             "archive does not hold",
                             shown, quarnel::quoted(entry->link_target)));
        }
        entry = &found->second;
        switch (entry->kind) {
        case archive::EntryKind::file:
            return entry->position;
        case archive::EntryKind::symlink:
        case archive::EntryKind::hardlink:
            continue;
        case archive::EntryKind::directory:
            stop(fmt::format("member link should point to a file: {} leads to {}, a folder", shown,
                             quarnel::quoted(location)));
        case archive::EntryKind::other:
            stop(fmt::format("member link should point to a file: {} leads to {}, a special file", shown,
                             quarnel::quoted(location)));
        }
    }
    stop(fmt::format("member link should reach a file in at most {} steps: {} links to {}", k_max_link_steps,
                     shown, quarnel::quoted(pending.link.link_target)));
}

// A reader of the same archive, from its first entry.
using SourceOpener = std::function<Result<std::unique_ptr<archive::EntrySource>>()>;

// The matching and installing of members, for any archive format. A matched
// file is written as its entry passes; a matched link waits for the end of
// the archive, when every entry it could lead to is known, and the files
// links lead to are then read in a second pass.
Status extract_entries(const SourceOpener& open, std::string_view expectation,
                       std::span<const definition::TarMemberDefinition* const> update_list,
                       const fs::path& target_dir, std::uint8_t strip_components, const Options& options) {
    auto source = value_or_stop(open(), expectation);
    std::vector<std::vector<archive::PathComponent>> wanted;
    wanted.reserve(update_list.size());
    for (const definition::TarMemberDefinition* member : update_list) {
        wanted.push_back(archive::path_components(member->dest));
    }
    MemberMatches matches(update_list, strip_components);
    std::vector<std::byte> buffer(k_copy_buffer_size);
    EntryIndex index;
    std::map<std::size_t, PendingLink> pending; // by member
    for (std::size_t position = 0;; ++position) {
        const auto entry_path = value_or_stop(source->next_entry(), expectation);
        if (!entry_path) {
            break;
        }
        const archive::EntryKind kind = source->kind();
        const auto location = entry_location(*entry_path);
        if (location) {
            index.insert_or_assign(*location, IndexedEntry{kind, source->link_target(), position});
        }
        const std::string stripped = archive::strip_components_from(*entry_path, strip_components);
        QLOG(debug, k_log_target, "tar member: {}", quarnel::quoted(stripped));

        const auto components = archive::path_components(stripped);
        matches.saw_entry(*entry_path, components);
        std::size_t matched = update_list.size();
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (wanted[i] == components) {
                matched = i;
                break;
            }
        }
        if (matched == update_list.size()) {
            continue;
        }
        const definition::TarMemberDefinition* member = update_list[matched];
        // The stripped path has the member's own components: the file lands where
        // the definition says, never where an entry's raw name would point.
        const Target target{member, stripped, target_dir / stripped};
        switch (kind) {
        case archive::EntryKind::directory:
            stop(fmt::format("member should be a file or a link to one: {} is a folder in the archive",
                             quarnel::quoted(stripped)));
        case archive::EntryKind::other:
            stop(fmt::format("member should be a file or a link to one: {} is a special file in the archive",
                             quarnel::quoted(stripped)));
        case archive::EntryKind::symlink:
        case archive::EntryKind::hardlink:
            if (!location) {
                stop(fmt::format("member link should point to a file inside the archive: {} lies outside it",
                                 quarnel::quoted(stripped)));
            }
            pending.insert_or_assign(matched, PendingLink{*location, index.at(*location), target});
            if (options.dry_run) {
                log_extraction(stripped, target.destination, member->perms, true);
            }
            continue;
        case archive::EntryKind::file:
            break;
        }
        // A later entry of the same path replaces an earlier link.
        pending.erase(matched);
        if (options.dry_run) {
            log_extraction(stripped, target.destination, member->perms, true);
            continue;
        }
        TRY(write_member(*source, std::span(&target, 1), options, buffer));
    }
    // Members that no entry matched end the run once the others are in place:
    // what was installed stays, each member verified on its own.
    const std::string unmatched = matches.unmatched_message();
    const auto finished = [&unmatched]() -> Status {
        if (!unmatched.empty()) {
            stop(unmatched);
        }
        return {};
    };
    if (pending.empty()) {
        return finished();
    }
    std::map<std::size_t, std::vector<Target>> by_position;
    for (const auto& [matched, link] : pending) {
        by_position[resolve_link(index, link)].push_back(link.target);
    }
    if (options.dry_run) {
        return finished();
    }
    source.reset();
    source = value_or_stop(open(), expectation);
    for (std::size_t position = 0; !by_position.empty(); ++position) {
        const auto entry_path = value_or_stop(source->next_entry(), expectation);
        if (!entry_path) {
            return fail("archive ended early when it was read again for its links");
        }
        const auto found = by_position.find(position);
        if (found != by_position.end()) {
            TRY(write_member(*source, found->second, options, buffer));
            by_position.erase(found);
        }
    }
    return finished();
}

// A second descriptor for the same open file, at its first byte.
Result<Fd> rewound(int fd) {
    Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy || ::lseek(copy.get(), 0, SEEK_SET) != 0) {
        return fail(os_error_text(errno));
    }
    return copy;
}

SourceOpener tar_opener(int fd, archive::Compression compression) {
    return [fd, compression]() -> Result<std::unique_ptr<archive::EntrySource>> {
        TRY_ASSIGN(Fd input, rewound(fd));
        TRY_ASSIGN(auto decoder, archive::make_decoder(compression, std::move(input)));
        TRY_ASSIGN(auto reader, archive::TarReader::open(std::move(decoder)));
        return std::make_unique<archive::TarReader>(std::move(reader));
    };
}

SourceOpener zip_opener(int fd) {
    return [fd]() -> Result<std::unique_ptr<archive::EntrySource>> {
        TRY_ASSIGN(Fd input, rewound(fd));
        TRY_ASSIGN(auto reader, archive::ZipReader::open(std::move(input)));
        return std::unique_ptr<archive::EntrySource>(std::move(reader));
    };
}

constexpr std::string_view k_tar_expectation = "tar archive should be readable";
constexpr std::string_view k_zip_expectation = "zip archive should be readable";

} // namespace

Status extract_members(std::unique_ptr<archive::Decoder> decoder,
                       std::span<const definition::TarMemberDefinition* const> update_list,
                       const fs::path& target_dir, std::uint8_t strip_components, const Options& options) {
    // Input that can be read only once: a link that needs a second reading fails.
    auto once = std::make_shared<std::unique_ptr<archive::Decoder>>(std::move(decoder));
    const SourceOpener open = [once]() -> Result<std::unique_ptr<archive::EntrySource>> {
        if (!*once) {
            return fail("this archive cannot be read a second time for its links");
        }
        TRY_ASSIGN(auto reader, archive::TarReader::open(std::move(*once)));
        return std::make_unique<archive::TarReader>(std::move(reader));
    };
    return extract_entries(open, k_tar_expectation, update_list, target_dir, strip_components, options);
}

Status extract_archive_members(int archive_fd, const ArchiveFormat& format,
                               std::span<const definition::TarMemberDefinition* const> update_list,
                               const fs::path& target_dir, std::uint8_t strip_components,
                               const Options& options) {
    if (format.zip) {
        return extract_entries(zip_opener(archive_fd), k_zip_expectation, update_list, target_dir,
                               strip_components, options);
    }
    return extract_entries(tar_opener(archive_fd, format.compression), k_tar_expectation, update_list,
                           target_dir, strip_components, options);
}

namespace {

Status process_archive_definition(std::string_view url, const definition::TarBinaryDefinition& definition,
                                  bool zip, const fs::path& target_dir, const Options& options) {
    const definition::MachineVars variables = value_or_stop(definition::current_machine_vars());
    auto final_url = definition::fill_template(url, variables);
    if (!final_url) {
        stop("template URL should interpolate correctly", definition::to_string(final_url.error()));
    }
    const std::string file_name =
        value_or_stop(fetch::last_path_segment(*final_url), "template URL should be valid");

    // Decided before anything is fetched; a destination that cannot be
    // checked stops the run rather than passing for current.
    Options member_options = options;
    member_options.archive_url = *final_url;
    std::vector<const definition::TarMemberDefinition*> update_list;
    for (const definition::TarMemberDefinition& member : definition.members) {
        TRY_ASSIGN(const bool needed, is_download_necessary(target_dir, member.dest, member.checksum,
                                                            *final_url, member_options));
        if (needed) {
            update_list.push_back(&member);
        } else {
            TRY(keep_perms_true(target_dir / member.dest, member.perms, options.dry_run));
        }
    }
    if (update_list.empty()) {
        QLOG(info, k_log_target, "No members to update, skipping");
        return {};
    }

    const auto cache = dirs::cache_dir();
    if (!cache) {
        stop("should be able to find cache directory");
    }
    // Only names the folder of the download and its extension picks the
    // decoder: no file is ever created under this exact path.
    const fs::path archive_path = *cache / "quarnel" / file_name;
    TRY(make_directories(archive_path.parent_path()));
    QLOG(debug, k_log_target, "Fetching {} from {} into {}", zip ? "zip" : "tar", quarnel::quoted(*final_url),
         quarnel::quoted(archive_path));
    TRY_ASSIGN(Fd archive_file, download_to_tempfile(*final_url, archive_path, options.http));

    // The name says what the download should be, its first bytes what it is.
    TRY_ASSIGN(const auto head, archive::read_head(archive_file.get()));
    const ArchiveFormat format = zip ? zip_format(file_name, head) : tar_format(file_name, head);
    return extract_archive_members(archive_file.get(), format, update_list, target_dir,
                                   definition.strip_components, member_options);
}

} // namespace

Status process_tar_definition(std::string_view url, const definition::TarBinaryDefinition& definition,
                              const fs::path& target_dir, const Options& options) {
    return process_archive_definition(url, definition, false, target_dir, options);
}

Status process_zip_definition(std::string_view url, const definition::ZipBinaryDefinition& definition,
                              const fs::path& target_dir, const Options& options) {
    return process_archive_definition(url, definition, true, target_dir, options);
}

} // namespace quarnel::install
