#include "install/archive_members.hpp"

#include <system_error>
#include <vector>

#include "archive/entry_path.hpp"
#include "archive/tar.hpp"
#include "base/dirs.hpp"
#include "base/io.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "definition/machine.hpp"
#include "definition/template.hpp"
#include "fetch/url.hpp"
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

// Writes the current entry's data to destination through a staged file, so
// the previous file stays intact until the new one is complete and verified,
// and a running program can be replaced.
Status write_member(archive::TarReader& reader, const definition::TarMemberDefinition& member,
                    std::string_view stripped, const fs::path& destination, bool skip_checksum,
                    std::vector<std::byte>& buffer) {
    TRY(make_directories(parent_folder(destination)));
    TRY_ASSIGN(StagedFile staged, StagedFile::create_for(destination));
    log_extraction(stripped, destination, member.perms, false);

    const ChecksumCheck check = checksum_check(member.checksum, skip_checksum);
    Sha256 hasher;
    for (;;) {
        TRY_ASSIGN(const std::size_t count, reader.read_data(buffer));
        if (count == 0) {
            break;
        }
        const auto piece = std::span(buffer).first(count);
        if (auto written = write_all(staged.fd(), piece); !written) {
            return fail(at_path(written.error(), staged.temp_path()));
        }
        hasher.update(piece);
    }
    return staged.finish(hasher.finish(), check, member.perms);
}

} // namespace

Status extract_members(std::unique_ptr<archive::Decoder> decoder,
                       std::span<const definition::TarMemberDefinition* const> update_list,
                       const fs::path& target_dir, std::uint8_t strip_components, bool skip_checksum,
                       bool dry_run) {
    auto reader =
        value_or_stop(archive::TarReader::open(std::move(decoder)), "tar archive should be readable");
    std::vector<std::vector<archive::PathComponent>> wanted;
    wanted.reserve(update_list.size());
    for (const definition::TarMemberDefinition* member : update_list) {
        wanted.push_back(archive::path_components(member->dest));
    }
    MemberMatches matches(update_list, strip_components);
    std::vector<std::byte> buffer(k_copy_buffer_size);
    for (;;) {
        const auto entry_path = value_or_stop(reader.next_entry(), "tar archive should be readable");
        if (!entry_path) {
            // What was installed stays: each member was verified on its own.
            if (std::string unmatched = matches.unmatched_message(); !unmatched.empty()) {
                stop(std::move(unmatched));
            }
            return {};
        }
        const std::string stripped = archive::strip_components_from(*entry_path, strip_components);
        QLOG(debug, k_log_target, "tar member: {}", quarnel::quoted(stripped));

        const auto components = archive::path_components(stripped);
        matches.saw_entry(*entry_path, components);
        const definition::TarMemberDefinition* member = nullptr;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (wanted[i] == components) {
                member = update_list[i];
                break;
            }
        }
        if (member == nullptr) {
            continue;
        }
        // The stripped path has the member's own components: the file lands where
        // the definition says, never where an entry's raw name would point.
        const fs::path destination = target_dir / stripped;
        if (dry_run) {
            log_extraction(stripped, destination, member->perms, true);
            continue;
        }
        TRY(write_member(reader, *member, stripped, destination, skip_checksum, buffer));
    }
}

Status process_tar_definition(std::string_view url, const definition::TarBinaryDefinition& definition,
                              const fs::path& target_dir, bool skip_checksum, bool dry_run) {
    const definition::MachineVars variables = value_or_stop(definition::current_machine_vars());
    auto final_url = definition::fill_template(url, variables);
    if (!final_url) {
        stop("template URL should interpolate correctly", definition::to_string(final_url.error()));
    }
    const std::string file_name =
        value_or_stop(fetch::last_path_segment(*final_url), "template URL should be valid");

    // Decided before anything is fetched; a destination that cannot be
    // checked stops the run rather than passing for current.
    std::vector<const definition::TarMemberDefinition*> update_list;
    for (const definition::TarMemberDefinition& member : definition.members) {
        TRY_ASSIGN(const bool needed,
                   is_download_necessary(target_dir / member.dest, member.checksum, skip_checksum));
        if (needed) {
            update_list.push_back(&member);
        } else {
            TRY(keep_perms_true(target_dir / member.dest, member.perms, dry_run));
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
    QLOG(debug, k_log_target, "Fetching tar from {} into {}", quarnel::quoted(*final_url),
         quarnel::quoted(archive_path));
    TRY_ASSIGN(Fd archive_file, download_to_tempfile(*final_url, archive_path));

    const auto extension = archive::file_name_extension(file_name);
    if (!extension) {
        stop("archive file name should have an extension", quarnel::quoted(file_name));
    }
    const auto compression = archive::compression_for_extension(*extension);
    if (!compression) {
        stop("not yet implemented: unimplemented");
    }
    TRY_ASSIGN(auto decoder, archive::make_decoder(*compression, std::move(archive_file)));
    return extract_members(std::move(decoder), update_list, target_dir, definition.strip_components,
                           skip_checksum, dry_run);
}

} // namespace quarnel::install
