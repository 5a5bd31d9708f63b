#include "definitions/tar.hpp"

namespace quarnel::definitions::tar {

Status process_tar_definition(std::string_view, const config::TarBinaryDefinition&,
                              const std::filesystem::path&, bool, bool) {
    return fail("installing tar definitions is not available yet");
}

} // namespace quarnel::definitions::tar
